#include "services/iam/entities.h"

#include "core/clock.h"
#include "services/iam/rules.h"

#include <fmt/format.h>

namespace velk::iam {

std::int64_t now_seconds() { return std::max<std::int64_t>(0, core::clock::now_seconds()); }

namespace {

model::Tag to_tag(TagRow row) { return model::Tag{.key = std::move(row.first), .value = std::move(row.second)}; }

std::optional<model::AttachedPermissionsBoundary> boundary_of(const std::optional<std::string>& arn) {
    if (!arn) return std::nullopt;
    return model::AttachedPermissionsBoundary{.permissions_boundary_arn = *arn,
                                              .permissions_boundary_type = std::string("Policy")};
}

}  // namespace

core::Result<std::vector<model::Tag>> load_tags(Db& c, std::string_view account, std::string_view kind,
                                                std::string_view entity) {
    auto rows = VELK_TRY(db::rows(c, sql::tags_of_entity, db::pair_from_row, account, kind, entity));
    std::vector<model::Tag> out;
    out.reserve(rows.size());
    for (TagRow& r : rows) out.push_back(to_tag(std::move(r)));
    return out;
}

core::Result<void> apply_tags(Db& c, std::string_view account, std::string_view kind, std::string_view entity,
                              std::span<const model::Tag> tags) {
    auto stored = VELK_TRY(load_tags(c, account, kind, entity));
    std::size_t fresh = 0;
    for (const model::Tag& t : tags)
        if (std::none_of(stored.begin(), stored.end(), [&](const model::Tag& s) { return s.key == t.key; })) ++fresh;
    if (auto ok = validate_tags(0, tags); !ok) return ok;
    if (stored.size() + fresh > 50) return core::fail(limit_exceeded("Maximum number of tags exceeded"));
    for (const model::Tag& t : tags) VELK_TRY(db::exec(c, sql::put_tag, account, kind, entity, t.key, t.value));
    return {};
}

core::Result<void> remove_tags(Db& c, std::string_view account, std::string_view kind, std::string_view entity,
                               std::span<const std::string> keys) {
    for (const std::string& key : keys) VELK_TRY(db::exec(c, sql::delete_tag, account, kind, entity, key));
    return {};
}

core::Result<UserRow> load_user(Db& c, std::string_view account, std::string_view name) {
    auto row = VELK_TRY(db::first(c, sql::user_row, db::user_from_row, account, name, 1));
    if (!row) return core::fail(no_such_entity("user", name));
    return std::move(*row);
}

core::Result<model::User> build_user(Db& c, const core::RequestContext& ctx, const UserRow& row) {
    auto tags = VELK_TRY(load_tags(c, ctx.account_id, kUser, row.name));
    model::User u;
    u.arn = arn(ctx, fmt::format("user{}{}", row.path, row.name));
    u.create_date = row.created_at;
    u.password_last_used = row.password_last_used;
    u.path = row.path;
    u.permissions_boundary = boundary_of(row.permissions_boundary);
    u.tags = std::move(tags);
    u.user_id = row.user_id;
    u.user_name = row.name;
    return u;
}

core::Result<RoleRow> load_role(Db& c, std::string_view account, std::string_view name) {
    auto row = VELK_TRY(db::first(c, sql::role_row, db::role_from_row, account, name, 1));
    if (!row) return core::fail(no_such_entity("role", name));
    return std::move(*row);
}

core::Result<model::Role> build_role(Db& c, const core::RequestContext& ctx, const RoleRow& row) {
    auto tags = VELK_TRY(load_tags(c, ctx.account_id, kRole, row.name));
    model::Role r;
    r.arn = arn(ctx, fmt::format("role{}{}", row.path, row.name));
    r.assume_role_policy_document = row.assume_role_policy;
    r.create_date = row.created_at;
    r.description = row.description;
    r.max_session_duration = row.max_session_duration;
    r.path = row.path;
    r.permissions_boundary = boundary_of(row.permissions_boundary);
    r.role_id = row.role_id;
    // Never recorded: always present, always empty.
    r.role_last_used = model::RoleLastUsed{};
    r.role_name = row.name;
    r.tags = std::move(tags);
    return r;
}

core::Result<std::vector<model::User>> load_users_by_name(Db& c, const core::RequestContext& ctx,
                                                          std::span<const std::string> names) {
    std::vector<model::User> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        auto row = VELK_TRY(load_user(c, ctx.account_id, name));
        auto user = VELK_TRY(build_user(c, ctx, row));
        out.push_back(std::move(user));
    }
    return out;
}

core::Result<std::vector<model::Role>> load_roles_by_name(Db& c, const core::RequestContext& ctx,
                                                          std::span<const std::string> names) {
    std::vector<model::Role> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        auto row = VELK_TRY(load_role(c, ctx.account_id, name));
        auto role = VELK_TRY(build_role(c, ctx, row));
        out.push_back(std::move(role));
    }
    return out;
}

core::Result<model::Group> load_group(Db& c, const core::RequestContext& ctx, std::string_view name) {
    auto row = VELK_TRY(db::first(c, sql::group_row, db::group_from_row, ctx.account_id, name, 1));
    if (!row) return core::fail(no_such_entity_message(fmt::format("Group {} not found", name)));
    const GroupRow& g = *row;
    model::Group out;
    out.arn = arn(ctx, fmt::format("group{}{}", g.path, g.name));
    out.create_date = g.created_at;
    out.group_id = g.group_id;
    out.group_name = g.name;
    out.path = g.path;
    return out;
}

core::Result<model::InstanceProfile> load_instance_profile(Db& c, const core::RequestContext& ctx,
                                                           std::string_view name) {
    auto row = VELK_TRY(db::first(c, sql::profile_row, db::group_from_row, ctx.account_id, name, 1));
    if (!row) return core::fail(no_such_entity_message(fmt::format("Instance profile {} not found", name)));
    const InstanceProfileRow& p = *row;
    auto role_names = VELK_TRY(texts(c, sql::roles_of_profile, ctx.account_id, name));
    auto roles = VELK_TRY(load_roles_by_name(c, ctx, role_names));
    auto tags = VELK_TRY(load_tags(c, ctx.account_id, kInstanceProfile, name));
    model::InstanceProfile out;
    out.arn = arn(ctx, fmt::format("instance-profile{}{}", p.path, p.name));
    out.create_date = p.created_at;
    out.instance_profile_id = p.group_id;
    out.instance_profile_name = p.name;
    out.path = p.path;
    out.roles = std::move(roles);
    out.tags = std::move(tags);
    return out;
}

core::Result<model::Policy> load_policy(Db& c, const core::RequestContext& ctx, std::string_view policy_arn) {
    auto row = VELK_TRY(db::first(c, sql::policy_row, db::policy_from_row, ctx.account_id, policy_arn, 1));
    if (!row) return core::fail(no_such_entity_message(fmt::format("Policy {} not found", policy_arn)));
    const PolicyRow& p = *row;
    auto attached = VELK_TRY(db::scalar(c, sql::count_attachments_of_policy, ctx.account_id, policy_arn, 1));
    auto users = VELK_TRY(db::scalar(c, sql::users_with_boundary, ctx.account_id, policy_arn));
    auto roles = VELK_TRY(db::scalar(c, sql::roles_with_boundary, ctx.account_id, policy_arn));
    auto tags = VELK_TRY(load_tags(c, ctx.account_id, kPolicy, policy_arn));
    model::Policy out;
    out.arn = p.arn;
    out.attachment_count = static_cast<std::int32_t>(attached);
    out.create_date = p.created_at;
    out.default_version_id = p.default_version;
    out.description = p.description;
    out.is_attachable = true;
    out.path = p.path;
    out.permissions_boundary_usage_count = static_cast<std::int32_t>(users + roles);
    out.policy_id = p.policy_id;
    out.policy_name = p.name;
    out.tags = std::move(tags);
    out.update_date = p.updated_at;
    return out;
}

}  // namespace velk::iam
