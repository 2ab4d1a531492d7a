// A one-table service database for the store's tests: "items", an id and a
// unique name per row.
#pragma once

#include "core/error.h"
#include "core/store.h"

#include <cstdint>
#include <string_view>

namespace velk::test_support {

inline constexpr std::string_view kItemsSql =
    "CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);";

// Adds one item in a transaction of its own; its id.
inline core::Result<std::int64_t> add_item(core::store::ServiceDb& db, std::string_view name) {
    return db.with_transaction(
        [&](core::sqlite::Connection& c) { return c.insert("INSERT INTO items (name) VALUES (?1)", name); });
}

inline std::int64_t item_count(core::store::ServiceDb& db) {
    return db
        .with_transaction([](core::sqlite::Connection& c) -> core::Result<std::int64_t> {
            auto n = c.query_one<std::int64_t>("SELECT COUNT(*) FROM items");
            if (!n) return core::fail(n.error());
            return n->value();
        })
        .value();
}

}  // namespace velk::test_support
