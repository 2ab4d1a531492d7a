// The single-item operations (PutItem, GetItem, DeleteItem, UpdateItem), their
// request checks, write conditions (ConditionExpression and the legacy
// Expected map; a transaction's ConditionCheck runs the same course) and the
// legacy AttributeUpdates conversion.
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/eval.h"
#include "services/dynamodb/expr.h"
#include "services/dynamodb/index_store.h"
#include "services/dynamodb/item_support.h"
#include "services/dynamodb/operations.h"

#include <algorithm>

namespace velk::dynamodb {

namespace {

// A member holding one attribute value is absent when it holds null (the
// reader takes null for absent).
const AttributeValue* given(const AttributeValue& v) { return v.is_null() ? nullptr : &v; }

constexpr std::string_view kPrefix = "One or more parameter values were invalid: ";

core::AwsError prefixed(std::string message) {
    if (std::string_view(message).starts_with(kPrefix)) return validation_error(message);
    return invalid_parameter_error(message);
}

}  // namespace

namespace items {

// The request's placeholder maps and what its expressions used.
expr::ExpressionAttributes make_context(const NameMap& names, const ValueMap& values) {
    expr::ExpressionAttributes a;
    if (!names.empty()) a.names = names;
    if (!values.empty()) a.values = values;
    return a;
}

core::Result<void> validate_expression_attribute_values(const ValueMap& values) {
    for (const auto& [k, v] : values) {
        if (auto m = expr::validate_attribute_value(v)) return core::fail(prefixed(std::move(*m)));
    }
    return {};
}

core::Result<void> check_expression_parameters(const expr::ExpressionAttributes& a,
                                               std::initializer_list<std::pair<std::string_view, bool>> params) {
    bool any = std::any_of(params.begin(), params.end(), [](const auto& p) { return p.second; });
    if (!any) {
        std::string names;
        for (const auto& p : params) names += (names.empty() ? "" : " and ") + std::string(p.first);
        if (a.names)
            return core::fail(validation_error("ExpressionAttributeNames can only be specified when using expressions: " +
                                               names + " is null"));
        if (a.values)
            return core::fail(validation_error("ExpressionAttributeValues can only be specified when using expressions: " +
                                               names + " is null"));
        return {};
    }
    if (auto m = expr::check_unused_attribute_placeholders(a)) return core::fail(validation_error(std::move(*m)));
    return {};
}

Item to_item(const ValueMap& map) {
    Item out;
    out.reserve(map.size());
    for (const auto& [k, v] : map) out.emplace(k, v);
    return out;
}

ValueMap to_map(Item item) {
    ValueMap out;
    for (auto& kv : item) out.emplace(std::string(kv.key()), std::move(kv.value()));
    return out;
}

core::Result<std::optional<Item>> read_item_row(core::sqlite::Connection& c, const TableRecord& t, const KeyBytes& k) {
    auto text = VELK_TRY(db::find_item_row(c, t.table_id, k.hk, k.rk));
    if (!text) return std::optional<Item>();
    auto parsed = protocol::json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::optional<Item>();
    expr::normalize_item_numbers(parsed->get_object());
    return std::optional<Item>(std::move(parsed->get_object()));
}

core::Result<std::shared_ptr<const LoadedTable>> load_with_keys(core::sqlite::Connection& c,
                                                                const core::RequestContext& ctx,
                                                                const std::string& name, TableCache* cache,
                                                                std::optional<std::uint64_t> stamp) {
    std::string cache_key;
    if (cache) {
        if (!stamp) stamp = cache->stamp();
        cache_key = table::table_cache_key(ctx, name);
        if (auto hit = cache->find(cache_key, *stamp)) return hit;
    }
    auto t = VELK_TRY(table::load_table(c, ctx, name));
    if (!t) return core::fail(resource_not_found());
    auto keys = VELK_TRY(table::key_schema_of(*t, t->key_schema));
    auto index_keys = VELK_TRY(indexes::index_keys_of(*t));
    auto loaded =
        std::make_shared<const LoadedTable>(LoadedTable{std::move(*t), std::move(keys), std::move(index_keys)});
    if (cache) cache->put(cache_key, loaded, *stamp);
    return loaded;
}

std::optional<ConsumedCapacity> consumed_capacity(const std::string& table_name, const std::optional<std::string>& rcc,
                                                  double units) {
    if (!rcc || (*rcc != "TOTAL" && *rcc != "INDEXES")) return std::nullopt;
    ConsumedCapacity out;
    out.capacity_units = units;
    out.table_name = table_name;
    if (*rcc == "INDEXES") out.table = Capacity{units};
    return out;
}

double read_units(std::uint64_t bytes, bool consistent) {
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (bytes + 4095) / 4096);
    return static_cast<double>(blocks) * (consistent ? 1.0 : 0.5);
}

double write_units(std::uint64_t bytes) {
    return static_cast<double>(std::max<std::uint64_t>(1, (bytes + 1023) / 1024));
}

core::Result<KeyBytes> check_key(const TableKeys& keys, const Item& key) {
    auto k = keys::check_key_and_encode(keys, key);
    if (!k) return core::fail(validation_error(std::move(k.error())));
    if (auto m = keys::check_key_sizes(keys, key)) return core::fail(validation_error(std::move(*m)));
    return std::move(*k);
}

}  // namespace items

using items::check_expression_parameters;
using items::consumed_capacity;
using items::check_key;
using items::load_with_keys;
using items::make_context;
using items::read_item_row;
using items::to_item;
using items::to_map;
using items::validate_expression_attribute_values;

namespace {

core::Result<std::string> check_return_values(const std::optional<std::string>& rv,
                                              std::initializer_list<std::string_view> allowed) {
    if (!rv) return std::string("NONE");
    for (auto a : allowed) {
        if (*rv == a) return *rv;
    }
    for (std::string_view known : {"NONE", "ALL_OLD", "ALL_NEW", "UPDATED_OLD", "UPDATED_NEW"}) {
        if (*rv == known) return core::fail(validation_error("Return values set to invalid value"));
    }
    return core::fail(validation_error("1 validation error detected: Value '" + *rv +
                                       "' at 'returnValues' failed to satisfy constraint: Member must satisfy enum value "
                                       "set: [ALL_NEW, UPDATED_OLD, ALL_OLD, NONE, UPDATED_NEW]"));
}

core::Result<void> check_return_values_on_failure(const std::optional<std::string>& rv) {
    if (!rv || *rv == "NONE" || *rv == "ALL_OLD") return {};
    return core::fail(validation_error("1 validation error detected: Value '" + *rv +
                                       "' at 'returnValuesOnConditionCheckFailure' failed to satisfy constraint: Member "
                                       "must satisfy enum value set: [ALL_OLD, NONE]"));
}

// A failed condition answers the stored item beside the error when the
// request asks for it with ReturnValuesOnConditionCheckFailure ALL_OLD.
core::AwsError with_old_item(core::AwsError e, const std::optional<std::string>& on_failure,
                             const std::optional<Item>& current) {
    if (e.code == "ConditionalCheckFailedException" && on_failure && *on_failure == "ALL_OLD" && current)
        e.extra.emplace_back("Item", protocol::json::write(boost::json::value(*current)));
    return e;
}

core::Result<std::optional<expr::Condition>> parse_condition_parameter(const std::optional<std::string>& text,
                                                                       expr::ExpressionAttributes& a) {
    if (!text) return std::optional<expr::Condition>();
    auto c = expr::parse_condition_expression(*text, "ConditionExpression", a);
    if (!c) return core::fail(validation_error(std::move(c.error())));
    return std::optional<expr::Condition>(std::move(*c));
}

// Levels of lists and maps below an attribute. Beyond DynamoDB's 32 an
// item's stored text could grow past the JSON reader's depth limit through
// nested updates and could then no longer be read back.
constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxAttributeNameBytes = 65535;

int nesting_of(const AttributeValue& v) {
    auto tag = expr::attribute_value_type(v);
    if (!tag || (*tag != "L" && *tag != "M")) return 0;
    const auto* p = expr::attribute_payload(v);
    int deepest = 0;
    if (const auto* arr = p->if_array()) {
        for (const auto& e : *arr) deepest = std::max(deepest, nesting_of(e));
    } else if (const auto* obj = p->if_object()) {
        for (const auto& kv : *obj) deepest = std::max(deepest, nesting_of(kv.value()));
    }
    return deepest + 1;
}

core::Result<void> check_item_limits(const Item& item, bool for_update) {
    for (std::string_view name : sorted_keys(item)) {
        if (name.empty()) return core::fail(invalid_parameter_error("Empty attribute name"));
        if (name.size() > kMaxAttributeNameBytes)
            return core::fail(invalid_parameter_error("Size of attribute name has exceeded the maximum size limit of 65535 bytes"));
        if (auto m = expr::validate_attribute_value(item.at(name))) return core::fail(prefixed(std::move(*m)));
        if (nesting_of(item.at(name)) > kMaxNesting)
            return core::fail(validation_error("Nesting Levels have exceeded supported limits"));
    }
    if (expr::item_size(item) > 409600) {
        return core::fail(validation_error(for_update ? "Item size to update has exceeded the maximum allowed size"
                                                      : "Item size has exceeded the maximum allowed size"));
    }
    return {};
}

core::Result<void> check_index_key_types(const TableRecord& t, const Item& item) {
    auto index_of = [&](const std::string& attr) -> std::string {
        for (const auto& g : t.gsis) {
            for (const auto& k : g.key_schema) {
                if (k.attribute_name == attr) return g.index_name;
            }
        }
        for (const auto& l : t.lsis) {
            for (const auto& k : l.key_schema) {
                if (k.attribute_name == attr) return l.index_name;
            }
        }
        return {};
    };
    auto check = [&](const KeySchemaElement& k, const std::string& index_name) -> core::Result<void> {
        auto def = std::find_if(t.attr_defs.begin(), t.attr_defs.end(),
                                [&](const auto& d) { return d.attribute_name == k.attribute_name; });
        if (def == t.attr_defs.end()) return {};
        auto it = item.find(k.attribute_name);
        if (it == item.end()) return {};
        auto tag = expr::attribute_value_type(it->value());
        std::string actual = tag ? std::string(*tag) : std::string("?");
        if (actual == def->attribute_type) {
            const std::uint64_t size = expr::attribute_value_size(it->value());
            const std::uint64_t most = k.key_type == "HASH" ? keys::kMaxPartitionKeyBytes : keys::kMaxSortKeyBytes;
            if (size > most) {
                return core::fail(invalid_parameter_error(
                    "Size limit exceeded for Index Key " + k.attribute_name + " Actual Size: " + std::to_string(size) +
                    " bytes Max Size: " + std::to_string(most) + " bytes IndexName: " + index_name));
            }
            // An index key may not be empty, though other attributes may.
            const auto* payload = expr::attribute_payload(it->value());
            const bool empty = payload && payload->is_string() && payload->get_string().empty();
            if (!empty || actual == "N") return {};
            return core::fail(validation_error(
                "One or more parameter values are not valid. A value specified for a secondary index key is not "
                "supported. The AttributeValue for a key attribute cannot contain an empty " +
                std::string(actual == "S" ? "string" : "binary") + " value. IndexName: " + index_name +
                ", IndexKey: " + k.attribute_name));
        }
        return core::fail(invalid_parameter_error("Type mismatch for Index Key " + k.attribute_name + " Expected: " +
                                                  def->attribute_type + " Actual: " + actual +
                                                  " IndexName: " + index_of(k.attribute_name)));
    };
    for (const auto& g : t.gsis) {
        for (const auto& k : g.key_schema) {
            if (auto r = check(k, g.index_name); !r) return r;
        }
    }
    for (const auto& l : t.lsis) {
        for (const auto& k : l.key_schema) {
            if (auto r = check(k, l.index_name); !r) return r;
        }
    }
    return {};
}

std::string decoded_or_empty(const boost::json::value* payload) {
    if (!payload || !payload->is_string()) return {};
    return protocol::base64::decode(std::string_view(payload->get_string())).value_or("");
}

core::AwsError conditional_check_failed() {
    return core::AwsError::sender_error(400, "ConditionalCheckFailedException", "The conditional request failed");
}

core::Result<void> check_write_condition(const std::optional<Item>& current, const std::optional<expr::Condition>& cond,
                                         const ValueMap& values,
                                         const std::map<std::string, ExpectedAttributeValue>& expected,
                                         const std::optional<std::string>& conditional_operator) {
    if (cond && !expected.empty()) {
        return core::fail(validation_error(
            "Can not use both expression and non-expression parameters in the same request: Non-expression parameters: "
            "{Expected} Expression parameters: {ConditionExpression}"));
    }
    if (conditional_operator && expected.empty())
        return core::fail(validation_error("ConditionalOperator can only be used with Expected"));
    if (!expected.empty()) {
        const bool any_mode = conditional_operator && *conditional_operator == "OR";
        bool all = true, any = false;
        for (const auto& [name, e] : expected) {
            const AttributeValue* e_value = given(e.value);
            const AttributeValue* v = nullptr;
            if (current) {
                if (auto it = current->find(name); it != current->end()) v = &it->value();
            }
            bool result = false;
            if (!e.comparison_operator) {
                if (!e.exists || *e.exists) {
                    if (!e_value) {
                        return core::fail(invalid_parameter_error(e.exists ? "Value must be provided when Exists is true"
                                                                           : "Value or Exists must be provided"));
                    }
                    result = v && expr::attribute_values_equal(*v, *e_value);
                } else {
                    if (e_value)
                        return core::fail(invalid_parameter_error("Value or AttributeValueList may not be used when Exists is false"));
                    result = v == nullptr;
                }
            } else {
                if (e_value && !e.attribute_value_list.empty())
                    return core::fail(invalid_parameter_error("Exists and ComparisonOperator cannot be used together"));
                std::vector<AttributeValue> args;
                if (e_value) args.push_back(*e_value);
                else args = e.attribute_value_list;
                auto r = VELK_TRY(evaluate_comparison_operator(*e.comparison_operator, v, args));
                result = r;
            }
            all = all && result;
            any = any || result;
        }
        if (!(any_mode ? any : all)) return core::fail(conditional_check_failed());
        return {};
    }
    if (!cond) return {};
    static const Item empty;
    eval::EvalContext ctx{values, "ConditionExpression"};
    auto r = eval::evaluate_condition(ctx, current ? *current : empty, *cond);
    if (!r) return core::fail(validation_error(std::move(r.error())));
    if (!*r) return core::fail(conditional_check_failed());
    return {};
}

core::Result<void> write_item_row(core::sqlite::Connection& c, const LoadedTable& t, const KeyBytes& k, const Item& item) {
    return indexes::write_item(c, t, k, item, protocol::json::write(item));
}

// AttributeUpdates as update actions, with the values they generate.
core::Result<expr::UpdateExpression> convert_attribute_updates(const std::map<std::string, AttributeValueUpdate>& updates,
                                                               const TableKeys& keys, const Item& base,
                                                               ValueMap& generated) {
    expr::UpdateExpression u;
    std::size_t n = 0;
    for (const auto& [name, entry] : updates) {
        const AttributeValue* entry_value = given(entry.value);
        const std::size_t number = n++;
        if (name == keys.hash.name || (keys.range && name == keys.range->name))
            return core::fail(invalid_parameter_error("Cannot update attribute " + name + ". This attribute is part of the key"));
        expr::DocumentPath path{expr::PathElement{false, name, 0}};
        std::string placeholder = ":legacy" + std::to_string(number);
        expr::Operand value;
        value.kind = expr::Operand::Kind::Value;
        value.text = placeholder;
        const std::string action = entry.action.value_or("PUT");
        const std::string no_value = "Only DELETE action is allowed when no attribute value is specified";
        if (action == "PUT") {
            if (!entry_value) return core::fail(invalid_parameter_error(no_value));
            if (auto m = expr::validate_attribute_value(*entry_value)) return core::fail(prefixed(std::move(*m)));
            generated[placeholder] = *entry_value;
            u.set.push_back(expr::SetAction{path, expr::SetValue{expr::SetValue::Kind::Operand, value, {}}});
        } else if (action == "ADD") {
            if (!entry_value) return core::fail(invalid_parameter_error(no_value));
            generated[placeholder] = *entry_value;
            auto tag = expr::attribute_value_type(*entry_value);
            if (tag && *tag == "L") {
                if (base.contains(name)) {
                    expr::Operand call;
                    call.kind = expr::Operand::Kind::Function;
                    call.text = "list_append";
                    expr::Operand self;
                    self.kind = expr::Operand::Kind::Path;
                    self.path = path;
                    call.args = {self, value};
                    u.set.push_back(expr::SetAction{path, expr::SetValue{expr::SetValue::Kind::Operand, call, {}}});
                } else {
                    u.set.push_back(expr::SetAction{path, expr::SetValue{expr::SetValue::Kind::Operand, value, {}}});
                }
            } else {
                u.add.push_back(expr::PathValue{path, value});
            }
        } else if (action == "DELETE") {
            if (!entry_value) {
                u.remove.push_back(path);
            } else {
                generated[placeholder] = *entry_value;
                u.del.push_back(expr::PathValue{path, value});
            }
        } else {
            return core::fail(validation_error("1 validation error detected: Value '" + action + "' at 'attributeUpdates." +
                                               name + ".member.action' failed to satisfy constraint: Member must "
                                               "satisfy enum value set: [ADD, PUT, DELETE]"));
        }
    }
    return u;
}

}  // namespace

core::Result<bool> evaluate_comparison_operator(std::string_view op, const AttributeValue* v,
                                                const std::vector<AttributeValue>& args) {
    auto count_error = [] { return core::fail(invalid_parameter_error("Invalid number of argument(s) for the comparison operator")); };
    // More values than the operator takes is a fault of the request whatever
    // the item holds.
    const bool one_value = op == "EQ" || op == "NE" || op == "LT" || op == "LE" || op == "GT" || op == "GE" ||
                           op == "BEGINS_WITH" || op == "CONTAINS" || op == "NOT_CONTAINS";
    const std::size_t most = (op == "NULL" || op == "NOT_NULL") ? 0 : op == "BETWEEN" ? 2 : one_value ? 1 : args.size();
    if (args.size() > most)
        return core::fail(invalid_parameter_error("Invalid number of argument(s) for the " + std::string(op) +
                                                  " ComparisonOperator"));
    auto order = [&](const AttributeValue& a) { return expr::compare_attribute_values(*v, a); };
    using O = expr::Ordering;
    if (op == "EQ" || op == "NE" || op == "LT" || op == "LE" || op == "GT" || op == "GE") {
        if (!v) return op == "NE";
        if (args.empty()) return count_error();
        if (op == "EQ") return expr::attribute_values_equal(*v, args[0]);
        if (op == "NE") return !expr::attribute_values_equal(*v, args[0]);
        O o = order(args[0]);
        if (o == O::NotComparable) return false;
        if (op == "LT") return o == O::Less;
        if (op == "LE") return o != O::Greater;
        if (op == "GT") return o == O::Greater;
        return o != O::Less;
    }
    if (op == "BETWEEN") {
        if (!v) return false;
        if (args.empty()) return count_error();
        O lo = order(args[0]);
        if (lo == O::Less || lo == O::NotComparable) return false;
        if (args.size() < 2) return count_error();
        O hi = order(args[1]);
        return hi == O::Less || hi == O::Equal;
    }
    if (op == "IN") {
        if (!v) return false;
        return std::any_of(args.begin(), args.end(), [&](const auto& a) { return expr::attribute_values_equal(*v, a); });
    }
    if (op == "NULL") return v == nullptr;
    if (op == "NOT_NULL") return v != nullptr;
    if (op == "BEGINS_WITH") {
        if (!v || args.empty()) return false;
        auto vt = expr::attribute_value_type(*v);
        auto at = expr::attribute_value_type(args[0]);
        if (!vt || !at || *vt != *at) return false;
        const auto* vp = expr::attribute_payload(*v);
        const auto* ap = expr::attribute_payload(args[0]);
        if (*vt == "S") {
            if (!vp->is_string() || !ap->is_string()) return false;
            return std::string_view(vp->get_string()).starts_with(std::string_view(ap->get_string()));
        }
        if (*vt == "B") return decoded_or_empty(vp).starts_with(decoded_or_empty(ap));
        return false;
    }
    if (op == "CONTAINS") {
        if (!v || args.empty()) return false;
        return eval::contains_value(*v, args[0]);
    }
    if (op == "NOT_CONTAINS") {
        if (!v || args.empty()) return true;
        return !eval::contains_value(*v, args[0]);
    }
    return core::fail(invalid_parameter_error("Unsupported comparison operator " + std::string(op)));
}

// --- PutItem and DeleteItem ------------------------------------------------------------------

namespace {

// What a request's checks that need no table decide, worked out before the
// transaction so the database lock is held for less. The first failure is
// kept and answered at the point where the table-dependent steps would have
// reached it, so the order of errors is unchanged.
struct PreparedWrite {
    std::optional<core::AwsError> error;
    std::string return_values;
    std::optional<expr::Condition> condition;
    Item item;              // PutItem: the new item; otherwise the key
    std::string item_text;  // PutItem: the new item as stored
};

// The checks PutItem and DeleteItem share, in their order: ReturnValues, the
// expression values, then the condition. False once `p.error` is set.
template <class In>
bool prepare_conditional_write(const In& in, PreparedWrite& p) {
    auto rv = check_return_values(in.return_values, {"NONE", "ALL_OLD"});
    if (!rv) return p.error = std::move(rv.error()), false;
    p.return_values = std::move(*rv);
    if (auto r = check_return_values_on_failure(in.return_values_on_condition_check_failure); !r)
        return p.error = std::move(r.error()), false;
    if (auto r = validate_expression_attribute_values(in.expression_attribute_values); !r)
        return p.error = std::move(r.error()), false;
    auto attrs = make_context(in.expression_attribute_names, in.expression_attribute_values);
    auto cond = parse_condition_parameter(in.condition_expression, attrs);
    if (!cond) return p.error = std::move(cond.error()), false;
    p.condition = std::move(*cond);
    if (auto r = check_expression_parameters(attrs, {{"ConditionExpression", in.condition_expression.has_value()}}); !r)
        return p.error = std::move(r.error()), false;
    return true;
}

PreparedWrite prepare_put(const PutItemInput& in) {
    PreparedWrite p;
    if (!prepare_conditional_write(in, p)) return p;
    p.item = to_item(in.item);
    if (auto r = check_item_limits(p.item, false); !r) return p.error = std::move(r.error()), std::move(p);
    expr::normalize_item_numbers(p.item);
    p.item_text = protocol::json::write(p.item);
    return p;
}

PreparedWrite prepare_delete(const DeleteItemInput& in) {
    PreparedWrite p;
    if (!prepare_conditional_write(in, p)) return p;
    p.item = to_item(in.key);
    return p;
}

// What a prepared write aims at once its table is known.
struct Target {
    std::shared_ptr<const LoadedTable> table;
    KeyBytes key;
};

// The table and the key of a single-item write. A failure the preparation kept
// is answered once the table is known to exist. A whole new item must also
// give its index key attributes the declared types.
core::Result<Target> target_of(core::sqlite::Connection& c, const core::RequestContext& ctx,
                               const std::string& table_name, const std::optional<core::AwsError>& prepared_error,
                               const Item& item, bool whole_item, TableCache* cache) {
    auto t = VELK_TRY(load_with_keys(c, ctx, table_name, cache));
    if (prepared_error) return core::fail(*prepared_error);
    const LoadedTable& table = *t;
    if (!whole_item) {
        auto key = VELK_TRY(check_key(table.keys, item));
        return Target{std::move(t), std::move(key)};
    }
    auto key = keys::encode_item_key(table.keys, item);
    if (!key) return core::fail(validation_error(std::move(key.error())));
    if (auto m = keys::check_key_sizes(table.keys, item)) return core::fail(validation_error(std::move(*m)));
    VELK_TRY(check_index_key_types(table.record, item));
    return Target{std::move(t), std::move(*key)};
}

// What a conditional write does to the stored item once its condition holds.
enum class Change { Put, Delete, Nothing };

// The course PutItem and DeleteItem share after their preparation: the table
// and key, the stored item (read only when a condition or ALL_OLD needs it)
// checked against the condition, then the one statement that writes.
template <class In>
core::Result<WriteItemOutput> apply_conditional_write(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                                      const In& in, const PreparedWrite& p, Change change,
                                                      TableCache* cache) {
    auto target = VELK_TRY(target_of(c, ctx, in.table_name, p.error, p.item, change == Change::Put, cache));
    const TableRecord& table = target.table->record;
    const KeyBytes& key = target.key;
    const bool capacity = consumed_capacity(table.name, in.return_consumed_capacity, 0).has_value();
    std::optional<Item> current;
    if (p.condition || !in.expected.empty() || p.return_values == "ALL_OLD" || (capacity && change != Change::Nothing)) {
        auto read = VELK_TRY(read_item_row(c, table, key));
        current = std::move(read);
    }
    if (auto r = check_write_condition(current, p.condition, in.expression_attribute_values, in.expected,
                                       in.conditional_operator);
        !r)
        return core::fail(with_old_item(std::move(r.error()), in.return_values_on_condition_check_failure, current));
    core::Result<void> written;
    if (change == Change::Put) written = indexes::write_item(c, *target.table, key, p.item, p.item_text);
    if (change == Change::Delete) written = indexes::remove_item(c, *target.table, key);
    if (!written) return core::fail(std::move(written.error()));
    WriteItemOutput out;
    if (capacity) {
        // A put costs the larger of the item it replaces and the new one; a
        // delete the item it removes.
        std::uint64_t bytes = current ? expr::item_size(*current) : 0;
        if (change == Change::Put) bytes = std::max(bytes, expr::item_size(p.item));
        out.consumed_capacity = consumed_capacity(table.name, in.return_consumed_capacity, items::write_units(bytes));
    }
    if (p.return_values == "ALL_OLD" && current) out.attributes = to_map(std::move(*current));
    return out;
}

// --- UpdateItem ---------------------------------------------------------------------------

struct PreparedUpdate {
    std::optional<core::AwsError> error;
    std::string return_values;
    std::optional<expr::Condition> condition;
    std::optional<expr::UpdateExpression> update;
    Item key;
};

PreparedUpdate prepare_update(const UpdateItemInput& in) {
    PreparedUpdate p;
    auto rv = check_return_values(in.return_values, {"NONE", "ALL_OLD", "ALL_NEW", "UPDATED_OLD", "UPDATED_NEW"});
    if (!rv) return p.error = std::move(rv.error()), std::move(p);
    p.return_values = std::move(*rv);
    if (auto r = check_return_values_on_failure(in.return_values_on_condition_check_failure); !r)
        return p.error = std::move(r.error()), std::move(p);
    if (auto r = validate_expression_attribute_values(in.expression_attribute_values); !r)
        return p.error = std::move(r.error()), std::move(p);
    auto attrs = make_context(in.expression_attribute_names, in.expression_attribute_values);
    auto cond = parse_condition_parameter(in.condition_expression, attrs);
    if (!cond) return p.error = std::move(cond.error()), std::move(p);
    p.condition = std::move(*cond);
    if (in.update_expression) {
        auto u = expr::parse_update_expression(*in.update_expression, attrs);
        if (!u) return p.error = validation_error(std::move(u.error())), std::move(p);
        p.update = std::move(*u);
    }
    if (auto r = check_expression_parameters(attrs, {{"UpdateExpression", in.update_expression.has_value()},
                                                     {"ConditionExpression", in.condition_expression.has_value()}});
        !r)
        return p.error = std::move(r.error()), std::move(p);
    if (in.update_expression && !in.attribute_updates.empty()) {
        p.error = validation_error(
            "Can not use both expression and non-expression parameters in the same request: Non-expression parameters: "
            "{AttributeUpdates} Expression parameters: {UpdateExpression}");
        return p;
    }
    p.key = to_item(in.key);
    return p;
}

core::Result<WriteItemOutput> apply_update(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                           const UpdateItemInput& in, const PreparedUpdate& p, TableCache* cache) {
    auto target = VELK_TRY(target_of(c, ctx, in.table_name, p.error, p.key, false, cache));
    const LoadedTable& table = *target.table;
    const KeyBytes& key = target.key;
    auto current = VELK_TRY(read_item_row(c, table.record, key));
    if (auto r = check_write_condition(current, p.condition, in.expression_attribute_values, in.expected,
                                       in.conditional_operator);
        !r)
        return core::fail(with_old_item(std::move(r.error()), in.return_values_on_condition_check_failure, current));

    ValueMap generated;
    expr::UpdateExpression converted;
    const expr::UpdateExpression* actions = p.update ? &*p.update : nullptr;
    if (!actions) {
        auto r = VELK_TRY(
            convert_attribute_updates(in.attribute_updates, table.keys, current ? *current : p.key, generated));
        converted = std::move(r);
        actions = &converted;
    }
    const ValueMap* values = &in.expression_attribute_values;
    ValueMap merged;
    if (!generated.empty()) {
        merged = in.expression_attribute_values;
        for (auto& [k, v] : generated) merged[k] = std::move(v);
        values = &merged;
    }
    const std::vector<expr::DocumentPath> touched = eval::update_paths(*actions);
    for (const auto& path : touched) {
        const std::string& first = path.front().name;
        if (first == table.keys.hash.name || (table.keys.range && first == table.keys.range->name))
            return core::fail(invalid_parameter_error("Cannot update attribute " + first + ". This attribute is part of the key"));
    }
    Item updated = current ? *current : p.key;
    eval::EvalContext ectx{*values, "UpdateExpression"};
    if (auto r = eval::apply_update(ectx, updated, *actions); !r) return core::fail(validation_error(std::move(r.error())));
    WriteItemOutput out;
    const std::uint64_t old_bytes = current ? expr::item_size(*current) : 0;
    out.consumed_capacity = consumed_capacity(table.record.name, in.return_consumed_capacity,
                                              items::write_units(std::max(old_bytes, expr::item_size(updated))));
    // Actions that only take away (REMOVE, DELETE) make no item where there
    // was none: there is nothing to answer, nothing to store.
    const bool only_removes = !actions->remove.empty() || !actions->del.empty();
    if (!current && actions->set.empty() && actions->add.empty() && only_removes) return out;
    VELK_TRY(check_item_limits(updated, true));
    VELK_TRY(check_index_key_types(table.record, updated));
    expr::normalize_item_numbers(updated);
    VELK_TRY(write_item_row(c, table, key, updated));

    const std::string& rv = p.return_values;
    if (rv == "ALL_OLD") {
        if (current) out.attributes = to_map(std::move(*current));
    } else if (rv == "ALL_NEW") {
        out.attributes = to_map(std::move(updated));
    } else if (rv == "UPDATED_OLD") {
        if (current) out.attributes = to_map(eval::collect_paths(*current, touched));
    } else if (rv == "UPDATED_NEW") {
        out.attributes = to_map(eval::collect_paths(updated, touched));
    }
    return out;
}

}  // namespace

core::Result<WriteItemOutput> put_item(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                       const PutItemInput& in, TableCache* cache) {
    return apply_conditional_write(c, ctx, in, prepare_put(in), Change::Put, cache);
}

core::Result<WriteItemOutput> delete_item(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                          const DeleteItemInput& in, TableCache* cache) {
    return apply_conditional_write(c, ctx, in, prepare_delete(in), Change::Delete, cache);
}

core::Result<void> check_item_condition(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                        const DeleteItemInput& in, TableCache* cache) {
    VELK_TRY(apply_conditional_write(c, ctx, in, prepare_delete(in), Change::Nothing, cache));
    return {};
}

core::Result<WriteItemOutput> update_item(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                          const UpdateItemInput& in, TableCache* cache) {
    return apply_update(c, ctx, in, prepare_update(in), cache);
}

// The write bodies' result as the record of DeleteItem or UpdateItem, which
// have the same members.
template <class Out>
core::Result<Out> answered_as(core::Result<WriteItemOutput> r) {
    if (!r) return core::fail(std::move(r.error()));
    return Out{std::move(r->attributes), std::move(r->consumed_capacity)};
}

// Each write body's one statement that writes is its last, and nothing after
// it can fail, so a failed body leaves nothing behind without a savepoint.
core::Result<PutItemOutput> handle_PutItem(ServiceState& s, const core::RequestContext& ctx, PutItemInput in) {
    const PreparedWrite p = prepare_put(in);
    return s.writes.run_single_write<WriteItemOutput>(*s.db, [&](core::sqlite::Connection& c) {
        return apply_conditional_write(c, ctx, in, p, Change::Put, &s.tables);
    });
}
core::Result<DeleteItemOutput> handle_DeleteItem(ServiceState& s, const core::RequestContext& ctx, DeleteItemInput in) {
    const PreparedWrite p = prepare_delete(in);
    return answered_as<DeleteItemOutput>(s.writes.run_single_write<WriteItemOutput>(*s.db, [&](core::sqlite::Connection& c) {
        return apply_conditional_write(c, ctx, in, p, Change::Delete, &s.tables);
    }));
}
core::Result<UpdateItemOutput> handle_UpdateItem(ServiceState& s, const core::RequestContext& ctx, UpdateItemInput in) {
    const PreparedUpdate p = prepare_update(in);
    return answered_as<UpdateItemOutput>(s.writes.run_single_write<WriteItemOutput>(
        *s.db, [&](core::sqlite::Connection& c) { return apply_update(c, ctx, in, p, &s.tables); }));
}

core::Result<GetItemOutput> handle_GetItem(ServiceState& s, const core::RequestContext& ctx, GetItemInput in) {
    // The projection needs no table; it is parsed before the transaction and
    // its error answered where the key check would have let it through.
    const Item key_item = to_item(in.key);
    std::optional<core::AwsError> projection_error;
    std::optional<std::vector<expr::DocumentPath>> projection;
    if (in.projection_expression) {
        expr::ExpressionAttributes names = make_context(in.expression_attribute_names, {});
        auto parsed = expr::parse_projection_expression(*in.projection_expression, names);
        if (!parsed) projection_error = validation_error(std::move(parsed.error()));
        else projection = std::move(*parsed);
    } else if (!in.expression_attribute_names.empty()) {
        projection_error = validation_error(
            "ExpressionAttributeNames can only be specified when using expressions: ProjectionExpression is null");
    }
    return reading(s, [&](core::sqlite::Connection& c, std::uint64_t stamp) -> core::Result<GetItemOutput> {
        auto t = VELK_TRY(load_with_keys(c, ctx, in.table_name, &s.tables, stamp));
        const LoadedTable& table = *t;
        auto key = VELK_TRY(check_key(table.keys, key_item));
        if (projection_error) return core::fail(*projection_error);
        auto found = VELK_TRY(read_item_row(c, table.record, key));
        GetItemOutput out;
        out.consumed_capacity = consumed_capacity(
            table.record.name, in.return_consumed_capacity,
            items::read_units(found ? expr::item_size(*found) : 0, in.consistent_read.value_or(false)));
        if (found) {
            if (projection && !in.attributes_to_get.empty()) {
                return core::fail(validation_error(
                    "Can not use both expression and non-expression parameters in the same request: Non-expression "
                    "parameters: {AttributesToGet} Expression parameters: {ProjectionExpression}"));
            }
            // A found item is answered even when the projection names none of
            // its attributes: "Item": {} tells it from a missing one.
            if (projection) {
                out.item = to_map(eval::collect_paths(*found, *projection));
            } else if (!in.attributes_to_get.empty()) {
                out.item.emplace();
                for (const auto& name : in.attributes_to_get) {
                    if (auto it = found->find(name); it != found->end()) (*out.item)[name] = it->value();
                }
            } else {
                out.item = to_map(std::move(*found));
            }
        }
        return out;
    });
}

}  // namespace velk::dynamodb
