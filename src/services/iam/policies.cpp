// Managed policies, their versions and their attachments to users, groups
// and roles.
#include "services/iam/actions.h"

#include "protocol/errors.h"
#include "services/iam/entities.h"
#include "services/iam/rules.h"

#include <fmt/format.h>

namespace velk::iam::service {

namespace {

// ---- attachments ------------------------------------------------------------------------

core::Result<void> ensure_entity_exists(Db& c, const core::RequestContext& ctx, std::string_view kind,
                                        std::string_view name) {
    if (kind == kUser) {
        VELK_TRY(load_user(c, ctx.account_id, name));
        return {};
    }
    if (kind == kRole) {
        VELK_TRY(load_role(c, ctx.account_id, name));
        return {};
    }
    if (kind == kGroup) {
        VELK_TRY(load_group(c, ctx, name));
        return {};
    }
    return core::fail(validation_error("Invalid entity type."));
}

core::Result<void> attach_policy(IamService& s, const core::RequestContext& ctx, std::string_view kind,
                                 const std::string& name, const std::string& policy_arn) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        if (auto ok = ensure_entity_exists(c, ctx, kind, name); !ok) return ok;
        if (auto p = load_policy(c, ctx, policy_arn); !p) {
            if (p.error().code == "NoSuchEntity")
                return core::fail(no_such_entity_message(
                    fmt::format("Policy {} does not exist or is not attachable.", policy_arn)));
            return core::fail(std::move(p.error()));
        }
        VELK_TRY(db::exec(c, sql::insert_attachment, ctx.account_id, kind, name, policy_arn));
        return {};
    });
}

core::Result<void> detach_policy(IamService& s, const core::RequestContext& ctx, std::string_view kind,
                                 const std::string& name, const std::string& policy_arn) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        if (auto ok = ensure_entity_exists(c, ctx, kind, name); !ok) return ok;
        auto n = VELK_TRY(db::exec(c, sql::delete_attachment, ctx.account_id, kind, name, policy_arn));
        if (n == 0) return core::fail(no_such_entity_message(fmt::format("Policy {} was not found.", policy_arn)));
        return {};
    });
}

template <class R, class Req>
core::Result<R> list_attached(IamService& s, const core::RequestContext& ctx, std::string_view kind,
                              const std::string& name, const Req& req) {
    return transaction(s, [&](Db& c) -> core::Result<R> {
        VELK_TRY(ensure_entity_exists(c, ctx, kind, name));
        const std::string prefix = req.path_prefix.value_or("/");
        auto rows = VELK_TRY(
            db::rows(c, sql::attached_policies, db::pair_from_row, ctx.account_id, kind, name, 1, prefix, prefix));
        std::vector<model::AttachedPolicy> items;
        for (TextPair& r : rows)
            items.push_back(model::AttachedPolicy{.policy_arn = std::move(r.first), .policy_name = std::move(r.second)});
        auto page = VELK_TRY(paginate(std::move(items), req.marker, req.max_items));
        R out;
        fill_page(page, out.attached_policies, out.is_truncated, out.marker);
        return out;
    });
}

// ---- managed policies -------------------------------------------------------------------

std::vector<std::string> keys_of(std::span<const model::Tag> tags) {
    std::vector<std::string> keys;
    keys.reserve(tags.size());
    for (const model::Tag& t : tags) keys.push_back(t.key);
    return keys;
}

// The managed-policy tag rule: keys of letters, numbers, white space and a
// few marks; a key that differs from a stored one in letter case only
// replaces it.
core::Result<void> apply_policy_tags(Db& c, std::string_view account, std::string_view policy_arn,
                                     std::span<const model::Tag> tags) {
    if (tags.empty()) return {};
    const auto keys = keys_of(tags);
    if (auto ok = validate_policy_tag_keys(keys, ""); !ok) return ok;
    if (auto ok = validate_policy_tag_values(tags); !ok) return ok;
    if (auto ok = validate_tags(0, tags); !ok) return ok;
    auto stored = VELK_TRY(load_tags(c, account, kPolicy, policy_arn));
    std::size_t fresh = 0;
    for (const model::Tag& t : tags)
        if (std::none_of(stored.begin(), stored.end(), [&](const model::Tag& s) { return equal_nocase(s.key, t.key); }))
            ++fresh;
    if (stored.size() + fresh > 50)
        return core::fail(validation_error("failed to satisfy constraint: Member must have length less than or equal to 50."));
    for (const model::Tag& t : tags) {
        VELK_TRY(db::exec(c, sql::delete_tag_case_variants, account, kPolicy, policy_arn, t.key, t.key));
        VELK_TRY(db::exec(c, sql::put_tag, account, kPolicy, policy_arn, t.key, t.value));
    }
    return {};
}

core::Result<model::PolicyVersion> load_policy_version(Db& c, const core::RequestContext& ctx,
                                                       std::string_view policy_arn, std::string_view version_id) {
    auto policy = VELK_TRY(load_policy(c, ctx, policy_arn));
    auto row = VELK_TRY(db::first(c, sql::version_row, db::policy_version_from_row, policy_arn, version_id, 1));
    if (!row)
        return core::fail(no_such_entity_message(
            fmt::format("Policy {} version {} does not exist or is not attachable.", policy_arn, version_id)));
    PolicyVersionRow& v = *row;
    return model::PolicyVersion{.create_date = v.created_at,
                                .document = std::move(v.document),
                                .is_default_version = v.version_id == policy.default_version_id,
                                .version_id = v.version_id};
}

bool valid_version_id(std::string_view id) {
    if (id.size() < 2 || id[0] != 'v' || id[1] < '1' || id[1] > '9') return false;
    return std::all_of(id.begin() + 2, id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

core::Result<void> attach_user_policy(IamService& s, const core::RequestContext& ctx, model::AttachUserPolicyRequest req) {
    return attach_policy(s, ctx, kUser, req.user_name, req.policy_arn);
}
core::Result<void> attach_role_policy(IamService& s, const core::RequestContext& ctx, model::AttachRolePolicyRequest req) {
    return attach_policy(s, ctx, kRole, req.role_name, req.policy_arn);
}
core::Result<void> attach_group_policy(IamService& s, const core::RequestContext& ctx,
                                       model::AttachGroupPolicyRequest req) {
    return attach_policy(s, ctx, kGroup, req.group_name, req.policy_arn);
}
core::Result<void> detach_user_policy(IamService& s, const core::RequestContext& ctx, model::DetachUserPolicyRequest req) {
    return detach_policy(s, ctx, kUser, req.user_name, req.policy_arn);
}
core::Result<void> detach_role_policy(IamService& s, const core::RequestContext& ctx, model::DetachRolePolicyRequest req) {
    return detach_policy(s, ctx, kRole, req.role_name, req.policy_arn);
}
core::Result<void> detach_group_policy(IamService& s, const core::RequestContext& ctx,
                                       model::DetachGroupPolicyRequest req) {
    return detach_policy(s, ctx, kGroup, req.group_name, req.policy_arn);
}
core::Result<model::ListAttachedUserPoliciesResponse> list_attached_user_policies(
    IamService& s, const core::RequestContext& ctx, model::ListAttachedUserPoliciesRequest req) {
    return list_attached<model::ListAttachedUserPoliciesResponse>(s, ctx, kUser, req.user_name, req);
}
core::Result<model::ListAttachedRolePoliciesResponse> list_attached_role_policies(
    IamService& s, const core::RequestContext& ctx, model::ListAttachedRolePoliciesRequest req) {
    return list_attached<model::ListAttachedRolePoliciesResponse>(s, ctx, kRole, req.role_name, req);
}
core::Result<model::ListAttachedGroupPoliciesResponse> list_attached_group_policies(
    IamService& s, const core::RequestContext& ctx, model::ListAttachedGroupPoliciesRequest req) {
    return list_attached<model::ListAttachedGroupPoliciesResponse>(s, ctx, kGroup, req.group_name, req);
}

core::Result<model::ListEntitiesForPolicyResponse> list_entities_for_policy(IamService& s,
                                                                            const core::RequestContext& ctx,
                                                                            model::ListEntitiesForPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListEntitiesForPolicyResponse> {
        VELK_TRY(load_policy(c, ctx, req.policy_arn));
        const auto& filter = req.entity_filter;
        if (filter && *filter != "User" && *filter != "Role" && *filter != "Group")
            return core::fail(validation_error("Invalid entity filter."));
        const auto& usage = req.policy_usage_filter;
        if (usage && *usage != "PermissionsPolicy" && *usage != "PermissionsBoundary")
            return core::fail(validation_error("Invalid policy usage filter."));
        const bool boundary = usage && *usage == "PermissionsBoundary";
        const std::string prefix = req.path_prefix.value_or("/");
        const std::string& account = ctx.account_id;
        struct Entity {
            std::string_view kind;
            TextPair row;
        };
        std::vector<Entity> all;
        auto add = [&](std::string_view kind, core::Result<std::vector<TextPair>> rows) -> core::Result<void> {
            if (!rows) return core::fail(std::move(rows.error()));
            for (TextPair& r : *rows) all.push_back(Entity{kind, std::move(r)});
            return {};
        };
        if (!filter || *filter == "User") {
            auto r = boundary ? db::rows(c, sql::users_for_policy_boundary, db::pair_from_row, account, 1, prefix, prefix,
                                         req.policy_arn)
                              : db::rows(c, sql::users_for_policy_attachment, db::pair_from_row, account, 1, prefix,
                                         prefix, account, kUser, req.policy_arn);
            VELK_TRY(add(kUser, std::move(r)));
        }
        if (!filter || *filter == "Role") {
            auto r = boundary ? db::rows(c, sql::roles_for_policy_boundary, db::pair_from_row, account, 1, prefix, prefix,
                                         req.policy_arn)
                              : db::rows(c, sql::roles_for_policy_attachment, db::pair_from_row, account, 1, prefix,
                                         prefix, account, kRole, req.policy_arn);
            VELK_TRY(add(kRole, std::move(r)));
        }
        if ((!filter || *filter == "Group") && !boundary) {
            auto r = db::rows(c, sql::groups_for_policy_attachment, db::pair_from_row, account, 1, prefix, prefix, account,
                              kGroup, req.policy_arn);
            VELK_TRY(add(kGroup, std::move(r)));
        }
        auto page = VELK_TRY(paginate(std::move(all), req.marker, req.max_items));
        model::ListEntitiesForPolicyResponse out;
        for (Entity& e : page.items) {
            if (e.kind == kUser)
                out.policy_users.push_back({.user_id = std::move(e.row.second), .user_name = std::move(e.row.first)});
            else if (e.kind == kRole)
                out.policy_roles.push_back({.role_id = std::move(e.row.second), .role_name = std::move(e.row.first)});
            else
                out.policy_groups.push_back({.group_id = std::move(e.row.second), .group_name = std::move(e.row.first)});
        }
        out.is_truncated = page.is_truncated;
        out.marker = std::move(page.marker);
        return out;
    });
}

core::Result<model::CreatePolicyResponse> create_policy(IamService& s, const core::RequestContext& ctx,
                                                        model::CreatePolicyRequest req) {
    VELK_TRY(check_policy_document(req.policy_document));
    auto path = VELK_TRY(validate_path(req.path));
    const std::string policy_arn = arn(ctx, fmt::format("policy{}{}", path, req.policy_name));
    return transaction(s, [&](Db& c) -> core::Result<model::CreatePolicyResponse> {
        auto taken = VELK_TRY(db::scalar(c, sql::policy_name_taken, ctx.account_id, req.policy_name));
        if (taken)
            return core::fail(core::AwsError::sender_owned(
                409, "EntityAlreadyExists",
                fmt::format("A policy called {} already exists. Duplicate names are not allowed.", req.policy_name)));
        const std::int64_t now = now_seconds();
        const std::string id = new_id("ANPA", 17);
        VELK_TRY(req.description ? db::exec(c, sql::insert_policy, ctx.account_id, policy_arn, req.policy_name, path,
                                            id, *req.description, now, now, "v1", 2)
                                 : db::exec(c, sql::insert_policy_without_description, ctx.account_id, policy_arn,
                                            req.policy_name, path, id, now, now, "v1", 2));
        VELK_TRY(db::exec(c, sql::insert_version, policy_arn, "v1", req.policy_document, now));
        VELK_TRY(apply_policy_tags(c, ctx.account_id, policy_arn, req.tags));
        auto policy = VELK_TRY(load_policy(c, ctx, policy_arn));
        return model::CreatePolicyResponse{.policy = std::move(policy)};
    });
}

core::Result<model::GetPolicyResponse> get_policy(IamService& s, const core::RequestContext& ctx,
                                                  model::GetPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetPolicyResponse> {
        auto policy = VELK_TRY(load_policy(c, ctx, req.policy_arn));
        return model::GetPolicyResponse{.policy = std::move(policy)};
    });
}

core::Result<void> delete_policy(IamService& s, const core::RequestContext& ctx, model::DeletePolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto policy = VELK_TRY(load_policy(c, ctx, req.policy_arn));
        if (policy.attachment_count.value_or(0) > 0 || policy.permissions_boundary_usage_count.value_or(0) > 0)
            return core::fail(delete_conflict("Cannot delete a policy attached to entities."));
        auto versions = VELK_TRY(db::scalar(c, sql::count_versions, req.policy_arn, 1));
        if (versions >= 2) return core::fail(delete_conflict("Cannot delete a policy with non-default versions."));
        VELK_TRY(db::exec(c, sql::delete_versions, req.policy_arn));
        VELK_TRY(db::exec(c, sql::delete_tags_of_entity, ctx.account_id, kPolicy, req.policy_arn));
        VELK_TRY(db::exec(c, sql::delete_policy, ctx.account_id, req.policy_arn));
        return {};
    });
}

core::Result<model::ListPoliciesResponse> list_policies(IamService& s, const core::RequestContext& ctx,
                                                        model::ListPoliciesRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListPoliciesResponse> {
        const auto& scope = req.scope;
        if (scope && *scope != "All" && *scope != "AWS" && *scope != "Local")
            return core::fail(validation_error("Invalid policy scope."));
        const auto& usage = req.policy_usage_filter;
        if (usage && *usage != "PermissionsPolicy" && *usage != "PermissionsBoundary")
            return core::fail(validation_error("Invalid policy usage filter."));
        auto arns = VELK_TRY(texts(c, sql::policy_arns, ctx.account_id));
        const std::string prefix = req.path_prefix.value_or("/");
        const bool boundary = usage && *usage == "PermissionsBoundary";
        std::vector<model::Policy> kept;
        for (const std::string& a : arns) {
            auto policy = VELK_TRY(load_policy(c, ctx, a));
            if (scope && *scope == "AWS") continue;
            if (!policy.path.value_or("").starts_with(prefix)) continue;
            const std::int32_t used =
                boundary ? policy.permissions_boundary_usage_count.value_or(0) : policy.attachment_count.value_or(0);
            if (req.only_attached.value_or(false) && used <= 0) continue;
            kept.push_back(std::move(policy));
        }
        auto page = VELK_TRY(paginate(std::move(kept), req.marker, req.max_items));
        model::ListPoliciesResponse out;
        fill_page(page, out.policies, out.is_truncated, out.marker);
        return out;
    });
}

core::Result<void> tag_policy(IamService& s, const core::RequestContext& ctx, model::TagPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_policy(c, ctx, req.policy_arn));
        return apply_policy_tags(c, ctx.account_id, req.policy_arn, req.tags);
    });
}

core::Result<void> untag_policy(IamService& s, const core::RequestContext& ctx, model::UntagPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_policy(c, ctx, req.policy_arn));
        if (auto ok = validate_policy_tag_keys(req.tag_keys, "tagKeys: "); !ok) return ok;
        return remove_tags(c, ctx.account_id, kPolicy, req.policy_arn, req.tag_keys);
    });
}

core::Result<model::ListPolicyTagsResponse> list_policy_tags(IamService& s, const core::RequestContext& ctx,
                                                             model::ListPolicyTagsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListPolicyTagsResponse> {
        auto policy = VELK_TRY(load_policy(c, ctx, req.policy_arn));
        auto page = VELK_TRY(paginate(std::move(policy.tags), req.marker, req.max_items));
        model::ListPolicyTagsResponse out;
        fill_page(page, out.tags, out.is_truncated, out.marker);
        return out;
    });
}

// ---- versions ---------------------------------------------------------------------------

core::Result<model::CreatePolicyVersionResponse> create_policy_version(IamService& s, const core::RequestContext& ctx,
                                                                       model::CreatePolicyVersionRequest req) {
    VELK_TRY(check_policy_document(req.policy_document));
    return transaction(s, [&](Db& c) -> core::Result<model::CreatePolicyVersionResponse> {
        VELK_TRY(load_policy(c, ctx, req.policy_arn));
        auto count = VELK_TRY(db::scalar(c, sql::count_versions, req.policy_arn, 1));
        if (count >= 5)
            return core::fail(limit_exceeded(
                "A managed policy can have up to 5 versions. Before you create a new version, you must delete an "
                "existing version."));
        auto next = VELK_TRY(db::first(c, sql::next_version_of_policy, db::single_integer, req.policy_arn, 1));
        const std::int64_t n = next.value_or(2);
        const std::string id = fmt::format("v{}", n);
        const std::int64_t now = now_seconds();
        VELK_TRY(db::exec(c, sql::insert_version, req.policy_arn, id, req.policy_document, now));
        std::string default_version = id;
        if (!req.set_as_default.value_or(false)) {
            auto current = VELK_TRY(db::first(c, sql::default_version_of_policy, db::single_text, req.policy_arn, 1));
            default_version = current.value_or(id);
        }
        VELK_TRY(db::exec(c, sql::advance_policy, n + 1, now, default_version, req.policy_arn));
        auto version = VELK_TRY(load_policy_version(c, ctx, req.policy_arn, id));
        return model::CreatePolicyVersionResponse{.policy_version = std::move(version)};
    });
}

core::Result<model::GetPolicyVersionResponse> get_policy_version(IamService& s, const core::RequestContext& ctx,
                                                                 model::GetPolicyVersionRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetPolicyVersionResponse> {
        auto version = VELK_TRY(load_policy_version(c, ctx, req.policy_arn, req.version_id));
        return model::GetPolicyVersionResponse{.policy_version = std::move(version)};
    });
}

core::Result<model::ListPolicyVersionsResponse> list_policy_versions(IamService& s, const core::RequestContext& ctx,
                                                                     model::ListPolicyVersionsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListPolicyVersionsResponse> {
        VELK_TRY(load_policy(c, ctx, req.policy_arn));
        auto ids = VELK_TRY(texts(c, sql::version_ids, req.policy_arn));
        sort_versions(ids);
        auto page = VELK_TRY(paginate(std::move(ids), req.marker, req.max_items));
        model::ListPolicyVersionsResponse out;
        for (const std::string& id : page.items) {
            auto v = VELK_TRY(load_policy_version(c, ctx, req.policy_arn, id));
            out.versions.push_back(std::move(v));
        }
        out.is_truncated = page.is_truncated;
        out.marker = std::move(page.marker);
        return out;
    });
}

core::Result<void> delete_policy_version(IamService& s, const core::RequestContext& ctx,
                                         model::DeletePolicyVersionRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto version = VELK_TRY(load_policy_version(c, ctx, req.policy_arn, req.version_id));
        if (version.is_default_version.value_or(false))
            return core::fail(delete_conflict("Cannot delete the default version of a policy."));
        VELK_TRY(db::exec(c, sql::delete_version, req.policy_arn, req.version_id));
        return {};
    });
}

core::Result<void> set_default_policy_version(IamService& s, const core::RequestContext& ctx,
                                              model::SetDefaultPolicyVersionRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_policy(c, ctx, req.policy_arn));
        if (!valid_version_id(req.version_id))
            return core::fail(validation_error(fmt::format(
                "Value '{}' at 'versionId' failed to satisfy constraint: Member must satisfy regular expression "
                "pattern: v[1-9][0-9]*(\\.[A-Za-z0-9-]*)?",
                protocol::quotable(req.version_id))));
        VELK_TRY(load_policy_version(c, ctx, req.policy_arn, req.version_id));
        VELK_TRY(db::exec(c, sql::set_default_version, req.version_id, now_seconds(), req.policy_arn));
        return {};
    });
}

}  // namespace velk::iam::service
