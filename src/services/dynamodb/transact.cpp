// TransactGetItems and TransactWriteItems. A write transaction checks every
// entry before the first write, then runs the entries in order inside one
// store transaction; when any condition fails, every entry still reports its
// reason and the whole transaction is rolled back, so nothing is written.
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/dynamodb/item_support.h"
#include "services/dynamodb/operations_more.h"

#include <set>
#include <tuple>

namespace velk::dynamodb {

namespace {

core::AwsError length_error(std::size_t n) {
    if (n == 0)
        return validation_error("1 validation error detected: Value '[]' at 'transactItems' failed to satisfy "
                                "constraint: Member must have length greater than or equal to 1");
    return validation_error("1 validation error detected: Value at 'transactItems' failed to satisfy constraint: "
                            "Member must have length less than or equal to 100");
}

struct Reason {
    std::string code;
    std::string message;
    std::optional<Item> item;
};

core::AwsError transaction_canceled_error(const std::vector<Reason>& reasons) {
    std::string codes;
    boost::json::array list;
    for (const auto& r : reasons) {
        codes += (codes.empty() ? "" : ", ") + r.code;
        boost::json::object o;
        o["Code"] = r.code;
        if (r.code != "None") o["Message"] = r.message;
        if (r.item) o["Item"] = *r.item;
        list.push_back(std::move(o));
    }
    auto e = core::AwsError::sender_owned(
        400, "TransactionCanceledException",
        "Transaction cancelled, please refer cancellation reasons for specific reasons [" + codes + "]");
    e.extra.emplace_back("CancellationReasons", protocol::json::write(boost::json::value(std::move(list))));
    return e;
}

// The table name, key map and failure setting of an entry, by kind (Put,
// Delete, Update, ConditionCheck: the first present decides).
struct EntryView {
    const std::string* table_name = nullptr;
    const ValueMap* key = nullptr;
    bool is_put = false;
    const std::optional<std::string>* on_failure = nullptr;
};

std::optional<EntryView> view_of(const TransactWriteItem& e) {
    if (e.put) return EntryView{&e.put->table_name, &e.put->item, true, &e.put->return_values_on_condition_check_failure};
    if (e.delete_)
        return EntryView{&e.delete_->table_name, &e.delete_->key, false,
                         &e.delete_->return_values_on_condition_check_failure};
    if (e.update)
        return EntryView{&e.update->table_name, &e.update->key, false,
                         &e.update->return_values_on_condition_check_failure};
    if (e.condition_check)
        return EntryView{&e.condition_check->table_name, &e.condition_check->key, false,
                         &e.condition_check->return_values_on_condition_check_failure};
    return std::nullopt;
}

core::Result<KeyBytes> entry_key(const TableKeys& keys, const EntryView& v) {
    Item map = items::to_item(*v.key);
    if (auto k = keys::encode_item_key(keys, map)) return std::move(*k);
    return items::check_key(keys, map);
}

// A write entry as the single-item request it runs as: the same table, key or
// item, expressions and placeholders. Its failure setting stays with the
// transaction, which answers the reasons.
template <class In, class Entry>
In as_item_request(const Entry& e) {
    In in;
    in.table_name = e.table_name;
    in.condition_expression = e.condition_expression;
    in.expression_attribute_names = e.expression_attribute_names;
    in.expression_attribute_values = e.expression_attribute_values;
    if constexpr (requires { e.item; }) in.item = e.item;
    else in.key = e.key;
    if constexpr (requires { e.update_expression; }) in.update_expression = e.update_expression;
    return in;
}

// The data a write transaction carries, as DynamoDB bounds it (4 MB): the
// items it puts, the keys it names and the values its expressions give.
std::uint64_t transaction_bytes(const TransactWriteItemsInput& in) {
    auto map_bytes = [](const ValueMap& m) {
        std::uint64_t n = 0;
        for (const auto& [name, v] : m) n += name.size() + expr::attribute_value_size(v);
        return n;
    };
    std::uint64_t total = 0;
    for (const auto& e : in.transact_items) {
        if (e.put) total += map_bytes(e.put->item) + map_bytes(e.put->expression_attribute_values);
        if (e.delete_) total += map_bytes(e.delete_->key) + map_bytes(e.delete_->expression_attribute_values);
        if (e.update) total += map_bytes(e.update->key) + map_bytes(e.update->expression_attribute_values);
        if (e.condition_check)
            total += map_bytes(e.condition_check->key) + map_bytes(e.condition_check->expression_attribute_values);
    }
    return total;
}

constexpr std::uint64_t kMaxTransactionBytes = 4 * 1024 * 1024;

}  // namespace

core::Result<TransactGetItemsOutput> handle_TransactGetItems(ServiceState& s, const core::RequestContext& ctx,
                                                             TransactGetItemsInput in) {
    if (in.transact_items.empty() || in.transact_items.size() > 100) return core::fail(length_error(in.transact_items.size()));
    return reading(s, [&](core::sqlite::Connection& c, std::uint64_t stamp) -> core::Result<TransactGetItemsOutput> {
        TransactGetItemsOutput out;
        for (const auto& entry : in.transact_items) {
            const Get& g = entry.get;
            auto t = VELK_TRY(items::load_with_keys(c, ctx, g.table_name, &s.tables, stamp));
            auto k = VELK_TRY(items::check_key(t->keys, items::to_item(g.key)));
            auto found = VELK_TRY(items::read_item_row(c, t->record, k));
            ItemResponse r;
            if (found) {
                auto projected =
                    items::project_item(std::move(*found), g.projection_expression, {}, g.expression_attribute_names);
                if (!projected) return core::fail(std::move(projected.error()));
                r.item = items::to_map(std::move(*projected));
            }
            out.responses.push_back(std::move(r));
        }
        return out;
    });
}

core::Result<TransactWriteItemsOutput> handle_TransactWriteItems(ServiceState& s, const core::RequestContext& ctx,
                                                    TransactWriteItemsInput in) {
    if (in.transact_items.empty() || in.transact_items.size() > 100) return core::fail(length_error(in.transact_items.size()));
    if (transaction_bytes(in) > kMaxTransactionBytes)
        return core::fail(validation_error("Transaction request cannot be larger than 4 MB"));
    // Deletes and condition checks alone only free space, as DeleteItem does:
    // they still run on a full disk.
    bool deletes_only = true;
    for (const auto& entry : in.transact_items)
        deletes_only = deletes_only && (entry.delete_ || entry.condition_check) && !entry.put && !entry.update;
    core::store::FreeingScope scope(deletes_only);
    return s.db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<TransactWriteItemsOutput> {
        // Phase one: every entry is checked before anything is written. One
        // item is one (table id, key) pair, whether named by name or by ARN.
        std::set<std::tuple<std::string, std::string, std::string>> seen;
        for (const auto& entry : in.transact_items) {
            auto v = view_of(entry);
            if (!v) return core::fail(validation_error("TransactItems can only contain one of Check, Put, Update or Delete"));
            auto t = VELK_TRY(items::load_with_keys(c, ctx, *v->table_name, &s.tables));
            auto k = VELK_TRY(entry_key(t->keys, *v));
            if (!seen.emplace(t->record.table_id, k.hk, k.rk).second)
                return core::fail(validation_error("Transaction request cannot include multiple operations on one item"));
        }
        // Phase two.
        std::vector<Reason> reasons;
        bool cancelled = false;
        for (const auto& entry : in.transact_items) {
            core::Result<void> r = [&]() -> core::Result<void> {
                core::Result<WriteItemOutput> o;
                if (entry.put)
                    o = put_item(c, ctx, as_item_request<PutItemInput>(*entry.put), &s.tables);
                else if (entry.delete_)
                    o = delete_item(c, ctx, as_item_request<DeleteItemInput>(*entry.delete_), &s.tables);
                else if (entry.update)
                    o = update_item(c, ctx, as_item_request<UpdateItemInput>(*entry.update), &s.tables);
                else
                    return check_item_condition(c, ctx, as_item_request<DeleteItemInput>(*entry.condition_check),
                                                &s.tables);
                if (!o) return core::fail(std::move(o.error()));
                return {};
            }();
            if (r) {
                reasons.push_back(Reason{"None", "", std::nullopt});
                continue;
            }
            if (r.error().code != "ConditionalCheckFailedException") return core::fail(std::move(r.error()));
            Reason reason{"ConditionalCheckFailed", "The conditional request failed", std::nullopt};
            auto v = view_of(entry);
            if (*v->on_failure && **v->on_failure == "ALL_OLD") {
                auto t = VELK_TRY(items::load_with_keys(c, ctx, *v->table_name, &s.tables));
                auto k = VELK_TRY(v->is_put ? entry_key(t->keys, *v)
                                            : items::check_key(t->keys, items::to_item(*v->key)));
                auto stored = VELK_TRY(items::read_item_row(c, t->record, k));
                reason.item = std::move(stored);
            }
            reasons.push_back(std::move(reason));
            cancelled = true;
        }
        if (cancelled) return core::fail(transaction_canceled_error(reasons));
        return TransactWriteItemsOutput{};
    });
}

}  // namespace velk::dynamodb
