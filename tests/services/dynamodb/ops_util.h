// A DynamoDB service state over an in-memory store, for the operation tests.
#pragma once

#include "core/store.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/operations.h"

#include <gtest/gtest.h>

namespace velk::dynamodb::testing {

struct Fixture {
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    ServiceState state;
    core::RequestContext ctx{"123456789012", "us-east-1", "req-1", "http://localhost", std::nullopt};

    Fixture() {
        auto db = store->db("dynamodb", db::migrations());
        EXPECT_TRUE(db.has_value());
        state.db = *db;
    }

    // A PAY_PER_REQUEST table keyed by pk (S) and, when given, sk of `range_type`.
    core::Result<TableDescription> create(const std::string& name, std::optional<std::string> range_type = std::nullopt) {
        CreateTableInput in;
        in.table_name = name;
        in.billing_mode = "PAY_PER_REQUEST";
        in.key_schema = {{"pk", "HASH"}};
        in.attribute_definitions = {{"pk", "S"}};
        if (range_type) {
            in.key_schema.push_back({"sk", "RANGE"});
            in.attribute_definitions.push_back({"sk", *range_type});
        }
        return handle_CreateTable(state, ctx, std::move(in));
    }
};

}  // namespace velk::dynamodb::testing
