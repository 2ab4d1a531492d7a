#include "services/secretsmanager/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

namespace velk::secretsmanager::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE secrets (
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    arn TEXT NOT NULL,
    description TEXT,
    kms_key_id TEXT,
    created_at INTEGER NOT NULL,
    changed_at INTEGER NOT NULL,
    accessed_at INTEGER,
    deleted_at INTEGER,
    tags TEXT NOT NULL DEFAULT '[]',
    policy TEXT,
    rotation_enabled INTEGER NOT NULL DEFAULT 0,
    rotation_lambda_arn TEXT,
    rotation_rules TEXT,
    last_rotated_at INTEGER,
    PRIMARY KEY (account_id, region, name)
);
CREATE TABLE secret_versions (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    secret_name TEXT NOT NULL,
    version_id TEXT NOT NULL,
    secret_string TEXT,
    secret_binary BLOB,
    stages TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    UNIQUE (account_id, region, secret_name, version_id)
);
)sql";

// The orders ListSecrets pages in, so that a page without filters is read
// from its first row on, in order, and no further.
constexpr std::string_view kMigration2 = R"sql(CREATE INDEX secrets_by_created ON secrets (account_id, region, created_at, name);
CREATE INDEX secrets_by_changed ON secrets (account_id, region, changed_at, created_at, name);
CREATE INDEX secrets_by_accessed ON secrets (account_id, region, accessed_at, created_at, name);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}};

#define SECRET_COLUMNS                                                                                    \
    "name, arn, description, kms_key_id, created_at, changed_at, accessed_at, deleted_at, tags, policy, " \
    "rotation_enabled, rotation_lambda_arn, rotation_rules, last_rotated_at"
#define WHERE_SECRET " WHERE account_id = ?1 AND region = ?2 AND name = ?3"
#define WHERE_VERSIONS " WHERE account_id = ?1 AND region = ?2 AND secret_name = ?3"

SecretRow secret_row(const core::sqlite::Statement& st) {
    SecretRow r;
    r.name = st.get<std::string>(0);
    r.arn = st.get<std::string>(1);
    r.description = st.get<std::optional<std::string>>(2);
    r.kms_key_id = st.get<std::optional<std::string>>(3);
    r.created_at = st.get<std::int64_t>(4);
    r.changed_at = st.get<std::int64_t>(5);
    r.accessed_at = st.get<std::optional<std::int64_t>>(6);
    r.deleted_at = st.get<std::optional<std::int64_t>>(7);
    r.tags = st.get<std::string>(8);
    r.policy = st.get<std::optional<std::string>>(9);
    r.rotation_enabled = st.get<std::int64_t>(10);
    r.rotation_lambda_arn = st.get<std::optional<std::string>>(11);
    r.rotation_rules = st.get<std::optional<std::string>>(12);
    r.last_rotated_at = st.get<std::optional<std::int64_t>>(13);
    return r;
}

SecretVersionRow version_row(const core::sqlite::Statement& st) {
    SecretVersionRow r;
    r.version_id = st.get<std::string>(0);
    r.secret_string = st.get<std::optional<std::string>>(1);
    r.secret_binary = st.get<std::optional<std::string>>(2);
    r.stages = st.get<std::string>(3);
    r.created_at = st.get<std::int64_t>(4);
    return r;
}

template <class... A>
core::Result<std::optional<SecretRow>> one_secret(Db& db, std::string_view sql, const A&... args) {
    auto rows = VELK_TRY(db.query_map(sql, secret_row, args...));
    if (rows.empty()) return std::optional<SecretRow>();
    return std::optional<SecretRow>(std::move(rows.front()));
}

using core::sqlite::without_count;

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<SecretRow>> select_secret_by_arn(Db& db, std::string_view account_id,
                                                            std::string_view region, std::string_view arn) {
    return one_secret(db, "SELECT " SECRET_COLUMNS " FROM secrets WHERE account_id = ?1 AND region = ?2 AND arn = ?3 LIMIT ?4",
                      account_id, region, arn, std::int64_t{1});
}

core::Result<std::optional<SecretRow>> select_secret_by_name(Db& db, const SecretKey& key) {
    return one_secret(db, "SELECT " SECRET_COLUMNS " FROM secrets" WHERE_SECRET " LIMIT ?4", key.account_id,
                      key.region, key.name, std::int64_t{1});
}

core::Result<std::vector<SecretRow>> select_secrets(Db& db, std::string_view account_id, std::string_view region) {
    return db.query_map("SELECT " SECRET_COLUMNS
                        " FROM secrets WHERE account_id = ?1 AND region = ?2 ORDER BY created_at, name",
                        secret_row, account_id, region);
}

core::Result<std::vector<SecretRow>> select_secrets_page(Db& db, std::string_view account_id, std::string_view region,
                                                         const std::optional<std::string>& sort_by, bool descending,
                                                         bool planned_deletion_too, std::uint64_t offset,
                                                         std::uint64_t limit) {
    // The order of select_secrets, sorted stably by `sort_by`: ties keep
    // the order of creation.
    std::string_view order = "created_at, name";
    if (sort_by == "name") order = "name";
    else if (sort_by == "last-changed-date") order = "changed_at, created_at, name";
    else if (sort_by == "last-accessed-date") order = "accessed_at, created_at, name";
    std::string by;
    for (std::size_t at = 0; at <= order.size();) {
        std::size_t end = std::min(order.find(", ", at), order.size());
        if (!by.empty()) by += ", ";
        by += std::string(order.substr(at, end - at)) + (descending ? " DESC" : "");
        at = end + 2;
    }
    std::string sql = "SELECT " SECRET_COLUMNS " FROM secrets WHERE account_id = ?1 AND region = ?2";
    if (!planned_deletion_too) sql += " AND deleted_at IS NULL";
    sql += " ORDER BY " + by + " LIMIT ?3 OFFSET ?4";
    return db.query_map(sql, secret_row, account_id, region, static_cast<std::int64_t>(limit),
                        static_cast<std::int64_t>(offset));
}

core::Result<std::vector<SecretRow>> select_live_secrets(Db& db, std::string_view account_id,
                                                         std::string_view region) {
    return db.query_map("SELECT " SECRET_COLUMNS
                        " FROM secrets WHERE account_id = ?1 AND region = ?2 AND deleted_at IS NULL ORDER BY name",
                        secret_row, account_id, region);
}

core::Result<void> insert_secret(Db& db, const SecretKey& key, const NewSecret& s) {
    return without_count(db.execute(
        "INSERT INTO secrets (account_id, region, name, arn, description, kms_key_id, created_at, changed_at, tags) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        key.account_id, key.region, key.name, s.arn, s.description, s.kms_key_id, s.created_at, s.changed_at,
        s.tags));
}

core::Result<void> update_secret_details(Db& db, const SecretKey& key, const std::optional<std::string>& description,
                                         const std::optional<std::string>& kms_key_id, std::int64_t changed_at) {
    return without_count(db.execute("UPDATE secrets SET description = ?4, kms_key_id = ?5, changed_at = ?6" WHERE_SECRET,
                           key.account_id, key.region, key.name, description, kms_key_id, changed_at));
}

core::Result<void> update_secret_changed_at(Db& db, const SecretKey& key, std::int64_t changed_at) {
    return without_count(db.execute("UPDATE secrets SET changed_at = ?4" WHERE_SECRET, key.account_id, key.region, key.name,
                           changed_at));
}

core::Result<void> update_secret_accessed_at(Db& db, const SecretKey& key, std::int64_t accessed_at) {
    return without_count(db.execute("UPDATE secrets SET accessed_at = ?4" WHERE_SECRET, key.account_id, key.region, key.name,
                           accessed_at));
}

core::Result<void> update_secret_deleted_at(Db& db, const SecretKey& key, std::optional<std::int64_t> deleted_at) {
    return without_count(db.execute("UPDATE secrets SET deleted_at = ?4" WHERE_SECRET, key.account_id, key.region, key.name,
                           deleted_at));
}

core::Result<void> update_secret_rotation(Db& db, const SecretKey& key, bool enabled,
                                          const std::optional<std::string>& lambda_arn,
                                          const std::optional<std::string>& rules, std::int64_t rotated_at) {
    return without_count(db.execute("UPDATE secrets SET rotation_enabled = ?4, rotation_lambda_arn = ?5, rotation_rules = ?6, "
                           "last_rotated_at = ?7" WHERE_SECRET,
                           key.account_id, key.region, key.name, enabled, lambda_arn, rules, rotated_at));
}

core::Result<void> update_secret_rotation_enabled(Db& db, const SecretKey& key, bool enabled) {
    return without_count(db.execute("UPDATE secrets SET rotation_enabled = ?4" WHERE_SECRET, key.account_id, key.region,
                           key.name, enabled));
}

core::Result<void> update_secret_tags(Db& db, const SecretKey& key, std::string_view tags) {
    return without_count(
        db.execute("UPDATE secrets SET tags = ?4" WHERE_SECRET, key.account_id, key.region, key.name, tags));
}

core::Result<void> update_secret_policy(Db& db, const SecretKey& key, const std::optional<std::string>& policy) {
    return without_count(
        db.execute("UPDATE secrets SET policy = ?4" WHERE_SECRET, key.account_id, key.region, key.name, policy));
}

core::Result<void> delete_secret_row(Db& db, const SecretKey& key) {
    return without_count(db.execute("DELETE FROM secrets" WHERE_SECRET, key.account_id, key.region, key.name));
}

core::Result<std::vector<SecretVersionRow>> select_secret_versions(Db& db, const SecretKey& key) {
    return db.query_map("SELECT version_id, secret_string, secret_binary, stages, created_at FROM secret_versions"
                        WHERE_VERSIONS " ORDER BY seq",
                        version_row, key.account_id, key.region, key.name);
}

core::Result<void> insert_secret_version(Db& db, const SecretKey& key, const NewVersion& v) {
    std::optional<core::sqlite::Blob> binary;
    if (v.secret_binary) binary = core::sqlite::blob(*v.secret_binary);
    return without_count(db.execute(
        "INSERT INTO secret_versions (account_id, region, secret_name, version_id, secret_string, secret_binary, "
        "stages, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        key.account_id, key.region, key.name, v.version_id, v.secret_string, binary, v.stages, v.created_at));
}

core::Result<void> update_version_stages(Db& db, const SecretKey& key, std::string_view version_id,
                                         std::string_view stages) {
    return without_count(db.execute("UPDATE secret_versions SET stages = ?5" WHERE_VERSIONS " AND version_id = ?4",
                           key.account_id, key.region, key.name, version_id, stages));
}

core::Result<void> delete_secret_versions(Db& db, const SecretKey& key) {
    return without_count(db.execute("DELETE FROM secret_versions" WHERE_VERSIONS, key.account_id, key.region, key.name));
}

core::Result<void> delete_all(Db& db) {
    VELK_TRY(db.execute("DELETE FROM secret_versions"));
    return without_count(db.execute("DELETE FROM secrets"));
}

}  // namespace velk::secretsmanager::storage
