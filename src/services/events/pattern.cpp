#include "services/events/pattern.h"

#include "protocol/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velk::events::pattern {

namespace bj = boost::json;

namespace {

core::AwsError invalid(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidEventPatternException", message);
}

// An object's members in ascending byte order of their keys: the order in
// which faults are found and members are tested.
std::vector<const bj::key_value_pair*> sorted_members(const bj::object& o) {
    std::vector<const bj::key_value_pair*> out;
    out.reserve(o.size());
    for (const auto& kv : o) out.push_back(&kv);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    return out;
}

bool is_literal(const bj::value& v) { return v.is_string() || v.is_number() || v.is_bool() || v.is_null(); }

bool is_comparison(const bj::value& v) {
    const bj::string* s = v.if_string();
    return s && (*s == "<" || *s == "<=" || *s == "=" || *s == ">=" || *s == ">");
}

bool operand_fits(std::string_view op, const bj::value& operand) {
    if (op == "prefix" || op == "suffix" || op == "equals-ignore-case") return operand.is_string();
    if (op == "exists") return operand.is_bool();
    if (op == "numeric") {
        const bj::array* a = operand.if_array();
        if (!a || a->empty() || a->size() % 2 != 0) return false;
        for (std::size_t i = 0; i < a->size(); i += 2)
            if (!is_comparison((*a)[i]) || !(*a)[i + 1].is_number()) return false;
        return true;
    }
    if (op == "anything-but") {
        if (operand.is_string() || operand.is_number()) return true;
        const bj::array* a = operand.if_array();
        if (!a) return false;
        return std::all_of(a->begin(), a->end(), [](const bj::value& e) { return e.is_string() || e.is_number(); });
    }
    return false;
}

core::Result<void> validate_alternatives(const bj::array& alternatives) {
    if (alternatives.empty()) return core::fail(invalid("Pattern alternatives cannot be empty"));
    for (const bj::value& a : alternatives) {
        if (a.is_array()) return core::fail(invalid("Nested alternative arrays are unsupported"));
        if (const bj::object* o = a.if_object()) {
            if (o->size() != 1) return core::fail(invalid("A pattern operator must contain one key"));
            const auto& only = *o->begin();
            if (!operand_fits(only.key(), only.value()))
                return core::fail(invalid("Unsupported or malformed pattern operator"));
        }
    }
    return {};
}

// Both integers: equal values, whatever their signedness.
bool integers_equal(const bj::value& a, const bj::value& b) {
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const bj::value& s = a.is_int64() ? a : b;
    const bj::value& u = a.is_int64() ? b : a;
    return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

// Same JSON type, same value; an integer never equals a number written with
// a fraction or an exponent.
bool equal_values(const bj::value& a, const bj::value& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    if (a.is_bool() || b.is_bool()) return a.is_bool() && b.is_bool() && a.get_bool() == b.get_bool();
    if (a.is_string() || b.is_string()) return a.is_string() && b.is_string() && a.get_string() == b.get_string();
    if (a.is_double() || b.is_double()) return a.is_double() && b.is_double() && a.get_double() == b.get_double();
    if (a.is_number() && b.is_number()) return integers_equal(a, b);
    return false;
}

double as_double(const bj::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    return static_cast<double>(v.get_uint64());
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool numeric_holds(const bj::array& pairs, double v) {
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const bj::string* op = pairs[i].if_string();
        if (!op || !pairs[i + 1].is_number()) return false;
        double n = as_double(pairs[i + 1]);
        bool ok = *op == "<" ? v < n : *op == "<=" ? v <= n : *op == "=" ? v == n : *op == ">=" ? v >= n
                : *op == ">" ? v > n : false;
        if (!ok) return false;
    }
    return true;
}

bool operator_holds(std::string_view op, const bj::value& operand, const bj::value& v) {
    if (op == "prefix" || op == "suffix" || op == "equals-ignore-case") {
        const bj::string* want = operand.if_string();
        const bj::string* have = v.if_string();
        if (!want || !have) return false;
        std::string_view w = *want, h = *have;
        if (op == "prefix") return h.starts_with(w);
        if (op == "suffix") return h.ends_with(w);
        return equals_ignore_case(h, w);
    }
    if (op == "numeric") {
        const bj::array* pairs = operand.if_array();
        return pairs && v.is_number() && numeric_holds(*pairs, as_double(v));
    }
    if (op == "anything-but") {
        if (const bj::array* list = operand.if_array())
            return std::none_of(list->begin(), list->end(), [&](const bj::value& e) { return equal_values(e, v); });
        return !equal_values(operand, v);
    }
    return false;
}

}  // namespace

core::Result<boost::json::value> compile_event_pattern(std::string_view text) {
    auto parsed = protocol::json::parse(text);
    if (!parsed) return core::fail(invalid("EventPattern must be valid JSON"));
    VELK_TRY(validate_pattern(*parsed));
    return std::move(*parsed);
}

core::Result<void> validate_pattern(const boost::json::value& pattern) {
    const bj::object* o = pattern.if_object();
    if (!o) return core::fail(invalid("Event pattern must be an object"));
    for (const bj::key_value_pair* kv : sorted_members(*o)) {
        const bj::value& x = kv->value();
        if (kv->key() == "$or") {
            const bj::array* list = x.if_array();
            if (!list || list->empty()) return core::fail(invalid("$or must contain patterns"));
            for (const bj::value& p : *list)
                if (auto ok = validate_pattern(p); !ok) return ok;
        } else if (const bj::array* alternatives = x.if_array()) {
            if (auto ok = validate_alternatives(*alternatives); !ok) return ok;
        } else if (auto ok = validate_pattern(x); !ok) {
            return ok;
        }
    }
    return {};
}

bool matches_event(const boost::json::value& pattern, const boost::json::value& event) {
    const bj::object* o = pattern.if_object();
    if (!o) return false;
    for (const bj::key_value_pair* kv : sorted_members(*o))
        if (!match_field(event, kv->key(), kv->value())) return false;
    return true;
}

bool match_field(const boost::json::value& current, std::string_view key, const boost::json::value& value) {
    if (key == "$or") {
        const bj::array* list = value.if_array();
        if (!list || list->empty()) return false;
        for (const bj::value& element : *list) {
            const bj::object* sub = element.if_object();
            if (!sub) continue;
            bool all = true;
            for (const bj::key_value_pair* kv : sorted_members(*sub))
                if (!match_field(current, kv->key(), kv->value())) {
                    all = false;
                    break;
                }
            if (all) return true;
        }
        return false;
    }
    const bj::value* v = nullptr;
    if (const bj::object* o = current.if_object()) v = o->if_contains(key);
    if (const bj::array* alternatives = value.if_array())
        return std::any_of(alternatives->begin(), alternatives->end(),
                           [&](const bj::value& a) { return match_operator(a, v); });
    if (const bj::object* nested = value.if_object()) {
        if (!v) return false;
        for (const bj::key_value_pair* kv : sorted_members(*nested))
            if (!match_field(*v, kv->key(), kv->value())) return false;
        return true;
    }
    return false;
}

bool match_operator(const boost::json::value& alternative, const boost::json::value* event_value) {
    const bj::object* op = alternative.if_object();
    // "exists" looks at the member itself, never into an array it holds.
    if (op)
        if (const bj::value* exists = op->if_contains("exists"); exists && exists->is_bool())
            return (event_value != nullptr) == exists->get_bool();
    if (!event_value) return false;
    if (const bj::array* list = event_value->if_array())
        return std::any_of(list->begin(), list->end(), [&](const bj::value& e) { return match_operator(alternative, &e); });
    if (!op) return is_literal(alternative) && equal_values(alternative, *event_value);
    if (op->size() != 1) return false;
    const auto& only = *op->begin();
    return operator_holds(only.key(), only.value(), *event_value);
}

}  // namespace velk::events::pattern
