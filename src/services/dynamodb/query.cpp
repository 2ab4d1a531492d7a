// Query and Scan: key-condition analysis, the ordered read of a table or an
// index view, the parallel-scan segments, and the paging, filtering and
// projection of the rows read.
//
// Paging is by key only: a page ends after the last examined row and the next
// starts strictly after that row's key, so writes between pages can neither
// make a page repeat an item nor skip one that stayed in the table.
//
// A page reads at most 1 MB of items (query::PageBudget), as DynamoDB does:
// a page runs under the database lock, which every other table's writers
// wait for, and its answer is held in memory whole, so neither may grow with
// the table.
#include "services/dynamodb/query.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/eval.h"
#include "services/dynamodb/index_store.h"
#include "services/dynamodb/item_support.h"
#include "services/dynamodb/operations_more.h"

#include <algorithm>
#include <functional>
#include <tuple>

namespace velk::dynamodb {

namespace query {

namespace {

core::AwsError key_error(std::string_view text) {
    return validation_error("Invalid KeyConditionExpression: " + std::string(text));
}
core::AwsError missing_key_element_error(const TableKeys& keys) {
    return validation_error("Query condition missed key schema element: " + keys.hash.name);
}
core::AwsError type_mismatch() { return invalid_parameter_error("Condition parameter type does not match schema type"); }

bool has_type(const AttributeValue& v, std::string_view type) {
    auto t = expr::attribute_value_type(v);
    return t && *t == type;
}

void flatten(const expr::Condition& c, std::vector<const expr::Condition*>& out, std::optional<core::AwsError>& err) {
    if (err) return;
    switch (c.kind) {
    case expr::Condition::Kind::And:
        flatten(c.children[0], out, err);
        flatten(c.children[1], out, err);
        return;
    case expr::Condition::Kind::Or: err = key_error("Operator not supported: OR"); return;
    case expr::Condition::Kind::Not: err = key_error("Operator not supported: NOT"); return;
    default: out.push_back(&c);
    }
}

const std::string* key_operand(const expr::Operand& o) {
    if (o.kind != expr::Operand::Kind::Path || o.path.size() != 1 || o.path[0].is_index) return nullptr;
    return &o.path[0].name;
}

core::Result<AttributeValue> resolve_key_value(const expr::Operand& o, const std::map<std::string, AttributeValue>* values) {
    if (o.kind != expr::Operand::Kind::Value)
        return core::fail(key_error("Syntax error; key conditions must compare a key attribute to a value"));
    if (values) {
        if (auto it = values->find(o.text); it != values->end()) return it->second;
    }
    return core::fail(key_error("An expression attribute value used in expression is not defined; attribute value: " + o.text));
}

expr::Comparator mirrored(expr::Comparator c) {
    using C = expr::Comparator;
    switch (c) {
    case C::Lt: return C::Gt;
    case C::Gt: return C::Lt;
    case C::Le: return C::Ge;
    case C::Ge: return C::Le;
    default: return c;
    }
}

core::Result<void> place_range(KeyCondition& kc, const TableKeys& keys, RangeKeyCondition cand, bool expression_form) {
    const std::string& type = keys.range->type;
    auto check = [&](const AttributeValue& v) { return has_type(v, type); };
    bool ok = std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Compare>) return check(r.value);
            else if constexpr (std::is_same_v<T, Between>) return check(r.low) && check(r.high);
            else return check(r.prefix);
        },
        cand);
    if (!ok) return core::fail(type_mismatch());
    if (expression_form) {
        if (auto* b = std::get_if<BeginsWith>(&cand); b && has_type(b->prefix, "N"))
            return core::fail(key_error(
                "Incorrect operand type for operator or function; operator or function: begins_with, operand type: N"));
    }
    kc.range = std::move(cand);
    return {};
}

}  // namespace

core::Result<KeyCondition> analyze_key_condition_expression(const expr::Condition& condition, const TableKeys& keys,
                                                            const std::map<std::string, AttributeValue>* values) {
    std::vector<const expr::Condition*> leaves;
    std::optional<core::AwsError> err;
    flatten(condition, leaves, err);
    if (err) return core::fail(std::move(*err));
    KeyCondition kc;
    bool have_hash = false;
    for (const expr::Condition* leaf : leaves) {
        std::string name;
        RangeKeyCondition cand;
        switch (leaf->kind) {
        case expr::Condition::Kind::Compare: {
            const auto& lhs = leaf->operands[0];
            const auto& rhs = leaf->operands[1];
            if (auto* n = key_operand(lhs)) {
                auto v = VELK_TRY(resolve_key_value(rhs, values));
                name = *n;
                cand = Compare{leaf->op, std::move(v)};
            } else if (auto* m = key_operand(rhs)) {
                auto v = VELK_TRY(resolve_key_value(lhs, values));
                name = *m;
                cand = Compare{mirrored(leaf->op), std::move(v)};
            } else {
                return core::fail(key_error("Syntax error; key conditions must compare a key attribute to a value"));
            }
            break;
        }
        case expr::Condition::Kind::Between: {
            auto* n = key_operand(leaf->operands[0]);
            if (!n) return core::fail(key_error("Syntax error"));
            auto low = VELK_TRY(resolve_key_value(leaf->operands[1], values));
            auto high = VELK_TRY(resolve_key_value(leaf->operands[2], values));
            name = *n;
            cand = Between{std::move(low), std::move(high)};
            break;
        }
        case expr::Condition::Kind::Function: {
            if (leaf->name != "begins_with" || leaf->operands.size() != 2)
                return core::fail(key_error("Invalid function name; function: " + leaf->name));
            auto* n = key_operand(leaf->operands[0]);
            if (!n) return core::fail(key_error("Syntax error"));
            auto v = VELK_TRY(resolve_key_value(leaf->operands[1], values));
            name = *n;
            cand = BeginsWith{std::move(v)};
            break;
        }
        default: return core::fail(key_error("Syntax error"));
        }
        if (name == keys.hash.name) {
            auto* c = std::get_if<Compare>(&cand);
            if (!c || c->op != expr::Comparator::Eq) return core::fail(validation_error("Query key condition not supported"));
            if (have_hash) return core::fail(key_error("Multiple conditions on the same key"));
            if (!has_type(c->value, keys.hash.type)) return core::fail(type_mismatch());
            kc.hash_value = std::move(c->value);
            have_hash = true;
        } else if (keys.range && name == keys.range->name) {
            if (kc.range)
                return core::fail(
                    key_error("The KeyConditionExpression contains multiple conditions on the same key attribute"));
            VELK_TRY(place_range(kc, keys, std::move(cand), true));
        } else {
            return core::fail(missing_key_element_error(keys));
        }
    }
    if (!have_hash) return core::fail(missing_key_element_error(keys));
    return kc;
}

core::Result<KeyCondition> analyze_key_conditions(const std::map<std::string, LegacyCondition>& conditions,
                                                  const TableKeys& keys) {
    KeyCondition kc;
    bool have_hash = false;
    for (const auto& [name, c] : conditions) {
        if (name == keys.hash.name) {
            if (c.op != "EQ") return core::fail(validation_error("Query key condition not supported"));
            if (c.values.empty())
                return core::fail(invalid_parameter_error("Invalid number of argument(s) for the EQ ComparisonOperator"));
            if (!has_type(c.values[0], keys.hash.type)) return core::fail(type_mismatch());
            kc.hash_value = c.values[0];
            have_hash = true;
        } else if (keys.range && name == keys.range->name) {
            static const std::pair<std::string_view, expr::Comparator> kOps[] = {
                {"EQ", expr::Comparator::Eq}, {"LT", expr::Comparator::Lt}, {"LE", expr::Comparator::Le},
                {"GT", expr::Comparator::Gt}, {"GE", expr::Comparator::Ge}};
            std::optional<RangeKeyCondition> cand;
            for (const auto& [text, op] : kOps) {
                if (c.op == text && c.values.size() == 1) cand = Compare{op, c.values[0]};
            }
            if (c.op == "BEGINS_WITH" && c.values.size() == 1) cand = BeginsWith{c.values[0]};
            if (c.op == "BETWEEN" && c.values.size() == 2) cand = Between{c.values[0], c.values[1]};
            if (!cand) return core::fail(validation_error("Query key condition not supported: " + c.op));
            VELK_TRY(place_range(kc, keys, std::move(*cand), false));
        } else {
            return core::fail(validation_error("Query condition missed key schema element"));
        }
    }
    if (!have_hash) return core::fail(missing_key_element_error(keys));
    return kc;
}

std::optional<std::string> prefix_successor(std::string_view bytes) {
    std::string out(bytes);
    while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
    if (out.empty()) return std::nullopt;
    out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
    return out;
}

std::uint32_t segment_of(std::string_view hk, std::uint32_t total_segments) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : hk) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return static_cast<std::uint32_t>(h % total_segments);
}

}  // namespace query

namespace {

struct Row {
    std::string hk, rk, index_hk, index_rk;
    Item item;
};

// The rows of one page, in read order, and whether rows follow them.
struct Page {
    std::vector<Row> rows;
    bool more = false;
};

using LimitOf = std::function<core::Result<std::optional<std::size_t>>()>;

struct IndexChoice {
    TableKeys keys;
    std::optional<Projection> projection;  // an index's
    bool global = false;
    std::string name;  // an index's
};

core::Result<IndexChoice> resolve_index(const LoadedTable& t, const std::optional<std::string>& index_name) {
    if (!index_name) return IndexChoice{t.keys, std::nullopt, false, {}};
    for (const auto& g : t.record.gsis) {
        if (g.index_name == *index_name) {
            auto k = VELK_TRY(table::key_schema_of(t.record, g.key_schema));
            return IndexChoice{std::move(k), g.projection, true, g.index_name};
        }
    }
    for (const auto& l : t.record.lsis) {
        if (l.index_name == *index_name) {
            auto k = VELK_TRY(table::key_schema_of(t.record, l.key_schema));
            return IndexChoice{std::move(k), l.projection, false, l.index_name};
        }
    }
    std::string names;
    for (const auto& g : t.record.gsis) names += (names.empty() ? "" : ", ") + g.index_name;
    for (const auto& l : t.record.lsis) names += (names.empty() ? "" : ", ") + l.index_name;
    return core::fail(resource_not_found("Invalid index: " + *index_name + " for table: " + t.record.name +
                                         ". Available indexes are: " + names));
}

core::AwsError bad_start_key() { return validation_error("The provided starting key is invalid"); }

using indexes::parse_stored_item;
using indexes::stored_key_attributes;

// What the read is asked for, beside the table.
struct ReadSpec {
    const query::KeyCondition* key_condition = nullptr;
    bool forward = true;
    const Item* start_key = nullptr;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> segment;  // (segment, total)
};

core::Result<std::string> encode_bound(const KeyAttribute& attr, const AttributeValue& v) {
    auto b = keys::encode_key_attribute(attr, v);
    if (!b) return core::fail(validation_error(std::move(b.error())));
    return std::move(*b);
}

bool in_segment(const ReadSpec& spec, std::string_view hk) {
    return !spec.segment || query::segment_of(hk, spec.segment->second) == spec.segment->first;
}

// Appends to `sql` the tests of a key condition over the key columns
// `hash_column` and `range_column` of key shape `keys`, and their bound
// bytes to `binds`.
core::Result<void> add_key_condition(const query::KeyCondition& kc, const TableKeys& keys, std::string_view hash_column,
                                     std::string_view range_column, std::string& sql,
                                     std::vector<std::string>& binds) {
    auto hk = VELK_TRY(encode_bound(keys.hash, kc.hash_value));
    sql += " AND " + std::string(hash_column) + " = ?";
    binds.push_back(std::move(hk));
    if (!kc.range || !keys.range) return {};
    const std::string rk(range_column);
    const KeyAttribute& ra = *keys.range;
    const auto& r = *kc.range;
    if (auto* cmp = std::get_if<query::Compare>(&r)) {
        auto b = VELK_TRY(encode_bound(ra, cmp->value));
        static constexpr const char* kOps[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
        sql += " AND " + rk + kOps[static_cast<int>(cmp->op)] + "?";
        binds.push_back(std::move(b));
    } else if (auto* bt = std::get_if<query::Between>(&r)) {
        auto lo = VELK_TRY(encode_bound(ra, bt->low));
        auto hi = VELK_TRY(encode_bound(ra, bt->high));
        sql += " AND " + rk + " >= ? AND " + rk + " <= ?";
        binds.push_back(std::move(lo));
        binds.push_back(std::move(hi));
    } else {
        auto p = VELK_TRY(encode_bound(ra, std::get<query::BeginsWith>(r).prefix));
        sql += " AND " + rk + " >= ?";
        auto next = query::prefix_successor(p);
        binds.push_back(std::move(p));
        if (next) {
            sql += " AND " + rk + " < ?";
            binds.push_back(std::move(*next));
        }
    }
    return {};
}

// The page of a table read, in key order, after the start key, within the
// page budget of the Limit `limit_of` gives (asked once the statement is
// made, so a bad start key is reported first).
core::Result<Page> read_table(core::sqlite::Connection& c, const LoadedTable& t, const ReadSpec& spec,
                              const LimitOf& limit_of) {
    std::string sql = "SELECT hk, rk, item FROM items WHERE table_id = ?";
    std::vector<std::string> binds;
    const char* const less = spec.forward ? ">" : "<";
    if (spec.key_condition) VELK_TRY(add_key_condition(*spec.key_condition, t.keys, "hk", "rk", sql, binds));
    if (spec.start_key) {
        auto sk = keys::encode_item_key(t.keys, *spec.start_key);
        if (!sk) return core::fail(bad_start_key());
        if (spec.key_condition) {
            sql += std::string(" AND rk ") + less + " ?";
            binds.push_back(std::move(sk->rk));
        } else {
            // A row value, which SQLite seeks to in the key index; the same
            // test spelt with OR makes it read the table from its start on
            // every page.
            sql += std::string(" AND (hk, rk) ") + less + " (?, ?)";
            binds.push_back(std::move(sk->hk));
            binds.push_back(std::move(sk->rk));
        }
    }
    sql += spec.forward ? " ORDER BY hk, rk" : " ORDER BY hk DESC, rk DESC";
    auto limit = VELK_TRY(limit_of());
    auto stmt = VELK_TRY(c.prepare(sql));
    stmt.bind(1, t.record.table_id);
    for (std::size_t i = 0; i < binds.size(); ++i) stmt.bind(static_cast<int>(i + 2), core::sqlite::blob(binds[i]));
    query::PageBudget budget(limit);
    Page page;
    for (;;) {
        auto row_ready = VELK_TRY(stmt.step());
        if (!row_ready) break;
        std::string hk = stmt.column_text(0);
        if (!in_segment(spec, hk)) continue;
        if (budget.full()) {
            page.more = true;
            break;
        }
        Row row;
        row.rk = stmt.column_text(1);
        row.item = parse_stored_item(stmt.column_text(2));
        budget.take(expr::item_size(row.item));
        row.index_hk = hk;
        row.index_rk = row.rk;
        row.hk = std::move(hk);
        page.rows.push_back(std::move(row));
    }
    return page;
}

bool range_matches(const query::RangeKeyCondition& r, const AttributeValue& v) {
    using O = expr::Ordering;
    if (auto* c = std::get_if<query::Compare>(&r)) {
        auto o = expr::compare_attribute_values(v, c->value);
        if (o == O::NotComparable) return false;
        switch (c->op) {
        case expr::Comparator::Eq: return o == O::Equal;
        case expr::Comparator::Ne: return o != O::Equal;
        case expr::Comparator::Lt: return o == O::Less;
        case expr::Comparator::Le: return o != O::Greater;
        case expr::Comparator::Gt: return o == O::Greater;
        case expr::Comparator::Ge: return o != O::Less;
        }
        return false;
    }
    if (auto* b = std::get_if<query::Between>(&r)) {
        auto lo = expr::compare_attribute_values(v, b->low);
        auto hi = expr::compare_attribute_values(v, b->high);
        return (lo == O::Equal || lo == O::Greater) && (hi == O::Equal || hi == O::Less);
    }
    const auto& prefix = std::get<query::BeginsWith>(r).prefix;
    auto vt = expr::attribute_value_type(v);
    auto pt = expr::attribute_value_type(prefix);
    if (!vt || !pt || *vt != *pt) return false;
    if (*vt == "S") {
        return std::string_view(v.at("S").as_string()).starts_with(std::string_view(prefix.at("S").as_string()));
    }
    if (*vt == "B") {
        auto vb = expr::binary_attribute_bytes(v).value_or("");
        auto pb = expr::binary_attribute_bytes(prefix).value_or("");
        return std::string_view(vb).starts_with(pb);
    }
    return false;
}

Item project_for_index(const Item& item, const TableKeys& table_keys, const TableKeys& index_keys,
                       const std::optional<Projection>& p) {
    const std::string type = p && p->projection_type ? *p->projection_type : "ALL";
    if (type != "KEYS_ONLY" && type != "INCLUDE") return item;
    Item out;
    auto copy = [&](const std::string& name) {
        if (auto it = item.find(name); it != item.end()) out[name] = it->value();
    };
    for (const TableKeys* k : {&table_keys, &index_keys}) {
        copy(k->hash.name);
        if (k->range) copy(k->range->name);
    }
    if (type == "INCLUDE") {
        for (const auto& n : p->non_key_attributes) copy(n);
    }
    return out;
}

// The entries of an index view that the read reaches, in index order after
// the start key: keys only (no item), so that a large table is never held in
// memory; the page's items are read by `read_index_page`.
core::Result<std::vector<Row>> index_entries(core::sqlite::Connection& c, const LoadedTable& t, const IndexChoice& ix,
                                             const ReadSpec& spec) {
    auto stmt = VELK_TRY(c.prepare("SELECT hk, rk, item FROM items WHERE table_id = ?1"));
    stmt.bind(1, t.record.table_id);
    std::vector<Row> rows;
    for (;;) {
        auto row_ready = VELK_TRY(stmt.step());
        if (!row_ready) break;
        std::string hk = stmt.column_text(0);
        if (!in_segment(spec, hk)) continue;
        // Everything below looks at the index's key attributes only.
        Item item = stored_key_attributes(stmt.column_text(2), ix.keys);
        auto ik = keys::encode_item_key(ix.keys, item);
        if (!ik) continue;
        if (spec.key_condition) {
            auto it = item.find(ix.keys.hash.name);
            if (it == item.end() || !expr::attribute_values_equal(it->value(), spec.key_condition->hash_value)) continue;
            if (spec.key_condition->range && ix.keys.range) {
                auto rit = item.find(ix.keys.range->name);
                if (rit == item.end() || !range_matches(*spec.key_condition->range, rit->value())) continue;
            }
        }
        rows.push_back(Row{std::move(hk), stmt.column_text(1), std::move(ik->hk), std::move(ik->rk), Item{}});
    }
    auto tuple_of = [](const Row& r) { return std::tie(r.index_hk, r.index_rk, r.hk, r.rk); };
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return tuple_of(a) < tuple_of(b); });
    if (!spec.forward) std::reverse(rows.begin(), rows.end());
    if (spec.start_key) {
        auto si = keys::encode_item_key(ix.keys, *spec.start_key);
        if (!si) return core::fail(bad_start_key());
        auto st = keys::encode_item_key(t.keys, *spec.start_key);
        if (!st) return core::fail(bad_start_key());
        auto start = std::tie(si->hk, si->rk, st->hk, st->rk);
        std::erase_if(rows, [&](const Row& r) { return spec.forward ? !(tuple_of(r) > start) : !(tuple_of(r) < start); });
    }
    return rows;
}

// The page of an index read from its entries: each item, as the index
// projects it, read until the page budget is spent.
core::Result<Page> read_index_page(core::sqlite::Connection& c, const LoadedTable& t, const IndexChoice& ix,
                                   std::vector<Row> entries, std::optional<std::size_t> limit) {
    query::PageBudget budget(limit);
    Page page;
    for (Row& entry : entries) {
        if (budget.full()) {
            page.more = true;
            break;
        }
        auto text = VELK_TRY(db::find_item_row(c, t.record.table_id, entry.hk, entry.rk));
        // Gone only if the entries were read in another transaction; never here.
        if (!text) continue;
        entry.item = project_for_index(parse_stored_item(*text), t.keys, ix.keys, ix.projection);
        budget.take(expr::item_size(entry.item));
        page.rows.push_back(std::move(entry));
    }
    return page;
}

// The page of a read of a complete stored index: its entries in index
// order after the start key, read only as far as the page goes, and the
// item of each, as the index projects it. None when a value of the key
// condition has no key bytes (an empty string): the table's items, read
// whole, decide then, as they did before indexes were stored.
core::Result<std::optional<Page>> read_stored_index(core::sqlite::Connection& c, const LoadedTable& t,
                                                    const IndexChoice& ix, const ReadSpec& spec,
                                                    const LimitOf& limit_of) {
    std::string sql = "SELECT ihk, irk, hk, rk FROM index_entries WHERE table_id = ? AND index_name = ?";
    std::vector<std::string> binds;
    if (spec.key_condition && !add_key_condition(*spec.key_condition, ix.keys, "ihk", "irk", sql, binds))
        return std::optional<Page>();
    const char* const less = spec.forward ? ">" : "<";
    bool past_every_entry = false;
    if (spec.start_key) {
        auto si = keys::encode_item_key(ix.keys, *spec.start_key);
        if (!si) return core::fail(bad_start_key());
        auto st = keys::encode_item_key(t.keys, *spec.start_key);
        if (!st) return core::fail(bad_start_key());
        if (!spec.key_condition) {
            sql += std::string(" AND (ihk, irk, hk, rk) ") + less + " (?, ?, ?, ?)";
            binds.insert(binds.end(), {std::move(si->hk), std::move(si->rk), std::move(st->hk), std::move(st->rk)});
        } else if (si->hk == binds.front()) {
            sql += std::string(" AND (irk, hk, rk) ") + less + " (?, ?, ?)";
            binds.insert(binds.end(), {std::move(si->rk), std::move(st->hk), std::move(st->rk)});
        } else {
            // A start key of another hash value lies before or after all of
            // this one's entries.
            past_every_entry = spec.forward ? si->hk > binds.front() : si->hk < binds.front();
        }
    }
    sql += spec.forward ? " ORDER BY ihk, irk, hk, rk" : " ORDER BY ihk DESC, irk DESC, hk DESC, rk DESC";
    auto limit = VELK_TRY(limit_of());
    Page page;
    if (past_every_entry) return std::optional<Page>(std::move(page));
    auto stmt = VELK_TRY(c.prepare(sql));
    stmt.bind(1, t.record.table_id);
    stmt.bind(2, ix.name);
    for (std::size_t i = 0; i < binds.size(); ++i) stmt.bind(static_cast<int>(i + 3), core::sqlite::blob(binds[i]));
    query::PageBudget budget(limit);
    for (;;) {
        auto row_ready = VELK_TRY(stmt.step());
        if (!row_ready) break;
        std::string hk = stmt.column_text(2);
        if (!in_segment(spec, hk)) continue;
        if (budget.full()) {
            page.more = true;
            break;
        }
        Row row{std::move(hk), stmt.column_text(3), stmt.column_text(0), stmt.column_text(1), Item{}};
        auto text = VELK_TRY(db::find_item_row(c, t.record.table_id, row.hk, row.rk));
        // An entry always has its item: both are written in one transaction.
        if (!text) continue;
        row.item = project_for_index(parse_stored_item(*text), t.keys, ix.keys, ix.projection);
        budget.take(expr::item_size(row.item));
        page.rows.push_back(std::move(row));
    }
    return std::optional<Page>(std::move(page));
}

core::Result<std::optional<std::size_t>> validate_limit(const std::optional<std::int32_t>& limit) {
    if (!limit) return std::optional<std::size_t>();
    if (*limit < 1)
        return core::fail(validation_error("1 validation error detected: Value '" + std::to_string(*limit) +
                                           "' at 'limit' failed to satisfy constraint: Member must have value greater "
                                           "than or equal to 1"));
    return std::optional<std::size_t>(static_cast<std::size_t>(*limit));
}

enum class SelectMode { Items, Count };

// ALL_ATTRIBUTES through a local index that projects less fetches each item
// from the table (`whole_items`), as DynamoDB does; a global index cannot.
core::Result<SelectMode> resolve_select(const std::optional<std::string>& select, bool projection_given,
                                        const std::optional<Projection>& index, bool global_index,
                                        bool& whole_items) {
    if (!select) return SelectMode::Items;
    if (*select == "COUNT") return SelectMode::Count;
    if (*select == "ALL_ATTRIBUTES") {
        if (projection_given)
            return core::fail(validation_error("Cannot specify the AttributesToGet when choosing to get ALL_ATTRIBUTES"));
        if (index && index->projection_type &&
            (*index->projection_type == "KEYS_ONLY" || *index->projection_type == "INCLUDE")) {
            if (global_index)
                return core::fail(
                    invalid_parameter_error("ALL_ATTRIBUTES can be used for index only if all attributes are projected"));
            whole_items = true;
        }
        return SelectMode::Items;
    }
    if (*select == "SPECIFIC_ATTRIBUTES") {
        if (!projection_given)
            return core::fail(validation_error(
                "Must specify the AttributesToGet or ProjectionExpression when choosing to get SPECIFIC_ATTRIBUTES"));
        return SelectMode::Items;
    }
    if (*select == "ALL_PROJECTED_ATTRIBUTES") return SelectMode::Items;
    return core::fail(validation_error("1 validation error detected: Value '" + *select +
                                       "' at 'select' failed to satisfy constraint: Member must satisfy enum value set: "
                                       "[SPECIFIC_ATTRIBUTES, COUNT, ALL_ATTRIBUTES, ALL_PROJECTED_ATTRIBUTES]"));
}

core::AwsError both_forms(std::string_view legacy, std::string_view expression) {
    return validation_error("Can not use both expression and non-expression parameters in the same request: "
                            "Non-expression parameters: {" +
                            std::string(legacy) + "} Expression parameters: {" + std::string(expression) + "}");
}

// The request members Query and Scan share.
struct ReadRequest {
    const std::vector<std::string>& attributes_to_get;
    const std::optional<std::string>& conditional_operator;
    const ValueMap& exclusive_start_key;
    const NameMap& names;
    const ValueMap& values;
    const std::optional<std::string>& filter_expression;
    const std::map<std::string, Condition>& legacy_filter;
    std::string_view legacy_filter_name;
    const std::optional<std::string>& index_name;
    const std::optional<std::int32_t>& limit;
    const std::optional<std::string>& projection_expression;
    const std::optional<std::string>& select;
    const std::string& table_name;
    const std::optional<bool>& consistent_read;
    const std::optional<std::string>& return_consumed_capacity;
};

template <class In>
ReadRequest read_request(const In& in, const std::map<std::string, Condition>& legacy_filter,
                         std::string_view legacy_filter_name) {
    return ReadRequest{in.attributes_to_get, in.conditional_operator, in.exclusive_start_key,
                       in.expression_attribute_names, in.expression_attribute_values, in.filter_expression,
                       legacy_filter, legacy_filter_name, in.index_name, in.limit, in.projection_expression,
                       in.select, in.table_name, in.consistent_read, in.return_consumed_capacity};
}

struct Prepared {
    std::shared_ptr<const LoadedTable> table;
    IndexChoice index;
    expr::ExpressionAttributes attrs;
    std::optional<expr::Condition> filter;
    std::optional<std::vector<expr::DocumentPath>> projection;
    SelectMode mode = SelectMode::Items;
    bool whole_items = false;
    Item start_key;
};

// Steps shared by both bodies up to (not including) the key condition.
core::Result<void> prepare_common(core::sqlite::Connection& c, const core::RequestContext& ctx, ServiceState& s,
                                  std::uint64_t stamp, const ReadRequest& r, Prepared& p) {
    auto t = VELK_TRY(items::load_with_keys(c, ctx, r.table_name, &s.tables, stamp));
    p.table = t;
    auto ix = VELK_TRY(resolve_index(*p.table, r.index_name));
    p.index = std::move(ix);
    VELK_TRY(items::validate_expression_attribute_values(r.values));
    p.attrs = items::make_context(r.names, r.values);
    return {};
}

core::Result<void> check_filter_forms(const ReadRequest& r) {
    if (r.filter_expression && !r.legacy_filter.empty()) return core::fail(both_forms(r.legacy_filter_name, "FilterExpression"));
    return {};
}

core::Result<void> parse_filter(const ReadRequest& r, Prepared& p) {
    if (r.filter_expression) {
        auto f = expr::parse_condition_expression(*r.filter_expression, "FilterExpression", p.attrs);
        if (!f) return core::fail(validation_error(std::move(f.error())));
        p.filter = std::move(*f);
    }
    return {};
}

core::Result<void> parse_projection(const ReadRequest& r, Prepared& p) {
    if (r.projection_expression) {
        auto pr = expr::parse_projection_expression(*r.projection_expression, p.attrs);
        if (!pr) return core::fail(validation_error(std::move(pr.error())));
        if (!r.attributes_to_get.empty()) return core::fail(both_forms("AttributesToGet", "ProjectionExpression"));
        p.projection = std::move(*pr);
    }
    return {};
}

core::Result<void> finish_prepare(const ReadRequest& r, Prepared& p) {
    auto mode = VELK_TRY(resolve_select(r.select, r.projection_expression.has_value() || !r.attributes_to_get.empty(),
                                        p.index.projection, p.index.global, p.whole_items));
    p.mode = mode;
    if (!r.exclusive_start_key.empty()) p.start_key = items::to_item(r.exclusive_start_key);
    return {};
}

core::Result<QueryOutput> page_of(Page page, const ReadRequest& r, const Prepared& p) {
    QueryOutput out;
    const bool index_read = r.index_name.has_value();
    const std::size_t n = page.rows.size();
    std::uint64_t bytes_read = 0;
    for (Row& row : page.rows) {
        expr::normalize_item_numbers(row.item);
        bytes_read += expr::item_size(row.item);
    }
    // A page costs what it read, before any filter, rounded up once for the
    // whole page.
    out.consumed_capacity = items::consumed_capacity(p.table->record.name, r.return_consumed_capacity,
                                                     items::read_units(bytes_read, r.consistent_read.value_or(false)));
    for (std::size_t i = 0; i < n; ++i) {
        Row& row = page.rows[i];
        ++out.scanned_count;
        bool match = true;
        if (p.filter) {
            static const std::map<std::string, AttributeValue> kNone;
            eval::EvalContext ec{p.attrs.values ? *p.attrs.values : kNone, "FilterExpression"};
            auto m = eval::evaluate_condition(ec, row.item, *p.filter);
            if (!m) return core::fail(validation_error(std::move(m.error())));
            match = *m;
        } else if (!r.legacy_filter.empty()) {
            const bool any = r.conditional_operator && *r.conditional_operator == "OR";
            match = !any;
            for (const auto& [name, cond] : r.legacy_filter) {
                auto it = row.item.find(name);
                auto ok = VELK_TRY(evaluate_comparison_operator(cond.comparison_operator,
                                                                it == row.item.end() ? nullptr : &it->value(),
                                                                cond.attribute_value_list));
                if (any && ok) match = true;
                if (!any && !ok) match = false;
            }
        }
        if (page.more && i + 1 == n) {
            Item key = keys::key_attributes_of_item(p.table->keys, row.item);
            if (index_read) {
                for (auto& kv : keys::key_attributes_of_item(p.index.keys, row.item)) key[kv.key()] = kv.value();
            }
            out.last_evaluated_key = items::to_map(std::move(key));
        }
        if (!match) continue;
        ++out.count;
        if (p.mode == SelectMode::Count) continue;
        if (p.projection) {
            out.items.push_back(items::to_map(eval::collect_paths(row.item, *p.projection)));
        } else if (!r.attributes_to_get.empty()) {
            ValueMap m;
            for (const auto& name : r.attributes_to_get) {
                if (auto it = row.item.find(name); it != row.item.end()) m[name] = it->value();
            }
            out.items.push_back(std::move(m));
        } else {
            out.items.push_back(items::to_map(std::move(row.item)));
        }
    }
    return out;
}

// An ExclusiveStartKey names one position of this read: it holds only key
// attributes of the table and of the index read, and lies inside the
// query's partition or the scan's segment. A start key missing a key
// attribute or of the wrong type is answered by the reading itself.
core::Result<void> check_start_key(const Prepared& p, const ReadSpec& spec) {
    if (!spec.start_key) return {};
    const Item& start = *spec.start_key;
    const bool query = spec.key_condition != nullptr;
    auto is_key = [&](std::string_view name) {
        for (const TableKeys* k : {&p.table->keys, &p.index.keys}) {
            if (name == k->hash.name || (k->range && name == k->range->name)) return true;
        }
        return false;
    };
    for (const auto& kv : start) {
        if (is_key(kv.key())) continue;
        return core::fail(validation_error(query ? "The provided starting key is invalid"
                                                 : "The provided starting key is invalid: The provided key element "
                                                   "does not match the schema"));
    }
    if (query) {
        auto it = start.find(p.index.keys.hash.name);
        if (it != start.end() && !expr::attribute_values_equal(it->value(), spec.key_condition->hash_value))
            return core::fail(
                validation_error("The provided starting key is outside query boundaries based on provided conditions"));
    }
    if (spec.segment) {
        auto k = keys::encode_item_key(p.table->keys, start);
        if (k && !in_segment(spec, k->hk)) {
            return core::fail(validation_error(
                "The provided starting key is invalid: Invalid ExclusiveStartKey. Please use ExclusiveStartKey with "
                "correct Segment. TotalSegments: " +
                std::to_string(spec.segment->second) + " Segment: " + std::to_string(spec.segment->first)));
        }
    }
    return {};
}

// Each item of an index page as the table holds it, for ALL_ATTRIBUTES
// through a local index that projects less.
core::Result<void> fetch_whole_items(core::sqlite::Connection& c, const LoadedTable& t, Page& page) {
    for (Row& row : page.rows) {
        auto text = VELK_TRY(db::find_item_row(c, t.record.table_id, row.hk, row.rk));
        if (text) row.item = parse_stored_item(*text);
    }
    return {};
}

// The page of a read from its start key. A table, and an index whose stored
// entries are complete, is read in key order and only as far as the page
// goes (the limit checked where the statement is made); an index still
// being built is read from the table: its keys are read whole and sorted,
// the limit checked after, and then only the page's items are read.
core::Result<QueryOutput> read_page(core::sqlite::Connection& c, const ReadRequest& r, const Prepared& p,
                                    ReadSpec spec) {
    spec.start_key = p.start_key.empty() ? nullptr : &p.start_key;
    VELK_TRY(check_start_key(p, spec));
    if (r.index_name && VELK_TRY(db::index_complete(c, p.table->record.table_id, p.index.name))) {
        auto page = VELK_TRY(read_stored_index(c, *p.table, p.index, spec, [&] { return validate_limit(r.limit); }));
        if (page) {
            if (p.whole_items) VELK_TRY(fetch_whole_items(c, *p.table, *page));
            return page_of(std::move(*page), r, p);
        }
    }
    if (r.index_name) {
        auto entries = VELK_TRY(index_entries(c, *p.table, p.index, spec));
        auto l = VELK_TRY(validate_limit(r.limit));
        auto page = VELK_TRY(read_index_page(c, *p.table, p.index, std::move(entries), l));
        if (p.whole_items) VELK_TRY(fetch_whole_items(c, *p.table, page));
        return page_of(std::move(page), r, p);
    }
    auto page = read_table(c, *p.table, spec, [&] { return validate_limit(r.limit); });
    if (!page) return core::fail(std::move(page.error()));
    return page_of(std::move(*page), r, p);
}

}  // namespace

core::Result<QueryOutput> handle_Query(ServiceState& s, const core::RequestContext& ctx, QueryInput in) {
    if (!in.key_condition_expression && in.key_conditions.empty())
        return core::fail(validation_error(
            "Either the KeyConditions or KeyConditionExpression parameter must be specified in the request."));
    const ReadRequest r = read_request(in, in.query_filter, "QueryFilter");
    return reading(s, [&](core::sqlite::Connection& c, std::uint64_t stamp) -> core::Result<QueryOutput> {
        Prepared p;
        VELK_TRY(prepare_common(c, ctx, s, stamp, r, p));
        if (in.key_condition_expression && !in.key_conditions.empty())
            return core::fail(both_forms("KeyConditions", "KeyConditionExpression"));
        VELK_TRY(check_filter_forms(r));
        std::optional<expr::Condition> key_expr;
        if (in.key_condition_expression) {
            auto k = expr::parse_condition_expression(*in.key_condition_expression, "KeyConditionExpression", p.attrs);
            if (!k) return core::fail(validation_error(std::move(k.error())));
            key_expr = std::move(*k);
        }
        VELK_TRY(parse_filter(r, p));
        VELK_TRY(parse_projection(r, p));
        VELK_TRY(items::check_expression_parameters(
            p.attrs, {{"KeyConditionExpression", in.key_condition_expression.has_value()},
                      {"FilterExpression", in.filter_expression.has_value()},
                      {"ProjectionExpression", in.projection_expression.has_value()}}));
        core::Result<query::KeyCondition> kc = [&]() -> core::Result<query::KeyCondition> {
            if (key_expr) return query::analyze_key_condition_expression(*key_expr, p.index.keys, p.attrs.values ? &*p.attrs.values : nullptr);
            std::map<std::string, query::LegacyCondition> legacy;
            for (const auto& [name, cond] : in.key_conditions)
                legacy.emplace(name, query::LegacyCondition{cond.comparison_operator, cond.attribute_value_list});
            return query::analyze_key_conditions(legacy, p.index.keys);
        }();
        if (!kc) return core::fail(std::move(kc.error()));
        VELK_TRY(finish_prepare(r, p));
        if (in.index_name && in.consistent_read.value_or(false) && p.index.global)
            return core::fail(validation_error("Consistent reads are not supported on global secondary indexes"));
        ReadSpec spec;
        spec.key_condition = &*kc;
        spec.forward = in.scan_index_forward.value_or(true);
        return read_page(c, r, p, spec);
    });
}

core::Result<ScanOutput> handle_Scan(ServiceState& s, const core::RequestContext& ctx, ScanInput in) {
    const ReadRequest r = read_request(in, in.scan_filter, "ScanFilter");
    // Scan answers the members of a Query page.
    auto as_scan = [](core::Result<QueryOutput> q) -> core::Result<ScanOutput> {
        if (!q) return core::fail(std::move(q.error()));
        return ScanOutput{std::move(q->consumed_capacity), q->count, std::move(q->items), std::move(q->last_evaluated_key),
                          q->scanned_count};
    };
    return reading(s, [&](core::sqlite::Connection& c, std::uint64_t stamp) -> core::Result<ScanOutput> {
        Prepared p;
        VELK_TRY(prepare_common(c, ctx, s, stamp, r, p));
        VELK_TRY(check_filter_forms(r));
        VELK_TRY(parse_filter(r, p));
        VELK_TRY(parse_projection(r, p));
        VELK_TRY(items::check_expression_parameters(p.attrs,
                                                    {{"FilterExpression", in.filter_expression.has_value()},
                                                     {"ProjectionExpression", in.projection_expression.has_value()}}));
        if (in.segment.has_value() != in.total_segments.has_value())
            return core::fail(validation_error("The TotalSegments and Segment parameters are both required for parallel scan"));
        if (in.segment && !(*in.total_segments > 0 && *in.segment >= 0 && *in.segment < *in.total_segments))
            return core::fail(validation_error(
                "The Segment parameter is zero-based and must be less than parameter TotalSegments: Segment: " +
                std::to_string(*in.segment) + " Total Segments: " + std::to_string(*in.total_segments)));
        VELK_TRY(finish_prepare(r, p));
        ReadSpec spec;
        if (in.segment)
            spec.segment = std::pair{static_cast<std::uint32_t>(*in.segment), static_cast<std::uint32_t>(*in.total_segments)};
        return as_scan(read_page(c, r, p, spec));
    });
}

}  // namespace velk::dynamodb
