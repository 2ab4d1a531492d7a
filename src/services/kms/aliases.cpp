// Aliases: CreateAlias, UpdateAlias, DeleteAlias and ListAliases. An alias
// names one key of its own account and region; every operation that takes a
// key accepts the alias's name or ARN (references.cpp).
#include "core/store.h"
#include "services/kms/generated_shapes.h"
#include "services/kms/references.h"
#include "services/kms/service.h"

#include <fmt/format.h>

namespace velk::kms::service {

namespace {

core::AwsError alias_missing(const core::RequestContext& ctx, std::string_view name) {
    return core::AwsError::sender_owned(400, "NotFoundException",
                                        fmt::format("Alias {} is not found.", alias_arn(ctx, name)));
}

bool alias_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-';
}

}  // namespace

core::Result<void> create_alias(KmsService& s, const core::RequestContext& ctx, model::CreateAliasRequest req) {
    const std::string& name = req.alias_name;
    if (name.size() <= 6 || !name.starts_with("alias/")) return core::fail(validation_error("Invalid identifier"));
    if (name.starts_with("alias/aws/")) return core::fail(core::AwsError::sender_error(400, "NotAuthorizedException", ""));
    for (char c : name)
        if (!alias_char(c)) return core::fail(validation_error("Alias contains invalid characters"));
    if (names_alias(req.target_key_id)) return core::fail(validation_error("Aliases must refer to keys. Not aliases"));
    return write_keys(s, [&](storage::Db& db) -> core::Result<void> {
        auto target = VELK_TRY(resolve_key(db, ctx, req.target_key_id));
        auto exists = VELK_TRY(storage::alias_exists(db, scope_of(ctx), name));
        if (exists)
            return core::fail(core::AwsError::sender_owned(
                400, "AlreadyExistsException",
                fmt::format("An alias with the name {} already exists", alias_arn(ctx, name))));
        return storage::insert_alias_row(db, scope_of(ctx), name, str_field(target, "KeyId"), unix_time_seconds());
    });
}

core::Result<void> update_alias(KmsService& s, const core::RequestContext& ctx, model::UpdateAliasRequest req) {
    return write_keys(s, [&](storage::Db& db) -> core::Result<void> {
        auto target = VELK_TRY(resolve_key(db, ctx, req.target_key_id));
        auto n = VELK_TRY(storage::update_alias_key_id(db, scope_of(ctx), req.alias_name, str_field(target, "KeyId")));
        if (n == 0) return core::fail(alias_missing(ctx, req.alias_name));
        return {};
    });
}

core::Result<void> delete_alias(KmsService& s, const core::RequestContext& ctx, model::DeleteAliasRequest req) {
    if (!req.alias_name.starts_with("alias/")) return core::fail(validation_error("Invalid identifier"));
    return write_keys(s, [&](storage::Db& db) -> core::Result<void> {
        auto n = VELK_TRY(storage::delete_alias_row(db, scope_of(ctx), req.alias_name));
        if (n == 0) return core::fail(alias_missing(ctx, req.alias_name));
        return {};
    });
}

core::Result<model::ListAliasesResponse> list_aliases(KmsService& s, const core::RequestContext& ctx,
                                                      model::ListAliasesRequest req) {
    const std::string filter = req.key_id.value_or("");
    return s.db().with_read([&](storage::Db& db) -> core::Result<model::ListAliasesResponse> {
        auto rows = VELK_TRY(storage::list_aliases_with_keys(db, scope_of(ctx)));
        model::ListAliasesResponse out;
        for (auto& row : rows) {
            auto doc = VELK_TRY(parse_document(row.metadata));
            if (!filter.empty() && filter != row.key_id && filter != str_field(doc, "Arn")) continue;
            model::AliasListEntry e;
            e.alias_arn = alias_arn(ctx, row.name);
            e.alias_name = std::move(row.name);
            e.target_key_id = std::move(row.key_id);
            out.aliases.push_back(std::move(e));
        }
        out.truncated = false;
        return out;
    });
}

}  // namespace velk::kms::service
