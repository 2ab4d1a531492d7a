// A row declared with `kit::frees` keeps working while the disk is full; the
// same operation in a plain row does not.
#include "kit/runner.h"

#include "core/request.h"
#include "core/store.h"
#include "support/items_db.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace kit = velk::kit;
namespace store = velk::core::store;
using velk::core::RequestContext;
using velk::core::Result;
using velk::core::sqlite::Connection;

namespace frees_fixture {

namespace bind = velk::protocol::bind;

struct State {
    std::shared_ptr<store::ServiceDb> db;
};

struct NameRequest {
    std::string name;
};
constexpr auto describe(bind::Tag<NameRequest>) {
    using namespace bind;
    return record<NameRequest>("NameRequest", field("Name", &NameRequest::name, required));
}

Result<void> add(State& s, const RequestContext&, NameRequest req) {
    return s.db->with_transaction([&](Connection& c) -> Result<void> {
        if (auto r = c.insert("INSERT INTO items (name) VALUES (?1)", req.name); !r) return velk::core::fail(r.error());
        return {};
    });
}

Result<void> remove(State& s, const RequestContext&, NameRequest req) {
    return s.db->with_transaction([&](Connection& c) -> Result<void> {
        if (auto r = c.execute("DELETE FROM items WHERE name = ?1", req.name); !r) return velk::core::fail(r.error());
        return {};
    });
}

constexpr kit::Operation<State> kOperations[] = {
    kit::op<add>("Add"),
    kit::op<remove>("Remove", kit::frees),
    kit::op<remove>("RemoveUndeclared"),
};
constexpr kit::Table<State> kTable{"things", kOperations};

}  // namespace frees_fixture

namespace {

namespace stdfs = std::filesystem;

constexpr store::Migration kItems[] = {{1, velk::test_support::kItemsSql}};
using velk::test_support::item_count;

Result<boost::json::value> call(frees_fixture::State& s, std::string_view operation, std::string_view name) {
    return kit::run_json(frees_fixture::kTable, s, RequestContext{}, operation, boost::json::object{{"Name", name}});
}

TEST(KitFrees, RowsCarryTheDeclaration) {
    EXPECT_FALSE(frees_fixture::kTable.find("Add")->frees);
    EXPECT_TRUE(frees_fixture::kTable.find("Remove")->frees);
    EXPECT_FALSE(frees_fixture::kTable.find("RemoveUndeclared")->frees);
}

TEST(KitFrees, AFreeingRowRunsWhileShortOfSpaceAndAPlainRowDoesNot) {
    // A directory whose reserve was given back and cannot be made again.
    auto dir = stdfs::temp_directory_path() / ("velk-kit-frees-" + velk::core::new_uuid_string());
    stdfs::create_directories(dir);
    stdfs::permissions(dir, stdfs::perms::owner_all, stdfs::perm_options::replace);
    std::ofstream(dir / "velk.reserve").close();
    {
        auto st = store::Store::open(dir, false, std::uint64_t{1} << 62).value();
        frees_fixture::State s{st->db("things", kItems).value()};
        ASSERT_TRUE(s.db->short_of_space());
        {
            store::FreeingScope setup;
            for (auto name : {"a", "b"}) ASSERT_TRUE(frees_fixture::add(s, RequestContext{}, {name}));
        }

        auto added = call(s, "Add", "c");
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().status, 500);
        EXPECT_EQ(added.error().message, "storage error: database or disk is full");

        // The same delete, declared and undeclared.
        auto undeclared = call(s, "RemoveUndeclared", "a");
        ASSERT_FALSE(undeclared);
        EXPECT_EQ(undeclared.error().message, "storage error: database or disk is full");
        EXPECT_EQ(item_count(*s.db), 2);
        EXPECT_TRUE(call(s, "Remove", "a"));
        EXPECT_EQ(item_count(*s.db), 1);

        // The declaration ends with its row.
        EXPECT_FALSE(call(s, "RemoveUndeclared", "b"));
        EXPECT_EQ(item_count(*s.db), 1);
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}

}  // namespace
