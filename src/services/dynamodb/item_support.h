// The request checks and row helpers of the single-item operations, shared
// with Query and Scan, batches, transactions and backups so that every
// operation checks and reads items the same way.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/dynamodb/expr.h"
#include "services/dynamodb/operations.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::dynamodb::items {

// The request's placeholder maps (empty maps count as not given).
expr::ExpressionAttributes make_context(const NameMap& names, const ValueMap& values);
core::Result<void> validate_expression_attribute_values(const ValueMap& values);
// Refuses placeholder maps without any expression, and unused placeholders.
core::Result<void> check_expression_parameters(const expr::ExpressionAttributes& a,
                                               std::initializer_list<std::pair<std::string_view, bool>> params);
core::Result<std::optional<Item>> read_item_row(core::sqlite::Connection& c, const TableRecord& t, const KeyBytes& k);
// The table and its key shape; ResourceNotFoundException when absent. A read
// on a read connection gives the cache stamp taken before its snapshot; the
// writers, which see the latest tables under the database lock, take it now.
core::Result<std::shared_ptr<const LoadedTable>> load_with_keys(core::sqlite::Connection& c,
                                                                const core::RequestContext& ctx,
                                                                const std::string& name, TableCache* cache,
                                                                std::optional<std::uint64_t> stamp = std::nullopt);
// A key map holding exactly the key attributes, encoded; ValidationException otherwise.
core::Result<KeyBytes> check_key(const TableKeys& keys, const Item& key);
Item to_item(const ValueMap& map);

// The ConsumedCapacity a ReturnConsumedCapacity of TOTAL or INDEXES asks for.
std::optional<ConsumedCapacity> consumed_capacity(const std::string& table_name, const std::optional<std::string>& rcc,
                                                  double units);
// DynamoDB's rounding: a read costs one unit per 4 KB begun (half of it when
// eventually consistent), a write one unit per 1 KB begun; never less than one
// block, even for an item that is not there.
double read_units(std::uint64_t bytes, bool consistent);
double write_units(std::uint64_t bytes);
ValueMap to_map(Item item);

// A found item reduced by ProjectionExpression (with the names) or the legacy
// AttributesToGet; the whole item when neither is given.
core::Result<Item> project_item(Item item, const std::optional<std::string>& projection_expression,
                                const std::vector<std::string>& attributes_to_get, const NameMap& names);

}  // namespace velk::dynamodb::items
