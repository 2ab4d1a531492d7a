// Users and their access keys.
#include "services/iam/actions.h"

#include "core/sha256.h"
#include "protocol/errors.h"
#include "services/iam/entities.h"
#include "services/iam/rules.h"

#include <fmt/format.h>

namespace velk::iam::service {

namespace {

// The user an access-key action (and GetUser) works on: the one named, as
// stored, or else the owner of the caller's own key, in any account.
core::Result<std::string> find_user(Db& c, const core::RequestContext& ctx, const std::optional<std::string>& name) {
    if (name) {
        auto row = VELK_TRY(load_user(c, ctx.account_id, *name));
        return std::move(row.name);
    }
    if (ctx.access_key_id) {
        auto owner = db::first(c, sql::user_of_access_key, db::single_text, *ctx.access_key_id, 1);
        if (owner && *owner) return std::move(**owner);
    }
    return core::fail(no_such_entity("user", "default"));
}

core::AwsError no_such_key(std::string_view id) {
    return no_such_entity_message(fmt::format("The Access Key with id {} cannot be found.", id));
}

}  // namespace

// ---- users ------------------------------------------------------------------------------

core::Result<model::CreateUserResponse> create_user(IamService& s, const core::RequestContext& ctx,
                                                    model::CreateUserRequest req) {
    auto path = VELK_TRY(validate_path(req.path));
    return transaction(s, [&](Db& c) -> core::Result<model::CreateUserResponse> {
        auto taken = VELK_TRY(db::scalar(c, sql::user_exists, ctx.account_id, req.user_name));
        if (taken) return core::fail(entity_already_exists("User", req.user_name));
        VELK_TRY(validate_tags(0, req.tags));
        VELK_TRY(db::exec(c, sql::insert_user, ctx.account_id, req.user_name, path, new_id("AIDA", 17), now_seconds(),
                          req.permissions_boundary));
        VELK_TRY(apply_tags(c, ctx.account_id, kUser, req.user_name, req.tags));
        auto row = VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        auto user = VELK_TRY(build_user(c, ctx, row));
        return model::CreateUserResponse{.user = std::move(user)};
    });
}

core::Result<model::GetUserResponse> get_user(IamService& s, const core::RequestContext& ctx,
                                              model::GetUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetUserResponse> {
        auto name = VELK_TRY(find_user(c, ctx, req.user_name));
        auto row = VELK_TRY(load_user(c, ctx.account_id, name));
        auto user = VELK_TRY(build_user(c, ctx, row));
        return model::GetUserResponse{.user = std::move(user)};
    });
}

core::Result<void> update_user(IamService& s, const core::RequestContext& ctx, model::UpdateUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        const std::string old = row.name;
        std::string path = row.path;
        if (req.new_path) {
            auto p = VELK_TRY(validate_path(req.new_path));
            path = std::move(p);
        }
        const std::string name = req.new_user_name.value_or(old);
        if (!equal_nocase(name, old)) {
            // A failed lookup (absent, or a storage fault) leaves the name free.
            if (auto other = load_user(c, ctx.account_id, name); other)
                return core::fail(entity_already_exists("User", *req.new_user_name));
        }
        const std::string& account = ctx.account_id;
        VELK_TRY(db::exec(c, sql::rename_user, name, path, account, old));
        VELK_TRY(db::exec(c, sql::rename_access_keys, name, account, old));
        VELK_TRY(db::exec(c, sql::rename_member, name, account, old));
        VELK_TRY(db::exec(c, sql::rename_inline_policies, name, account, kUser, old));
        VELK_TRY(db::exec(c, sql::rename_attachments, name, account, kUser, old));
        VELK_TRY(db::exec(c, sql::rename_tags, name, account, kUser, old));
        return {};
    });
}

core::Result<void> delete_user(IamService& s, const core::RequestContext& ctx, model::DeleteUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        const std::string& old = row.name;
        auto keys = VELK_TRY(db::scalar(c, sql::count_access_keys_of_user, ctx.account_id, old));
        if (keys > 0) return core::fail(delete_conflict("Cannot delete entity, must delete access keys first."));
        auto inline_policies = VELK_TRY(db::scalar(c, sql::count_inline_policies, ctx.account_id, kUser, old));
        if (inline_policies > 0)
            return core::fail(delete_conflict("Cannot delete entity, must delete policies first."));
        auto attached = VELK_TRY(db::scalar(c, sql::count_attachments_of_entity, ctx.account_id, kUser, old));
        if (attached > 0) return core::fail(delete_conflict("Cannot delete entity, must detach all policies first."));
        VELK_TRY(db::exec(c, sql::delete_memberships_of_user, ctx.account_id, old));
        VELK_TRY(db::exec(c, sql::delete_tags_of_entity, ctx.account_id, kUser, old));
        VELK_TRY(db::exec(c, sql::delete_user, ctx.account_id, old));
        return {};
    });
}

core::Result<model::ListUsersResponse> list_users(IamService& s, const core::RequestContext& ctx,
                                                  model::ListUsersRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListUsersResponse> {
        const std::string prefix = req.path_prefix.value_or("/");
        auto names = VELK_TRY(texts(c, sql::user_names_by_prefix, 1, prefix, prefix, ctx.account_id));
        auto page = VELK_TRY(paginate(std::move(names), req.marker, req.max_items));
        model::ListUsersResponse out;
        out.users = VELK_TRY(load_users_by_name(c, ctx, page.items));
        out.is_truncated = page.is_truncated;
        out.marker = std::move(page.marker);
        return out;
    });
}

core::Result<void> tag_user(IamService& s, const core::RequestContext& ctx, model::TagUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        return apply_tags(c, ctx.account_id, kUser, row.name, req.tags);
    });
}

core::Result<void> untag_user(IamService& s, const core::RequestContext& ctx, model::UntagUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        return remove_tags(c, ctx.account_id, kUser, row.name, req.tag_keys);
    });
}

core::Result<model::ListUserTagsResponse> list_user_tags(IamService& s, const core::RequestContext& ctx,
                                                         model::ListUserTagsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListUserTagsResponse> {
        auto row = VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        auto tags = VELK_TRY(load_tags(c, ctx.account_id, kUser, row.name));
        auto page = VELK_TRY(paginate(std::move(tags), req.marker, req.max_items));
        model::ListUserTagsResponse out;
        fill_page(page, out.tags, out.is_truncated, out.marker);
        return out;
    });
}

// ---- access keys ------------------------------------------------------------------------

core::Result<model::CreateAccessKeyResponse> create_access_key(IamService& s, const core::RequestContext& ctx,
                                                               model::CreateAccessKeyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::CreateAccessKeyResponse> {
        auto user = VELK_TRY(find_user(c, ctx, req.user_name));
        auto held = VELK_TRY(db::scalar(c, sql::count_access_keys_of_user, ctx.account_id, user));
        if (held >= 2) return core::fail(limit_exceeded("Cannot exceed quota for AccessKeysPerUser: 2"));
        model::AccessKey key;
        key.access_key_id = new_id(kAccessKeyPrefix, 16);
        key.secret_access_key = new_secret_access_key();
        key.create_date = now_seconds();
        key.status = "Active";
        key.user_name = user;
        // Only the digest is kept: the secret is answered once, here.
        VELK_TRY(db::exec(c, sql::insert_access_key, key.access_key_id, ctx.account_id, key.user_name,
                          core::sha256_hex(key.secret_access_key), key.status, *key.create_date));
        return model::CreateAccessKeyResponse{.access_key = std::move(key)};
    });
}

core::Result<void> delete_access_key(IamService& s, const core::RequestContext& ctx, model::DeleteAccessKeyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto user = VELK_TRY(find_user(c, ctx, req.user_name));
        auto n = VELK_TRY(db::exec(c, sql::delete_access_key, ctx.account_id, user, req.access_key_id));
        if (n == 0) return core::fail(no_such_key(req.access_key_id));
        return {};
    });
}

core::Result<void> update_access_key(IamService& s, const core::RequestContext& ctx, model::UpdateAccessKeyRequest req) {
    if (req.status != "Active" && req.status != "Inactive")
        return core::fail(validation_error(fmt::format(
            "1 validation error detected: Value '{}' at 'status' failed to satisfy constraint: Member must satisfy "
            "enum value set: [Active, Inactive]",
            protocol::quotable(req.status))));
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto user = VELK_TRY(find_user(c, ctx, req.user_name));
        auto n = VELK_TRY(db::exec(c, sql::set_access_key_status, req.status, ctx.account_id, user, req.access_key_id));
        if (n == 0) return core::fail(no_such_key(req.access_key_id));
        return {};
    });
}

core::Result<model::ListAccessKeysResponse> list_access_keys(IamService& s, const core::RequestContext& ctx,
                                                             model::ListAccessKeysRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListAccessKeysResponse> {
        auto user = VELK_TRY(find_user(c, ctx, req.user_name));
        auto rows = VELK_TRY(db::rows(c, sql::access_keys_of_user, db::access_key_from_row, ctx.account_id, user));
        std::vector<model::AccessKeyMetadata> items;
        for (AccessKeyRow& r : rows)
            items.push_back(model::AccessKeyMetadata{.access_key_id = std::move(r.access_key_id),
                                                     .create_date = r.created_at,
                                                     .status = std::move(r.status),
                                                     .user_name = user});
        auto page = VELK_TRY(paginate(std::move(items), req.marker, req.max_items));
        model::ListAccessKeysResponse out;
        fill_page(page, out.access_key_metadata, out.is_truncated, out.marker);
        return out;
    });
}

core::Result<model::GetAccessKeyLastUsedResponse> get_access_key_last_used(IamService& s,
                                                                           const core::RequestContext& ctx,
                                                                           model::GetAccessKeyLastUsedRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetAccessKeyLastUsedResponse> {
        auto row = VELK_TRY(db::first(c, sql::access_key_last_used, db::access_key_last_used_from_row, ctx.account_id,
                                      req.access_key_id, 1));
        if (!row)
            return core::fail(
                validation_error(fmt::format("Invalid Access Key ID or Access Key ID not found: {}", req.access_key_id)));
        AccessKeyLastUsedRow& r = *row;
        model::GetAccessKeyLastUsedResponse out;
        out.user_name = std::move(r.user_name);
        out.access_key_last_used = model::AccessKeyLastUsed{.last_used_date = r.last_used_at,
                                                            .region = r.last_used_region.value_or("N/A"),
                                                            .service_name = r.last_used_service.value_or("N/A")};
        return out;
    });
}

}  // namespace velk::iam::service
