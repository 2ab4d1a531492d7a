// YAML template bodies through yaml-cpp, typed by the YAML 1.2 core schema.
//
// yaml-cpp hands every scalar over as text with its tag: "?" for a plain
// scalar (typed here: null, booleans, integers and floats as the core schema
// writes them; everything else is text), "!" for a quoted one (always text),
// "tag:yaml.org,2002:..." for the standard explicit tags and the tag as
// written for local ones ("!Ref"). Of the local tags only CloudFormation's
// four value short forms are accepted; they become one-member objects.
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

namespace velk::cloudformation::templates {

namespace {

constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

// The long form of a CloudFormation short tag, or empty.
std::string_view long_form(std::string_view tag) {
    if (tag == "!Ref") return "Ref";
    if (tag == "!Sub") return "Fn::Sub";
    if (tag == "!GetAtt") return "Fn::GetAtt";
    if (tag == "!ImportValue") return "Fn::ImportValue";
    return {};
}

// The tag as the template's author wrote it: "!!int" for a standard tag.
std::string rendered(std::string_view tag) {
    if (tag.starts_with(kStandardPrefix)) return fmt::format("!!{}", tag.substr(kStandardPrefix.size()));
    return std::string(tag);
}

// Tags that carry no meaning of their own: none, the non-specific ones, and
// the standard tags of the node's own kind.
bool is_plain_tag(std::string_view tag) { return tag.empty() || tag == "?" || tag == "!"; }

bool is_standard(std::string_view tag, std::string_view name) {
    return tag.starts_with(kStandardPrefix) && tag.substr(kStandardPrefix.size()) == name;
}

// The first tag no template may use, looking at values only (mapping keys
// are names, not values), in document order.
std::optional<std::string> unsupported_tag(const YAML::Node& node) {
    std::string_view tag = node.Tag();
    if (!is_plain_tag(tag) && long_form(tag).empty()) {
        bool standard_ok = (node.IsScalar() && (is_standard(tag, "str") || is_standard(tag, "int") ||
                                                is_standard(tag, "float") || is_standard(tag, "bool") ||
                                                is_standard(tag, "null"))) ||
                           (node.IsMap() && is_standard(tag, "map")) ||
                           (node.IsSequence() && is_standard(tag, "seq")) ||
                           (node.IsNull() && is_standard(tag, "null"));
        if (!standard_ok) return rendered(tag);
    }
    if (node.IsSequence()) {
        for (const auto& item : node)
            if (auto t = unsupported_tag(item)) return t;
    } else if (node.IsMap()) {
        for (const auto& kv : node)
            if (auto t = unsupported_tag(kv.second)) return t;
    }
    return std::nullopt;
}

bool all_digits(std::string_view s, bool (*digit)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!digit(c)) return false;
    return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<bj::value> as_null(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return bj::value(nullptr);
    return std::nullopt;
}

std::optional<bj::value> as_bool(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return bj::value(true);
    if (s == "false" || s == "False" || s == "FALSE") return bj::value(false);
    return std::nullopt;
}

bj::value finite_or_null(double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); }

std::optional<bj::value> as_float(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") return bj::value(nullptr);  // not finite
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return bj::value(nullptr);
    // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < body.size() && dec(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && dec(body[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && dec(body[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    double d = 0;
    std::string text(body);
    if (text.front() == '.') text.insert(text.begin(), '0');
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) return bj::value(nullptr);  // an infinity
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return finite_or_null(negative ? -d : d);
}

std::optional<bj::value> as_int(std::string_view s) {
    int base = 10;
    bool negative = false;
    std::string_view digits = s;
    if (s.starts_with("0o") && all_digits(s.substr(2), oct)) {
        base = 8;
        digits = s.substr(2);
    } else if (s.starts_with("0x") && all_digits(s.substr(2), hex)) {
        base = 16;
        digits = s.substr(2);
    } else {
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        if (!all_digits(digits, dec)) return std::nullopt;
    }
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) {
        // Too big for 64 bits: held as a float, as the JSON reader does.
        if (base != 10) return std::nullopt;
        return as_float(s);
    }
    if (!negative) return bj::value(u);
    if (u == 0) return bj::value(std::int64_t{0});
    if (u - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return as_float(s);
    return bj::value(static_cast<std::int64_t>(-static_cast<std::int64_t>(u - 1) - 1));
}

std::expected<bj::value, std::string> typed_scalar(const YAML::Node& node) {
    std::string_view tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "!" || is_standard(tag, "str")) return bj::value(text);
    auto refuse = [&](std::string_view kind) -> std::expected<bj::value, std::string> {
        return std::unexpected(fmt::format("invalid {} value: {}", kind, text));
    };
    if (is_standard(tag, "null")) {
        if (auto v = as_null(text)) return *v;
        return refuse("!!null");
    }
    if (is_standard(tag, "bool")) {
        if (auto v = as_bool(text)) return *v;
        return refuse("!!bool");
    }
    if (is_standard(tag, "int")) {
        if (auto v = as_int(text)) return *v;
        return refuse("!!int");
    }
    if (is_standard(tag, "float")) {
        if (auto v = as_int(text); v && !v->is_double()) return bj::value(v->to_number<double>());
        if (auto v = as_float(text)) return *v;
        return refuse("!!float");
    }
    // A plain scalar, or the value of a short tag (typed as if plain).
    if (auto v = as_null(text)) return *v;
    if (auto v = as_bool(text)) return *v;
    if (auto v = as_int(text)) return *v;
    if (auto v = as_float(text)) return *v;
    return bj::value(text);
}

std::expected<std::string, std::string> key_text(const YAML::Node& key) {
    if (key.IsNull()) return std::string("null");
    if (!key.IsScalar()) return std::unexpected(std::string("mapping keys must be scalars"));
    return key.Scalar();
}

std::expected<bj::value, std::string> convert(const YAML::Node& node) {
    bj::value out;
    switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: out = nullptr; break;
    case YAML::NodeType::Scalar: {
        auto v = typed_scalar(node);
        if (!v) return v;
        out = std::move(*v);
        break;
    }
    case YAML::NodeType::Sequence: {
        bj::array arr;
        arr.reserve(node.size());
        for (const auto& item : node) {
            auto v = convert(item);
            if (!v) return v;
            arr.push_back(std::move(*v));
        }
        out = std::move(arr);
        break;
    }
    case YAML::NodeType::Map: {
        bj::object obj;
        for (const auto& kv : node) {
            auto k = key_text(kv.first);
            if (!k) return std::unexpected(std::move(k.error()));
            auto v = convert(kv.second);
            if (!v) return v;
            // A repeated key: the later entry wins, as in a JSON body.
            obj.insert_or_assign(*k, std::move(*v));
        }
        out = std::move(obj);
        break;
    }
    }
    if (auto name = long_form(node.Tag()); !name.empty()) {
        bj::object wrapped;
        wrapped.emplace(name, std::move(out));
        return bj::value(std::move(wrapped));
    }
    return out;
}

}  // namespace

std::expected<bj::value, std::string> read_yaml(std::string_view body) {
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(std::string(body));
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (docs.size() > 1) return std::unexpected(std::string("a template is one YAML document, found several"));
    if (docs.empty()) return bj::value(nullptr);
    if (auto tag = unsupported_tag(docs.front())) return std::unexpected(fmt::format("Unsupported YAML tag: {}", *tag));
    return convert(docs.front());
}

}  // namespace velk::cloudformation::templates
