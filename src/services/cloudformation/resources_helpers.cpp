// Tag and attribute maps, names, and the text forms of request members.
#include "services/cloudformation/resources.h"

#include "services/cloudformation/resource_kinds.h"

#include "protocol/json.h"
#include "protocol/scalars.h"
#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"
#include "services/cloudformation/template.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>

namespace velk::cloudformation::resources {

namespace {

core::Result<TextMap> attributes(const bj::object& properties, std::initializer_list<std::string_view> skipped,
                                 bool structures_as_json) {
    TextMap out;
    for (const auto& kv : properties) {
        std::string_view name = kv.key();
        if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
        const auto& v = kv.value();
        if (structures_as_json && (v.is_array() || v.is_object())) {
            out.insert_or_assign(std::string(name), protocol::json::write(v));
            continue;
        }
        auto text = VELK_TRY(templates::scalar_to_string(v));
        out.insert_or_assign(std::string(name), std::move(text));
    }
    return out;
}

// The XML 1.0 Name production, for the ASCII range and for any non-ASCII
// byte (a multi-byte character's bytes are all >= 0x80; the letters of the
// Name production cover nearly all of them, and the writer escapes nothing
// in a name, so only ASCII matters for well-formedness).
bool is_name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool is_xml_name(std::string_view name) {
    if (name.empty() || !is_name_start(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_name_char(static_cast<unsigned char>(c)); });
}

// The first `n` Unicode scalar values of UTF-8 `text` (bytes of a broken
// sequence count one each).
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    while (i < text.size() && n > 0) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) len = 1;
        i += len;
        --n;
    }
    return text.substr(0, i);
}

std::size_t char_count(std::string_view text) { return std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
}

bool is_true(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }

}  // namespace

core::Result<TextMap> read_tags(const bj::value& properties) {
    TextMap tags;
    const auto* list = member(properties, "Tags");
    if (!list) return tags;
    const auto* arr = list->if_array();
    if (!arr) return core::fail(validation_error("Tags must be a list"));
    for (const auto& element : *arr) {
        const auto* key = member(element, "Key");
        if (!key || !key->is_string()) return core::fail(validation_error("Tag requires Key"));
        static const bj::value kMissing;
        const auto* value = member(element, "Value");
        auto text = VELK_TRY(templates::scalar_to_string(value ? *value : kMissing));
        tags.insert_or_assign(std::string(key->get_string()), std::move(text));
    }
    return tags;
}

bj::value tags_to_list(TextMap tags) {
    bj::array out;
    out.reserve(tags.size());
    for (auto& [key, value] : tags) {
        bj::object tag;
        tag.emplace("Key", key);
        tag.emplace("Value", value);
        out.emplace_back(std::move(tag));
    }
    return out;
}

std::string_view physical_name_property(std::string_view type) {
    const Kind* kind = find_kind(type);
    return kind && !kind->name_property.empty() ? kind->name_property : std::string_view("TableName");
}

core::Result<TextMap> queue_attributes(const bj::object& properties) {
    return attributes(properties, {"QueueName", "Tags"}, true);
}

core::Result<TextMap> topic_attributes(const bj::object& properties) {
    return attributes(properties, {"TopicName", "Subscription", "Tags"}, false);
}

std::string uri_encode(std::string_view text) { return protocol::url::percent_encode(text); }

core::Result<std::string> required_xml_text(std::string_view body, std::string_view name) {
    auto doc = VELK_TRY(protocol::xml::parse_document(body));
    // Document order, the root included: a depth-first walk.
    struct Finder : pugi::xml_tree_walker {
        std::string_view wanted;
        pugi::xml_node hit;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element && protocol::xml::local_name(node) == wanted) {
                hit = node;
                return false;
            }
            return true;
        }
    } finder;
    finder.wanted = name;
    doc.traverse(finder);
    std::string text = finder.hit ? protocol::xml::node_text(finder.hit) : std::string();
    if (text.empty()) return core::fail(internal_failure(fmt::format("Missing {} in resource response", name)));
    return text;
}

core::Result<void> write_json_as_xml(protocol::xml::XmlWriter& w, std::string_view name, const bj::value& value) {
    if (!is_xml_name(name)) return core::fail(validation_error(fmt::format("Invalid property name {}", name)));
    if (const auto* arr = value.if_array()) {
        for (const auto& item : *arr)
            if (auto r = write_json_as_xml(w, name, item); !r) return r;
        return {};
    }
    if (const auto* obj = value.if_object()) {
        std::vector<const bj::key_value_pair*> members;
        members.reserve(obj->size());
        for (const auto& kv : *obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
        w.start(name);
        for (const auto* kv : members)
            if (auto r = write_json_as_xml(w, kv->key(), kv->value()); !r) return r;
        w.end(name);
        return {};
    }
    auto text = VELK_TRY(templates::scalar_to_string(value));
    w.element(name, text);
    return {};
}

std::optional<std::size_t> name_length_limit(std::string_view type) {
    const Kind* kind = find_kind(type);
    return kind ? kind->name_limit : std::nullopt;
}

core::Result<std::string> resource_name(std::string_view stack_name, std::string_view logical_id,
                                        std::string_view type, const bj::value& properties, std::string_view uuid) {
    const Kind* kind = find_kind(type);
    // A kind without a name property of its own (a nested stack) is always
    // named by its stack, its logical id cut to 24 characters.
    const bool nested = kind && kind->nested_stack;
    std::string_view id_part = nested ? first_chars(logical_id, 24) : logical_id;
    if (!nested) {
        if (const auto* given = member(properties, physical_name_property(type))) return templates::scalar_to_string(*given);
    }
    const bool fifo = kind && !kind->fifo_property.empty() && is_true(member(properties, kind->fifo_property));
    std::string_view stack_part = first_chars(stack_name, 30);
    std::string_view uuid_part = first_chars(uuid, 12);
    // Shortened where the service takes fewer characters: one character at a
    // time from the longer of the stack and logical-id parts, so that both
    // keep as much as they can; the UUID part stays whole.
    if (auto limit = name_length_limit(type)) {
        std::size_t fixed = 2 + char_count(uuid_part) + (fifo ? 5 : 0);
        std::size_t budget = *limit > fixed ? *limit - fixed : 0;
        std::size_t s = char_count(stack_part), l = char_count(id_part);
        while (s + l > budget) {
            if (s >= l && s > 0) --s;
            else --l;
        }
        stack_part = first_chars(stack_part, s);
        id_part = first_chars(id_part, l);
    }
    std::string name = fmt::format("{}-{}-{}", stack_part, id_part, uuid_part);
    if (kind && kind->lower_case_name) {
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            else if (c == '_') c = '-';
        }
    }
    if (fifo && !name.ends_with(".fifo")) name += ".fifo";
    return name;
}

}  // namespace velk::cloudformation::resources
