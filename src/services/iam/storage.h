// IAM storage: the schema of the "iam" database (one migration), the row
// records its reads fill, and every statement the service runs, as fixed SQL
// texts with "?" for each value. Values are bound by one helper, in the order
// of their "?"; no value is ever written into a statement's text.
//
// The inspection console reads the tables directly, so their names and
// columns are an interface. Each function runs on the connection of the
// caller's transaction (the caller holds the database's locks); SQLite
// failures come back as the shared storage error, and a row that does not
// fit its record (a NULL in a column that may not hold one) as a storage
// error naming the fault.
//
// Names of users, groups, roles, policies and instance profiles, and every
// column referring to them, compare under NOCASE (ASCII letters only);
// account ids, paths, ARNs, inline policy names, tag keys, aliases and key ids
// compare exactly.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core::store {
struct Migration;
}

namespace velk::iam {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// ---- rows -------------------------------------------------------------------------------

struct UserRow {
    std::string name;
    std::string path;
    std::string user_id;
    std::int64_t created_at = 0;
    std::optional<std::string> permissions_boundary;
    std::optional<std::int64_t> password_last_used;
};

struct RoleRow {
    std::string name;
    std::string path;
    std::string role_id;
    std::int64_t created_at = 0;
    std::string assume_role_policy;
    std::optional<std::string> description;
    std::int32_t max_session_duration = 3600;
    std::optional<std::string> permissions_boundary;
};

// Groups and instance profiles share the shape.
struct GroupRow {
    std::string account_id;
    std::string name;
    std::string path;
    std::string group_id;
    std::int64_t created_at = 0;
};
using InstanceProfileRow = GroupRow;

struct PolicyRow {
    std::string account_id;
    std::string arn;
    std::string name;
    std::string path;
    std::string policy_id;
    std::optional<std::string> description;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string default_version;
    std::int64_t next_version = 2;
};

struct PolicyVersionRow {
    std::string policy_arn;
    std::string version_id;
    std::string document;
    std::int64_t created_at = 0;
};

struct AccessKeyRow {
    std::string access_key_id;
    std::string status;
    std::int64_t created_at = 0;
};

struct AccessKeyLastUsedRow {
    std::string user_name;
    std::optional<std::int64_t> last_used_at;
    std::optional<std::string> last_used_service;
    std::optional<std::string> last_used_region;
};

// Tags, attached policies (ARN, name) and policy entities (name, id).
struct TextPair {
    std::string first;
    std::string second;
};
using TagRow = TextPair;

// ---- reading rows -----------------------------------------------------------------------

namespace db {

// Strict column readers: a NULL where the record wants a value is a storage
// error, not a silent 0 or "".
core::Result<std::string> text(const core::sqlite::Statement& st, int col);
core::Result<std::optional<std::string>> optional_text(const core::sqlite::Statement& st, int col);
core::Result<std::int64_t> integer(const core::sqlite::Statement& st, int col);
core::Result<std::optional<std::int64_t>> optional_integer(const core::sqlite::Statement& st, int col);

core::Result<UserRow> user_from_row(const core::sqlite::Statement& st);
core::Result<RoleRow> role_from_row(const core::sqlite::Statement& st);
core::Result<GroupRow> group_from_row(const core::sqlite::Statement& st);
core::Result<PolicyRow> policy_from_row(const core::sqlite::Statement& st);
core::Result<PolicyVersionRow> policy_version_from_row(const core::sqlite::Statement& st);
core::Result<AccessKeyRow> access_key_from_row(const core::sqlite::Statement& st);
core::Result<AccessKeyLastUsedRow> access_key_last_used_from_row(const core::sqlite::Statement& st);
core::Result<TextPair> pair_from_row(const core::sqlite::Statement& st);
core::Result<std::string> single_text(const core::sqlite::Statement& st);
core::Result<std::int64_t> single_integer(const core::sqlite::Statement& st);

// The one bind helper: binds `args` to the statement's "?" in order and
// reads every row with `read` (a `Result<T>(const Statement&)`), stopping at
// the first row that does not read.
template <class Read, class... A>
auto rows(Db& c, std::string_view sql, Read read, const A&... args)
    -> core::Result<std::vector<typename std::invoke_result_t<Read&, const core::sqlite::Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Read&, const core::sqlite::Statement&>::value_type;
    auto st = VELK_TRY(c.prepare(sql));
    st.bind_all(args...);
    std::vector<T> out;
    for (;;) {
        auto has = VELK_TRY(st.step());
        if (!has) break;
        auto row = VELK_TRY(read(static_cast<const core::sqlite::Statement&>(st)));
        out.push_back(std::move(row));
    }
    return out;
}

// The first row, or none (the statements end in "LIMIT ?" bound to 1).
template <class Read, class... A>
auto first(Db& c, std::string_view sql, Read read, const A&... args)
    -> core::Result<std::optional<typename std::invoke_result_t<Read&, const core::sqlite::Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Read&, const core::sqlite::Statement&>::value_type;
    auto st = VELK_TRY(c.prepare(sql));
    st.bind_all(args...);
    auto has = VELK_TRY(st.step());
    if (!has) return std::optional<T>();
    auto row = VELK_TRY(read(static_cast<const core::sqlite::Statement&>(st)));
    return std::optional<T>(std::move(row));
}

// COUNT(*) and EXISTS: exactly one row.
template <class... A>
core::Result<std::int64_t> scalar(Db& c, std::string_view sql, const A&... args) {
    auto row = VELK_TRY(first(c, sql, single_integer, args...));
    return row.value_or(0);
}

// A statement run to its end; the number of rows it changed.
template <class... A>
core::Result<std::int64_t> exec(Db& c, std::string_view sql, const A&... args) {
    return c.execute(sql, args...);
}

// Empties the thirteen tables, every account.
core::Result<void> delete_all(Db& c);

}  // namespace db

// ---- the statement catalogue ------------------------------------------------------------

namespace sql {

// Path prefixes compare by characters: substr and length count characters of
// a text value, so a prefix of multi-byte characters matches as written.
#define VELK_IAM_PREFIX(col) "(substr(" col ", ?, length(?)) = ?)"

// users
inline constexpr std::string_view user_row =
    "SELECT users.name, users.path, users.user_id, users.created_at, users.permissions_boundary, "
    "users.password_last_used FROM users WHERE ((users.account_id = ?) AND (users.name = ?)) LIMIT ?";
inline constexpr std::string_view user_exists =
    "SELECT EXISTS (SELECT users.account_id, users.name, users.path, users.user_id, users.created_at, "
    "users.permissions_boundary, users.password_last_used FROM users WHERE ((users.account_id = ?) AND "
    "(users.name = ?)))";
inline constexpr std::string_view user_names_by_prefix =
    "SELECT users.name FROM users WHERE (" VELK_IAM_PREFIX("users.path") " AND (users.account_id = ?)) ORDER BY "
    "users.name";
inline constexpr std::string_view insert_user =
    "INSERT INTO users (account_id, name, path, user_id, created_at, permissions_boundary) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view rename_user =
    "UPDATE users SET name = ?, path = ? WHERE ((users.account_id = ?) AND (users.name = ?))";
inline constexpr std::string_view delete_user = "DELETE FROM users WHERE ((users.account_id = ?) AND (users.name = ?))";
inline constexpr std::string_view users_with_boundary =
    "SELECT COUNT(*) FROM users WHERE ((users.account_id = ?) AND (users.permissions_boundary = ?))";

// roles
inline constexpr std::string_view role_row =
    "SELECT roles.name, roles.path, roles.role_id, roles.created_at, roles.assume_role_policy, roles.description, "
    "roles.max_session_duration, roles.permissions_boundary FROM roles WHERE ((roles.account_id = ?) AND "
    "(roles.name = ?)) LIMIT ?";
inline constexpr std::string_view role_id_of_role =
    "SELECT roles.role_id FROM roles WHERE ((roles.account_id = ?) AND (roles.name = ?)) LIMIT ?";
inline constexpr std::string_view role_exists =
    "SELECT EXISTS (SELECT roles.name FROM roles WHERE ((roles.account_id = ?) AND (roles.name = ?)))";
inline constexpr std::string_view role_names_by_prefix =
    "SELECT roles.name FROM roles WHERE (" VELK_IAM_PREFIX("roles.path") " AND (roles.account_id = ?)) ORDER BY "
    "roles.name";
inline constexpr std::string_view insert_role =
    "INSERT INTO roles (account_id, name, path, role_id, created_at, assume_role_policy, description, "
    "max_session_duration, permissions_boundary) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view update_role =
    "UPDATE roles SET description = ?, max_session_duration = ? WHERE ((roles.account_id = ?) AND (roles.name = ?))";
inline constexpr std::string_view set_role_description =
    "UPDATE roles SET description = ? WHERE ((roles.account_id = ?) AND (roles.name = ?))";
inline constexpr std::string_view set_assume_role_policy =
    "UPDATE roles SET assume_role_policy = ? WHERE ((roles.account_id = ?) AND (roles.name = ?))";
inline constexpr std::string_view delete_role = "DELETE FROM roles WHERE ((roles.account_id = ?) AND (roles.name = ?))";
inline constexpr std::string_view roles_with_boundary =
    "SELECT COUNT(*) FROM roles WHERE ((roles.account_id = ?) AND (roles.permissions_boundary = ?))";

// groups
inline constexpr std::string_view group_row =
    "SELECT groups.account_id, groups.name, groups.path, groups.group_id, groups.created_at FROM groups WHERE "
    "((groups.account_id = ?) AND (groups.name = ?)) LIMIT ?";
inline constexpr std::string_view group_exists =
    "SELECT EXISTS (SELECT groups.account_id, groups.name, groups.path, groups.group_id, groups.created_at FROM "
    "groups WHERE ((groups.account_id = ?) AND (groups.name = ?)))";
inline constexpr std::string_view other_group_exists =
    "SELECT EXISTS (SELECT groups.account_id, groups.name, groups.path, groups.group_id, groups.created_at FROM "
    "groups WHERE (((groups.account_id = ?) AND (groups.name = ?)) AND (groups.name != ?)))";
inline constexpr std::string_view group_names_by_prefix =
    "SELECT groups.name FROM groups WHERE (" VELK_IAM_PREFIX("groups.path") " AND (groups.account_id = ?)) ORDER BY "
    "groups.name";
inline constexpr std::string_view insert_group =
    "INSERT INTO groups (account_id, name, path, group_id, created_at) VALUES (?, ?, ?, ?, ?)";
inline constexpr std::string_view rename_group =
    "UPDATE groups SET name = ?, path = ? WHERE ((groups.account_id = ?) AND (groups.name = ?))";
inline constexpr std::string_view delete_group =
    "DELETE FROM groups WHERE ((groups.account_id = ?) AND (groups.name = ?))";

// group_members
inline constexpr std::string_view members_of_group =
    "SELECT group_members.user_name FROM group_members WHERE ((group_members.account_id = ?) AND "
    "(group_members.group_name = ?)) ORDER BY group_members.user_name";
inline constexpr std::string_view groups_of_user =
    "SELECT group_members.group_name FROM group_members WHERE ((group_members.account_id = ?) AND "
    "(group_members.user_name = ?)) ORDER BY group_members.group_name";
inline constexpr std::string_view count_members_of_group =
    "SELECT COUNT(*) FROM group_members WHERE ((group_members.account_id = ?) AND (group_members.group_name = ?))";
inline constexpr std::string_view insert_member =
    "INSERT INTO group_members (account_id, group_name, user_name) VALUES (?, ?, ?) ON CONFLICT DO NOTHING";
inline constexpr std::string_view delete_member =
    "DELETE FROM group_members WHERE (((group_members.account_id = ?) AND (group_members.group_name = ?)) AND "
    "(group_members.user_name = ?))";
inline constexpr std::string_view delete_memberships_of_user =
    "DELETE FROM group_members WHERE ((group_members.account_id = ?) AND (group_members.user_name = ?))";
inline constexpr std::string_view rename_member =
    "UPDATE group_members SET user_name = ? WHERE ((group_members.account_id = ?) AND (group_members.user_name = ?))";
inline constexpr std::string_view rename_member_group =
    "UPDATE group_members SET group_name = ? WHERE ((group_members.account_id = ?) AND "
    "(group_members.group_name = ?))";

// inline policies
inline constexpr std::string_view inline_policy_names =
    "SELECT inline_policies.name FROM inline_policies WHERE (((inline_policies.account_id = ?) AND "
    "(inline_policies.kind = ?)) AND (inline_policies.entity = ?)) ORDER BY inline_policies.name";
inline constexpr std::string_view inline_policy_name_exists =
    "SELECT EXISTS (SELECT inline_policies.name FROM inline_policies WHERE ((inline_policies.account_id = ?) AND "
    "(inline_policies.name = ?)))";
inline constexpr std::string_view count_inline_policies =
    "SELECT COUNT(*) FROM inline_policies WHERE (((inline_policies.account_id = ?) AND (inline_policies.kind = ?)) "
    "AND (inline_policies.entity = ?))";
inline constexpr std::string_view inline_policy_document =
    "SELECT inline_policies.document FROM inline_policies WHERE ((((inline_policies.account_id = ?) AND "
    "(inline_policies.kind = ?)) AND (inline_policies.entity = ?)) AND (inline_policies.name = ?)) LIMIT ?";
inline constexpr std::string_view put_inline_policy =
    "INSERT INTO inline_policies (account_id, kind, entity, name, document) VALUES (?, ?, ?, ?, ?) ON CONFLICT "
    "(account_id, kind, entity, name) DO UPDATE SET document = excluded.document";
inline constexpr std::string_view delete_inline_policy =
    "DELETE FROM inline_policies WHERE ((((inline_policies.account_id = ?) AND (inline_policies.kind = ?)) AND "
    "(inline_policies.entity = ?)) AND (inline_policies.name = ?))";
inline constexpr std::string_view rename_inline_policies =
    "UPDATE inline_policies SET entity = ? WHERE (((inline_policies.account_id = ?) AND (inline_policies.kind = ?)) "
    "AND (inline_policies.entity = ?))";

// attachments
inline constexpr std::string_view count_attachments_of_entity =
    "SELECT COUNT(*) FROM attachments WHERE (((attachments.account_id = ?) AND (attachments.kind = ?)) AND "
    "(attachments.entity = ?))";
inline constexpr std::string_view count_attachments_of_policy =
    "SELECT COUNT(*) FROM attachments WHERE ((attachments.account_id = ?) AND (attachments.policy_arn = ?)) LIMIT ?";
inline constexpr std::string_view insert_attachment =
    "INSERT INTO attachments (account_id, kind, entity, policy_arn) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING";
inline constexpr std::string_view delete_attachment =
    "DELETE FROM attachments WHERE ((((attachments.account_id = ?) AND (attachments.kind = ?)) AND "
    "(attachments.entity = ?)) AND (attachments.policy_arn = ?))";
inline constexpr std::string_view rename_attachments =
    "UPDATE attachments SET entity = ? WHERE (((attachments.account_id = ?) AND (attachments.kind = ?)) AND "
    "(attachments.entity = ?))";
inline constexpr std::string_view attached_policies =
    "SELECT policies.arn, policies.name FROM attachments INNER JOIN policies ON (policies.arn = "
    "attachments.policy_arn) WHERE ((((attachments.account_id = ?) AND (attachments.kind = ?)) AND "
    "(attachments.entity = ?)) AND " VELK_IAM_PREFIX("policies.path") ") ORDER BY policies.name, policies.arn";
inline constexpr std::string_view users_for_policy_attachment =
    "SELECT users.name, users.user_id FROM users WHERE (((users.account_id = ?) AND " VELK_IAM_PREFIX("users.path")
    ") AND (users.name IN (SELECT attachments.entity FROM attachments WHERE (((attachments.account_id = ?) AND "
    "(attachments.kind = ?)) AND (attachments.policy_arn = ?))))) ORDER BY users.name";
inline constexpr std::string_view users_for_policy_boundary =
    "SELECT users.name, users.user_id FROM users WHERE (((users.account_id = ?) AND " VELK_IAM_PREFIX("users.path")
    ") AND (users.permissions_boundary = ?)) ORDER BY users.name";
inline constexpr std::string_view roles_for_policy_attachment =
    "SELECT roles.name, roles.role_id FROM roles WHERE (((roles.account_id = ?) AND " VELK_IAM_PREFIX("roles.path")
    ") AND (roles.name IN (SELECT attachments.entity FROM attachments WHERE (((attachments.account_id = ?) AND "
    "(attachments.kind = ?)) AND (attachments.policy_arn = ?))))) ORDER BY roles.name";
inline constexpr std::string_view roles_for_policy_boundary =
    "SELECT roles.name, roles.role_id FROM roles WHERE (((roles.account_id = ?) AND " VELK_IAM_PREFIX("roles.path")
    ") AND (roles.permissions_boundary = ?)) ORDER BY roles.name";
inline constexpr std::string_view groups_for_policy_attachment =
    "SELECT groups.name, groups.group_id FROM groups WHERE (((groups.account_id = ?) AND "
    VELK_IAM_PREFIX("groups.path") ") AND (groups.name IN (SELECT attachments.entity FROM attachments WHERE "
    "(((attachments.account_id = ?) AND (attachments.kind = ?)) AND (attachments.policy_arn = ?))))) ORDER BY "
    "groups.name";

// policies and versions
inline constexpr std::string_view policy_row =
    "SELECT policies.account_id, policies.arn, policies.name, policies.path, policies.policy_id, "
    "policies.description, policies.created_at, policies.updated_at, policies.default_version, "
    "policies.next_version FROM policies WHERE ((policies.account_id = ?) AND (policies.arn = ?)) LIMIT ?";
inline constexpr std::string_view policy_name_taken =
    "SELECT EXISTS (SELECT policies.account_id, policies.arn, policies.name, policies.path, policies.policy_id, "
    "policies.description, policies.created_at, policies.updated_at, policies.default_version, "
    "policies.next_version FROM policies WHERE ((policies.account_id = ?) AND (policies.name = ?)))";
inline constexpr std::string_view policy_arns =
    "SELECT policies.arn FROM policies WHERE (policies.account_id = ?) ORDER BY policies.name, policies.arn";
inline constexpr std::string_view insert_policy =
    "INSERT INTO policies (account_id, arn, name, path, policy_id, description, created_at, updated_at, "
    "default_version, next_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view insert_policy_without_description =
    "INSERT INTO policies (account_id, arn, name, path, policy_id, created_at, updated_at, default_version, "
    "next_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view next_version_of_policy =
    "SELECT policies.next_version FROM policies WHERE (policies.arn = ?) LIMIT ?";
inline constexpr std::string_view default_version_of_policy =
    "SELECT policies.default_version FROM policies WHERE (policies.arn = ?) LIMIT ?";
inline constexpr std::string_view advance_policy =
    "UPDATE policies SET next_version = ?, updated_at = ?, default_version = ? WHERE (policies.arn = ?)";
inline constexpr std::string_view set_default_version =
    "UPDATE policies SET default_version = ?, updated_at = ? WHERE (policies.arn = ?)";
inline constexpr std::string_view delete_policy =
    "DELETE FROM policies WHERE ((policies.account_id = ?) AND (policies.arn = ?))";
inline constexpr std::string_view version_row =
    "SELECT policy_versions.policy_arn, policy_versions.version_id, policy_versions.document, "
    "policy_versions.created_at FROM policy_versions WHERE ((policy_versions.policy_arn = ?) AND "
    "(policy_versions.version_id = ?)) LIMIT ?";
inline constexpr std::string_view version_ids =
    "SELECT policy_versions.version_id FROM policy_versions WHERE (policy_versions.policy_arn = ?)";
inline constexpr std::string_view count_versions =
    "SELECT COUNT(*) FROM policy_versions WHERE (policy_versions.policy_arn = ?) LIMIT ?";
inline constexpr std::string_view insert_version =
    "INSERT INTO policy_versions (policy_arn, version_id, document, created_at) VALUES (?, ?, ?, ?)";
inline constexpr std::string_view delete_version =
    "DELETE FROM policy_versions WHERE ((policy_versions.policy_arn = ?) AND (policy_versions.version_id = ?))";
inline constexpr std::string_view delete_versions =
    "DELETE FROM policy_versions WHERE (policy_versions.policy_arn = ?)";

// access keys
inline constexpr std::string_view access_key_owner =
    "SELECT access_keys.account_id, users.name, users.user_id, users.path FROM access_keys INNER JOIN users ON "
    "((users.account_id = access_keys.account_id) AND (users.name = access_keys.user_name)) WHERE "
    "(access_keys.access_key_id = ?) LIMIT ?";
inline constexpr std::string_view user_of_access_key =
    "SELECT access_keys.user_name FROM access_keys WHERE (access_keys.access_key_id = ?) LIMIT ?";
inline constexpr std::string_view access_keys_of_user =
    "SELECT access_keys.access_key_id, access_keys.status, access_keys.created_at FROM access_keys WHERE "
    "((access_keys.account_id = ?) AND (access_keys.user_name = ?)) ORDER BY access_keys.created_at, "
    "access_keys.access_key_id";
inline constexpr std::string_view count_access_keys_of_user =
    "SELECT COUNT(*) FROM access_keys WHERE ((access_keys.account_id = ?) AND (access_keys.user_name = ?))";
inline constexpr std::string_view access_key_last_used =
    "SELECT access_keys.user_name, access_keys.last_used_at, access_keys.last_used_service, "
    "access_keys.last_used_region FROM access_keys WHERE ((access_keys.account_id = ?) AND "
    "(access_keys.access_key_id = ?)) LIMIT ?";
inline constexpr std::string_view insert_access_key =
    "INSERT INTO access_keys (access_key_id, account_id, user_name, secret, status, created_at) VALUES (?, ?, ?, ?, "
    "?, ?)";
inline constexpr std::string_view set_access_key_status =
    "UPDATE access_keys SET status = ? WHERE (((access_keys.account_id = ?) AND (access_keys.user_name = ?)) AND "
    "(access_keys.access_key_id = ?))";
inline constexpr std::string_view delete_access_key =
    "DELETE FROM access_keys WHERE (((access_keys.account_id = ?) AND (access_keys.user_name = ?)) AND "
    "(access_keys.access_key_id = ?))";
inline constexpr std::string_view rename_access_keys =
    "UPDATE access_keys SET user_name = ? WHERE ((access_keys.account_id = ?) AND (access_keys.user_name = ?))";

// tags
inline constexpr std::string_view tags_of_entity =
    "SELECT tags.key, tags.value FROM tags WHERE (((tags.account_id = ?) AND (tags.kind = ?)) AND (tags.entity = ?)) "
    "ORDER BY tags.seq";
inline constexpr std::string_view put_tag =
    "INSERT INTO tags (account_id, kind, entity, key, value) VALUES (?, ?, ?, ?, ?) ON CONFLICT (account_id, kind, "
    "entity, key) DO UPDATE SET value = excluded.value";
inline constexpr std::string_view delete_tag =
    "DELETE FROM tags WHERE ((((tags.account_id = ?) AND (tags.kind = ?)) AND (tags.entity = ?)) AND (tags.key = ?))";
inline constexpr std::string_view delete_tag_case_variants =
    "DELETE FROM tags WHERE (((((tags.account_id = ?) AND (tags.kind = ?)) AND (tags.entity = ?)) AND (tags.key = ? "
    "COLLATE NOCASE)) AND (tags.key != ?))";
inline constexpr std::string_view delete_tags_of_entity =
    "DELETE FROM tags WHERE (((tags.account_id = ?) AND (tags.kind = ?)) AND (tags.entity = ?))";
inline constexpr std::string_view rename_tags =
    "UPDATE tags SET entity = ? WHERE (((tags.account_id = ?) AND (tags.kind = ?)) AND (tags.entity = ?))";

// instance profiles
inline constexpr std::string_view profile_row =
    "SELECT instance_profiles.account_id, instance_profiles.name, instance_profiles.path, "
    "instance_profiles.profile_id, instance_profiles.created_at FROM instance_profiles WHERE "
    "((instance_profiles.account_id = ?) AND (instance_profiles.name = ?)) LIMIT ?";
inline constexpr std::string_view profile_exists =
    "SELECT EXISTS (SELECT instance_profiles.account_id, instance_profiles.name, instance_profiles.path, "
    "instance_profiles.profile_id, instance_profiles.created_at FROM instance_profiles WHERE "
    "((instance_profiles.account_id = ?) AND (instance_profiles.name = ?)))";
inline constexpr std::string_view profile_names_by_prefix =
    "SELECT instance_profiles.name FROM instance_profiles WHERE (" VELK_IAM_PREFIX("instance_profiles.path")
    " AND (instance_profiles.account_id = ?)) ORDER BY instance_profiles.name";
inline constexpr std::string_view insert_profile =
    "INSERT INTO instance_profiles (account_id, name, path, profile_id, created_at) VALUES (?, ?, ?, ?, ?)";
inline constexpr std::string_view delete_profile =
    "DELETE FROM instance_profiles WHERE ((instance_profiles.account_id = ?) AND (instance_profiles.name = ?))";
inline constexpr std::string_view roles_of_profile =
    "SELECT profile_roles.role FROM profile_roles WHERE ((profile_roles.account_id = ?) AND (profile_roles.profile = "
    "?)) ORDER BY profile_roles.role";
inline constexpr std::string_view profiles_of_role =
    "SELECT profile_roles.profile FROM profile_roles WHERE ((profile_roles.account_id = ?) AND (profile_roles.role = "
    "?)) ORDER BY profile_roles.profile";
inline constexpr std::string_view count_profiles_of_role =
    "SELECT COUNT(*) FROM profile_roles WHERE ((profile_roles.account_id = ?) AND (profile_roles.role = ?))";
inline constexpr std::string_view insert_profile_role =
    "INSERT INTO profile_roles (account_id, profile, role) VALUES (?, ?, ?)";
inline constexpr std::string_view delete_profile_role =
    "DELETE FROM profile_roles WHERE (((profile_roles.account_id = ?) AND (profile_roles.profile = ?)) AND "
    "(profile_roles.role = ?))";

// account aliases
inline constexpr std::string_view alias_of_account =
    "SELECT account_aliases.alias FROM account_aliases WHERE (account_aliases.account_id = ?) LIMIT ?";
inline constexpr std::string_view alias_taken =
    "SELECT EXISTS (SELECT account_aliases.account_id, account_aliases.alias FROM account_aliases WHERE "
    "(account_aliases.alias = ?))";
inline constexpr std::string_view put_alias =
    "INSERT INTO account_aliases (account_id, alias) VALUES (?, ?) ON CONFLICT (account_id) DO UPDATE SET alias = "
    "excluded.alias";
inline constexpr std::string_view delete_alias =
    "DELETE FROM account_aliases WHERE ((account_aliases.account_id = ?) AND (account_aliases.alias = ?))";

#undef VELK_IAM_PREFIX

}  // namespace sql

}  // namespace velk::iam
