// Every collection a service row offers the console names a table of that
// service's database and columns the table has: a renamed column or a
// dropped table would otherwise surface only as an error page (or, for a
// masked column, as a value shown in the clear).
#include "core/sqlite.h"
#include "core/store.h"
#include "kit/row.h"
#include "kit/service.h"
#include "server/catalogue.h"
#include "server/startup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velk::server {
namespace {

std::set<std::string> table_columns(core::store::RawConnection& raw, std::string_view table) {
    std::set<std::string> columns;
    core::store::with_raw_connection(raw, [&](core::sqlite::Connection& c) -> core::Result<void> {
        auto info = c.prepare("PRAGMA table_info(\"" + std::string(table) + "\")");
        if (!info) return core::fail(info.error());
        while (true) {
            auto step = info->step();
            if (!step || !*step) break;
            columns.insert(info->column_text(1));
        }
        return {};
    });
    return columns;
}

TEST(ConsoleSchema, EveryDeclaredCollectionIsATableWithTheNamedColumns) {
    auto store = core::store::Store::new_ephemeral();
    kit::ServiceRegistry registry;
    const auto& catalogue = Catalogue::linked();
    auto built = main::build_services(catalogue, *store, registry);
    ASSERT_TRUE(built) << built.error().display();

    int checked = 0;
    for (const auto* row : catalogue.rows()) {
        if (row->collections.empty()) continue;
        auto raw = store->raw_connection(row->name);
        ASSERT_NE(raw, nullptr) << row->name << " declares collections but opened no database";
        for (const auto& collection : row->collections) {
            SCOPED_TRACE(std::string(row->name) + "/" + std::string(collection.table));
            auto columns = table_columns(*raw, collection.table);
            ASSERT_FALSE(columns.empty()) << "no such table";
            std::vector<std::string_view> named;
            for (auto list : {collection.key_order, collection.json_columns, collection.masked_columns,
                              collection.hidden_columns})
                named.insert(named.end(), list.begin(), list.end());
            if (!collection.masked_when.first.empty()) named.push_back(collection.masked_when.first);
            for (auto column : named) EXPECT_TRUE(columns.contains(std::string(column))) << "no column " << column;
            ++checked;
        }
    }
    // Every built service with a database shows at least one collection.
    EXPECT_GE(checked, 11);
}

}  // namespace
}  // namespace velk::server
