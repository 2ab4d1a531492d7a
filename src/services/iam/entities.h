// What the IAM actions share inside their transaction: loading an entity by
// name (ignoring ASCII case) with the error its absence answers, building the
// record an answer carries, and reading and storing tags.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/store.h"
#include "services/iam/generated_shapes.h"
#include "services/iam/ids.h"
#include "services/iam/service.h"
#include "services/iam/storage.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::iam {

// The `kind` texts of tags, inline policies and attachments.
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kPolicy = "policy";
inline constexpr std::string_view kInstanceProfile = "instance-profile";

// Whole seconds of the shared clock (0 before 1970).
std::int64_t now_seconds();

// Runs `body(Db&)` as the action's one transaction under the database's two
// locks; any error or exception rolls it back, so no request leaves the
// connection inside BEGIN.
template <class F>
auto transaction(IamService& s, F&& body) {
    return s.db().with_transaction(std::forward<F>(body));
}

// ---- tags -------------------------------------------------------------------------------

core::Result<std::vector<model::Tag>> load_tags(Db& c, std::string_view account, std::string_view kind,
                                                std::string_view entity);
// The entity tag rule against the stored tags, then one upsert per tag.
core::Result<void> apply_tags(Db& c, std::string_view account, std::string_view kind, std::string_view entity,
                              std::span<const model::Tag> tags);
core::Result<void> remove_tags(Db& c, std::string_view account, std::string_view kind, std::string_view entity,
                               std::span<const std::string> keys);

// Texts of a single-column statement.
template <class... A>
core::Result<std::vector<std::string>> texts(Db& c, std::string_view sql, const A&... args) {
    return db::rows(c, sql, db::single_text, args...);
}

// ---- entities ---------------------------------------------------------------------------

// NoSuchEntity "The user with name {name} cannot be found." when absent.
core::Result<UserRow> load_user(Db& c, std::string_view account, std::string_view name);
core::Result<model::User> build_user(Db& c, const core::RequestContext& ctx, const UserRow& row);
core::Result<std::vector<model::User>> load_users_by_name(Db& c, const core::RequestContext& ctx,
                                                          std::span<const std::string> names);

// NoSuchEntity "The role with name {name} cannot be found." when absent.
core::Result<RoleRow> load_role(Db& c, std::string_view account, std::string_view name);
core::Result<model::Role> build_role(Db& c, const core::RequestContext& ctx, const RoleRow& row);
core::Result<std::vector<model::Role>> load_roles_by_name(Db& c, const core::RequestContext& ctx,
                                                          std::span<const std::string> names);

// NoSuchEntity "Group {name} not found" when absent.
core::Result<model::Group> load_group(Db& c, const core::RequestContext& ctx, std::string_view name);

// NoSuchEntity "Instance profile {name} not found" when absent.
core::Result<model::InstanceProfile> load_instance_profile(Db& c, const core::RequestContext& ctx,
                                                           std::string_view name);

// NoSuchEntity "Policy {arn} not found" when the account has no such policy.
core::Result<model::Policy> load_policy(Db& c, const core::RequestContext& ctx, std::string_view arn);

// The paged items of a list result.
template <class T>
void fill_page(Page<T>& page, std::vector<T>& items, std::optional<bool>& is_truncated,
               std::optional<std::string>& marker) {
    items = std::move(page.items);
    is_truncated = page.is_truncated;
    marker = std::move(page.marker);
}

}  // namespace velk::iam
