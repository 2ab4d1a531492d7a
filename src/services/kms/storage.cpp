#include "services/kms/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <tuple>

namespace velk::kms::storage {

namespace {

// The key's secret bytes sit beside its document rather than inside it, so
// that nothing which reads or answers the document can carry them.
constexpr std::string_view kMigration1 =
    "CREATE TABLE keys (account TEXT, region TEXT, id TEXT, metadata TEXT NOT NULL, material BLOB NOT NULL, "
    "PRIMARY KEY(account,region,id)); "
    "CREATE TABLE aliases (account TEXT, region TEXT, name TEXT, key_id TEXT NOT NULL, created_at REAL NOT NULL, "
    "PRIMARY KEY(account,region,name));";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}};

using core::sqlite::without_count;

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<void> insert_key_row(Db& db, const Scope& scope, std::string_view id, std::string_view metadata,
                                  std::string_view material) {
    return without_count(
        db.execute("INSERT INTO keys (account, region, id, metadata, material) VALUES (?1, ?2, ?3, ?4, ?5)",
                   scope.account, scope.region, id, metadata, core::sqlite::blob(material)));
}

core::Result<std::optional<std::string>> find_key_metadata(Db& db, const Scope& scope, std::string_view id) {
    return db.query_one<std::string>(
        "SELECT keys.metadata FROM keys WHERE keys.account = ?1 AND keys.region = ?2 AND keys.id = ?3 LIMIT ?4",
        scope.account, scope.region, id, std::int64_t{1});
}

core::Result<std::optional<KeyRow>> find_key_row(Db& db, const Scope& scope, std::string_view id) {
    auto row = VELK_TRY(db.query_one<std::tuple<std::string, std::string>>(
        "SELECT keys.metadata, keys.material FROM keys WHERE keys.account = ?1 AND keys.region = ?2 AND "
        "keys.id = ?3 LIMIT ?4",
        scope.account, scope.region, id, std::int64_t{1}));
    if (!row) return std::optional<KeyRow>();
    auto& [metadata, material] = *row;
    return std::optional<KeyRow>(KeyRow{std::move(metadata), std::move(material)});
}

core::Result<std::vector<std::string>> list_key_metadata(Db& db, const Scope& scope) {
    return db.query_all<std::string>(
        "SELECT keys.metadata FROM keys WHERE keys.account = ?1 AND keys.region = ?2 ORDER BY keys.id", scope.account,
        scope.region);
}

core::Result<std::int64_t> update_key_metadata(Db& db, const Scope& scope, std::string_view id,
                                               std::string_view metadata) {
    return db.execute("UPDATE keys SET metadata = ?1 WHERE keys.account = ?2 AND keys.region = ?3 AND keys.id = ?4",
                      metadata, scope.account, scope.region, id);
}

core::Result<void> insert_alias_row(Db& db, const Scope& scope, std::string_view name, std::string_view key_id,
                                    double created_at) {
    return without_count(db.execute(
        "INSERT INTO aliases (account, region, name, key_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", scope.account,
        scope.region, name, key_id, created_at));
}

core::Result<bool> alias_exists(Db& db, const Scope& scope, std::string_view name) {
    auto n = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM aliases WHERE aliases.account = ?1 AND aliases.region = ?2 AND "
        "aliases.name = ?3)",
        scope.account, scope.region, name));
    return n.value_or(0) != 0;
}

core::Result<std::optional<std::string>> find_alias_key_id(Db& db, const Scope& scope, std::string_view name) {
    return db.query_one<std::string>(
        "SELECT aliases.key_id FROM aliases WHERE aliases.account = ?1 AND aliases.region = ?2 AND "
        "aliases.name = ?3 LIMIT ?4",
        scope.account, scope.region, name, std::int64_t{1});
}

core::Result<std::vector<AliasWithKeyRow>> list_aliases_with_keys(Db& db, const Scope& scope) {
    auto rows = VELK_TRY(db.query_all<std::tuple<std::string, std::string, double, std::string>>(
        "SELECT aliases.name, aliases.key_id, aliases.created_at, keys.metadata FROM aliases INNER JOIN keys ON "
        "keys.account = aliases.account AND keys.region = aliases.region AND keys.id = aliases.key_id "
        "WHERE aliases.account = ?1 AND aliases.region = ?2 ORDER BY aliases.name",
        scope.account, scope.region));
    std::vector<AliasWithKeyRow> out;
    out.reserve(rows.size());
    for (auto& [name, key_id, created_at, metadata] : rows)
        out.push_back({std::move(name), std::move(key_id), created_at, std::move(metadata)});
    return out;
}

core::Result<std::int64_t> update_alias_key_id(Db& db, const Scope& scope, std::string_view name,
                                               std::string_view key_id) {
    return db.execute(
        "UPDATE aliases SET key_id = ?1 WHERE aliases.account = ?2 AND aliases.region = ?3 AND aliases.name = ?4",
        key_id, scope.account, scope.region, name);
}

core::Result<std::int64_t> delete_alias_row(Db& db, const Scope& scope, std::string_view name) {
    return db.execute("DELETE FROM aliases WHERE aliases.account = ?1 AND aliases.region = ?2 AND aliases.name = ?3",
                      scope.account, scope.region, name);
}

core::Result<void> delete_all(Db& db) {
    VELK_TRY(db.execute("DELETE FROM aliases"));
    return without_count(db.execute("DELETE FROM keys"));
}

}  // namespace velk::kms::storage
