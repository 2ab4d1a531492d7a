// The IAM schema, the row readers and the reset.
#include "services/iam/storage.h"

#include "core/store.h"

#include <sqlite3.h>

namespace velk::iam {

namespace {

constexpr std::string_view kSchema = R"sql(
-- Names are unique per account and case-insensitive, as in AWS.
CREATE TABLE users (
    account_id TEXT NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    path TEXT NOT NULL,
    user_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    permissions_boundary TEXT,
    password_last_used INTEGER,
    PRIMARY KEY (account_id, name)
);
CREATE TABLE groups (
    account_id TEXT NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    path TEXT NOT NULL,
    group_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, name)
);
CREATE TABLE group_members (
    account_id TEXT NOT NULL,
    group_name TEXT NOT NULL COLLATE NOCASE,
    user_name TEXT NOT NULL COLLATE NOCASE,
    PRIMARY KEY (account_id, group_name, user_name)
);
CREATE TABLE roles (
    account_id TEXT NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    path TEXT NOT NULL,
    role_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    assume_role_policy TEXT NOT NULL,
    description TEXT,
    max_session_duration INTEGER NOT NULL DEFAULT 3600,
    permissions_boundary TEXT,
    last_used_at INTEGER,
    last_used_region TEXT,
    PRIMARY KEY (account_id, name)
);
CREATE TABLE policies (
    account_id TEXT NOT NULL,
    arn TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL COLLATE NOCASE,
    path TEXT NOT NULL,
    policy_id TEXT NOT NULL,
    description TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    default_version TEXT NOT NULL,
    next_version INTEGER NOT NULL DEFAULT 2
);
CREATE TABLE policy_versions (
    policy_arn TEXT NOT NULL REFERENCES policies(arn) ON DELETE CASCADE,
    version_id TEXT NOT NULL,
    document TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (policy_arn, version_id)
);
-- kind is user | group | role
CREATE TABLE inline_policies (
    account_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    entity TEXT NOT NULL COLLATE NOCASE,
    name TEXT NOT NULL,
    document TEXT NOT NULL,
    PRIMARY KEY (account_id, kind, entity, name)
);
CREATE TABLE attachments (
    account_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    entity TEXT NOT NULL COLLATE NOCASE,
    policy_arn TEXT NOT NULL,
    PRIMARY KEY (account_id, kind, entity, policy_arn)
);
CREATE TABLE access_keys (
    access_key_id TEXT NOT NULL PRIMARY KEY,
    account_id TEXT NOT NULL,
    user_name TEXT NOT NULL COLLATE NOCASE,
    secret TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_used_at INTEGER,
    last_used_service TEXT,
    last_used_region TEXT
);
CREATE INDEX access_keys_user ON access_keys (account_id, user_name);
-- kind is user | role | policy | instance-profile; entity is the name (policy: ARN)
CREATE TABLE tags (
    account_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    entity TEXT NOT NULL COLLATE NOCASE,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    UNIQUE (account_id, kind, entity, key)
);
CREATE TABLE instance_profiles (
    account_id TEXT NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    path TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, name)
);
CREATE TABLE profile_roles (
    account_id TEXT NOT NULL,
    profile TEXT NOT NULL COLLATE NOCASE,
    role TEXT NOT NULL COLLATE NOCASE,
    PRIMARY KEY (account_id, profile, role)
);
CREATE TABLE account_aliases (
    account_id TEXT NOT NULL PRIMARY KEY,
    alias TEXT NOT NULL
);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kSchema}};

core::AwsError read_fault(std::string_view what) { return core::error::storage_error(what); }

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

namespace db {

core::Result<std::string> text(const core::sqlite::Statement& st, int col) {
    if (col >= st.column_count()) return core::fail(read_fault("Unexpected end of row"));
    if (st.is_null(col)) return core::fail(read_fault("Unexpected null for non-null column"));
    std::string s = st.column_text(col);
    if (!valid_utf8(s)) return core::fail(read_fault("Error deserializing field '" + st.column_name(col) + "'"));
    return s;
}

core::Result<std::optional<std::string>> optional_text(const core::sqlite::Statement& st, int col) {
    if (col >= st.column_count()) return core::fail(read_fault("Unexpected end of row"));
    if (st.is_null(col)) return std::optional<std::string>();
    auto s = VELK_TRY(text(st, col));
    return std::optional<std::string>(std::move(s));
}

core::Result<std::int64_t> integer(const core::sqlite::Statement& st, int col) {
    if (col >= st.column_count()) return core::fail(read_fault("Unexpected end of row"));
    if (st.is_null(col)) return core::fail(read_fault("Unexpected null for non-null column"));
    return st.column_int64(col);
}

core::Result<std::optional<std::int64_t>> optional_integer(const core::sqlite::Statement& st, int col) {
    if (col >= st.column_count()) return core::fail(read_fault("Unexpected end of row"));
    if (st.is_null(col)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(st.column_int64(col));
}

// Reads the fields in order; the first that fails ends the read.
#define VELK_IAM_READ(field, reader, col)                        \
    {                                                            \
        auto v = reader(st, col);                                \
        if (!v) return core::fail(std::move(v.error()));         \
        field = std::move(*v);                                   \
    }

core::Result<UserRow> user_from_row(const core::sqlite::Statement& st) {
    UserRow r;
    VELK_IAM_READ(r.name, text, 0);
    VELK_IAM_READ(r.path, text, 1);
    VELK_IAM_READ(r.user_id, text, 2);
    VELK_IAM_READ(r.created_at, integer, 3);
    VELK_IAM_READ(r.permissions_boundary, optional_text, 4);
    VELK_IAM_READ(r.password_last_used, optional_integer, 5);
    return r;
}

core::Result<RoleRow> role_from_row(const core::sqlite::Statement& st) {
    RoleRow r;
    VELK_IAM_READ(r.name, text, 0);
    VELK_IAM_READ(r.path, text, 1);
    VELK_IAM_READ(r.role_id, text, 2);
    VELK_IAM_READ(r.created_at, integer, 3);
    VELK_IAM_READ(r.assume_role_policy, text, 4);
    VELK_IAM_READ(r.description, optional_text, 5);
    std::int64_t duration = 0;
    VELK_IAM_READ(duration, integer, 6);
    r.max_session_duration = static_cast<std::int32_t>(static_cast<std::uint32_t>(duration));
    VELK_IAM_READ(r.permissions_boundary, optional_text, 7);
    return r;
}

core::Result<GroupRow> group_from_row(const core::sqlite::Statement& st) {
    GroupRow r;
    VELK_IAM_READ(r.account_id, text, 0);
    VELK_IAM_READ(r.name, text, 1);
    VELK_IAM_READ(r.path, text, 2);
    VELK_IAM_READ(r.group_id, text, 3);
    VELK_IAM_READ(r.created_at, integer, 4);
    return r;
}

core::Result<PolicyRow> policy_from_row(const core::sqlite::Statement& st) {
    PolicyRow r;
    VELK_IAM_READ(r.account_id, text, 0);
    VELK_IAM_READ(r.arn, text, 1);
    VELK_IAM_READ(r.name, text, 2);
    VELK_IAM_READ(r.path, text, 3);
    VELK_IAM_READ(r.policy_id, text, 4);
    VELK_IAM_READ(r.description, optional_text, 5);
    VELK_IAM_READ(r.created_at, integer, 6);
    VELK_IAM_READ(r.updated_at, integer, 7);
    VELK_IAM_READ(r.default_version, text, 8);
    VELK_IAM_READ(r.next_version, integer, 9);
    return r;
}

core::Result<PolicyVersionRow> policy_version_from_row(const core::sqlite::Statement& st) {
    PolicyVersionRow r;
    VELK_IAM_READ(r.policy_arn, text, 0);
    VELK_IAM_READ(r.version_id, text, 1);
    VELK_IAM_READ(r.document, text, 2);
    VELK_IAM_READ(r.created_at, integer, 3);
    return r;
}

core::Result<AccessKeyRow> access_key_from_row(const core::sqlite::Statement& st) {
    AccessKeyRow r;
    VELK_IAM_READ(r.access_key_id, text, 0);
    VELK_IAM_READ(r.status, text, 1);
    VELK_IAM_READ(r.created_at, integer, 2);
    return r;
}

core::Result<AccessKeyLastUsedRow> access_key_last_used_from_row(const core::sqlite::Statement& st) {
    AccessKeyLastUsedRow r;
    VELK_IAM_READ(r.user_name, text, 0);
    VELK_IAM_READ(r.last_used_at, optional_integer, 1);
    VELK_IAM_READ(r.last_used_service, optional_text, 2);
    VELK_IAM_READ(r.last_used_region, optional_text, 3);
    return r;
}

core::Result<TextPair> pair_from_row(const core::sqlite::Statement& st) {
    TextPair r;
    VELK_IAM_READ(r.first, text, 0);
    VELK_IAM_READ(r.second, text, 1);
    return r;
}

#undef VELK_IAM_READ

core::Result<std::string> single_text(const core::sqlite::Statement& st) { return text(st, 0); }
core::Result<std::int64_t> single_integer(const core::sqlite::Statement& st) { return integer(st, 0); }

core::Result<void> delete_all(Db& c) {
    static constexpr std::string_view kTables[] = {
        "DELETE FROM policy_versions", "DELETE FROM group_members", "DELETE FROM profile_roles",
        "DELETE FROM inline_policies", "DELETE FROM attachments",   "DELETE FROM access_keys",
        "DELETE FROM tags",            "DELETE FROM users",         "DELETE FROM groups",
        "DELETE FROM roles",           "DELETE FROM policies",      "DELETE FROM instance_profiles",
        "DELETE FROM account_aliases",
    };
    for (std::string_view sql : kTables) VELK_TRY(c.execute(sql));
    return {};
}

}  // namespace db

}  // namespace velk::iam
