// YAML template bodies through yaml-cpp's event parser, typed by the YAML 1.2
// core schema. No node graph is built: a template is outside input, and a
// graph lets an alias refer to its own node (a cycle, which a walk follows
// without end) or to a node itself made of aliases (a bomb, whose walk grows
// exponentially with the text). Values are built as events arrive, within the nesting limit and the
// alias budget of template.h.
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
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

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

std::expected<bj::value, std::string> typed_scalar(std::string_view tag, const std::string& text) {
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

// Whether a value in value position may carry `tag`: no tag, the
// non-specific ones, a short form, or the standard tag of its own kind.
enum class Kind { scalar, sequence, map };
bool tag_allowed(std::string_view tag, Kind kind) {
    if (is_plain_tag(tag) || !long_form(tag).empty()) return true;
    switch (kind) {
    case Kind::scalar:
        return is_standard(tag, "str") || is_standard(tag, "int") || is_standard(tag, "float") ||
               is_standard(tag, "bool") || is_standard(tag, "null");
    case Kind::sequence: return is_standard(tag, "seq");
    case Kind::map: return is_standard(tag, "map");
    }
    return false;
}

// Thrown out of the event handler to stop the parser at once.
struct Refused {
    std::string message;
};

// Builds the JSON value straight from the parser's events, so that no
// node graph exists: an alias is a copy of its anchor's finished value,
// charged to a fixed budget before it is made, and an alias met while its
// anchor's node is still open (a cycle) is refused. The nesting limit is
// checked as each collection opens, counting the level a short tag adds.
class Builder final : public YAML::EventHandler {
public:
    std::size_t documents = 0;

    void OnDocumentStart(const YAML::Mark&) override { ++documents; }
    void OnDocumentEnd() override {}

    void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_name_ = name; }

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        nodes_ += 1;
        Finished f{bj::value(nullptr), std::string("null"), 0, 1, 0};
        finish(std::move(f), anchor, "");
    }

    void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& text) override {
        if (!in_key() && !tag_allowed(tag, Kind::scalar)) note_tag(tag);
        auto typed = typed_scalar(tag, text);
        if (!typed) {
            if (!conversion_error_) conversion_error_ = std::move(typed.error());
            typed = bj::value(nullptr);
        }
        nodes_ += 1;
        bytes_ += text.size();
        if (!long_form(tag).empty() && !in_key()) check_level(1);
        finish(Finished{std::move(*typed), text, 0, 1, text.size()}, anchor, tag);
    }

    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        if (anchor >= anchors_.size() || !anchors_[anchor])
            throw Refused{"a YAML alias refers to an anchor that is not defined"};
        const Anchored& a = *anchors_[anchor];
        if (a.open)
            throw Refused{fmt::format("YAML alias *{} refers to a node that contains it", a.name)};
        alias_nodes_ += a.nodes;
        alias_bytes_ += a.bytes;
        if (alias_nodes_ > kMaxAliasNodes)
            throw Refused{fmt::format("YAML aliases expand to more than {} nodes", kMaxAliasNodes)};
        if (alias_bytes_ > kMaxAliasBytes)
            throw Refused{fmt::format("YAML aliases expand to more than {} bytes of text", kMaxAliasBytes)};
        check_level(a.depth);
        nodes_ += a.nodes;
        bytes_ += a.bytes;
        deliver(Finished{a.value, a.key_text, a.depth, a.nodes, a.bytes});
    }

    void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(tag, anchor, Kind::sequence);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(tag, anchor, Kind::map);
    }
    void OnMapEnd() override { close(); }

    // The document's value, or the first fault: an unsupported tag comes
    // before a scalar or key that cannot be converted.
    std::expected<bj::value, std::string> result() {
        if (tag_error_) return std::unexpected(fmt::format("Unsupported YAML tag: {}", *tag_error_));
        if (conversion_error_) return std::unexpected(std::move(*conversion_error_));
        return std::move(root_);
    }

private:
    // A value made: the JSON value, the text it stands for as a mapping key
    // (scalars only), its nesting depth, and its size in nodes and text.
    struct Finished {
        bj::value value;
        std::optional<std::string> key_text;
        std::size_t depth = 0;
        std::size_t nodes = 0;
        std::size_t bytes = 0;
    };
    struct Anchored {
        std::string name;
        bool open = true;
        bj::value value;
        std::optional<std::string> key_text;
        std::size_t depth = 0;
        std::size_t nodes = 0;
        std::size_t bytes = 0;
    };
    struct Frame {
        Kind kind = Kind::sequence;
        std::string tag;
        YAML::anchor_t anchor = YAML::NullAnchor;
        bool in_key = false;
        std::size_t levels = 1;  // 2 under a short tag
        bj::value value;
        bool expecting_key = true;
        std::string key;
        std::size_t deepest_child = 0;
        std::size_t first_node = 0;
        std::size_t first_byte = 0;
    };

    // Whether the next value is (part of) a mapping key. Keys are names:
    // their tags are not looked at, as the template's checks never read them.
    bool in_key() const {
        if (frames_.empty()) return false;
        const Frame& f = frames_.back();
        return f.in_key || (f.kind == Kind::map && f.expecting_key);
    }

    void note_tag(std::string_view tag) {
        if (!tag_error_) tag_error_ = rendered(tag);
    }

    void check_level(std::size_t more) const {
        if (level_ + more > kMaxNesting)
            throw Refused{fmt::format("the template nests deeper than {} levels", kMaxNesting)};
    }

    void begin_anchor(YAML::anchor_t anchor) {
        if (anchor == YAML::NullAnchor) return;
        if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
        anchors_[anchor].emplace();
        anchors_[anchor]->name = std::move(pending_anchor_name_);
        pending_anchor_name_.clear();
    }

    void open(const std::string& tag, YAML::anchor_t anchor, Kind kind) {
        const bool key = in_key();
        if (!key && !tag_allowed(tag, kind)) note_tag(tag);
        const std::size_t levels = long_form(tag).empty() ? 1 : 2;
        check_level(levels);
        begin_anchor(anchor);
        nodes_ += 1;
        Frame f;
        f.kind = kind;
        f.tag = tag;
        f.anchor = anchor;
        f.in_key = key;
        f.levels = levels;
        f.value = kind == Kind::map ? bj::value(bj::object()) : bj::value(bj::array());
        f.first_node = nodes_ - 1;
        f.first_byte = bytes_;
        frames_.push_back(std::move(f));
        level_ += levels;
    }

    void close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        level_ -= f.levels;
        Finished done{std::move(f.value), std::nullopt, f.deepest_child + 1, nodes_ - f.first_node,
                      bytes_ - f.first_byte};
        finish(std::move(done), f.anchor, f.tag);
    }

    // Wraps a short-tagged value, records an anchor's copy, and hands the
    // value to its parent.
    void finish(Finished done, YAML::anchor_t anchor, std::string_view tag) {
        if (auto name = long_form(tag); !name.empty() && !in_key()) {
            bj::object wrapped;
            wrapped.emplace(name, std::move(done.value));
            done.value = std::move(wrapped);
            done.depth += 1;
            done.key_text.reset();
        }
        if (anchor != YAML::NullAnchor) {
            // A scalar's anchor is not opened before its event.
            if (anchors_.size() <= anchor || !anchors_[anchor]) begin_anchor(anchor);
            Anchored& a = *anchors_[anchor];
            a.open = false;
            a.value = done.value;
            a.key_text = done.key_text;
            a.depth = done.depth;
            a.nodes = done.nodes;
            a.bytes = done.bytes;
        }
        deliver(std::move(done));
    }

    void deliver(Finished done) {
        if (frames_.empty()) {
            root_ = std::move(done.value);
            return;
        }
        Frame& parent = frames_.back();
        parent.deepest_child = std::max(parent.deepest_child, done.depth);
        if (parent.kind == Kind::sequence) {
            parent.value.get_array().push_back(std::move(done.value));
            return;
        }
        if (parent.expecting_key) {
            if (done.key_text) {
                parent.key = std::move(*done.key_text);
            } else {
                if (!conversion_error_) conversion_error_ = "mapping keys must be scalars";
                parent.key.clear();
            }
            parent.expecting_key = false;
            return;
        }
        // A repeated key: the later entry wins, as in a JSON body.
        parent.value.get_object().insert_or_assign(parent.key, std::move(done.value));
        parent.expecting_key = true;
    }

    std::vector<Frame> frames_;
    std::vector<std::optional<Anchored>> anchors_;
    std::string pending_anchor_name_;
    std::size_t level_ = 0;
    std::size_t nodes_ = 0;
    std::size_t bytes_ = 0;
    std::size_t alias_nodes_ = 0;
    std::size_t alias_bytes_ = 0;
    bj::value root_;
    std::optional<std::string> tag_error_;
    std::optional<std::string> conversion_error_;
};

// Later documents are only parsed, to be counted and to report their
// syntax faults; nothing of them is built.
class Counter final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

std::expected<bj::value, std::string> read_yaml(std::string_view body) {
    std::istringstream in{std::string(body)};
    Builder builder;
    std::size_t more = 0;
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
        Counter counter;
        while (parser.HandleNextDocument(counter)) ++more;
    } catch (const Refused& r) {
        return std::unexpected(r.message);
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (more > 0) return std::unexpected(std::string("a template is one YAML document, found several"));
    if (builder.documents == 0) return bj::value(nullptr);
    return builder.result();
}

}  // namespace velk::cloudformation::templates
