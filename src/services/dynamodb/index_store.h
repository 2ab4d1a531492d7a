// Secondary indexes as stored rows (db.h: `index_entries`): the entry an
// item gives each index of its table, kept in step on every write of an
// item, and the background build of an index that is not complete yet (a
// store written before indexes were stored, a restored table, an index added
// to a table that holds items).
//
// An item has an entry in an index when it holds the index's key attributes
// with their declared types; an item without them (a sparse index) has none.
// Every function runs inside the caller's transaction, except `build_some`,
// which takes its own in small pieces.
#pragma once

#include "core/error.h"
#include "services/dynamodb/attribute_value.h"
#include "services/dynamodb/keys.h"
#include "services/dynamodb/operations.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}
namespace velk::core::store {
class ServiceDb;
}

namespace velk::dynamodb::indexes {

// The key shapes of the table's indexes, global first, in their declared order.
core::Result<std::vector<IndexKeys>> index_keys_of(const TableRecord& t);

// A stored item's text as an item; an empty item when it is not an object.
Item parse_stored_item(std::string_view text);
// The attributes of `keys` in the stored item `text` (those it has), found
// without building the rest of the item.
Item stored_key_attributes(std::string_view text, const TableKeys& keys);

// The item's key bytes in the index; none when the index leaves it out.
std::optional<KeyBytes> entry_key(const IndexKeys& index, const Item& item);

// Stores `item` (its canonical text `text`) at `key`, replacing what was
// there, and moves its index entries with it.
core::Result<void> write_item(core::sqlite::Connection& c, const LoadedTable& t, const KeyBytes& key, const Item& item,
                              std::string_view text);
// Deletes the item at `key` and its index entries.
core::Result<void> remove_item(core::sqlite::Connection& c, const LoadedTable& t, const KeyBytes& key);

// Builds the incomplete indexes on, in transactions of at most `per_piece`
// items each, at most `pieces` of them; whether any index is still
// incomplete afterwards.
core::Result<bool> build_some(core::store::ServiceDb& db, std::int64_t per_piece, int pieces);

}  // namespace velk::dynamodb::indexes
