// Writing and strictly reading a stack document.
//
// The whole body is first checked by the JSON reader (any syntax fault is
// its message); then a walk over the text reads each record's members in
// the order written, so that a repeated member is seen (a JSON value keeps
// only one) and a missing one is named with the position of its object's
// end.
#include "services/cloudformation/stack_document.h"

#include "protocol/json.h"
#include "services/cloudformation/json_value.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>

namespace velk::cloudformation {

namespace {

// ---- Writing -----------------------------------------------------------

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void open() {
        out_ += '{';
        first_ = true;
    }
    void close() { out_ += '}'; }
    void key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        protocol::json::write_string(out_, k);
        out_ += ':';
    }
    void text(std::string_view k, std::string_view v) {
        key(k);
        protocol::json::write_string(out_, v);
    }
    void opt_text(std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v) protocol::json::write_string(out_, *v);
        else out_ += "null";
    }
    void integer(std::string_view k, std::int64_t v) {
        key(k);
        out_ += fmt::format("{}", v);
    }
    void opt_integer(std::string_view k, const std::optional<std::int64_t>& v) {
        key(k);
        if (v) out_ += fmt::format("{}", *v);
        else out_ += "null";
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out_ += v ? "true" : "false";
    }
    void opt_boolean(std::string_view k, const std::optional<bool>& v) {
        key(k);
        out_ += v ? (*v ? "true" : "false") : "null";
    }
    void json(std::string_view k, const bj::value& v) {
        key(k);
        protocol::json::write_to(out_, v);
    }
    void text_map(std::string_view k, const TextMap& m) {
        key(k);
        out_ += '{';
        bool first = true;
        for (const auto& [mk, mv] : m) {
            if (!first) out_ += ',';
            first = false;
            protocol::json::write_string(out_, mk);
            out_ += ':';
            protocol::json::write_string(out_, mv);
        }
        out_ += '}';
    }
    void raw_string(std::string_view s) { protocol::json::write_string(out_, s); }
    template <class T, class F>
    void list(std::string_view k, const std::vector<T>& items, F&& each) {
        key(k);
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_ += ',';
            first = false;
            Writer inner(out_);
            each(inner, item);
        }
        out_ += ']';
    }

private:
    std::string& out_;
    bool first_ = true;
};

void write_event(Writer& w, const StoredEvent& e) {
    w.open();
    w.text("id", e.id);
    w.integer("timestamp", e.timestamp);
    w.text("logical_id", e.logical_id);
    w.text("resource_type", e.resource_type);
    w.text("physical_id", e.physical_id);
    w.text("status", e.status);
    w.opt_text("reason", e.reason);
    w.close();
}

void write_output(Writer& w, const StoredOutput& o) {
    w.open();
    w.text("key", o.key);
    w.text("value", o.value);
    w.opt_text("description", o.description);
    w.opt_text("export", o.export_name);
    w.close();
}

void write_resource(Writer& w, const Resource& r) {
    w.open();
    w.text("logical_id", r.logical_id);
    w.text("resource_type", r.resource_type);
    w.text("physical_id", r.physical_id);
    w.text("name", r.name);
    w.json("properties", r.properties);
    bj::object attributes;
    for (const auto& [k, v] : r.attributes) attributes.emplace(k, v);
    w.json("attributes", bj::value(std::move(attributes)));
    w.list("subscriptions", r.subscriptions, [](Writer& inner, const std::string& s) { inner.raw_string(s); });
    w.text("deletion_policy", r.deletion_policy);
    w.text("update_replace_policy", r.update_replace_policy);
    w.text("status", r.status);
    w.opt_text("reason", r.reason);
    // Written only while set, so that every other record reads as before.
    if (r.updating_to) w.json("updating_to", *r.updating_to);
    w.close();
}


void write_change(Writer& w, const PlannedChange& c) {
    w.open();
    w.text("action", c.action);
    w.text("logical_id", c.logical_id);
    w.text("resource_type", c.resource_type);
    w.opt_text("physical_id", c.physical_id);
    w.opt_boolean("replacement", c.replacement);
    w.close();
}

void write_change_set(Writer& w, const ChangeSetState& c) {
    w.open();
    w.text("name", c.name);
    w.text("id", c.id);
    w.opt_text("description", c.description);
    w.text("kind", c.kind);
    w.integer("created", c.created);
    w.text("status", c.status);
    w.opt_text("reason", c.reason);
    w.text("execution", c.execution);
    w.json("template", c.template_);
    w.text_map("parameters", c.parameters);
    w.text_map("tags", c.tags);
    w.list("changes", c.changes, write_change);
    w.close();
}

// ---- Reading -----------------------------------------------------------

// A walk over a body the JSON reader has accepted: every token is known to
// be well formed, so the walk only finds where values begin and end.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::size_t skip_ws(std::size_t p) const {
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
        return p;
    }

    // One past the end of the value starting at `p`.
    std::size_t value_end(std::size_t p) const {
        char c = text_[p];
        if (c == '"') return string_end(p);
        if (c == '{' || c == '[') {
            int depth = 0;
            while (p < text_.size()) {
                char d = text_[p];
                if (d == '"') {
                    p = string_end(p);
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') {
                    if (--depth == 0) return p + 1;
                }
                ++p;
            }
            return p;
        }
        while (p < text_.size() && text_[p] != ',' && text_[p] != '}' && text_[p] != ']' && text_[p] != ' ' &&
               text_[p] != '\t' && text_[p] != '\n' && text_[p] != '\r')
            ++p;
        return p;
    }

    std::string_view span(std::size_t begin, std::size_t end) const { return text_.substr(begin, end - begin); }
    char at(std::size_t p) const { return p < text_.size() ? text_[p] : '\0'; }

    // " at line {l} column {c}": `p` is one past the last byte read.
    std::string position(std::size_t p) const {
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i < p && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fmt::format(" at line {} column {}", line, column);
    }

    bj::value parse(std::size_t begin, std::size_t end) const {
        auto v = protocol::json::parse(span(begin, end));
        return v ? std::move(*v) : bj::value();
    }

private:
    std::size_t string_end(std::size_t p) const {
        ++p;
        while (p < text_.size()) {
            if (text_[p] == '\\') {
                p += 2;
                continue;
            }
            if (text_[p] == '"') return p + 1;
            ++p;
        }
        return p;
    }

    std::string_view text_;
};

core::AwsError read_error(std::string message) { return internal_failure(std::move(message)); }

std::string describe(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_: return fmt::format("floating point `{}`", protocol::json::write(v));
    case bj::kind::string: return fmt::format("string {}", protocol::json::write(v));
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
    }
    return "value";
}

// One value of a record: where it starts and ends in the text.
struct Slot {
    const Reader& r;
    std::size_t begin;
    std::size_t end;

    bj::value value() const { return r.parse(begin, end); }
    core::AwsError mismatch(const bj::value& v, std::string_view expected) const {
        return read_error(fmt::format("invalid type: {}, expected {}{}", describe(v), expected, r.position(end)));
    }
    bool is_null() const { return r.at(begin) == 'n'; }

    core::Result<std::string> text() const {
        auto v = value();
        if (!v.is_string()) return core::fail(mismatch(v, "a string"));
        return std::string(v.get_string());
    }
    core::Result<std::optional<std::string>> opt_text() const {
        if (is_null()) return std::optional<std::string>();
        auto t = VELK_TRY(text());
        return std::optional<std::string>(std::move(t));
    }
    core::Result<std::int64_t> integer() const {
        auto v = value();
        if (v.is_int64()) return v.get_int64();
        if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v.get_uint64());
        return core::fail(mismatch(v, "i64"));
    }
    core::Result<std::optional<std::int64_t>> opt_integer() const {
        if (is_null()) return std::optional<std::int64_t>();
        auto i = VELK_TRY(integer());
        return std::optional<std::int64_t>(i);
    }
    core::Result<bool> boolean() const {
        auto v = value();
        if (!v.is_bool()) return core::fail(mismatch(v, "a boolean"));
        return v.get_bool();
    }
    core::Result<std::optional<bool>> opt_boolean() const {
        if (is_null()) return std::optional<bool>();
        auto b = VELK_TRY(boolean());
        return std::optional<bool>(b);
    }
    core::Result<std::uint8_t> small() const {
        auto v = value();
        if (v.is_uint64() && v.get_uint64() <= 255) return static_cast<std::uint8_t>(v.get_uint64());
        return core::fail(mismatch(v, "u8"));
    }
    core::Result<TextMap> text_map() const {
        auto v = value();
        const auto* obj = v.if_object();
        if (!obj) return core::fail(mismatch(v, "a map"));
        TextMap out;
        for (const auto& kv : *obj) {
            if (!kv.value().is_string()) return core::fail(mismatch(kv.value(), "a string"));
            out.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
        }
        return out;
    }
};

struct Field {
    std::string_view name;
    bool required;
    std::function<core::Result<void>(const Slot&)> read;
};

// Reads the object at `p` member by member into `fields`; gives the
// position after it.
core::Result<std::size_t> read_record(const Reader& r, std::size_t p, std::vector<Field>& fields,
                                      std::string_view what) {
    p = r.skip_ws(p);
    if (r.at(p) != '{') {
        std::size_t end = r.value_end(p);
        return core::fail(Slot{r, p, end}.mismatch(r.parse(p, end), what));
    }
    std::vector<bool> seen(fields.size(), false);
    p = r.skip_ws(p + 1);
    while (r.at(p) != '}') {
        std::size_t key_end = r.value_end(p);
        std::string key(r.parse(p, key_end).get_string());
        p = r.skip_ws(key_end);
        p = r.skip_ws(p + 1);  // ':'
        std::size_t value_end = r.value_end(p);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key) continue;
            if (seen[i]) return core::fail(read_error(fmt::format("duplicate field `{}`{}", key, r.position(key_end))));
            seen[i] = true;
            VELK_TRY(fields[i].read(Slot{r, p, value_end}));
            break;
        }
        p = r.skip_ws(value_end);
        if (r.at(p) == ',') p = r.skip_ws(p + 1);
    }
    ++p;  // '}'
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return core::fail(read_error(fmt::format("missing field `{}`{}", fields[i].name, r.position(p))));
    return p;
}

// Reads the array at the slot, each element with `each(position)`, which
// gives the position after the element.
template <class F>
core::Result<void> read_list(const Slot& s, F&& each) {
    const Reader& r = s.r;
    std::size_t p = s.begin;
    if (r.at(p) != '[') return core::fail(s.mismatch(s.value(), "a sequence"));
    p = r.skip_ws(p + 1);
    while (r.at(p) != ']') {
        auto next = VELK_TRY(each(p));
        p = r.skip_ws(next);
        if (r.at(p) == ',') p = r.skip_ws(p + 1);
    }
    return {};
}

template <class T>
auto into(T& target) {
    return [&target](auto result) -> core::Result<void> {
        if (!result) return core::fail(std::move(result.error()));
        target = std::move(*result);
        return {};
    };
}

core::Result<std::size_t> read_event(const Reader& r, std::size_t p, StoredEvent& e) {
    std::vector<Field> fields = {
        {"id", true, [&](const Slot& s) { return into(e.id)(s.text()); }},
        {"timestamp", true, [&](const Slot& s) { return into(e.timestamp)(s.integer()); }},
        {"logical_id", true, [&](const Slot& s) { return into(e.logical_id)(s.text()); }},
        {"resource_type", true, [&](const Slot& s) { return into(e.resource_type)(s.text()); }},
        {"physical_id", true, [&](const Slot& s) { return into(e.physical_id)(s.text()); }},
        {"status", true, [&](const Slot& s) { return into(e.status)(s.text()); }},
        {"reason", false, [&](const Slot& s) { return into(e.reason)(s.opt_text()); }},
    };
    return read_record(r, p, fields, "struct StoredEvent");
}

core::Result<std::size_t> read_output(const Reader& r, std::size_t p, StoredOutput& o) {
    std::vector<Field> fields = {
        {"key", true, [&](const Slot& s) { return into(o.key)(s.text()); }},
        {"value", true, [&](const Slot& s) { return into(o.value)(s.text()); }},
        {"description", false, [&](const Slot& s) { return into(o.description)(s.opt_text()); }},
        {"export", false, [&](const Slot& s) { return into(o.export_name)(s.opt_text()); }},
    };
    return read_record(r, p, fields, "struct StoredOutput");
}

core::Result<std::size_t> read_resource(const Reader& r, std::size_t p, Resource& res) {
    std::vector<Field> fields = {
        {"logical_id", true, [&](const Slot& s) { return into(res.logical_id)(s.text()); }},
        {"resource_type", true, [&](const Slot& s) { return into(res.resource_type)(s.text()); }},
        {"physical_id", true, [&](const Slot& s) { return into(res.physical_id)(s.text()); }},
        {"name", true, [&](const Slot& s) { return into(res.name)(s.text()); }},
        {"properties", true,
         [&](const Slot& s) -> core::Result<void> {
             res.properties = canonical(s.value());
             return {};
         }},
        {"attributes", true,
         [&](const Slot& s) -> core::Result<void> {
             auto v = s.value();
             const auto* obj = v.if_object();
             if (!obj) return core::fail(s.mismatch(v, "a map"));
             for (const auto& kv : *obj) res.attributes.insert_or_assign(std::string(kv.key()), canonical(kv.value()));
             return {};
         }},
        {"subscriptions", true,
         [&](const Slot& s) -> core::Result<void> {
             auto v = s.value();
             const auto* arr = v.if_array();
             if (!arr) return core::fail(s.mismatch(v, "a sequence"));
             for (const auto& item : *arr) {
                 if (!item.is_string()) return core::fail(s.mismatch(item, "a string"));
                 res.subscriptions.emplace_back(item.get_string());
             }
             return {};
         }},
        {"deletion_policy", false, [&](const Slot& s) { return into(res.deletion_policy)(s.text()); }},
        {"update_replace_policy", false, [&](const Slot& s) { return into(res.update_replace_policy)(s.text()); }},
        {"status", true, [&](const Slot& s) { return into(res.status)(s.text()); }},
        {"reason", false, [&](const Slot& s) { return into(res.reason)(s.opt_text()); }},
        {"updating_to", false,
         [&](const Slot& s) -> core::Result<void> {
             auto v = s.value();
             if (!v.is_null()) res.updating_to = canonical(v);
             return {};
         }},
    };
    return read_record(r, p, fields, "struct Resource");
}

core::Result<std::size_t> read_change(const Reader& r, std::size_t p, PlannedChange& c) {
    std::vector<Field> fields = {
        {"action", true, [&](const Slot& s) { return into(c.action)(s.text()); }},
        {"logical_id", true, [&](const Slot& s) { return into(c.logical_id)(s.text()); }},
        {"resource_type", true, [&](const Slot& s) { return into(c.resource_type)(s.text()); }},
        {"physical_id", false, [&](const Slot& s) { return into(c.physical_id)(s.opt_text()); }},
        {"replacement", false, [&](const Slot& s) { return into(c.replacement)(s.opt_boolean()); }},
    };
    return read_record(r, p, fields, "struct PlannedChange");
}

core::Result<std::size_t> read_change_set(const Reader& r, std::size_t p, ChangeSetState& c) {
    std::vector<Field> fields = {
        {"name", true, [&](const Slot& s) { return into(c.name)(s.text()); }},
        {"id", true, [&](const Slot& s) { return into(c.id)(s.text()); }},
        {"description", false, [&](const Slot& s) { return into(c.description)(s.opt_text()); }},
        {"kind", true, [&](const Slot& s) { return into(c.kind)(s.text()); }},
        {"created", true, [&](const Slot& s) { return into(c.created)(s.integer()); }},
        {"status", true, [&](const Slot& s) { return into(c.status)(s.text()); }},
        {"reason", false, [&](const Slot& s) { return into(c.reason)(s.opt_text()); }},
        {"execution", true, [&](const Slot& s) { return into(c.execution)(s.text()); }},
        {"template", true,
         [&](const Slot& s) -> core::Result<void> {
             c.template_ = canonical(s.value());
             return {};
         }},
        {"parameters", true, [&](const Slot& s) { return into(c.parameters)(s.text_map()); }},
        {"tags", true, [&](const Slot& s) { return into(c.tags)(s.text_map()); }},
        {"changes", true,
         [&](const Slot& s) {
             return read_list(s, [&](std::size_t at) {
                 c.changes.emplace_back();
                 return read_change(r, at, c.changes.back());
             });
         }},
    };
    return read_record(r, p, fields, "struct ChangeSetState");
}

// ---- Salvage -------------------------------------------------------------

// A textual pass over a body the JSON reader refused: it finds the members
// of one object by their quotes and brackets, never recursing, and stops at
// the first byte that does not fit (garbage is simply not salvaged).
class Patcher {
public:
    explicit Patcher(std::string_view text) : text_(text) {}

    // `text_` with the values of the object at `p` replaced as `with` says,
    // for member names it gives a replacement for; nullopt when the object
    // does not scan. `p` is moved past the object.
    template <class F>
    std::optional<std::string> object(std::size_t& p, F&& with) const {
        std::string out;
        p = ws(p);
        if (at(p) != '{') return std::nullopt;
        std::size_t copied = p;
        p = ws(p + 1);
        if (at(p) == '}') {
            ++p;
            return std::string(text_.substr(copied, p - copied));
        }
        while (true) {
            if (at(p) != '"') return std::nullopt;
            std::size_t key_end = string_end(p);
            if (key_end > text_.size()) return std::nullopt;
            std::string_view key = text_.substr(p + 1, key_end - p - 2);
            p = ws(key_end);
            if (at(p) != ':') return std::nullopt;
            std::size_t value_begin = ws(p + 1);
            std::size_t value_end = end_of_value(value_begin);
            if (value_end == std::string_view::npos) return std::nullopt;
            std::optional<std::string> replacement = with(key, value_begin, value_end);
            if (replacement) {
                out += text_.substr(copied, value_begin - copied);
                out += *replacement;
                copied = value_end;
            }
            p = ws(value_end);
            if (at(p) == ',') {
                p = ws(p + 1);
                continue;
            }
            if (at(p) != '}') return std::nullopt;
            ++p;
            out += text_.substr(copied, p - copied);
            return out;
        }
    }

    // Each element of the array at [begin, end) through `each`, which gives
    // its new text; nullopt when the array does not scan.
    template <class F>
    std::optional<std::string> array(std::size_t begin, std::size_t end, F&& each) const {
        std::size_t p = ws(begin);
        if (at(p) != '[') return std::nullopt;
        std::string out = "[";
        p = ws(p + 1);
        bool first = true;
        while (p < end && at(p) != ']') {
            std::size_t start = p;
            auto item = each(p);
            if (!item || p <= start) return std::nullopt;
            if (!first) out += ',';
            first = false;
            out += *item;
            p = ws(p);
            if (at(p) == ',') p = ws(p + 1);
        }
        if (at(p) != ']') return std::nullopt;
        out += ']';
        return out;
    }

private:
    char at(std::size_t p) const { return p < text_.size() ? text_[p] : '\0'; }
    std::size_t ws(std::size_t p) const {
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
        return p;
    }
    std::size_t string_end(std::size_t p) const {
        ++p;
        while (p < text_.size()) {
            if (text_[p] == '\\') {
                p += 2;
                continue;
            }
            if (text_[p] == '"') return p + 1;
            ++p;
        }
        return text_.size() + 1;
    }
    // One past the value at `p`, brackets balanced; npos when they are not.
    std::size_t end_of_value(std::size_t p) const {
        char c = at(p);
        if (c == '"') {
            std::size_t e = string_end(p);
            return e > text_.size() ? std::string_view::npos : e;
        }
        if (c == '{' || c == '[') {
            std::vector<char> open;
            while (p < text_.size()) {
                char d = text_[p];
                if (d == '"') {
                    p = string_end(p);
                    if (p > text_.size()) return std::string_view::npos;
                    continue;
                }
                if (d == '{' || d == '[') open.push_back(d == '{' ? '}' : ']');
                if (d == '}' || d == ']') {
                    if (open.empty() || open.back() != d) return std::string_view::npos;
                    open.pop_back();
                    if (open.empty()) return p + 1;
                }
                ++p;
            }
            return std::string_view::npos;
        }
        std::size_t start = p;
        while (p < text_.size() && text_[p] != ',' && text_[p] != '}' && text_[p] != ']' && text_[p] != ' ' &&
               text_[p] != '\t' && text_[p] != '\n' && text_[p] != '\r')
            ++p;
        return p == start ? std::string_view::npos : p;
    }

    std::string_view text_;
};

// The body with the stack's template and change sets emptied and, when
// `drop_properties`, every resource's properties and attributes too: the
// members where what made a document unreadable (nesting too deep for the
// reader) can be, and that a deletion does not need.
std::optional<std::string> emptied_body(std::string_view body, bool drop_properties) {
    Patcher patch(body);
    std::size_t p = 0;
    return patch.object(p, [&](std::string_view key, std::size_t begin,
                               std::size_t end) -> std::optional<std::string> {
        if (key == "template") return std::string("null");
        if (key == "change_sets") return std::string("[]");
        if (key != "resources" || !drop_properties) return std::nullopt;
        auto list = patch.array(begin, end, [&](std::size_t& at) {
            return patch.object(at, [](std::string_view k, std::size_t, std::size_t) -> std::optional<std::string> {
                if (k == "properties" || k == "attributes") return std::string("{}");
                return std::nullopt;
            });
        });
        // An unscannable list is left as it is; the reader then refuses it.
        return list;
    });
}

// Members in ascending byte order, as every object inside a JSON value.
bj::value unfinished_json(const std::optional<UnfinishedOperation>& u) {
    if (!u) return nullptr;
    bj::object o;
    o["force"] = u->force;
    bj::object parameters;
    for (const auto& [k, v] : u->parameters) parameters[k] = v;
    o["parameters"] = std::move(parameters);
    bj::array retain;
    for (const auto& id : u->retain) retain.emplace_back(id);
    o["retain"] = std::move(retain);
    bj::object tags;
    for (const auto& [k, v] : u->tags) tags[k] = v;
    o["tags"] = std::move(tags);
    o["template"] = u->template_;
    return o;
}

core::Result<void> read_unfinished(const Slot& x, std::optional<UnfinishedOperation>& out) {
    auto v = x.value();
    if (v.is_null()) return {};
    const auto* o = v.if_object();
    if (!o) return core::fail(x.mismatch(v, "a map"));
    UnfinishedOperation u;
    auto text_map = [&](std::string_view key, TextMap& into_map) -> core::Result<void> {
        const auto* m = o->if_contains(key);
        if (!m) return {};
        const auto* mo = m->if_object();
        if (!mo) return core::fail(x.mismatch(*m, "a map"));
        for (const auto& kv : *mo) {
            if (!kv.value().is_string()) return core::fail(x.mismatch(kv.value(), "a string"));
            into_map.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
        }
        return {};
    };
    if (auto r = text_map("parameters", u.parameters); !r) return r;
    if (auto r = text_map("tags", u.tags); !r) return r;
    if (const auto* t = o->if_contains("template")) u.template_ = canonical(*t);
    if (const auto* f = o->if_contains("force")) {
        if (!f->is_bool()) return core::fail(x.mismatch(*f, "a boolean"));
        u.force = f->get_bool();
    }
    if (const auto* r = o->if_contains("retain")) {
        const auto* arr = r->if_array();
        if (!arr) return core::fail(x.mismatch(*r, "a sequence"));
        for (const auto& id : *arr) {
            if (!id.is_string()) return core::fail(x.mismatch(id, "a string"));
            u.retain.emplace_back(id.get_string());
        }
    }
    out = std::move(u);
    return {};
}

}  // namespace

namespace {

void write_document(std::string& out, const StackState& s, const std::string_view* events_text,
                    const WrittenRecords* records = nullptr, bool with_records = true, HeadTexts head = {}) {
    Writer w(out);
    w.open();
    w.text("name", s.name);
    w.text("id", s.id);
    w.text("status", s.status);
    w.opt_text("reason", s.reason);
    w.integer("created", s.created);
    w.opt_integer("updated", s.updated);
    if (head.template_text) {
        w.key("template");
        out += *head.template_text;
    } else {
        w.json("template", s.template_);
    }
    w.text_map("parameters", s.parameters);
    w.text_map("tags", s.tags);
    if (!with_records) {
        // The store keeps them as rows of their own.
    } else if (records) {
        for (auto [k, texts] : {std::pair{std::string_view("resources"), &records->resources},
                                std::pair{std::string_view("pending_deletion"), &records->pending_deletion}}) {
            w.key(k);
            out += '[';
            for (std::size_t i = 0; i < texts->size(); ++i) {
                if (i) out += ',';
                out += (*texts)[i];
            }
            out += ']';
        }
    } else {
        w.list("resources", s.resources, write_resource);
        w.list("pending_deletion", s.pending_deletion, write_resource);
    }
    w.list("outputs", s.outputs, write_output);
    if (events_text) {
        w.key("events");
        out += '[';
        out += *events_text;
        out += ']';
    } else {
        w.list("events", s.events, write_event);
    }
    w.text("on_failure", s.on_failure);
    w.boolean("termination_protection", s.termination_protection);
    w.opt_text("parent_id", s.parent_id);
    w.opt_text("root_id", s.root_id);
    w.integer("nesting_depth", s.nesting_depth);
    w.opt_text("stack_policy", s.stack_policy);
    w.list("change_sets", s.change_sets, write_change_set);
    if (head.unfinished_text) {
        w.key("unfinished");
        out += *head.unfinished_text;
    } else {
        w.json("unfinished", unfinished_json(s.unfinished));
    }
    w.close();
}

}  // namespace

std::string write_stack_document(const StackState& s) {
    std::string out;
    write_document(out, s, nullptr);
    return out;
}

std::string write_stack_document(const StackState& s, std::string_view events_text, std::size_t size_hint,
                                 const WrittenRecords* records) {
    std::string out;
    out.reserve(size_hint + size_hint / 8 + 256);
    write_document(out, s, &events_text, records);
    return out;
}

namespace {

// The bytes a head holds at least: its texts unescaped. A head of large
// outputs written into a string that grows by doubling would take up to
// twice its size.
std::size_t head_size_floor(const StackState& s, HeadTexts texts) {
    std::size_t n = 0;
    if (texts.template_text) n += texts.template_text->size();
    if (texts.unfinished_text) n += texts.unfinished_text->size();
    for (const auto& o : s.outputs)
        n += o.key.size() + o.value.size() + (o.description ? o.description->size() : 0) +
             (o.export_name ? o.export_name->size() : 0) + 64;
    for (const auto* m : {&s.parameters, &s.tags})
        for (const auto& [k, v] : *m) n += k.size() + v.size() + 8;
    return n;
}

}  // namespace

std::string write_stack_head(const StackState& s, std::size_t size_hint, HeadTexts texts) {
    std::string out;
    size_hint = std::max(size_hint, head_size_floor(s, texts));
    out.reserve(size_hint + size_hint / 8 + 256);
    std::string_view no_events;
    write_document(out, s, &no_events, nullptr, false, texts);
    return out;
}

std::string write_json_text(const bj::value& v) {
    std::string out;
    protocol::json::write_to(out, v);
    return out;
}

std::string write_unfinished_text(const std::optional<UnfinishedOperation>& u) {
    return write_json_text(unfinished_json(u));
}

std::string write_resource_text(const Resource& r) {
    std::string out;
    Writer w(out);
    write_resource(w, r);
    return out;
}

core::Result<Resource> read_resource_text(std::string_view text) {
    if (auto checked = protocol::json::parse(text); !checked) return core::fail(read_error(checked.error()));
    Reader r(text);
    Resource res;
    VELK_TRY(read_resource(r, r.skip_ws(0), res));
    return res;
}


bool same_record(const Resource& a, const Resource& b) {
    if (a.logical_id != b.logical_id || a.resource_type != b.resource_type || a.physical_id != b.physical_id ||
        a.name != b.name || a.subscriptions != b.subscriptions || a.deletion_policy != b.deletion_policy ||
        a.update_replace_policy != b.update_replace_policy || a.status != b.status || a.reason != b.reason ||
        a.attributes.size() != b.attributes.size())
        return false;
    for (auto i = a.attributes.begin(), j = b.attributes.begin(); i != a.attributes.end(); ++i, ++j)
        if (i->first != j->first || !json_same_text(i->second, j->second)) return false;
    if (a.updating_to.has_value() != b.updating_to.has_value()) return false;
    if (a.updating_to && !json_same_text(*a.updating_to, *b.updating_to)) return false;
    return json_same_text(a.properties, b.properties);
}

void append_events_text(std::string& text, std::span<const StoredEvent> events) {
    for (const auto& e : events) {
        if (!text.empty()) text += ',';
        Writer w(text);
        write_event(w, e);
    }
}

std::string write_event_text(const StoredEvent& e) {
    std::string out;
    Writer w(out);
    write_event(w, e);
    return out;
}

core::Result<StoredEvent> read_event_text(std::string_view text) {
    if (auto checked = protocol::json::parse(text); !checked) return core::fail(read_error(checked.error()));
    Reader r(text);
    StoredEvent e;
    VELK_TRY(read_event(r, r.skip_ws(0), e));
    return e;
}

namespace {

// `held_records`: whether the body held its record lists itself.
core::Result<StackState> read_document(std::string_view body, const StoredRecords* rows, bool* held_records) {
    if (auto checked = protocol::json::parse(body); !checked) return core::fail(read_error(checked.error()));
    Reader r(body);
    StackState s;
    bool own_records = false;
    std::vector<Field> fields = {
        {"name", true, [&](const Slot& x) { return into(s.name)(x.text()); }},
        {"id", true, [&](const Slot& x) { return into(s.id)(x.text()); }},
        {"status", true, [&](const Slot& x) { return into(s.status)(x.text()); }},
        {"reason", false, [&](const Slot& x) { return into(s.reason)(x.opt_text()); }},
        {"created", true, [&](const Slot& x) { return into(s.created)(x.integer()); }},
        {"updated", false, [&](const Slot& x) { return into(s.updated)(x.opt_integer()); }},
        {"template", true,
         [&](const Slot& x) -> core::Result<void> {
             s.template_ = canonical(x.value());
             return {};
         }},
        {"parameters", true, [&](const Slot& x) { return into(s.parameters)(x.text_map()); }},
        {"tags", true, [&](const Slot& x) { return into(s.tags)(x.text_map()); }},
        {"resources", rows == nullptr,
         [&](const Slot& x) {
             own_records = true;
             return read_list(x, [&](std::size_t at) {
                 s.resources.emplace_back();
                 return read_resource(r, at, s.resources.back());
             });
         }},
        {"pending_deletion", false,
         [&](const Slot& x) {
             return read_list(x, [&](std::size_t at) {
                 s.pending_deletion.emplace_back();
                 return read_resource(r, at, s.pending_deletion.back());
             });
         }},
        {"outputs", true,
         [&](const Slot& x) {
             return read_list(x, [&](std::size_t at) {
                 s.outputs.emplace_back();
                 return read_output(r, at, s.outputs.back());
             });
         }},
        {"events", false,
         [&](const Slot& x) {
             return read_list(x, [&](std::size_t at) {
                 s.events.emplace_back();
                 return read_event(r, at, s.events.back());
             });
         }},
        {"on_failure", false, [&](const Slot& x) { return into(s.on_failure)(x.text()); }},
        {"termination_protection", false, [&](const Slot& x) { return into(s.termination_protection)(x.boolean()); }},
        {"parent_id", false, [&](const Slot& x) { return into(s.parent_id)(x.opt_text()); }},
        {"root_id", false, [&](const Slot& x) { return into(s.root_id)(x.opt_text()); }},
        {"nesting_depth", false, [&](const Slot& x) { return into(s.nesting_depth)(x.small()); }},
        {"stack_policy", false, [&](const Slot& x) { return into(s.stack_policy)(x.opt_text()); }},
        {"change_sets", false,
         [&](const Slot& x) {
             return read_list(x, [&](std::size_t at) {
                 s.change_sets.emplace_back();
                 return read_change_set(r, at, s.change_sets.back());
             });
         }},
        {"unfinished", false, [&](const Slot& x) { return read_unfinished(x, s.unfinished); }},
    };
    VELK_TRY(read_record(r, r.skip_ws(0), fields, "struct StackState"));
    if (held_records) *held_records = own_records;
    if (rows && !own_records) {
        for (auto [texts, into_list] : {std::pair{&rows->resources, &s.resources},
                                        std::pair{&rows->pending_deletion, &s.pending_deletion}}) {
            into_list->reserve(texts->size());
            for (const auto& text : *texts) {
                auto record = VELK_TRY(read_resource_text(text));
                into_list->push_back(std::move(record));
            }
        }
    }
    return s;
}

}  // namespace

core::Result<StackState> read_stack_document(std::string_view body, const StoredRecords* rows) {
    return read_document(body, rows, nullptr);
}

namespace {

// A record row the reader refuses, read with its properties and attributes
// left out (where nesting too deep for the reader can be).
core::Result<Resource> salvage_resource_text(std::string_view text) {
    auto whole = read_resource_text(text);
    if (whole) return whole;
    Patcher patch(text);
    std::size_t p = 0;
    auto emptied = patch.object(p, [](std::string_view k, std::size_t, std::size_t) -> std::optional<std::string> {
        if (k == "properties" || k == "attributes") return std::string("{}");
        return std::nullopt;
    });
    if (emptied)
        if (auto record = read_resource_text(*emptied)) return record;
    return whole;
}

}  // namespace

core::Result<StackState> salvage_stack_document(std::string_view body, const StoredRecords* rows, std::size_t* lost) {
    auto whole = read_stack_document(body, rows);
    if (whole) return whole;
    // The body alone first (its own record lists, if it holds them, are
    // salvaged with it); the rows then one by one, so that one damaged
    // record costs only itself.
    const StoredRecords none;
    std::optional<StackState> head;
    bool held = false;
    if (auto plain = read_document(body, rows ? &none : nullptr, &held)) head = std::move(*plain);
    for (bool drop_properties : {false, true}) {
        if (head) break;
        auto emptied = emptied_body(body, drop_properties);
        if (!emptied) break;
        if (auto stack = read_document(*emptied, rows ? &none : nullptr, &held)) head = std::move(*stack);
    }
    if (!head) return whole;
    // A body of the store's form: its lists are the rows.
    if (rows && !held) {
        for (auto [texts, into_list] : {std::pair{&rows->resources, &head->resources},
                                        std::pair{&rows->pending_deletion, &head->pending_deletion}}) {
            for (const auto& text : *texts) {
                auto record = salvage_resource_text(text);
                if (!record) {
                    if (lost) ++*lost;
                    continue;
                }
                into_list->push_back(std::move(*record));
            }
        }
    }
    return std::move(*head);
}

}  // namespace velk::cloudformation
