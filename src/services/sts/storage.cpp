#include "services/sts/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <tuple>

namespace velk::sts::storage {

namespace {

// The primary key is the only index: every read is by access key id.
constexpr std::string_view kMigration1 = R"sql(CREATE TABLE sessions (
    access_key_id TEXT NOT NULL PRIMARY KEY,
    account_id TEXT NOT NULL,
    role_arn TEXT NOT NULL,
    session_name TEXT NOT NULL,
    role_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}};

using core::sqlite::without_count;

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<std::string>> session_account(Db& db, std::string_view access_key_id) {
    return db.query_one<std::string>("SELECT account_id FROM sessions WHERE access_key_id = ?1 LIMIT 1",
                                     access_key_id);
}

core::Result<std::optional<SessionRow>> load_session(Db& db, std::string_view access_key_id) {
    using Columns = std::tuple<std::string, std::string, std::string, std::string>;
    auto row = VELK_TRY(db.query_one<Columns>(
        "SELECT account_id, role_arn, session_name, role_id FROM sessions WHERE access_key_id = ?1 LIMIT 1",
        access_key_id));
    if (!row) return std::optional<SessionRow>();
    auto& [account, role_arn, session_name, role_id] = *row;
    return std::optional<SessionRow>(SessionRow{std::string(access_key_id), std::move(account), std::move(role_arn),
                                                std::move(session_name), std::move(role_id), 0});
}

core::Result<void> insert_session(Db& db, const SessionRow& row) {
    return without_count(db.execute(
        "INSERT INTO sessions (access_key_id, account_id, role_arn, session_name, role_id, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        row.access_key_id, row.account_id, row.role_arn, row.session_name, row.role_id, row.expires_at));
}

core::Result<void> delete_all_sessions(Db& db) { return without_count(db.execute("DELETE FROM sessions")); }

}  // namespace velk::sts::storage
