// Key conditions and the reading of Query and Scan: a KeyConditionExpression
// or legacy KeyConditions turned into one hash value and an optional range
// condition over a table's or index's key shape, the range read over the
// stored key bytes, and the segments of a parallel scan.
#pragma once

#include "core/error.h"
#include "services/dynamodb/attribute_value.h"
#include "services/dynamodb/expr.h"
#include "services/dynamodb/keys.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::dynamodb::query {

struct Compare {
    expr::Comparator op = expr::Comparator::Eq;
    AttributeValue value;
};
struct Between {
    AttributeValue low;
    AttributeValue high;
};
struct BeginsWith {
    AttributeValue prefix;
};
using RangeKeyCondition = std::variant<Compare, Between, BeginsWith>;

struct KeyCondition {
    AttributeValue hash_value;
    std::optional<RangeKeyCondition> range;
};

// One legacy condition: ComparisonOperator and AttributeValueList.
struct LegacyCondition {
    std::string op;
    std::vector<AttributeValue> values;
};

core::Result<KeyCondition> analyze_key_condition_expression(const expr::Condition& condition, const TableKeys& keys,
                                                            const std::map<std::string, AttributeValue>* values);
core::Result<KeyCondition> analyze_key_conditions(const std::map<std::string, LegacyCondition>& conditions,
                                                  const TableKeys& keys);

// The smallest byte string above every string that begins with `bytes`;
// none when there is no such string (empty, or all 0xFF).
std::optional<std::string> prefix_successor(std::string_view bytes);

// How much one Query or Scan page reads: at most `limit` items when a Limit
// is given, and at most 1 MB of item data (the sizes of the items read, as
// `expr::item_size` counts them, before any filter), whichever stops it
// first. The item that reaches 1 MB still belongs to the page, so every page
// makes progress however large its items are.
class PageBudget {
public:
    static constexpr std::uint64_t kMaxBytes = 1024 * 1024;

    explicit PageBudget(std::optional<std::size_t> limit) : limit_(limit) {}

    // Counts one item read, of `bytes`.
    void take(std::uint64_t bytes) {
        ++items_;
        bytes_ += bytes;
    }
    // Whether the page may take no further item.
    bool full() const { return (limit_ && items_ >= *limit_) || bytes_ >= kMaxBytes; }

private:
    std::optional<std::size_t> limit_;
    std::size_t items_ = 0;
    std::uint64_t bytes_ = 0;
};

// The segment of a parallel scan a stored hash key belongs to: 64-bit FNV-1a
// of its bytes modulo the number of segments, so one partition key value
// always lands in one segment.
std::uint32_t segment_of(std::string_view hk, std::uint32_t total_segments);

}  // namespace velk::dynamodb::query
