// Log group identifiers (a name or the group's ARN) and the tag operations
// TagResource, UntagResource and ListTagsForResource.
#include "core/store.h"
#include "services/logs/generated_shapes.h"
#include "services/logs/rules.h"
#include "services/logs/service.h"
#include "services/logs/storage.h"

#include <fmt/format.h>

namespace velk::logs::service {

namespace {

// An identifier that cannot name a group of this account and region; the
// message names no group.
core::AwsError identifier_refused() {
    return core::AwsError::sender_owned(400, "ResourceNotFoundException", fmt::format("{} does not exist", "Log group"));
}

// Reads the group's tags, lets `change` edit them and writes them back, all
// in one transaction so concurrent tag changes never lose each other's.
template <class F>
core::Result<void> rewrite_tags(LogsService& s, const core::RequestContext& ctx, const std::string& name, F change) {
    storage::GroupKey key{ctx.account_id, ctx.region, name};
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto row = VELK_TRY(storage::select_log_group(db, key));
        if (!row) return core::fail(group_missing(name));
        auto tags = rules::parse_tags_text(row->tags);
        change(tags);
        return storage::set_tags(db, key, rules::tags_text(tags));
    });
}

}  // namespace

core::Result<std::string> parse_log_group_arn(const core::RequestContext& ctx, const std::optional<std::string>& name,
                                              const std::optional<std::string>& identifier) {
    if (name) return *name;
    if (!identifier) return core::fail(core::error::missing_parameter("logGroupName"));
    const std::string& id = *identifier;
    constexpr std::string_view kMarker = ":log-group:";
    auto at = id.rfind(kMarker);
    const bool is_arn = id.starts_with("arn:");
    if (at == std::string::npos) {
        if (is_arn) return core::fail(identifier_refused());
        return id;
    }
    std::string scope = fmt::format(":logs:{}:{}:log-group:", ctx.region, ctx.account_id);
    if (!is_arn || id.find(scope) == std::string::npos) return core::fail(identifier_refused());
    std::string group = id.substr(at + kMarker.size());
    if (group.size() >= 2 && group.ends_with(":*")) group.resize(group.size() - 2);
    return group;
}

core::Result<void> tag_resource(LogsService& s, const core::RequestContext& ctx, model::TagResourceRequest req) {
    auto name = VELK_TRY(parse_log_group_arn(ctx, std::nullopt, req.resource_arn));
    return rewrite_tags(s, ctx, name, [&](rules::Tags& tags) {
        for (auto& [k, v] : req.tags) tags[k] = v;
    });
}

core::Result<void> untag_resource(LogsService& s, const core::RequestContext& ctx, model::UntagResourceRequest req) {
    auto name = VELK_TRY(parse_log_group_arn(ctx, std::nullopt, req.resource_arn));
    return rewrite_tags(s, ctx, name, [&](rules::Tags& tags) {
        for (const auto& k : req.tag_keys) tags.erase(k);
    });
}

core::Result<model::ListTagsForResourceResponse> list_tags_for_resource(LogsService& s, const core::RequestContext& ctx,
                                                                        model::ListTagsForResourceRequest req) {
    auto name = VELK_TRY(parse_log_group_arn(ctx, std::nullopt, req.resource_arn));
    storage::GroupKey key{ctx.account_id, ctx.region, name};
    auto row = s.db().with_read([&](storage::Db& db) { return storage::select_log_group(db, key); });
    if (!row) return core::fail(std::move(row.error()));
    if (!*row) return core::fail(group_missing(name));
    return model::ListTagsForResourceResponse{rules::parse_tags_text((*row)->tags)};
}

}  // namespace velk::logs::service
