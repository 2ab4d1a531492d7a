// Roles with their inline policies, instance profiles and the account alias.
#include "services/iam/actions.h"

#include "services/iam/entities.h"
#include "services/iam/rules.h"

#include <fmt/format.h>

namespace velk::iam::service {

namespace {

template <class R>
core::Result<R> role_answer(Db& c, const core::RequestContext& ctx, std::string_view name) {
    auto row = VELK_TRY(load_role(c, ctx.account_id, name));
    auto role = VELK_TRY(build_role(c, ctx, row));
    R out;
    out.role = std::move(role);
    return out;
}

}  // namespace

// ---- roles ------------------------------------------------------------------------------

core::Result<model::CreateRoleResponse> create_role(IamService& s, const core::RequestContext& ctx,
                                                    model::CreateRoleRequest req) {
    auto path = VELK_TRY(validate_path(req.path));
    VELK_TRY(check_policy_document(req.assume_role_policy_document));
    const std::int32_t duration = req.max_session_duration.value_or(3600);
    VELK_TRY(validate_max_session_duration(duration));
    return transaction(s, [&](Db& c) -> core::Result<model::CreateRoleResponse> {
        if (auto existing = load_role(c, ctx.account_id, req.role_name); existing)
            return core::fail(entity_already_exists("Role", req.role_name));
        VELK_TRY(validate_tags(0, req.tags));
        VELK_TRY(db::exec(c, sql::insert_role, ctx.account_id, req.role_name, path, new_id("AROA", 17), now_seconds(),
                          req.assume_role_policy_document, req.description, duration, req.permissions_boundary));
        VELK_TRY(apply_tags(c, ctx.account_id, kRole, req.role_name, req.tags));
        return role_answer<model::CreateRoleResponse>(c, ctx, req.role_name);
    });
}

core::Result<model::GetRoleResponse> get_role(IamService& s, const core::RequestContext& ctx, model::GetRoleRequest req) {
    return transaction(s, [&](Db& c) { return role_answer<model::GetRoleResponse>(c, ctx, req.role_name); });
}

core::Result<model::UpdateRoleResponse> update_role(IamService& s, const core::RequestContext& ctx,
                                                    model::UpdateRoleRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::UpdateRoleResponse> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        const std::int32_t duration = req.max_session_duration.value_or(row.max_session_duration);
        VELK_TRY(validate_max_session_duration(duration));
        const std::optional<std::string> description = req.description ? req.description : row.description;
        VELK_TRY(db::exec(c, sql::update_role, description, duration, ctx.account_id, row.name));
        return model::UpdateRoleResponse{};
    });
}

core::Result<model::UpdateRoleDescriptionResponse> update_role_description(IamService& s,
                                                                           const core::RequestContext& ctx,
                                                                           model::UpdateRoleDescriptionRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::UpdateRoleDescriptionResponse> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        VELK_TRY(db::exec(c, sql::set_role_description, req.description, ctx.account_id, row.name));
        return role_answer<model::UpdateRoleDescriptionResponse>(c, ctx, row.name);
    });
}

core::Result<void> update_assume_role_policy(IamService& s, const core::RequestContext& ctx,
                                             model::UpdateAssumeRolePolicyRequest req) {
    VELK_TRY(check_policy_document(req.policy_document));
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        VELK_TRY(db::exec(c, sql::set_assume_role_policy, req.policy_document, ctx.account_id, row.name));
        return {};
    });
}

core::Result<void> delete_role(IamService& s, const core::RequestContext& ctx, model::DeleteRoleRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        const std::string& name = row.name;
        auto inline_policies = VELK_TRY(db::scalar(c, sql::count_inline_policies, ctx.account_id, kRole, name));
        if (inline_policies > 0)
            return core::fail(delete_conflict("Cannot delete entity, must delete policies first."));
        auto attached = VELK_TRY(db::scalar(c, sql::count_attachments_of_entity, ctx.account_id, kRole, name));
        if (attached > 0) return core::fail(delete_conflict("Cannot delete entity, must detach all policies first."));
        auto profiles = VELK_TRY(db::scalar(c, sql::count_profiles_of_role, ctx.account_id, name));
        if (profiles > 0)
            return core::fail(delete_conflict("Cannot delete entity, must remove roles from instance profile first."));
        VELK_TRY(db::exec(c, sql::delete_tags_of_entity, ctx.account_id, kRole, name));
        VELK_TRY(db::exec(c, sql::delete_role, ctx.account_id, name));
        return {};
    });
}

core::Result<model::ListRolesResponse> list_roles(IamService& s, const core::RequestContext& ctx,
                                                  model::ListRolesRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListRolesResponse> {
        const std::string prefix = req.path_prefix.value_or("/");
        auto names = VELK_TRY(texts(c, sql::role_names_by_prefix, 1, prefix, prefix, ctx.account_id));
        auto page = VELK_TRY(paginate(std::move(names), req.marker, req.max_items));
        auto roles = VELK_TRY(load_roles_by_name(c, ctx, page.items));
        model::ListRolesResponse out;
        out.roles = std::move(roles);
        out.is_truncated = page.is_truncated;
        out.marker = std::move(page.marker);
        return out;
    });
}

core::Result<void> tag_role(IamService& s, const core::RequestContext& ctx, model::TagRoleRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        return apply_tags(c, ctx.account_id, kRole, row.name, req.tags);
    });
}

core::Result<void> untag_role(IamService& s, const core::RequestContext& ctx, model::UntagRoleRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        return remove_tags(c, ctx.account_id, kRole, row.name, req.tag_keys);
    });
}

core::Result<model::ListRoleTagsResponse> list_role_tags(IamService& s, const core::RequestContext& ctx,
                                                         model::ListRoleTagsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListRoleTagsResponse> {
        auto row = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        auto tags = VELK_TRY(load_tags(c, ctx.account_id, kRole, row.name));
        auto page = VELK_TRY(paginate(std::move(tags), req.marker, req.max_items));
        model::ListRoleTagsResponse out;
        fill_page(page, out.tags, out.is_truncated, out.marker);
        return out;
    });
}

core::Result<void> put_role_policy(IamService& s, const core::RequestContext& ctx, model::PutRolePolicyRequest req) {
    VELK_TRY(check_policy_document(req.policy_document));
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        VELK_TRY(db::exec(c, sql::put_inline_policy, ctx.account_id, kRole, req.role_name, req.policy_name,
                          req.policy_document));
        return {};
    });
}

core::Result<void> delete_role_policy(IamService& s, const core::RequestContext& ctx,
                                      model::DeleteRolePolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        auto n =
            VELK_TRY(db::exec(c, sql::delete_inline_policy, ctx.account_id, kRole, req.role_name, req.policy_name));
        if (n == 0) return core::fail(no_such_entity("policy", req.policy_name));
        return {};
    });
}

// ---- instance profiles ------------------------------------------------------------------

namespace {

template <class R>
core::Result<R> profiles_page(Db& c, const core::RequestContext& ctx, std::vector<std::string> names,
                              const std::optional<std::string>& marker, std::optional<std::int32_t> max_items) {
    auto page = VELK_TRY(paginate(std::move(names), marker, max_items));
    R out;
    for (const std::string& name : page.items) {
        auto profile = VELK_TRY(load_instance_profile(c, ctx, name));
        out.instance_profiles.push_back(std::move(profile));
    }
    out.is_truncated = page.is_truncated;
    out.marker = std::move(page.marker);
    return out;
}

}  // namespace

core::Result<model::CreateInstanceProfileResponse> create_instance_profile(IamService& s,
                                                                           const core::RequestContext& ctx,
                                                                           model::CreateInstanceProfileRequest req) {
    auto path = VELK_TRY(validate_path(req.path));
    return transaction(s, [&](Db& c) -> core::Result<model::CreateInstanceProfileResponse> {
        auto taken = VELK_TRY(db::scalar(c, sql::profile_exists, ctx.account_id, req.instance_profile_name));
        if (taken) return core::fail(entity_already_exists("Instance profile", req.instance_profile_name));
        VELK_TRY(db::exec(c, sql::insert_profile, ctx.account_id, req.instance_profile_name, path, new_id("AIPA", 17),
                          now_seconds()));
        VELK_TRY(apply_tags(c, ctx.account_id, kInstanceProfile, req.instance_profile_name, req.tags));
        auto profile = VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        return model::CreateInstanceProfileResponse{.instance_profile = std::move(profile)};
    });
}

core::Result<model::GetInstanceProfileResponse> get_instance_profile(IamService& s, const core::RequestContext& ctx,
                                                                     model::GetInstanceProfileRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetInstanceProfileResponse> {
        auto profile = VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        return model::GetInstanceProfileResponse{.instance_profile = std::move(profile)};
    });
}

core::Result<void> delete_instance_profile(IamService& s, const core::RequestContext& ctx,
                                           model::DeleteInstanceProfileRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto profile = VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        if (!profile.roles.empty())
            return core::fail(delete_conflict("Cannot delete entity, must remove roles from instance profile first."));
        VELK_TRY(db::exec(c, sql::delete_tags_of_entity, ctx.account_id, kInstanceProfile, req.instance_profile_name));
        VELK_TRY(db::exec(c, sql::delete_profile, ctx.account_id, req.instance_profile_name));
        return {};
    });
}

core::Result<model::ListInstanceProfilesResponse> list_instance_profiles(IamService& s, const core::RequestContext& ctx,
                                                                         model::ListInstanceProfilesRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListInstanceProfilesResponse> {
        const std::string prefix = req.path_prefix.value_or("/");
        auto names = VELK_TRY(texts(c, sql::profile_names_by_prefix, 1, prefix, prefix, ctx.account_id));
        return profiles_page<model::ListInstanceProfilesResponse>(c, ctx, std::move(names), req.marker, req.max_items);
    });
}

core::Result<model::ListInstanceProfilesForRoleResponse> list_instance_profiles_for_role(
    IamService& s, const core::RequestContext& ctx, model::ListInstanceProfilesForRoleRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListInstanceProfilesForRoleResponse> {
        VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        auto names = VELK_TRY(texts(c, sql::profiles_of_role, ctx.account_id, req.role_name));
        return profiles_page<model::ListInstanceProfilesForRoleResponse>(c, ctx, std::move(names), req.marker,
                                                                         req.max_items);
    });
}

core::Result<void> add_role_to_instance_profile(IamService& s, const core::RequestContext& ctx,
                                                model::AddRoleToInstanceProfileRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto profile = VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        auto role = VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        if (!profile.roles.empty())
            return core::fail(limit_exceeded("Cannot exceed quota for InstanceSessionsPerInstanceProfile: 1"));
        VELK_TRY(db::exec(c, sql::insert_profile_role, ctx.account_id, profile.instance_profile_name, role.name));
        return {};
    });
}

core::Result<void> remove_role_from_instance_profile(IamService& s, const core::RequestContext& ctx,
                                                     model::RemoveRoleFromInstanceProfileRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        VELK_TRY(load_role(c, ctx.account_id, req.role_name));
        auto n =
            VELK_TRY(db::exec(c, sql::delete_profile_role, ctx.account_id, req.instance_profile_name, req.role_name));
        if (n == 0) return core::fail(no_such_entity("role in instance profile", req.role_name));
        return {};
    });
}

core::Result<void> tag_instance_profile(IamService& s, const core::RequestContext& ctx,
                                        model::TagInstanceProfileRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        return apply_tags(c, ctx.account_id, kInstanceProfile, req.instance_profile_name, req.tags);
    });
}

core::Result<void> untag_instance_profile(IamService& s, const core::RequestContext& ctx,
                                          model::UntagInstanceProfileRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        return remove_tags(c, ctx.account_id, kInstanceProfile, req.instance_profile_name, req.tag_keys);
    });
}

core::Result<model::ListInstanceProfileTagsResponse> list_instance_profile_tags(
    IamService& s, const core::RequestContext& ctx, model::ListInstanceProfileTagsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListInstanceProfileTagsResponse> {
        auto profile = VELK_TRY(load_instance_profile(c, ctx, req.instance_profile_name));
        auto page = VELK_TRY(paginate(std::move(profile.tags), req.marker, req.max_items));
        model::ListInstanceProfileTagsResponse out;
        fill_page(page, out.tags, out.is_truncated, out.marker);
        return out;
    });
}

// ---- the account alias ------------------------------------------------------------------

core::Result<void> create_account_alias(IamService& s, const core::RequestContext& ctx,
                                        model::CreateAccountAliasRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto taken = VELK_TRY(db::scalar(c, sql::alias_taken, req.account_alias));
        if (taken) return core::fail(entity_already_exists("Account Alias", req.account_alias));
        VELK_TRY(db::exec(c, sql::put_alias, ctx.account_id, req.account_alias));
        return {};
    });
}

core::Result<void> delete_account_alias(IamService& s, const core::RequestContext& ctx,
                                        model::DeleteAccountAliasRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto n = VELK_TRY(db::exec(c, sql::delete_alias, ctx.account_id, req.account_alias));
        if (n == 0) return core::fail(no_such_entity("Account Alias", req.account_alias));
        return {};
    });
}

core::Result<model::ListAccountAliasesResponse> list_account_aliases(IamService& s, const core::RequestContext& ctx,
                                                                     model::ListAccountAliasesRequest) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListAccountAliasesResponse> {
        auto alias = VELK_TRY(db::first(c, sql::alias_of_account, db::single_text, ctx.account_id, 1));
        model::ListAccountAliasesResponse out;
        if (alias) out.account_aliases.push_back(std::move(*alias));
        out.is_truncated = false;
        return out;
    });
}

}  // namespace velk::iam::service
