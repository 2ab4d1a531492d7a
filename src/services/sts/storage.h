// STS storage: the schema of the "sts" database (one migration, one table)
// and the four statements the service runs on it.
//
// `sessions` holds one row per role session STS issued; rows are only ever
// inserted, or all deleted by the reset. The secret access key and the
// session token of a session are never stored. The inspection console reads
// the table directly, so its name and columns are an interface.
//
// Each function runs on the connection the caller's accessor gives it (the
// caller holds the database's locks, or a read connection); SQLite failures
// come back as the shared storage error. Every value is bound as a
// parameter.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::core::sqlite {
class Connection;
}
namespace velk::core::store {
struct Migration;
}

namespace velk::sts::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// A `sessions` row.
struct SessionRow {
    std::string access_key_id;
    std::string account_id;
    std::string role_arn;
    std::string session_name;
    std::string role_id;
    std::int64_t expires_at = 0;
};

// The account of the session issued with this key; none when STS issued no
// such key.
core::Result<std::optional<std::string>> session_account(Db& db, std::string_view access_key_id);
// The session issued with this key (every column but the expiry, which no
// reader needs: `expires_at` is 0); none when there is none.
core::Result<std::optional<SessionRow>> load_session(Db& db, std::string_view access_key_id);
core::Result<void> insert_session(Db& db, const SessionRow& row);
core::Result<void> delete_all_sessions(Db& db);

}  // namespace velk::sts::storage
