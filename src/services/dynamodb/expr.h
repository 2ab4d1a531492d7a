// The DynamoDB expression language: tokens, syntax trees and the parser of
// condition (also filter and key-condition), update and projection
// expressions, with the request's placeholder maps.
//
//   expr::ExpressionAttributes attrs;
//   attrs.values = std::map<std::string, AttributeValue>{{":v", ...}};
//   auto cond = expr::parse_condition_expression("attribute_not_exists(pk) OR n < :v",
//                                                "ConditionExpression", attrs);
//   if (!cond) return validation_error(cond.error());   // "Invalid ConditionExpression: ..."
//   if (auto unused = expr::check_unused_attribute_placeholders(attrs)) ...
//
// One ExpressionAttributes serves every expression of one request, so the
// unused-placeholder check sees them all. #name placeholders are replaced by
// their names while parsing; :value placeholders stay in the tree and are
// looked up at evaluation. Every failure is a message text. An expression is
// at most 4 KiB and nests parentheses, NOT and function calls at most 64
// deep, so no request can exhaust the parser's (or the evaluator's) stack.
#pragma once

#include "services/dynamodb/attribute_value.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dynamodb::expr {

inline constexpr std::size_t kMaxExpressionBytes = 4096;
inline constexpr int kMaxNesting = 64;

enum class Comparator { Eq, Ne, Lt, Le, Gt, Ge };

enum class TokenKind { Ident, NamePlaceholder, ValuePlaceholder, Number, Punct, Comparator, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;           // Ident and placeholders (with # or :); Punct: the character
    std::uint64_t number = 0;   // Number
    Comparator comparator = Comparator::Eq;
    std::size_t pos = 0;        // in characters from the start
};

struct PathElement {
    bool is_index = false;
    std::string name;
    std::uint64_t index = 0;
    friend bool operator==(const PathElement&, const PathElement&) = default;
};
using DocumentPath = std::vector<PathElement>;

struct Operand {
    enum class Kind { Path, Value, Function };
    Kind kind = Kind::Path;
    DocumentPath path;           // Path
    std::string text;            // Value: the placeholder; Function: the name as written
    std::vector<Operand> args;   // Function
};

struct Condition {
    enum class Kind { Compare, Between, In, And, Or, Not, Function };
    Kind kind = Kind::Compare;
    Comparator op = Comparator::Eq;  // Compare
    // Compare: lhs, rhs. Between: value, low, high. In: value, then the list.
    // Function: its arguments.
    std::vector<Operand> operands;
    std::string name;                // Function
    std::vector<Condition> children; // And, Or: left, right. Not: inner.
};

struct SetValue {
    enum class Kind { Operand, Plus, Minus };
    Kind kind = Kind::Operand;
    Operand first;
    Operand second;  // Plus, Minus
};
struct SetAction {
    DocumentPath path;
    SetValue value;
};
struct PathValue {
    DocumentPath path;
    Operand value;
};
struct UpdateExpression {
    std::vector<SetAction> set;
    std::vector<DocumentPath> remove;
    std::vector<PathValue> add;
    std::vector<PathValue> del;
};

struct ExpressionAttributes {
    std::optional<std::map<std::string, std::string>> names;
    std::optional<std::map<std::string, AttributeValue>> values;
    std::set<std::string> used_names;
    std::set<std::string> used_values;
};

// The tokens of `text` (always ending with one End token), or the lexical
// syntax-error message.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view text, std::string_view label);

std::expected<Condition, std::string> parse_condition_expression(std::string_view text, std::string_view label,
                                                                 ExpressionAttributes& attributes);
std::expected<UpdateExpression, std::string> parse_update_expression(std::string_view text,
                                                                     ExpressionAttributes& attributes);
std::expected<std::vector<DocumentPath>, std::string> parse_projection_expression(std::string_view text,
                                                                                  ExpressionAttributes& attributes);

// Empty when every defined placeholder was used; otherwise the message
// (names first).
std::optional<std::string> check_unused_attribute_placeholders(const ExpressionAttributes& attributes);

// True when `name` is a reserved word (ASCII case ignored) or an expression
// keyword.
bool is_reserved_word(std::string_view name);

}  // namespace velk::dynamodb::expr
