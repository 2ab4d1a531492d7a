// Groups, their members and their inline policies.
#include "services/iam/actions.h"

#include "services/iam/entities.h"
#include "services/iam/rules.h"

#include <fmt/format.h>

namespace velk::iam::store {

namespace {

// UpdateGroup and DeleteGroup name a missing group the way other entities are.
core::Result<model::Group> load_group_or_entity_error(Db& c, const core::RequestContext& ctx, std::string_view name) {
    auto g = load_group(c, ctx, name);
    if (!g && g.error().code == "NoSuchEntity") return core::fail(no_such_entity("group", name));
    return g;
}

template <class R>
core::Result<R> groups_page(Db& c, const core::RequestContext& ctx, std::vector<std::string> names,
                            const std::optional<std::string>& marker, std::optional<std::int32_t> max_items) {
    auto page = VELK_TRY(paginate(std::move(names), marker, max_items));
    R out;
    for (const std::string& name : page.items) {
        auto g = VELK_TRY(load_group(c, ctx, name));
        out.groups.push_back(std::move(g));
    }
    out.is_truncated = page.is_truncated;
    out.marker = std::move(page.marker);
    return out;
}

}  // namespace

core::Result<model::CreateGroupResponse> create_group(IamService& s, const core::RequestContext& ctx,
                                                      model::CreateGroupRequest req) {
    auto path = VELK_TRY(validate_path(req.path));
    return transaction(s, [&](Db& c) -> core::Result<model::CreateGroupResponse> {
        auto taken = VELK_TRY(db::scalar(c, sql::group_exists, ctx.account_id, req.group_name));
        if (taken) return core::fail(entity_already_exists("Group", req.group_name));
        VELK_TRY(
            db::exec(c, sql::insert_group, ctx.account_id, req.group_name, path, new_id("AGPA", 17), now_seconds()));
        auto g = VELK_TRY(load_group(c, ctx, req.group_name));
        return model::CreateGroupResponse{.group = std::move(g)};
    });
}

core::Result<model::GetGroupResponse> get_group(IamService& s, const core::RequestContext& ctx,
                                                model::GetGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetGroupResponse> {
        auto g = VELK_TRY(load_group(c, ctx, req.group_name));
        auto names = VELK_TRY(texts(c, sql::members_of_group, ctx.account_id, req.group_name));
        auto page = VELK_TRY(paginate(std::move(names), req.marker, req.max_items));
        model::GetGroupResponse out;
        out.group = std::move(g);
        out.users = VELK_TRY(load_users_by_name(c, ctx, page.items));
        out.is_truncated = page.is_truncated;
        out.marker = std::move(page.marker);
        return out;
    });
}

core::Result<void> update_group(IamService& s, const core::RequestContext& ctx, model::UpdateGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto g = VELK_TRY(load_group_or_entity_error(c, ctx, req.group_name));
        const std::string old = g.group_name;
        const std::string name = req.new_group_name.value_or(old);
        std::string path = g.path;
        if (req.new_path) {
            auto p = VELK_TRY(validate_path(req.new_path));
            path = std::move(p);
        }
        auto other = VELK_TRY(db::scalar(c, sql::other_group_exists, ctx.account_id, name, old));
        if (other)
            return core::fail(core::AwsError::sender_owned(409, "Conflict", fmt::format("Group {} already exists", name)));
        const std::string& account = ctx.account_id;
        VELK_TRY(db::exec(c, sql::rename_group, name, path, account, old));
        VELK_TRY(db::exec(c, sql::rename_member_group, name, account, old));
        VELK_TRY(db::exec(c, sql::rename_inline_policies, name, account, kGroup, old));
        VELK_TRY(db::exec(c, sql::rename_attachments, name, account, kGroup, old));
        return {};
    });
}

core::Result<void> delete_group(IamService& s, const core::RequestContext& ctx, model::DeleteGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_group_or_entity_error(c, ctx, req.group_name));
        auto members = VELK_TRY(db::scalar(c, sql::count_members_of_group, ctx.account_id, req.group_name));
        auto policies = VELK_TRY(db::scalar(c, sql::count_inline_policies, ctx.account_id, kGroup, req.group_name));
        auto attached =
            VELK_TRY(db::scalar(c, sql::count_attachments_of_entity, ctx.account_id, kGroup, req.group_name));
        if (members + policies + attached > 0)
            return core::fail(delete_conflict("Cannot delete group, must remove users and policies first."));
        VELK_TRY(db::exec(c, sql::delete_group, ctx.account_id, req.group_name));
        return {};
    });
}

core::Result<model::ListGroupsResponse> list_groups(IamService& s, const core::RequestContext& ctx,
                                                    model::ListGroupsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListGroupsResponse> {
        const std::string prefix = req.path_prefix.value_or("/");
        auto names = VELK_TRY(texts(c, sql::group_names_by_prefix, 1, prefix, prefix, ctx.account_id));
        return groups_page<model::ListGroupsResponse>(c, ctx, std::move(names), req.marker, req.max_items);
    });
}

core::Result<model::ListGroupsForUserResponse> list_groups_for_user(IamService& s, const core::RequestContext& ctx,
                                                                    model::ListGroupsForUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListGroupsForUserResponse> {
        VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        auto names = VELK_TRY(texts(c, sql::groups_of_user, ctx.account_id, req.user_name));
        return groups_page<model::ListGroupsForUserResponse>(c, ctx, std::move(names), req.marker, req.max_items);
    });
}

core::Result<void> add_user_to_group(IamService& s, const core::RequestContext& ctx, model::AddUserToGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_user(c, ctx.account_id, req.user_name));
        VELK_TRY(load_group(c, ctx, req.group_name));
        VELK_TRY(db::exec(c, sql::insert_member, ctx.account_id, req.group_name, req.user_name));
        return {};
    });
}

core::Result<void> remove_user_from_group(IamService& s, const core::RequestContext& ctx,
                                          model::RemoveUserFromGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_group(c, ctx, req.group_name));
        auto n = VELK_TRY(db::exec(c, sql::delete_member, ctx.account_id, req.group_name, req.user_name));
        if (n == 0)
            return core::fail(
                no_such_entity_message(fmt::format("User {} not in group {}", req.user_name, req.group_name)));
        return {};
    });
}

core::Result<void> put_group_policy(IamService& s, const core::RequestContext& ctx, model::PutGroupPolicyRequest req) {
    VELK_TRY(check_policy_document(req.policy_document));
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_group(c, ctx, req.group_name));
        VELK_TRY(db::exec(c, sql::put_inline_policy, ctx.account_id, kGroup, req.group_name, req.policy_name,
                          req.policy_document));
        return {};
    });
}

core::Result<model::GetGroupPolicyResponse> get_group_policy(IamService& s, const core::RequestContext& ctx,
                                                             model::GetGroupPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetGroupPolicyResponse> {
        auto g = VELK_TRY(load_group(c, ctx, req.group_name));
        auto doc = VELK_TRY(db::first(c, sql::inline_policy_document, db::single_text, ctx.account_id, kGroup,
                                      req.group_name, req.policy_name, 1));
        if (!doc) return core::fail(no_such_entity_message(fmt::format("Policy {} not found", req.policy_name)));
        return model::GetGroupPolicyResponse{
            .group_name = g.group_name, .policy_document = std::move(*doc), .policy_name = req.policy_name};
    });
}

core::Result<void> delete_group_policy(IamService& s, const core::RequestContext& ctx,
                                       model::DeleteGroupPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        VELK_TRY(load_group(c, ctx, req.group_name));
        auto n =
            VELK_TRY(db::exec(c, sql::delete_inline_policy, ctx.account_id, kGroup, req.group_name, req.policy_name));
        if (n == 0) return core::fail(no_such_entity("policy", req.policy_name));
        return {};
    });
}

core::Result<model::ListGroupPoliciesResponse> list_group_policies(IamService& s, const core::RequestContext& ctx,
                                                                   model::ListGroupPoliciesRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListGroupPoliciesResponse> {
        VELK_TRY(load_group(c, ctx, req.group_name));
        auto names = VELK_TRY(texts(c, sql::inline_policy_names, ctx.account_id, kGroup, req.group_name));
        auto page = VELK_TRY(paginate(std::move(names), req.marker, req.max_items));
        model::ListGroupPoliciesResponse out;
        fill_page(page, out.policy_names, out.is_truncated, out.marker);
        return out;
    });
}

}  // namespace velk::iam::store
