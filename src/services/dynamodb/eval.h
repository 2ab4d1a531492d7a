// Evaluation of parsed expressions against one item: document paths,
// operands, conditions (true, false or a message), projections (copying
// paths into a new item) and update application.
//
//   eval::EvalContext ctx{values, "ConditionExpression"};
//   auto ok = eval::evaluate_condition(ctx, stored_item, condition);  // bool or message
//   auto r = eval::apply_update(update_ctx, item_copy, update);       // changes item_copy
//
// Evaluation never changes the item it reads; apply_update changes only the
// item handed to it (which the caller discards on failure). Trees come from
// the parser, whose size and nesting limits bound every recursion here.
#pragma once

#include "services/dynamodb/attribute_value.h"
#include "services/dynamodb/expr.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dynamodb::eval {

struct EvalContext {
    const std::map<std::string, AttributeValue>& values;
    std::string_view label;
};

// The value at `path`, or null.
const AttributeValue* resolve_path(const Item& item, const expr::DocumentPath& path);

// A present value, or none for a path that names nothing.
using OperandResult = std::expected<std::optional<AttributeValue>, std::string>;
OperandResult evaluate_operand(const EvalContext& ctx, const Item& item, const expr::Operand& operand);

std::expected<bool, std::string> evaluate_condition(const EvalContext& ctx, const Item& item,
                                                    const expr::Condition& condition);
std::expected<bool, std::string> evaluate_function(const EvalContext& ctx, const Item& item, std::string_view name,
                                                   const std::vector<expr::Operand>& args);

// contains(a, x): a substring of a String or Binary, an element of a set or
// a list. Legacy CONTAINS and NOT_CONTAINS test the same.
bool contains_value(const AttributeValue& a, const AttributeValue& x);

// Copies `value` into `result` at `path`, creating containers; list indexes
// are compacted in insertion order.
void insert_at_path(Item& result, const expr::DocumentPath& path, const AttributeValue& value);
Item collect_paths(const Item& item, const std::vector<expr::DocumentPath>& paths);

std::string operand_type_error(std::string_view label, std::string_view function, std::string_view type);
std::string render_attribute_value(const AttributeValue& v);

// --- updates --------------------------------------------------------------------

std::expected<void, std::string> apply_update(const EvalContext& ctx, Item& item,
                                              const expr::UpdateExpression& update);
OperandResult evaluate_update_operand(const EvalContext& ctx, const Item& snapshot, const expr::Operand& operand);
std::expected<AttributeValue, std::string> number_arithmetic(const AttributeValue& x, const AttributeValue& y,
                                                             bool subtract);
std::expected<void, std::string> set_at_path(Item& item, const expr::DocumentPath& path, AttributeValue value);
void remove_at_path(Item& item, const expr::DocumentPath& path);
std::string path_text(const expr::DocumentPath& path);

// Every path an update touches: SET, REMOVE, ADD, then DELETE paths.
std::vector<expr::DocumentPath> update_paths(const expr::UpdateExpression& update);

}  // namespace velk::dynamodb::eval
