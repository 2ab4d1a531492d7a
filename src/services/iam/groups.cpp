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
    auto page = paginate(std::move(names), marker, max_items);
    if (!page) return core::fail(std::move(page.error()));
    R out;
    for (const std::string& name : page->items) {
        auto g = load_group(c, ctx, name);
        if (!g) return core::fail(std::move(g.error()));
        out.groups.push_back(std::move(*g));
    }
    out.is_truncated = page->is_truncated;
    out.marker = std::move(page->marker);
    return out;
}

}  // namespace

core::Result<model::CreateGroupResponse> create_group(IamService& s, const core::RequestContext& ctx,
                                                      model::CreateGroupRequest req) {
    auto path = validate_path(req.path);
    if (!path) return core::fail(std::move(path.error()));
    return transaction(s, [&](Db& c) -> core::Result<model::CreateGroupResponse> {
        auto taken = db::scalar(c, sql::group_exists, ctx.account_id, req.group_name);
        if (!taken) return core::fail(std::move(taken.error()));
        if (*taken) return core::fail(entity_already_exists("Group", req.group_name));
        if (auto r = db::exec(c, sql::insert_group, ctx.account_id, req.group_name, *path, new_id("AGPA", 17),
                              now_seconds());
            !r)
            return core::fail(std::move(r.error()));
        auto g = load_group(c, ctx, req.group_name);
        if (!g) return core::fail(std::move(g.error()));
        return model::CreateGroupResponse{.group = std::move(*g)};
    });
}

core::Result<model::GetGroupResponse> get_group(IamService& s, const core::RequestContext& ctx,
                                                model::GetGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetGroupResponse> {
        auto g = load_group(c, ctx, req.group_name);
        if (!g) return core::fail(std::move(g.error()));
        auto names = texts(c, sql::members_of_group, ctx.account_id, req.group_name);
        if (!names) return core::fail(std::move(names.error()));
        auto page = paginate(std::move(*names), req.marker, req.max_items);
        if (!page) return core::fail(std::move(page.error()));
        model::GetGroupResponse out;
        out.group = std::move(*g);
        for (const std::string& name : page->items) {
            auto row = load_user(c, ctx.account_id, name);
            if (!row) return core::fail(std::move(row.error()));
            auto user = build_user(c, ctx, *row);
            if (!user) return core::fail(std::move(user.error()));
            out.users.push_back(std::move(*user));
        }
        out.is_truncated = page->is_truncated;
        out.marker = std::move(page->marker);
        return out;
    });
}

core::Result<void> update_group(IamService& s, const core::RequestContext& ctx, model::UpdateGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto g = load_group_or_entity_error(c, ctx, req.group_name);
        if (!g) return core::fail(std::move(g.error()));
        const std::string old = g->group_name;
        const std::string name = req.new_group_name.value_or(old);
        std::string path = g->path;
        if (req.new_path) {
            auto p = validate_path(req.new_path);
            if (!p) return core::fail(std::move(p.error()));
            path = std::move(*p);
        }
        auto other = db::scalar(c, sql::other_group_exists, ctx.account_id, name, old);
        if (!other) return core::fail(std::move(other.error()));
        if (*other)
            return core::fail(core::AwsError::sender_owned(409, "Conflict", fmt::format("Group {} already exists", name)));
        const std::string& account = ctx.account_id;
        if (auto r = db::exec(c, sql::rename_group, name, path, account, old); !r) return core::fail(std::move(r.error()));
        if (auto r = db::exec(c, sql::rename_member_group, name, account, old); !r)
            return core::fail(std::move(r.error()));
        if (auto r = db::exec(c, sql::rename_inline_policies, name, account, kGroup, old); !r)
            return core::fail(std::move(r.error()));
        if (auto r = db::exec(c, sql::rename_attachments, name, account, kGroup, old); !r)
            return core::fail(std::move(r.error()));
        return {};
    });
}

core::Result<void> delete_group(IamService& s, const core::RequestContext& ctx, model::DeleteGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        auto g = load_group_or_entity_error(c, ctx, req.group_name);
        if (!g) return core::fail(std::move(g.error()));
        auto members = db::scalar(c, sql::count_members_of_group, ctx.account_id, req.group_name);
        if (!members) return core::fail(std::move(members.error()));
        auto policies = db::scalar(c, sql::count_inline_policies, ctx.account_id, kGroup, req.group_name);
        if (!policies) return core::fail(std::move(policies.error()));
        auto attached = db::scalar(c, sql::count_attachments_of_entity, ctx.account_id, kGroup, req.group_name);
        if (!attached) return core::fail(std::move(attached.error()));
        if (*members + *policies + *attached > 0)
            return core::fail(delete_conflict("Cannot delete group, must remove users and policies first."));
        if (auto r = db::exec(c, sql::delete_group, ctx.account_id, req.group_name); !r)
            return core::fail(std::move(r.error()));
        return {};
    });
}

core::Result<model::ListGroupsResponse> list_groups(IamService& s, const core::RequestContext& ctx,
                                                    model::ListGroupsRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListGroupsResponse> {
        const std::string prefix = req.path_prefix.value_or("/");
        auto names = texts(c, sql::group_names_by_prefix, 1, prefix, prefix, ctx.account_id);
        if (!names) return core::fail(std::move(names.error()));
        return groups_page<model::ListGroupsResponse>(c, ctx, std::move(*names), req.marker, req.max_items);
    });
}

core::Result<model::ListGroupsForUserResponse> list_groups_for_user(IamService& s, const core::RequestContext& ctx,
                                                                    model::ListGroupsForUserRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListGroupsForUserResponse> {
        if (auto u = load_user(c, ctx.account_id, req.user_name); !u) return core::fail(std::move(u.error()));
        auto names = texts(c, sql::groups_of_user, ctx.account_id, req.user_name);
        if (!names) return core::fail(std::move(names.error()));
        return groups_page<model::ListGroupsForUserResponse>(c, ctx, std::move(*names), req.marker, req.max_items);
    });
}

core::Result<void> add_user_to_group(IamService& s, const core::RequestContext& ctx, model::AddUserToGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        if (auto u = load_user(c, ctx.account_id, req.user_name); !u) return core::fail(std::move(u.error()));
        if (auto g = load_group(c, ctx, req.group_name); !g) return core::fail(std::move(g.error()));
        if (auto r = db::exec(c, sql::insert_member, ctx.account_id, req.group_name, req.user_name); !r)
            return core::fail(std::move(r.error()));
        return {};
    });
}

core::Result<void> remove_user_from_group(IamService& s, const core::RequestContext& ctx,
                                          model::RemoveUserFromGroupRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        if (auto g = load_group(c, ctx, req.group_name); !g) return core::fail(std::move(g.error()));
        auto n = db::exec(c, sql::delete_member, ctx.account_id, req.group_name, req.user_name);
        if (!n) return core::fail(std::move(n.error()));
        if (*n == 0)
            return core::fail(
                no_such_entity_message(fmt::format("User {} not in group {}", req.user_name, req.group_name)));
        return {};
    });
}

core::Result<void> put_group_policy(IamService& s, const core::RequestContext& ctx, model::PutGroupPolicyRequest req) {
    if (auto ok = check_policy_document(req.policy_document); !ok) return core::fail(std::move(ok.error()));
    return transaction(s, [&](Db& c) -> core::Result<void> {
        if (auto g = load_group(c, ctx, req.group_name); !g) return core::fail(std::move(g.error()));
        if (auto r = db::exec(c, sql::put_inline_policy, ctx.account_id, kGroup, req.group_name, req.policy_name,
                              req.policy_document);
            !r)
            return core::fail(std::move(r.error()));
        return {};
    });
}

core::Result<model::GetGroupPolicyResponse> get_group_policy(IamService& s, const core::RequestContext& ctx,
                                                             model::GetGroupPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::GetGroupPolicyResponse> {
        auto g = load_group(c, ctx, req.group_name);
        if (!g) return core::fail(std::move(g.error()));
        auto doc = db::first(c, sql::inline_policy_document, db::single_text, ctx.account_id, kGroup, req.group_name,
                             req.policy_name, 1);
        if (!doc) return core::fail(std::move(doc.error()));
        if (!*doc) return core::fail(no_such_entity_message(fmt::format("Policy {} not found", req.policy_name)));
        return model::GetGroupPolicyResponse{
            .group_name = g->group_name, .policy_document = std::move(**doc), .policy_name = req.policy_name};
    });
}

core::Result<void> delete_group_policy(IamService& s, const core::RequestContext& ctx,
                                       model::DeleteGroupPolicyRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<void> {
        if (auto g = load_group(c, ctx, req.group_name); !g) return core::fail(std::move(g.error()));
        auto n = db::exec(c, sql::delete_inline_policy, ctx.account_id, kGroup, req.group_name, req.policy_name);
        if (!n) return core::fail(std::move(n.error()));
        if (*n == 0) return core::fail(no_such_entity("policy", req.policy_name));
        return {};
    });
}

core::Result<model::ListGroupPoliciesResponse> list_group_policies(IamService& s, const core::RequestContext& ctx,
                                                                   model::ListGroupPoliciesRequest req) {
    return transaction(s, [&](Db& c) -> core::Result<model::ListGroupPoliciesResponse> {
        if (auto g = load_group(c, ctx, req.group_name); !g) return core::fail(std::move(g.error()));
        auto names = texts(c, sql::inline_policy_names, ctx.account_id, kGroup, req.group_name);
        if (!names) return core::fail(std::move(names.error()));
        auto page = paginate(std::move(*names), req.marker, req.max_items);
        if (!page) return core::fail(std::move(page.error()));
        model::ListGroupPoliciesResponse out;
        fill_page(*page, out.policy_names, out.is_truncated, out.marker);
        return out;
    });
}

}  // namespace velk::iam::store
