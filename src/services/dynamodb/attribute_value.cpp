#include "services/dynamodb/attribute_value.h"

#include "protocol/scalars.h"
#include "services/dynamodb/number.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace velk::dynamodb {

std::vector<std::string_view> sorted_keys(const boost::json::object& obj) {
    std::vector<std::string_view> keys;
    keys.reserve(obj.size());
    for (const auto& kv : obj) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

namespace expr {

namespace {

constexpr std::array<std::string_view, 10> kTags = {"S", "N", "B", "SS", "NS", "BS", "M", "L", "NULL", "BOOL"};

constexpr std::string_view kSeveralTypes =
    "Supplied AttributeValue has more than one datatypes set, must contain exactly one of the supported datatypes";
constexpr std::string_view kEmpty =
    "Supplied AttributeValue is empty, must contain exactly one of the supported datatypes";

std::optional<std::string> decode_b64(const boost::json::value& v) {
    if (!v.is_string()) return std::nullopt;
    return protocol::base64::decode(std::string_view(v.get_string()));
}

// Canonical texts of every element of an NS payload; none when one does not
// parse or the payload is not an array.
std::optional<std::unordered_set<std::string>> number_set(const boost::json::value& payload) {
    const auto* arr = payload.if_array();
    if (!arr) return std::nullopt;
    std::unordered_set<std::string> out;
    for (const auto& e : *arr) {
        if (!e.is_string()) return std::nullopt;
        auto d = number::parse_number(std::string_view(e.get_string()));
        if (!d) return std::nullopt;
        out.insert(number::canonical_text(*d));
    }
    return out;
}

// Elements of a SS or BS payload, compared as JSON values. Strings (the
// normal case) are hashed; other kinds fall back to a linear scan.
struct JsonSet {
    std::unordered_set<std::string_view> strings;
    std::vector<const boost::json::value*> others;

    bool insert(const boost::json::value& v) {
        if (v.is_string()) return strings.insert(std::string_view(v.get_string())).second;
        for (const auto* o : others) {
            if (*o == v) return false;
        }
        others.push_back(&v);
        return true;
    }
    bool contains(const boost::json::value& v) const {
        if (v.is_string()) return strings.contains(std::string_view(v.get_string()));
        for (const auto* o : others) {
            if (*o == v) return true;
        }
        return false;
    }
    std::size_t size() const { return strings.size() + others.size(); }
};

std::uint64_t number_size(std::string_view text) {
    auto d = number::parse_number(text);
    if (!d) return 0;
    std::string canon = number::canonical_text(*d);
    std::uint64_t digits = 0;
    for (char c : canon) {
        if (c >= '0' && c <= '9') ++digits;
    }
    return digits / 2 + 1 + (d->sign < 0 ? 1 : 0);
}

}  // namespace

std::optional<std::string_view> attribute_value_type(const AttributeValue& v) {
    const auto* obj = v.if_object();
    if (!obj || obj->size() != 1) return std::nullopt;
    std::string_view name = obj->begin()->key();
    for (std::string_view t : kTags) {
        if (t == name) return t;
    }
    return std::nullopt;
}

const boost::json::value* attribute_payload(const AttributeValue& v) {
    if (!attribute_value_type(v)) return nullptr;
    return &v.get_object().begin()->value();
}

std::optional<std::string> validate_attribute_value(const AttributeValue& v) {
    auto tag = attribute_value_type(v);
    if (!tag) return std::string(kSeveralTypes);
    const boost::json::value& p = *attribute_payload(v);
    std::string_view t = *tag;
    if (t == "NULL" || t == "BOOL") return std::nullopt;
    if (t == "S") return p.is_string() ? std::nullopt : std::optional<std::string>(kEmpty);
    if (t == "B") return decode_b64(p) ? std::nullopt : std::optional<std::string>(kEmpty);
    if (t == "N") {
        if (!p.is_string()) return std::string(kEmpty);
        std::string_view text(p.get_string());
        auto d = number::parse_number(text);
        if (!d) return number::number_error_message(d.error(), text);
        return std::nullopt;
    }
    if (t == "SS" || t == "NS" || t == "BS") {
        const auto* arr = p.if_array();
        if (!arr) return std::string("An string set may not be empty");
        if (arr->empty()) return std::string("One or more parameter values were invalid: An string set  may not be empty");
        const std::string duplicates = "One or more parameter values were invalid: Input collection contains duplicates";
        JsonSet seen;
        std::unordered_set<std::string> numbers;
        for (const auto& e : *arr) {
            if (!seen.insert(e)) return duplicates;
            if (t == "NS") {
                std::string_view text = e.is_string() ? std::string_view(e.get_string()) : std::string_view();
                auto d = number::parse_number(text);
                if (!d) return "The parameter cannot be converted to a numeric value: " + std::string(text);
                // 1 and 1.0 are one number: a set holding both holds a duplicate.
                if (!numbers.insert(number::canonical_text(*d)).second) return duplicates;
            }
        }
        return std::nullopt;
    }
    if (t == "L") {
        const auto* arr = p.if_array();
        if (!arr) return std::string("invalid list");
        for (const auto& e : *arr) {
            if (auto err = validate_attribute_value(e)) return err;
        }
        return std::nullopt;
    }
    // M
    const auto* obj = p.if_object();
    if (!obj) return std::string("invalid map");
    for (std::string_view k : sorted_keys(*obj)) {
        if (auto err = validate_attribute_value(obj->at(k))) return err;
    }
    return std::nullopt;
}

bool attribute_values_equal(const AttributeValue& a, const AttributeValue& b) {
    auto ta = attribute_value_type(a);
    auto tb = attribute_value_type(b);
    if (!ta || !tb || *ta != *tb) return false;
    const auto& pa = *attribute_payload(a);
    const auto& pb = *attribute_payload(b);
    std::string_view t = *ta;
    if (t == "N") {
        if (!pa.is_string() || !pb.is_string()) return false;
        auto da = number::parse_number(std::string_view(pa.get_string()));
        auto db = number::parse_number(std::string_view(pb.get_string()));
        if (!da || !db) return false;
        return number::compare(*da, *db) == std::strong_ordering::equal;
    }
    if (t == "NS") {
        auto sa = number_set(pa);
        auto sb = number_set(pb);
        if (!sa || !sb) return false;
        // Equal size and mutual containment.
        if (pa.get_array().size() != pb.get_array().size()) return false;
        return *sa == *sb;
    }
    if (t == "SS" || t == "BS") {
        const auto* aa = pa.if_array();
        const auto* ab = pb.if_array();
        if (!aa || !ab || aa->size() != ab->size()) return false;
        JsonSet sa, sb;
        for (const auto& e : *aa) sa.insert(e);
        for (const auto& e : *ab) sb.insert(e);
        if (sa.size() != sb.size()) return false;
        for (const auto& e : *aa) {
            if (!sb.contains(e)) return false;
        }
        return true;
    }
    if (t == "L") {
        const auto* aa = pa.if_array();
        const auto* ab = pb.if_array();
        if (!aa || !ab || aa->size() != ab->size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i) {
            if (!attribute_values_equal((*aa)[i], (*ab)[i])) return false;
        }
        return true;
    }
    if (t == "M") {
        const auto* oa = pa.if_object();
        const auto* ob = pb.if_object();
        if (!oa || !ob || oa->size() != ob->size()) return false;
        for (const auto& kv : *oa) {
            auto it = ob->find(kv.key());
            if (it == ob->end() || !attribute_values_equal(kv.value(), it->value())) return false;
        }
        return true;
    }
    return a == b;
}

Ordering compare_attribute_values(const AttributeValue& a, const AttributeValue& b) {
    auto ta = attribute_value_type(a);
    auto tb = attribute_value_type(b);
    if (!ta || !tb || *ta != *tb) return Ordering::NotComparable;
    std::string_view t = *ta;
    const auto& pa = *attribute_payload(a);
    const auto& pb = *attribute_payload(b);
    auto from_int = [](int c) { return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal; };
    if (t == "N") {
        if (!pa.is_string()) return Ordering::NotComparable;
        auto da = number::parse_number(std::string_view(pa.get_string()));
        auto db = number::number_value(b);
        if (!da || !db) return Ordering::NotComparable;
        auto c = number::compare(*da, *db);
        return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
    }
    if (t == "S") {
        if (!pa.is_string() || !pb.is_string()) return Ordering::NotComparable;
        return from_int(std::string_view(pa.get_string()).compare(std::string_view(pb.get_string())));
    }
    if (t == "B") {
        auto ba = decode_b64(pa);
        auto bb = decode_b64(pb);
        if (!ba || !bb) return Ordering::NotComparable;
        return from_int(ba->compare(*bb));
    }
    return Ordering::NotComparable;
}

std::uint64_t attribute_value_size(const AttributeValue& v) {
    auto tag = attribute_value_type(v);
    if (!tag) return 0;
    const auto& p = *attribute_payload(v);
    std::string_view t = *tag;
    if (t == "NULL" || t == "BOOL") return 1;
    if (t == "S") return p.is_string() ? p.get_string().size() : 0;
    if (t == "B") {
        auto b = decode_b64(p);
        return b ? b->size() : 0;
    }
    if (t == "N") return p.is_string() ? number_size(std::string_view(p.get_string())) : 0;
    const auto* arr = p.if_array();
    if (t == "SS" || t == "NS" || t == "BS") {
        if (!arr) return 0;
        std::uint64_t sum = 0;
        for (const auto& e : *arr) {
            if (t == "SS") {
                sum += e.is_string() ? e.get_string().size() : 0;
            } else if (t == "NS") {
                sum += e.is_string() ? number_size(std::string_view(e.get_string())) : 1;
            } else {
                auto b = decode_b64(e);
                sum += b ? b->size() : 0;
            }
        }
        return sum;
    }
    if (t == "L") {
        if (!arr) return 0;
        std::uint64_t sum = 3;
        for (const auto& e : *arr) sum += attribute_value_size(e) + 1;
        return sum;
    }
    const auto* obj = p.if_object();
    if (!obj) return 0;
    std::uint64_t sum = 3;
    for (const auto& kv : *obj) sum += kv.key().size() + attribute_value_size(kv.value()) + 3;
    return sum;
}

std::uint64_t item_size(const Item& item) {
    std::uint64_t sum = 0;
    for (const auto& kv : item) sum += kv.key().size() + attribute_value_size(kv.value());
    return sum;
}

namespace {

// Whether `t` is already what canonical_text would write, so that reading a
// stored item costs no parse for the numbers written since they were
// normalized.
bool looks_canonical(std::string_view t) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    if (!t.empty() && t[0] == '-') i = 1;
    if (i >= t.size()) return false;
    if (t[i] == '0') {
        ++i;
        if (i == t.size()) return t.size() == 1;  // "0", never "-0"
        if (t[i] != '.') return false;
    } else {
        if (!digit(t[i])) return false;
        while (i < t.size() && digit(t[i])) ++i;
        if (i == t.size()) return true;
        if (t[i] != '.') return false;
    }
    const std::size_t first = ++i;
    while (i < t.size() && digit(t[i])) ++i;
    return i == t.size() && i > first && t[i - 1] != '0';
}

void normalize_number_text(boost::json::value& text) {
    if (!text.is_string()) return;
    std::string_view t(text.get_string());
    if (looks_canonical(t)) return;
    auto d = number::parse_number(t);
    if (d) text = number::canonical_text(*d);
}

}  // namespace

void normalize_numbers(AttributeValue& v) {
    auto* obj = v.if_object();
    if (!obj || obj->size() != 1) return;
    const std::string_view t = obj->begin()->key();
    boost::json::value& payload = obj->begin()->value();
    if (t == "N") {
        normalize_number_text(payload);
    } else if (t == "NS") {
        if (auto* arr = payload.if_array()) {
            for (auto& e : *arr) normalize_number_text(e);
        }
    } else if (t == "L") {
        if (auto* arr = payload.if_array()) {
            for (auto& e : *arr) normalize_numbers(e);
        }
    } else if (t == "M") {
        if (auto* m = payload.if_object()) normalize_item_numbers(*m);
    }
}

void normalize_item_numbers(Item& item) {
    for (auto& kv : item) normalize_numbers(kv.value());
}

AttributeValue number_attribute_value(std::string_view text) {
    boost::json::object o;
    o["N"] = text;
    return o;
}

std::optional<std::string> binary_attribute_bytes(const AttributeValue& v) {
    const auto* obj = v.if_object();
    if (!obj) return std::nullopt;
    auto it = obj->find("B");
    if (it == obj->end()) return std::nullopt;
    return decode_b64(it->value());
}

}  // namespace expr
}  // namespace velk::dynamodb
