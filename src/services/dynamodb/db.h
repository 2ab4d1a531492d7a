// The storage of the DynamoDB service: the schema of its database
// "dynamodb" (four migrations) and every statement on it, one function each.
// Every function runs inside the caller's store transaction on the
// connection it is given; every value is bound. Failures are the shared
// storage error (500 InternalFailure).
//
// Tables: `tables` (one row per table, settings as JSON text), `items` (one
// row per item: table_id, hk, rk key bytes and the item's JSON text),
// `backups` and `backup_items`.
#pragma once

#include "core/error.h"
#include "core/store.h"
#include "services/dynamodb/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::dynamodb::db {

std::span<const core::store::Migration> migrations();

using core::sqlite::Connection;

core::Result<std::optional<TableRecord>> find_table_row(Connection& c, std::string_view account_id,
                                                        std::string_view region, std::string_view name);
// Names of the account and region after `after`, ascending, at most `limit`.
core::Result<std::vector<std::string>> list_table_names(Connection& c, std::string_view account_id,
                                                        std::string_view region, std::string_view after,
                                                        std::int64_t limit);
core::Result<void> insert_table_row(Connection& c, const TableRecord& record);
// Writes the twelve setting columns of the record's row (the changeset).
core::Result<void> update_table_row(Connection& c, const TableRecord& record);
// Marks the table as being deleted (TableRecord::deleting).
core::Result<void> mark_table_deleting(Connection& c, std::string_view table_id);
// The tables marked, whose deletion a stop or a kill cut.
core::Result<std::vector<std::string>> deleting_table_ids(Connection& c);
core::Result<void> delete_table_row(Connection& c, std::string_view table_id);

struct TableItemStats {
    std::int64_t count = 0;
    std::int64_t size = 0;
};
core::Result<TableItemStats> table_item_stats(Connection& c, std::string_view table_id);

core::Result<std::optional<std::string>> find_item_row(Connection& c, std::string_view table_id, std::string_view hk,
                                                       std::string_view rk);
core::Result<void> upsert_item(Connection& c, std::string_view table_id, std::string_view hk, std::string_view rk,
                               std::string_view item_text);
core::Result<void> delete_item_row(Connection& c, std::string_view table_id, std::string_view hk, std::string_view rk);
core::Result<void> delete_table_items(Connection& c, std::string_view table_id);
// Deletes at most `limit` of the table's items; how many it deleted.
core::Result<std::int64_t> delete_some_table_items(Connection& c, std::string_view table_id, std::int64_t limit);

// The service reset: every row of the four tables.
core::Result<void> delete_all_rows(Connection& c);

}  // namespace velk::dynamodb::db
