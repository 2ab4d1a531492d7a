#include "services/ssm/storage.h"

#include "core/request.h"
#include "core/sqlite.h"
#include "core/store.h"

namespace velk::ssm::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE parameters (
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    version INTEGER NOT NULL,
    type TEXT NOT NULL,
    value TEXT NOT NULL,
    description TEXT,
    allowed_pattern TEXT,
    key_id TEXT,
    data_type TEXT NOT NULL,
    tier TEXT NOT NULL,
    policies TEXT,
    labels TEXT NOT NULL DEFAULT '[]',
    last_modified INTEGER NOT NULL,
    PRIMARY KEY (account_id, region, name, version)
);
CREATE TABLE resource_tags (
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    resource_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    UNIQUE (account_id, region, resource_type, resource_id, key)
);
CREATE TABLE value_digest_key (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key BLOB NOT NULL
);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}};

#define PARAMETER_COLUMNS                                                                                     \
    "parameters.account_id, parameters.region, parameters.name, parameters.version, parameters.type, "        \
    "parameters.value, parameters.description, parameters.allowed_pattern, parameters.key_id, "               \
    "parameters.data_type, parameters.tier, parameters.policies, parameters.labels, parameters.last_modified"
#define WHERE_TAGS " WHERE account_id = ?1 AND region = ?2 AND resource_type = ?3 AND resource_id = ?4"

ParameterRow parameter_row(const core::sqlite::Statement& st) {
    ParameterRow r;
    r.account_id = st.get<std::string>(0);
    r.region = st.get<std::string>(1);
    r.name = st.get<std::string>(2);
    r.version = st.get<std::int64_t>(3);
    r.type = st.get<std::string>(4);
    r.value = st.get<std::string>(5);
    r.description = st.get<std::optional<std::string>>(6);
    r.allowed_pattern = st.get<std::optional<std::string>>(7);
    r.key_id = st.get<std::optional<std::string>>(8);
    r.data_type = st.get<std::string>(9);
    r.tier = st.get<std::string>(10);
    r.policies = st.get<std::optional<std::string>>(11);
    r.labels = st.get<std::string>(12);
    r.last_modified = st.get<std::int64_t>(13);
    return r;
}

using core::sqlite::without_count;

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<void> walk_latest_names(Db& db, const Scope& scope, std::string from, std::string_view below,
                                     bool (*visit)(NameVisit& at, void* context), void* context) {
    // Grouped along the primary key, each name costs its index entries and
    // no row is read.
    auto st = VELK_TRY(
        below.empty() ? db.prepare("SELECT name, max(version) FROM parameters WHERE account_id = ?1 AND region = ?2"
                                   " AND name >= ?3 GROUP BY name ORDER BY name")
                      : db.prepare("SELECT name, max(version) FROM parameters WHERE account_id = ?1 AND region = ?2"
                                   " AND name >= ?3 AND name < ?4 GROUP BY name ORDER BY name"));
    for (;;) {
        st.reset();
        st.bind_all(scope.account_id, scope.region, from);
        if (!below.empty()) st.bind(4, below);
        bool sought = false;
        for (;;) {
            auto has = VELK_TRY(st.step());
            if (!has) return {};
            const std::string name = st.get<std::string>(0);
            NameVisit at{name, st.get<std::int64_t>(1), {}};
            if (!visit(at, context)) return {};
            if (!at.seek.empty() && at.seek > name) {
                from = std::move(at.seek);
                sought = true;
                break;
            }
        }
        if (!sought) return {};
    }
}

core::Result<bool> any_name_between(Db& db, const Scope& scope, std::string_view from, std::string_view below) {
    auto found = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT 1 FROM parameters WHERE account_id = ?1 AND region = ?2 AND name >= ?3 AND name < ?4 LIMIT 1",
        scope.account_id, scope.region, from, below));
    return found.has_value();
}

core::Result<std::optional<ParameterRow>> select_parameter_version(Db& db, const Scope& scope, std::string_view name,
                                                                   std::int64_t version) {
    auto st =
        VELK_TRY(db.prepare("SELECT " PARAMETER_COLUMNS
                            " FROM parameters WHERE account_id = ?1 AND region = ?2 AND name = ?3 AND version = ?4"));
    st.bind_all(scope.account_id, scope.region, name, version);
    auto has = VELK_TRY(st.step());
    if (!has) return std::optional<ParameterRow>();
    return std::optional<ParameterRow>(parameter_row(st));
}

core::Result<std::vector<ParameterRow>> select_parameter_versions(Db& db, const Scope& scope, std::string_view name) {
    return db.query_map("SELECT " PARAMETER_COLUMNS
                        " FROM parameters WHERE account_id = ?1 AND region = ?2 AND name = ?3"
                        " ORDER BY parameters.version",
                        parameter_row, scope.account_id, scope.region, name);
}

core::Result<void> insert_parameter_version(Db& db, const ParameterRow& r) {
    // One text for every row: an absent optional column is bound as NULL.
    return without_count(db.execute(
        "INSERT INTO parameters (account_id, region, name, version, type, value, description, allowed_pattern, "
        "key_id, data_type, tier, policies, labels, last_modified) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        r.account_id, r.region, r.name, r.version, r.type, r.value, r.description, r.allowed_pattern, r.key_id,
        r.data_type, r.tier, r.policies, r.labels, r.last_modified));
}

core::Result<void> update_version_labels(Db& db, const Scope& scope, std::string_view name, std::int64_t version,
                                         std::string_view labels) {
    return without_count(db.execute(
        "UPDATE parameters SET labels = ?1 WHERE account_id = ?2 AND region = ?3 AND name = ?4 AND version = ?5",
        labels, scope.account_id, scope.region, name, version));
}

core::Result<void> delete_parameter_version(Db& db, const Scope& scope, std::string_view name, std::int64_t version) {
    return without_count(db.execute("DELETE FROM parameters WHERE account_id = ?1 AND region = ?2 AND name = ?3 AND version = ?4",
                           scope.account_id, scope.region, name, version));
}

core::Result<std::int64_t> delete_parameter(Db& db, const Scope& scope, std::string_view name) {
    return db.execute("DELETE FROM parameters WHERE account_id = ?1 AND region = ?2 AND name = ?3", scope.account_id,
                      scope.region, name);
}

core::Result<std::vector<TagPair>> select_resource_tags(Db& db, const Scope& scope, std::string_view resource_type,
                                                        std::string_view resource_id) {
    return db.query_map(
        "SELECT resource_tags.key, resource_tags.value FROM resource_tags" WHERE_TAGS " ORDER BY resource_tags.seq",
        [](const core::sqlite::Statement& st) { return TagPair(st.get<std::string>(0), st.get<std::string>(1)); },
        scope.account_id, scope.region, resource_type, resource_id);
}

core::Result<void> upsert_resource_tag(Db& db, const Scope& scope, std::string_view resource_type,
                                       std::string_view resource_id, std::string_view key, std::string_view value) {
    return without_count(db.execute(
        "INSERT INTO resource_tags (account_id, region, resource_type, resource_id, key, value) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account_id, region, resource_type, resource_id, key) "
        "DO UPDATE SET value = excluded.value",
        scope.account_id, scope.region, resource_type, resource_id, key, value));
}

core::Result<void> delete_resource_tag(Db& db, const Scope& scope, std::string_view resource_type,
                                       std::string_view resource_id, std::string_view key) {
    return without_count(db.execute("DELETE FROM resource_tags" WHERE_TAGS " AND key = ?5", scope.account_id, scope.region,
                           resource_type, resource_id, key));
}

core::Result<void> delete_resource_tags(Db& db, const Scope& scope, std::string_view resource_type,
                                        std::string_view resource_id) {
    return without_count(db.execute("DELETE FROM resource_tags" WHERE_TAGS, scope.account_id, scope.region, resource_type,
                           resource_id));
}

core::Result<void> delete_all(Db& db) {
    if (auto r = without_count(db.execute("DELETE FROM parameters")); !r) return r;
    return without_count(db.execute("DELETE FROM resource_tags"));
}

core::Result<std::string> digest_key(Db& db) {
    auto found = VELK_TRY(db.query_one<std::string>("SELECT key FROM value_digest_key WHERE id = 1"));
    if (found) return std::move(*found);
    std::string key(32, '\0');
    core::random_bytes(key.data(), key.size());
    VELK_TRY(
        without_count(db.execute("INSERT INTO value_digest_key (id, key) VALUES (1, ?1)", core::sqlite::blob(key))));
    return key;
}

}  // namespace velk::ssm::storage
