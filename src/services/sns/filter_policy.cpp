#include "services/sns/filter_policy.h"

#include "protocol/json.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>

namespace velk::sns::service {

namespace json = boost::json;

namespace {

core::AwsError invalid_policy(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidParameter", message);
}

std::optional<double> number_of(const json::value& v) {
    switch (v.kind()) {
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::double_: return v.get_double();
    default: return std::nullopt;
    }
}

// A number, or a string that reads as one.
std::optional<double> numeric_value(const json::value& v) {
    if (v.is_string()) return parse_decimal(std::string_view(v.get_string()));
    return number_of(v);
}

bool values_equal(const json::value& c, const json::value& v) {
    if (c.is_null() && v.is_null()) return true;
    if (c.is_bool() && v.is_bool()) return c.get_bool() == v.get_bool();
    if (c.is_string() && v.is_string()) return c.get_string() == v.get_string();
    if (auto cn = number_of(c)) {
        auto vn = numeric_value(v);
        return vn && *cn == *vn;  // NaN never compares equal
    }
    if (c.is_string() && !v.is_string()) {
        auto cn = parse_decimal(std::string_view(c.get_string()));
        auto vn = number_of(v);
        return cn && vn && *cn == *vn;
    }
    return false;
}

// The member whose name is smallest in byte order.
const json::key_value_pair* first_member(const json::object& o) {
    const json::key_value_pair* best = nullptr;
    for (const auto& kv : o)
        if (!best || kv.key() < best->key()) best = &kv;
    return best;
}

bool any_string_candidate(const std::vector<json::value>& candidates, auto&& test) {
    for (const auto& c : candidates)
        if (c.is_string() && test(std::string_view(c.get_string()))) return true;
    return false;
}

bool lower_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool numeric_range_holds(const json::array& pairs, double x) {
    if (pairs.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const auto& op = pairs[i];
        if (!op.is_string()) return false;
        auto bound = numeric_value(pairs[i + 1]);
        if (!bound) return false;
        double b = *bound;
        if (std::isnan(x) || std::isnan(b)) return false;
        std::string_view o = op.get_string();
        bool ok = false;
        if (o == "<") ok = x < b;
        else if (o == "<=") ok = x <= b;
        else if (o == "=") ok = x == b;
        else if (o == ">") ok = x > b;
        else if (o == ">=") ok = x >= b;
        if (!ok) return false;
    }
    return true;
}

bool numeric_match(const json::array& operand, const std::vector<json::value>& candidates) {
    for (const auto& c : candidates) {
        auto x = numeric_value(c);
        if (!x) continue;
        if (operand.empty() || numeric_range_holds(operand, *x)) return true;
    }
    return false;
}

bool excluded_matches(const json::value& excluded, const json::value& candidate) {
    if (excluded.is_object()) return filter_conditions_match(excluded, {candidate});
    return values_equal(excluded, candidate);
}

bool anything_but(const json::value& operand, const std::vector<json::value>& candidates) {
    if (candidates.empty()) return false;
    for (const auto& c : candidates) {
        if (operand.is_array()) {
            for (const auto& e : operand.get_array())
                if (excluded_matches(e, c)) return false;
        } else if (excluded_matches(operand, c)) {
            return false;
        }
    }
    return true;
}

// An item of a condition list against a present value.
bool item_matches_present(const json::value& item, const std::vector<json::value>& candidates) {
    if (item.is_object()) {
        if (const auto* e = item.get_object().if_contains("exists"); e && e->is_bool()) return e->get_bool();
    }
    return filter_conditions_match(item, candidates);
}

// An absent value matches only an {"exists": false} item.
bool list_matches_absent(const json::array& items) {
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        const auto* e = item.get_object().if_contains("exists");
        if (e && e->is_bool() && !e->get_bool()) return true;
    }
    return false;
}

bool list_matches_present(const json::array& items, const std::vector<json::value>& candidates) {
    for (const auto& item : items)
        if (item_matches_present(item, candidates)) return true;
    return false;
}

std::vector<json::value> attribute_candidates(const AttributeViewValue& a) {
    std::vector<json::value> out;
    if (a.data_type == "String.Array") {
        auto parsed = protocol::json::parse(a.value);
        if (parsed && parsed->is_array())
            for (auto& e : parsed->get_array()) out.push_back(std::move(e));
    } else if (a.data_type.starts_with("Number")) {
        if (auto n = parse_decimal(a.value)) {
            if (std::isfinite(*n))
                out.emplace_back(*n);
            else
                out.emplace_back(nullptr);
        }
    } else {
        out.emplace_back(json::string(a.value));
    }
    return out;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (end != body.data() + body.size()) return std::nullopt;
    // Out of range reads as the infinity of its sign, like a JSON number.
    if (ec == std::errc::result_out_of_range) {
        bool negative = !body.empty() && body.front() == '-';
        // from_chars leaves v unchanged on overflow; tell overflow from underflow by the exponent.
        auto e = body.find_first_of("eE");
        bool big = e == std::string_view::npos || body.substr(e + 1).find('-') == std::string_view::npos;
        v = big ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return v;
}

core::Result<void> parse_filter_policy(std::string_view text) {
    auto parsed = protocol::json::parse(text);
    if (!parsed) return core::fail(invalid_policy("Invalid parameter: FilterPolicy: failed to parse JSON."));
    if (!parsed->is_object())
        return core::fail(invalid_policy("Invalid parameter: FilterPolicy: Filter policy must be a JSON object"));
    return {};
}

bool filter_conditions_match(const json::value& item, const std::vector<json::value>& candidates) {
    if (!item.is_object()) {
        for (const auto& c : candidates)
            if (values_equal(item, c)) return true;
        return false;
    }
    const auto* op = first_member(item.get_object());
    if (!op) return false;
    std::string_view name = op->key();
    const json::value& operand = op->value();
    if (name == "prefix") {
        if (!operand.is_string()) return false;
        std::string_view p = operand.get_string();
        return any_string_candidate(candidates, [&](std::string_view s) { return s.starts_with(p); });
    }
    if (name == "suffix") {
        if (!operand.is_string()) return false;
        std::string_view p = operand.get_string();
        return any_string_candidate(candidates, [&](std::string_view s) { return s.ends_with(p); });
    }
    if (name == "equals-ignore-case") {
        if (!operand.is_string()) return false;
        std::string_view p = operand.get_string();
        return any_string_candidate(candidates, [&](std::string_view s) { return lower_equals(s, p); });
    }
    if (name == "numeric") {
        if (!operand.is_array()) return false;
        return numeric_match(operand.get_array(), candidates);
    }
    if (name == "anything-but") return anything_but(operand, candidates);
    return false;
}

bool filter_policy_matches_attributes(const json::value& policy, const AttributeView& attributes) {
    if (!policy.is_object()) return true;
    for (const auto& member : policy.get_object()) {
        if (!member.value().is_array()) return false;
        const auto& items = member.value().get_array();
        auto it = attributes.find(std::string_view(member.key()));
        bool passed = it == attributes.end() ? list_matches_absent(items)
                                             : list_matches_present(items, attribute_candidates(it->second));
        if (!passed) return false;
    }
    return true;
}

bool filter_policy_matches_body(const json::value& policy, const json::value& body) {
    if (!policy.is_object()) return true;
    const json::object* fields = body.is_object() ? &body.get_object() : nullptr;
    for (const auto& member : policy.get_object()) {
        const json::value* field = fields ? fields->if_contains(member.key()) : nullptr;
        const json::value& condition = member.value();
        bool passed = false;
        if (condition.is_object()) {
            passed = field && filter_policy_matches_body(condition, *field);
        } else if (condition.is_array()) {
            if (!field) {
                passed = list_matches_absent(condition.get_array());
            } else {
                std::vector<json::value> candidates;
                if (field->is_array())
                    candidates.assign(field->get_array().begin(), field->get_array().end());
                else
                    candidates.push_back(*field);
                passed = list_matches_present(condition.get_array(), candidates);
            }
        }
        if (!passed) return false;
    }
    return true;
}

}  // namespace velk::sns::service
