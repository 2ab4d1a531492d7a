// The storage of the DynamoDB service: the schema of its database
// "dynamodb" (six migrations) and every statement on it, one function each.
// Every function runs inside the caller's store transaction on the
// connection it is given; every value is bound. Failures are the shared
// storage error (500 InternalFailure).
//
// Tables: `tables` (one row per table, settings as JSON text), `items` (one
// row per item: table_id, hk, rk key bytes and the item's JSON text),
// `index_entries` (one row per item a secondary index holds: the index's key
// bytes, then the item's), `index_builds` (the indexes not yet complete),
// `table_stats` (each table's item count and size, kept by triggers on
// `items`), `backups` and `backup_items`.
#pragma once

#include "core/error.h"
#include "core/store.h"
#include "services/dynamodb/keys.h"
#include "services/dynamodb/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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
// The table's items, index entries, index builds and counts.
core::Result<void> delete_table_items(Connection& c, std::string_view table_id);
// Deletes at most `limit` of the table's items, or once none is left of its
// index entries; how many it deleted.
core::Result<std::int64_t> delete_some_table_items(Connection& c, std::string_view table_id, std::int64_t limit);
core::Result<std::optional<TableRecord>> find_table_by_id(Connection& c, std::string_view table_id);
// At most `limit` items (hk, rk, item text) in key order after `after`.
core::Result<std::vector<std::tuple<std::string, std::string, std::string>>> items_after(
    Connection& c, std::string_view table_id, const std::optional<std::pair<std::string, std::string>>& after,
    std::int64_t limit);

// ---- secondary indexes ----

core::Result<void> put_index_entry(Connection& c, std::string_view table_id, std::string_view index_name,
                                   const KeyBytes& index_key, const KeyBytes& item_key);
core::Result<void> delete_index_entry(Connection& c, std::string_view table_id, std::string_view index_name,
                                      const KeyBytes& index_key, const KeyBytes& item_key);
// Every entry of the index, and its build.
core::Result<void> drop_index(Connection& c, std::string_view table_id, std::string_view index_name);
// Starts the index over: no entry, to be built from the table's first item.
core::Result<void> begin_index_build(Connection& c, std::string_view table_id, std::string_view index_name);
// Whether the index holds an entry for every item of its table that it should.
core::Result<bool> index_complete(Connection& c, std::string_view table_id, std::string_view index_name);
struct IndexBuild {
    std::string table_id;
    std::string index_name;
    // The key (hk, rk) of the last item built; none before the first.
    std::optional<std::pair<std::string, std::string>> after;
};
core::Result<std::vector<IndexBuild>> index_builds(Connection& c);
core::Result<void> advance_index_build(Connection& c, std::string_view table_id, std::string_view index_name,
                                       std::string_view hk, std::string_view rk);
core::Result<void> end_index_build(Connection& c, std::string_view table_id, std::string_view index_name);

// The service reset: every row of the four tables.
core::Result<void> delete_all_rows(Connection& c);

}  // namespace velk::dynamodb::db
