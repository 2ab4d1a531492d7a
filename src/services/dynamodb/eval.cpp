#include "services/dynamodb/eval.h"

#include "protocol/json.h"
#include "protocol/scalars.h"
#include "services/dynamodb/number.h"

#include <algorithm>
#include <unordered_set>

namespace velk::dynamodb::eval {

namespace {

using expr::Condition;
using expr::DocumentPath;
using expr::Operand;

std::string label_prefix(const EvalContext& ctx) { return "Invalid " + std::string(ctx.label) + ": "; }

std::string_view tag_or_unknown(const AttributeValue& v) {
    auto t = expr::attribute_value_type(v);
    return t ? *t : std::string_view("?");
}

bool has_tag(const AttributeValue& v, std::string_view tag) {
    auto t = expr::attribute_value_type(v);
    return t && *t == tag;
}

const boost::json::array* array_payload(const AttributeValue& v, std::string_view tag) {
    if (!has_tag(v, tag)) return nullptr;
    return expr::attribute_payload(v)->if_array();
}

std::string decoded_or_empty(const boost::json::value& payload) {
    if (!payload.is_string()) return {};
    auto b = protocol::base64::decode(std::string_view(payload.get_string()));
    return b ? std::move(*b) : std::string();
}

std::string_view string_payload(const AttributeValue& v) {
    const auto* p = expr::attribute_payload(v);
    return p && p->is_string() ? std::string_view(p->get_string()) : std::string_view();
}

const std::string kIncorrectType = "An operand in the update expression has an incorrect data type";
const std::string kInvalidPath = "The document path provided in the update expression is invalid for update";

// The identity of a set element for set arithmetic: numbers by value,
// strings and binaries by their text. Elements that equal nothing (numbers
// that do not parse) get none.
std::optional<std::string> element_key(const boost::json::value& e, std::string_view tag) {
    if (tag == "NS") {
        if (!e.is_string()) return std::nullopt;
        auto d = number::parse_number(std::string_view(e.get_string()));
        if (!d) return std::nullopt;
        return number::canonical_text(*d);
    }
    return protocol::json::write(e);
}

}  // namespace

const AttributeValue* resolve_path(const Item& item, const DocumentPath& path) {
    if (path.empty() || path[0].is_index) return nullptr;
    auto it = item.find(path[0].name);
    if (it == item.end()) return nullptr;
    const AttributeValue* cur = &it->value();
    for (std::size_t i = 1; i < path.size(); ++i) {
        const auto& el = path[i];
        if (el.is_index) {
            const auto* arr = array_payload(*cur, "L");
            if (!arr || el.index >= arr->size()) return nullptr;
            cur = &(*arr)[el.index];
        } else {
            if (!has_tag(*cur, "M")) return nullptr;
            const auto* obj = expr::attribute_payload(*cur)->if_object();
            if (!obj) return nullptr;
            auto m = obj->find(el.name);
            if (m == obj->end()) return nullptr;
            cur = &m->value();
        }
    }
    return cur;
}

std::string operand_type_error(std::string_view label, std::string_view function, std::string_view type) {
    return "Invalid " + std::string(label) + ": Incorrect operand type for operator or function; operator or function: " +
           std::string(function) + ", operand type: " + std::string(type);
}

std::string render_attribute_value(const AttributeValue& v) {
    std::string out(tag_or_unknown(v));
    out.push_back(':');
    const auto* p = expr::attribute_payload(v);
    if (!p) {
        out += "null";
    } else if (p->is_string()) {
        out += std::string_view(p->get_string());
    } else {
        out += protocol::json::write(*p);
    }
    return out;
}

OperandResult evaluate_operand(const EvalContext& ctx, const Item& item, const Operand& operand) {
    switch (operand.kind) {
        case Operand::Kind::Path: {
            const auto* v = resolve_path(item, operand.path);
            if (!v) return std::optional<AttributeValue>();
            return std::optional<AttributeValue>(*v);
        }
        case Operand::Kind::Value: {
            auto it = ctx.values.find(operand.text);
            if (it == ctx.values.end()) {
                return std::unexpected(label_prefix(ctx) +
                                       "An expression attribute value used in expression is not defined; attribute value: " +
                                       operand.text);
            }
            return std::optional<AttributeValue>(it->second);
        }
        case Operand::Kind::Function:
            break;
    }
    if (operand.text != "size" || operand.args.size() != 1)
        return std::unexpected(label_prefix(ctx) + "Invalid function name; function: " + operand.text);
    auto arg = evaluate_operand(ctx, item, operand.args[0]);
    if (!arg || !*arg) return arg;
    const AttributeValue& v = **arg;
    auto tag = expr::attribute_value_type(v);
    std::string_view t = tag ? *tag : std::string_view("?");
    std::uint64_t n = 0;
    const auto* p = expr::attribute_payload(v);
    if (t == "SS" || t == "NS" || t == "BS" || t == "L") {
        n = p->is_array() ? p->get_array().size() : 0;
    } else if (t == "M") {
        n = p->is_object() ? p->get_object().size() : 0;
    } else if (t == "S") {
        n = p->is_string() ? p->get_string().size() : 0;
    } else if (t == "B") {
        n = decoded_or_empty(*p).size();
    } else if (operand.args[0].kind == Operand::Kind::Path) {
        // A stored attribute of a type without a size (a Number, say) makes
        // the comparison false, as a missing one does; only a value the
        // request itself gives is a fault of the request.
        return std::optional<AttributeValue>();
    } else {
        return std::unexpected(operand_type_error(ctx.label, "size", t));
    }
    return std::optional<AttributeValue>(expr::number_attribute_value(std::to_string(n)));
}

std::expected<bool, std::string> evaluate_condition(const EvalContext& ctx, const Item& item, const Condition& c) {
    using K = Condition::Kind;
    switch (c.kind) {
        case K::Compare: {
            auto lhs = evaluate_operand(ctx, item, c.operands[0]);
            if (!lhs) return std::unexpected(std::move(lhs.error()));
            auto rhs = evaluate_operand(ctx, item, c.operands[1]);
            if (!rhs) return std::unexpected(std::move(rhs.error()));
            if (!*lhs || !*rhs) return c.op == expr::Comparator::Ne;
            if (c.op == expr::Comparator::Eq) return expr::attribute_values_equal(**lhs, **rhs);
            if (c.op == expr::Comparator::Ne) return !expr::attribute_values_equal(**lhs, **rhs);
            auto o = expr::compare_attribute_values(**lhs, **rhs);
            if (o == expr::Ordering::NotComparable) return false;
            switch (c.op) {
                case expr::Comparator::Lt: return o == expr::Ordering::Less;
                case expr::Comparator::Le: return o != expr::Ordering::Greater;
                case expr::Comparator::Gt: return o == expr::Ordering::Greater;
                default: return o != expr::Ordering::Less;
            }
        }
        case K::Between: {
            std::optional<AttributeValue> v[3];
            for (int i = 0; i < 3; ++i) {
                auto r = evaluate_operand(ctx, item, c.operands[static_cast<std::size_t>(i)]);
                if (!r) return std::unexpected(std::move(r.error()));
                v[i] = std::move(*r);
            }
            if (v[1] && v[2] && expr::compare_attribute_values(*v[1], *v[2]) == expr::Ordering::Greater) {
                return std::unexpected(label_prefix(ctx) +
                                       "The BETWEEN operator requires upper bound to be greater than or equal to lower "
                                       "bound; lower bound operand: AttributeValue: {" +
                                       render_attribute_value(*v[1]) + "}, upper bound operand: AttributeValue: {" +
                                       render_attribute_value(*v[2]) + "}");
            }
            if (!v[0] || !v[1] || !v[2]) return false;
            auto lo = expr::compare_attribute_values(*v[0], *v[1]);
            auto hi = expr::compare_attribute_values(*v[0], *v[2]);
            return (lo == expr::Ordering::Equal || lo == expr::Ordering::Greater) &&
                   (hi == expr::Ordering::Equal || hi == expr::Ordering::Less);
        }
        case K::In: {
            auto value = evaluate_operand(ctx, item, c.operands[0]);
            if (!value) return std::unexpected(std::move(value.error()));
            for (std::size_t i = 1; i < c.operands.size(); ++i) {
                auto cand = evaluate_operand(ctx, item, c.operands[i]);
                if (!cand) return std::unexpected(std::move(cand.error()));
                if (*value && *cand && expr::attribute_values_equal(**value, **cand)) return true;
            }
            return false;
        }
        case K::And: {
            auto left = evaluate_condition(ctx, item, c.children[0]);
            if (!left || !*left) return left;
            return evaluate_condition(ctx, item, c.children[1]);
        }
        case K::Or: {
            auto left = evaluate_condition(ctx, item, c.children[0]);
            if (!left || *left) return left;
            return evaluate_condition(ctx, item, c.children[1]);
        }
        case K::Not: {
            auto inner = evaluate_condition(ctx, item, c.children[0]);
            if (!inner) return inner;
            return !*inner;
        }
        case K::Function:
            return evaluate_function(ctx, item, c.name, c.operands);
    }
    return false;
}

std::expected<bool, std::string> evaluate_function(const EvalContext& ctx, const Item& item, std::string_view name,
                                                   const std::vector<Operand>& args) {
    std::size_t expected = 0;
    if (name == "attribute_exists" || name == "attribute_not_exists") {
        expected = 1;
    } else if (name == "attribute_type" || name == "begins_with" || name == "contains") {
        expected = 2;
    } else {
        return std::unexpected(label_prefix(ctx) + "Invalid function name; function: " + std::string(name));
    }
    if (args.size() != expected) {
        return std::unexpected(label_prefix(ctx) +
                               "Incorrect number of operands for operator or function; operator or function: " +
                               std::string(name) + ", number of operands: " + std::to_string(args.size()));
    }
    if (expected == 1) {
        if (args[0].kind != Operand::Kind::Path) {
            return std::unexpected(label_prefix(ctx) +
                                   "Operator or function requires a document path; operator or function: " +
                                   std::string(name));
        }
        bool exists = resolve_path(item, args[0].path) != nullptr;
        return name == "attribute_exists" ? exists : !exists;
    }
    auto a = evaluate_operand(ctx, item, args[0]);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = evaluate_operand(ctx, item, args[1]);
    if (!b) return std::unexpected(std::move(b.error()));

    if (name == "attribute_type") {
        if (!*b || !has_tag(**b, "S") || !expr::attribute_payload(**b)->is_string())
            return std::unexpected(operand_type_error(ctx.label, "attribute_type", "N"));
        std::string_view wanted = string_payload(**b);
        static constexpr std::string_view kTags[] = {"NULL", "BOOL", "SS", "NS", "BS", "S", "N", "B", "M", "L"};
        if (std::find(std::begin(kTags), std::end(kTags), wanted) == std::end(kTags)) {
            return std::unexpected("One or more parameter values were invalid: Invalid attribute type name found: " +
                                   std::string(wanted));
        }
        return *a && tag_or_unknown(**a) == wanted;
    }
    if (name == "begins_with") {
        if (!*b) return false;
        std::string_view pt = tag_or_unknown(**b);
        if (pt != "S" && pt != "B") return std::unexpected(operand_type_error(ctx.label, "begins_with", pt));
        if (!*a) return false;
        std::string_view at = tag_or_unknown(**a);
        if (at != pt) return false;
        if (at == "S") {
            const auto* ap = expr::attribute_payload(**a);
            const auto* bp = expr::attribute_payload(**b);
            if (!ap->is_string() || !bp->is_string()) return false;
            return std::string_view(ap->get_string()).starts_with(std::string_view(bp->get_string()));
        }
        return decoded_or_empty(*expr::attribute_payload(**a))
            .starts_with(decoded_or_empty(*expr::attribute_payload(**b)));
    }
    // contains
    if (!*a || !*b) return false;
    return contains_value(**a, **b);
}

bool contains_value(const AttributeValue& av, const AttributeValue& xv) {
    std::string_view at = tag_or_unknown(av);
    std::string_view xt = tag_or_unknown(xv);
    const auto* ap = expr::attribute_payload(av);
    const auto* xp = expr::attribute_payload(xv);
    if (at == "S") {
        if (xt != "S" || !ap->is_string() || !xp->is_string()) return false;
        return std::string_view(ap->get_string()).find(std::string_view(xp->get_string())) != std::string_view::npos;
    }
    if (at == "B") {
        if (xt != "B") return false;
        std::string needle = decoded_or_empty(*xp);
        return needle.empty() || decoded_or_empty(*ap).find(needle) != std::string::npos;
    }
    if (at == "SS" || at == "BS") {
        if (xt != (at == "SS" ? "S" : "B") || !ap->is_array()) return false;
        for (const auto& e : ap->get_array()) {
            if (e == *xp) return true;
        }
        return false;
    }
    if (at == "NS") {
        if (xt != "N" || !ap->is_array()) return false;
        for (const auto& e : ap->get_array()) {
            boost::json::object one;
            one["N"] = e;
            if (expr::attribute_values_equal(one, xv)) return true;
        }
        return false;
    }
    if (at == "L") {
        if (!ap->is_array()) return false;
        for (const auto& e : ap->get_array()) {
            if (expr::attribute_values_equal(e, xv)) return true;
        }
        return false;
    }
    return false;
}

namespace {

boost::json::value new_container(const expr::PathElement& next) {
    boost::json::object o;
    if (next.is_index) o["L"] = boost::json::array();
    else o["M"] = boost::json::object();
    return o;
}

void insert_into_map(boost::json::object& m, const DocumentPath& path, std::size_t i, const AttributeValue& v);

// Applies path[i..] to the container `c`.
void insert_step(boost::json::value& c, const DocumentPath& path, std::size_t i, const AttributeValue& v) {
    const auto& el = path[i];
    auto* obj = c.if_object();
    if (!obj || obj->size() != 1) return;
    if (!el.is_index) {
        auto it = obj->find("M");
        if (it == obj->end() || !it->value().is_object()) return;
        insert_into_map(it->value().get_object(), path, i, v);
        return;
    }
    auto it = obj->find("L");
    if (it == obj->end() || !it->value().is_array()) return;
    auto& arr = it->value().get_array();
    if (i + 1 == path.size()) {
        arr.push_back(v);
        return;
    }
    boost::json::value inner = new_container(path[i + 1]);
    insert_step(inner, path, i + 1, v);
    arr.push_back(std::move(inner));
}

void insert_into_map(boost::json::object& m, const DocumentPath& path, std::size_t i, const AttributeValue& v) {
    const auto& el = path[i];
    if (el.is_index) return;
    if (i + 1 == path.size()) {
        m[el.name] = v;
        return;
    }
    auto it = m.find(el.name);
    if (it == m.end()) it = m.emplace(el.name, new_container(path[i + 1])).first;
    insert_step(it->value(), path, i + 1, v);
}

}  // namespace

void insert_at_path(Item& result, const DocumentPath& path, const AttributeValue& value) {
    if (path.empty()) return;
    insert_into_map(result, path, 0, value);
}

Item collect_paths(const Item& item, const std::vector<DocumentPath>& paths) {
    Item out;
    for (const auto& p : paths) {
        if (const auto* v = resolve_path(item, p)) insert_at_path(out, p, *v);
    }
    return out;
}

// --- updates --------------------------------------------------------------------

std::string path_text(const DocumentPath& path) {
    std::string out = "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += ", ";
        if (path[i].is_index) out += "[" + std::to_string(path[i].index) + "]";
        else out += path[i].name;
    }
    out += "]";
    return out;
}

std::vector<DocumentPath> update_paths(const expr::UpdateExpression& u) {
    std::vector<DocumentPath> out;
    for (const auto& a : u.set) out.push_back(a.path);
    for (const auto& p : u.remove) out.push_back(p);
    for (const auto& a : u.add) out.push_back(a.path);
    for (const auto& a : u.del) out.push_back(a.path);
    return out;
}

OperandResult evaluate_update_operand(const EvalContext& ctx, const Item& snapshot, const Operand& operand) {
    if (operand.kind != Operand::Kind::Function) {
        auto r = evaluate_operand(ctx, snapshot, operand);
        if (!r) return r;
        if (!*r) return std::unexpected(std::string("The provided expression refers to an attribute that does not exist in the item"));
        return r;
    }
    if (operand.text == "if_not_exists" && operand.args.size() == 2) {
        if (operand.args[0].kind == Operand::Kind::Path) {
            if (const auto* v = resolve_path(snapshot, operand.args[0].path)) return std::optional<AttributeValue>(*v);
        }
        return evaluate_update_operand(ctx, snapshot, operand.args[1]);
    }
    if (operand.text == "list_append" && operand.args.size() == 2) {
        auto a = evaluate_update_operand(ctx, snapshot, operand.args[0]);
        if (!a) return a;
        auto b = evaluate_update_operand(ctx, snapshot, operand.args[1]);
        if (!b) return b;
        const auto* la = array_payload(**a, "L");
        const auto* lb = array_payload(**b, "L");
        if (!la || !lb) return std::unexpected(kIncorrectType);
        boost::json::array joined = *la;
        for (const auto& e : *lb) joined.push_back(e);
        boost::json::object o;
        o["L"] = std::move(joined);
        return std::optional<AttributeValue>(std::move(o));
    }
    return std::unexpected("Invalid UpdateExpression: Invalid function name; function: " + operand.text);
}

std::expected<AttributeValue, std::string> number_arithmetic(const AttributeValue& x, const AttributeValue& y,
                                                             bool subtract) {
    auto dx = number::number_value(x);
    auto dy = number::number_value(y);
    if (!dx || !dy) return std::unexpected(kIncorrectType);
    number::Decimal r = subtract ? number::subtract(*dx, *dy) : number::add(*dx, *dy);
    std::string text = number::canonical_text(r);
    if (!number::parse_number(text))
        return std::unexpected(number::number_error_message(number::NumberError::OutOfRange, text));
    return expr::number_attribute_value(text);
}

namespace {

std::expected<void, std::string> set_in_map(boost::json::object& m, const DocumentPath& path, std::size_t i,
                                            AttributeValue& v);

std::expected<void, std::string> set_step(boost::json::value& c, const DocumentPath& path, std::size_t i,
                                          AttributeValue& v) {
    const auto& el = path[i];
    if (!el.is_index) {
        if (!has_tag(c, "M") || !expr::attribute_payload(c)->is_object()) return std::unexpected(kInvalidPath);
        return set_in_map(c.get_object().begin()->value().get_object(), path, i, v);
    }
    if (!has_tag(c, "L") || !expr::attribute_payload(c)->is_array()) return std::unexpected(kInvalidPath);
    auto& arr = c.get_object().begin()->value().get_array();
    if (i + 1 == path.size()) {
        if (el.index < arr.size()) arr[el.index] = std::move(v);
        else arr.push_back(std::move(v));
        return {};
    }
    if (el.index >= arr.size()) return std::unexpected(kInvalidPath);
    return set_step(arr[el.index], path, i + 1, v);
}

std::expected<void, std::string> set_in_map(boost::json::object& m, const DocumentPath& path, std::size_t i,
                                            AttributeValue& v) {
    const auto& el = path[i];
    if (el.is_index) return std::unexpected(kInvalidPath);
    if (i + 1 == path.size()) {
        m[el.name] = std::move(v);
        return {};
    }
    auto it = m.find(el.name);
    if (it == m.end()) return std::unexpected(kInvalidPath);
    return set_step(it->value(), path, i + 1, v);
}

// Ascending path order for REMOVE: names before indexes, names by bytes,
// indexes by value, a prefix before its extensions.
bool path_less(const DocumentPath& a, const DocumentPath& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.is_index != y.is_index) return !x.is_index;
        if (x.is_index) {
            if (x.index != y.index) return x.index < y.index;
        } else if (x.name != y.name) {
            return x.name < y.name;
        }
    }
    return a.size() < b.size();
}

bool paths_overlap(const DocumentPath& a, const DocumentPath& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

std::string_view set_tag(const AttributeValue& v) {
    auto t = expr::attribute_value_type(v);
    if (t && (*t == "SS" || *t == "NS" || *t == "BS")) return *t;
    return {};
}

AttributeValue make_set(std::string_view tag, boost::json::array elements) {
    boost::json::object o;
    o[tag] = std::move(elements);
    return o;
}

// The order SET actions apply in: as written, except that the actions on
// elements of one list go by ascending index, so that several past its end
// append in index order (a[9], a[5] on a short list append the a[5] value
// first), as DynamoDB does. Each such group keeps the places its actions had.
std::vector<std::size_t> set_order(const std::vector<expr::SetAction>& set) {
    std::vector<std::size_t> order(set.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<bool> placed(set.size(), false);
    for (std::size_t i = 0; i < set.size(); ++i) {
        const DocumentPath& p = set[i].path;
        if (placed[i] || p.size() < 2 || !p.back().is_index) continue;
        std::vector<std::size_t> group;
        for (std::size_t j = i; j < set.size(); ++j) {
            const DocumentPath& q = set[j].path;
            if (placed[j] || q.size() != p.size() || !q.back().is_index) continue;
            if (!std::equal(p.begin(), p.end() - 1, q.begin())) continue;
            group.push_back(j);
            placed[j] = true;
        }
        std::vector<std::size_t> by_index = group;
        std::stable_sort(by_index.begin(), by_index.end(), [&](std::size_t a, std::size_t b) {
            return set[a].path.back().index < set[b].path.back().index;
        });
        for (std::size_t k = 0; k < group.size(); ++k) order[group[k]] = by_index[k];
    }
    return order;
}

}  // namespace

std::expected<void, std::string> set_at_path(Item& item, const DocumentPath& path, AttributeValue value) {
    if (path.empty()) return std::unexpected(kInvalidPath);
    return set_in_map(item, path, 0, value);
}

void remove_at_path(Item& item, const DocumentPath& path) {
    if (path.empty() || path[0].is_index) return;
    if (path.size() == 1) {
        item.erase(path[0].name);
        return;
    }
    auto it = item.find(path[0].name);
    if (it == item.end()) return;
    boost::json::value* cur = &it->value();
    for (std::size_t i = 1; i < path.size(); ++i) {
        const auto& el = path[i];
        const bool last = i + 1 == path.size();
        if (el.is_index) {
            if (!has_tag(*cur, "L") || !expr::attribute_payload(*cur)->is_array()) return;
            auto& arr = cur->get_object().begin()->value().get_array();
            if (el.index >= arr.size()) return;
            if (last) {
                arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(el.index));
                return;
            }
            cur = &arr[el.index];
        } else {
            if (!has_tag(*cur, "M") || !expr::attribute_payload(*cur)->is_object()) return;
            auto& obj = cur->get_object().begin()->value().get_object();
            if (last) {
                obj.erase(el.name);
                return;
            }
            auto m = obj.find(el.name);
            if (m == obj.end()) return;
            cur = &m->value();
        }
    }
}

std::expected<void, std::string> apply_update(const EvalContext& ctx, Item& item, const expr::UpdateExpression& u) {
    std::vector<DocumentPath> paths = update_paths(u);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            if (paths_overlap(paths[i], paths[j])) {
                return std::unexpected(
                    "Invalid UpdateExpression: Two document paths overlap with each other; must remove or rewrite one "
                    "of these paths; path one: " +
                    path_text(paths[i]) + ", path two: " + path_text(paths[j]));
            }
        }
    }
    const Item snapshot = item;

    std::vector<AttributeValue> computed;
    computed.reserve(u.set.size());
    for (const auto& a : u.set) {
        auto first = evaluate_update_operand(ctx, snapshot, a.value.first);
        if (!first) return std::unexpected(std::move(first.error()));
        if (a.value.kind == expr::SetValue::Kind::Operand) {
            computed.push_back(std::move(**first));
            continue;
        }
        auto second = evaluate_update_operand(ctx, snapshot, a.value.second);
        if (!second) return std::unexpected(std::move(second.error()));
        auto r = number_arithmetic(**first, **second, a.value.kind == expr::SetValue::Kind::Minus);
        if (!r) return std::unexpected(std::move(r.error()));
        computed.push_back(std::move(*r));
    }
    for (std::size_t i : set_order(u.set)) {
        if (auto r = set_at_path(item, u.set[i].path, std::move(computed[i])); !r) return r;
    }

    std::vector<const DocumentPath*> removes;
    for (const auto& p : u.remove) removes.push_back(&p);
    std::stable_sort(removes.begin(), removes.end(),
                     [](const DocumentPath* a, const DocumentPath* b) { return path_less(*b, *a); });
    for (const auto* p : removes) remove_at_path(item, *p);

    for (const auto& a : u.add) {
        auto x = evaluate_update_operand(ctx, snapshot, a.value);
        if (!x) return std::unexpected(std::move(x.error()));
        const AttributeValue& xv = **x;
        const AttributeValue* c = resolve_path(item, a.path);
        AttributeValue next;
        if (has_tag(xv, "N")) {
            if (!c) {
                next = xv;
            } else {
                auto r = number_arithmetic(*c, xv, false);
                if (!r) return std::unexpected(std::move(r.error()));
                next = std::move(*r);
            }
        } else if (std::string_view tag = set_tag(xv); !tag.empty()) {
            if (!c) {
                next = xv;
            } else {
                if (set_tag(*c) != tag) return std::unexpected(kIncorrectType);
                boost::json::array elements;
                std::unordered_set<std::string> present;
                auto take = [&](const boost::json::value& e, bool only_new) {
                    auto key = element_key(e, tag);
                    if (only_new && key && present.contains(*key)) return;
                    if (key) present.insert(*key);
                    elements.push_back(e);
                };
                if (const auto* ca = expr::attribute_payload(*c)->if_array()) {
                    for (const auto& e : *ca) take(e, false);
                }
                if (const auto* xa = expr::attribute_payload(xv)->if_array()) {
                    for (const auto& e : *xa) take(e, true);
                }
                next = make_set(tag, std::move(elements));
            }
        } else {
            return std::unexpected(kIncorrectType);
        }
        if (auto r = set_at_path(item, a.path, std::move(next)); !r) return r;
    }

    for (const auto& a : u.del) {
        auto x = evaluate_update_operand(ctx, snapshot, a.value);
        if (!x) return std::unexpected(std::move(x.error()));
        const AttributeValue& xv = **x;
        std::string_view tag = set_tag(xv);
        if (tag.empty()) return std::unexpected(kIncorrectType);
        const AttributeValue* c = resolve_path(item, a.path);
        if (!c) continue;
        if (set_tag(*c) != tag) return std::unexpected(kIncorrectType);
        std::unordered_set<std::string> drop;
        if (const auto* xa = expr::attribute_payload(xv)->if_array()) {
            for (const auto& e : *xa) {
                if (auto key = element_key(e, tag)) drop.insert(*key);
            }
        }
        boost::json::array remaining;
        if (const auto* ca = expr::attribute_payload(*c)->if_array()) {
            for (const auto& e : *ca) {
                auto key = element_key(e, tag);
                if (!key || !drop.contains(*key)) remaining.push_back(e);
            }
        }
        if (remaining.empty()) {
            remove_at_path(item, a.path);
        } else if (auto r = set_at_path(item, a.path, make_set(tag, std::move(remaining))); !r) {
            return r;
        }
    }
    return {};
}

}  // namespace velk::dynamodb::eval
