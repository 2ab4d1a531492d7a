// BatchGetItem and BatchWriteItem: one store transaction each, answered
// whole or failed whole (nothing is ever left unprocessed). An item is known
// by its resolved table and key bytes, so one item reached by name and by ARN
// in one request is a duplicate.
#include "core/sqlite.h"
#include "core/store.h"
#include "services/dynamodb/eval.h"
#include "services/dynamodb/item_support.h"
#include "services/dynamodb/operations_more.h"

#include <set>
#include <tuple>

namespace velk::dynamodb {

namespace {

const std::string kNullRequestItems =
    "1 validation error detected: Value null at 'requestItems' failed to satisfy constraint: Member must not be null";

std::optional<ConsumedCapacity> capacity_entry(const std::optional<std::string>& rcc, const std::string& table,
                                               double units) {
    if (!rcc || (*rcc != "TOTAL" && *rcc != "INDEXES")) return std::nullopt;
    ConsumedCapacity c;
    c.table_name = table;
    c.capacity_units = units;
    return c;
}

}  // namespace

namespace items {

core::Result<Item> project_item(Item item, const std::optional<std::string>& projection_expression,
                                const std::vector<std::string>& attributes_to_get, const NameMap& names) {
    if (!projection_expression) {
        if (attributes_to_get.empty()) return item;
        Item out;
        for (const auto& name : attributes_to_get) {
            if (auto it = item.find(name); it != item.end()) out[name] = it->value();
        }
        return out;
    }
    if (!attributes_to_get.empty())
        return core::fail(validation_error(
            "Can not use both expression and non-expression parameters in the same request: Non-expression "
            "parameters: {AttributesToGet} Expression parameters: {ProjectionExpression}"));
    expr::ExpressionAttributes attrs = make_context(names, {});
    auto paths = expr::parse_projection_expression(*projection_expression, attrs);
    if (!paths) return core::fail(validation_error(std::move(paths.error())));
    return eval::collect_paths(item, *paths);
}

}  // namespace items

core::Result<BatchGetItemOutput> handle_BatchGetItem(ServiceState& s, const core::RequestContext& ctx,
                                                     BatchGetItemInput in) {
    if (in.request_items.empty()) return core::fail(validation_error(kNullRequestItems));
    std::size_t total = 0;
    for (const auto& [name, entry] : in.request_items) total += entry.keys.size();
    if (total > 100) return core::fail(validation_error("Too many items requested for the BatchGetItem call"));
    return reading(s, [&](core::sqlite::Connection& c, std::uint64_t stamp) -> core::Result<BatchGetItemOutput> {
        BatchGetItemOutput out;
        for (const auto& [name, entry] : in.request_items) {
            auto t = VELK_TRY(items::load_with_keys(c, ctx, name, &s.tables, stamp));
            if (entry.keys.empty())
                return core::fail(validation_error("1 validation error detected: Value '[]' at 'requestItems.keys' failed "
                                                   "to satisfy constraint: Member must have length greater than or "
                                                   "equal to 1"));
            std::set<std::pair<std::string, std::string>> seen;
            std::vector<ValueMap> found;
            // Each item read is rounded up on its own, as a GetItem of it is.
            double units = 0;
            for (const auto& key : entry.keys) {
                auto k = VELK_TRY(items::check_key(t->keys, items::to_item(key)));
                if (!seen.emplace(k.hk, k.rk).second)
                    return core::fail(validation_error("Provided list of item keys contains duplicates"));
                auto item = VELK_TRY(items::read_item_row(c, t->record, k));
                units += items::read_units(item ? expr::item_size(*item) : 0, entry.consistent_read.value_or(false));
                if (!item) continue;
                auto projected =
                    VELK_TRY(items::project_item(std::move(*item), entry.projection_expression, entry.attributes_to_get,
                                                 entry.expression_attribute_names));
                found.push_back(items::to_map(std::move(projected)));
            }
            out.responses[name] = std::move(found);
            if (auto cc = capacity_entry(in.return_consumed_capacity, name, units))
                out.consumed_capacity.push_back(std::move(*cc));
        }
        return out;
    });
}

core::Result<BatchWriteItemOutput> handle_BatchWriteItem(ServiceState& s, const core::RequestContext& ctx,
                                                         BatchWriteItemInput in) {
    if (in.request_items.empty()) return core::fail(validation_error(kNullRequestItems));
    std::size_t total = 0;
    for (const auto& [name, list] : in.request_items) total += list.size();
    if (total > 25) return core::fail(validation_error("Too many items requested for the BatchWriteItem call"));
    // A batch of deletes only frees space, as DeleteItem does.
    bool deletes_only = true;
    for (const auto& [name, list] : in.request_items)
        for (const auto& w : list) deletes_only = deletes_only && w.delete_request && !w.put_request;
    core::store::FreeingScope scope(deletes_only);
    return s.db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<BatchWriteItemOutput> {
        // Everything is checked before the first write.
        std::set<std::tuple<std::string, std::string, std::string>> seen;
        for (const auto& [name, list] : in.request_items) {
            auto t = VELK_TRY(items::load_with_keys(c, ctx, name, &s.tables));
            if (list.empty())
                return core::fail(validation_error(
                    "1 validation error detected: Value '[]' at 'requestItems' failed to satisfy constraint: Map value "
                    "must satisfy constraint: [Member must have length less than or equal to 25, Member must have "
                    "length greater than or equal to 1]"));
            for (const auto& w : list) {
                if (w.put_request.has_value() == w.delete_request.has_value())
                    return core::fail(validation_error("Supplied AttributeValue has more than one datatypes set, must "
                                                       "contain exactly one of the supported datatypes"));
                core::Result<KeyBytes> k = [&]() -> core::Result<KeyBytes> {
                    if (w.put_request) {
                        auto e = keys::encode_item_key(t->keys, items::to_item(w.put_request->item));
                        if (!e) return core::fail(validation_error(std::move(e.error())));
                        return std::move(*e);
                    }
                    return items::check_key(t->keys, items::to_item(w.delete_request->key));
                }();
                if (!k) return core::fail(std::move(k.error()));
                if (!seen.emplace(t->record.table_id, k->hk, k->rk).second)
                    return core::fail(validation_error("Provided list of item keys contains duplicates"));
            }
        }
        BatchWriteItemOutput out;
        const bool capacity = capacity_entry(in.return_consumed_capacity, "", 0).has_value();
        // Each write costs what the single write would: its units are asked
        // of it only when the batch is asked for them.
        const std::optional<std::string> asked = capacity ? std::optional<std::string>("TOTAL") : std::nullopt;
        for (const auto& [name, list] : in.request_items) {
            double units = 0;
            for (const auto& w : list) {
                WriteItemOutput o;
                if (w.put_request) {
                    PutItemInput p;
                    p.table_name = name;
                    p.item = w.put_request->item;
                    p.return_consumed_capacity = asked;
                    o = VELK_TRY(put_item(c, ctx, p, &s.tables));
                } else {
                    DeleteItemInput d;
                    d.table_name = name;
                    d.key = w.delete_request->key;
                    d.return_consumed_capacity = asked;
                    o = VELK_TRY(delete_item(c, ctx, d, &s.tables));
                }
                if (o.consumed_capacity) units += o.consumed_capacity->capacity_units.value_or(0);
            }
            if (auto cc = capacity_entry(in.return_consumed_capacity, name, units))
                out.consumed_capacity.push_back(std::move(*cc));
        }
        return out;
    });
}

}  // namespace velk::dynamodb
