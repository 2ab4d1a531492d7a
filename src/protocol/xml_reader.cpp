#include "protocol/xml_reader.h"

#include "protocol/errors.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace velk::protocol::xml {

namespace {

// Deeper documents are refused so that no recursive walk over a request body
// can exhaust the stack.
constexpr int kMaxDepth = 128;

bool is_text(const pugi::xml_node& n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

bool only_white_space(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Iterative walk: the tree may be as deep as the body is long.
bool within_depth(const pugi::xml_node& root) {
    pugi::xml_node n = root;
    int depth = 1;
    while (n) {
        if (n.type() == pugi::node_element && depth > kMaxDepth) return false;
        if (pugi::xml_node child = n.first_child()) {
            n = child;
            ++depth;
            continue;
        }
        while (n && n != root && !n.next_sibling()) {
            n = n.parent();
            --depth;
        }
        if (!n || n == root) break;
        n = n.next_sibling();
    }
    return true;
}

// XML 1.0's Char: tab, line feed, carriage return, U+0020 to U+D7FF,
// U+E000 to U+FFFD, U+10000 to U+10FFFF.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference that starts at the "&" of `ref` (up to its ";") names one of
// the five predefined entities or a Char; no other entity is declared, as a
// document type declaration is refused.
bool is_good_reference(std::string_view ref) {
    std::size_t semi = ref.find(';');
    if (semi == std::string_view::npos) return false;
    std::string_view name = ref.substr(1, semi - 1);
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") return true;
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    return ec == std::errc{} && end == digits.data() + digits.size() && is_xml_char(value);
}

// What the tree reader lets pass that XML 1.0 does not, in the text as sent:
// a character outside Char (a control character, U+FFFE, U+FFFF) raw
// anywhere; in markup and character data, a reference to a non-Char
// ("&#1;", "&#xD800;", "&#xFFFE;"), to an undeclared entity ("&bogus;"),
// or a bare "&"; and "--" inside a comment, or a "-" that ends one. Inside
// comments, CDATA sections and processing instructions "&" is only itself.
// `body` is valid UTF-8.
bool well_formed_characters(std::string_view body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto b = static_cast<unsigned char>(body[i]);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
        if (b == 0xEF && i + 2 < body.size() && body[i + 1] == '\xBF' && (body[i + 2] == '\xBE' || body[i + 2] == '\xBF'))
            return false;
    }
    static constexpr std::pair<std::string_view, std::string_view> kVerbatim[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    std::size_t i = 0;
    while ((i = body.find_first_of("&<", i)) != std::string_view::npos) {
        if (body[i] == '&') {
            if (!is_good_reference(body.substr(i))) return false;
            ++i;
            continue;
        }
        bool skipped = false;
        for (const auto& [open, close] : kVerbatim) {
            if (body.substr(i, open.size()) != open) continue;
            std::size_t end = body.find(close, i + open.size());
            if (end == std::string_view::npos) return false;
            if (open == "<!--") {
                std::string_view comment = body.substr(i + open.size(), end - i - open.size());
                if (comment.find("--") != std::string_view::npos || comment.ends_with('-')) return false;
            }
            i = end + close.size();
            skipped = true;
            break;
        }
        if (!skipped) ++i;
    }
    return true;
}

// What the tree holds that XML 1.0 refuses: an element with two attributes
// of one name; character data that holds "]]>" as sent (the text of a
// node runs from its offset to the next "<" of `body`, which the tree was
// read from); an XML declaration anywhere but at the very start (the tree
// reader refuses one inside an element itself). Iterative, as
// `within_depth`.
bool well_formed_tree(const pugi::xml_document& doc, std::string_view body, std::size_t content_start) {
    for (pugi::xml_node n : doc.children()) {
        if (n.type() != pugi::node_declaration) continue;
        std::string_view content = body.substr(content_start);
        if (n != doc.first_child() || !content.starts_with("<?xml") || content.size() < 6 ||
            !(content[5] == ' ' || content[5] == '\t' || content[5] == '\n' || content[5] == '\r'))
            return false;
    }
    std::vector<std::string_view> names;
    pugi::xml_node n = doc.document_element();
    const pugi::xml_node root = n;
    while (n) {
        if (n.type() == pugi::node_element && n.first_attribute() != n.last_attribute()) {
            names.clear();
            for (pugi::xml_attribute a : n.attributes()) names.emplace_back(a.name());
            std::sort(names.begin(), names.end());
            if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
        }
        if (const std::ptrdiff_t at = n.offset_debug();
            n.type() == pugi::node_pcdata && at >= 0 && static_cast<std::size_t>(at) <= body.size()) {
            std::string_view raw = body.substr(static_cast<std::size_t>(at));
            raw = raw.substr(0, raw.find('<'));
            if (raw.find("]]>") != std::string_view::npos) return false;
        }
        if (pugi::xml_node child = n.first_child()) {
            n = child;
            continue;
        }
        while (n && n != root && !n.next_sibling()) n = n.parent();
        if (!n || n == root) break;
        n = n.next_sibling();
    }
    return true;
}

}  // namespace

core::AwsError malformed_xml() {
    return core::AwsError::sender_error(
        400, "MalformedXML",
        "The XML you provided was not well-formed or did not validate against our published schema.");
}

core::AwsError invalid_argument(std::string_view name, std::string_view value) {
    return core::AwsError::sender_owned(400, "InvalidArgument", invalid_value_message(name, value));
}

core::Result<pugi::xml_document> parse_document(std::string_view body) {
    if (!utf8::is_valid(body) || !well_formed_characters(body)) return core::fail(malformed_xml());
    // The tree does not keep character data outside the root element, so
    // text before the first tag or after the last one is refused here.
    std::string_view content = body;
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    std::size_t first = content.find('<');
    std::size_t last = content.rfind('>');
    if (first == std::string_view::npos || last == std::string_view::npos ||
        !only_white_space(content.substr(0, first)) || !only_white_space(content.substr(last + 1))) {
        return core::fail(malformed_xml());
    }
    pugi::xml_document doc;
    // Keep white-space-only text so that an element's text is what was sent,
    // keep the document type declaration visible so that it is refused
    // rather than silently skipped, and the XML declaration so that one out
    // of place is. Comments and processing instructions are read and left
    // out of the tree: an element's text is all its character data, around
    // them as much as between them.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype |
                             pugi::parse_declaration;
    pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    if (!result) return core::fail(malformed_xml());
    if (!well_formed_tree(doc, body, static_cast<std::size_t>(content.data() - body.data())))
        return core::fail(malformed_xml());
    int elements = 0;
    for (pugi::xml_node n : doc.children()) {
        switch (n.type()) {
        case pugi::node_element:
            ++elements;
            break;
        case pugi::node_doctype:
            return core::fail(malformed_xml());
        case pugi::node_pcdata:
        case pugi::node_cdata:
            if (n.type() == pugi::node_cdata || !only_white_space(n.value())) return core::fail(malformed_xml());
            break;
        default:
            break;
        }
    }
    if (elements != 1) return core::fail(malformed_xml());
    if (!within_depth(doc.document_element())) return core::fail(malformed_xml());
    return doc;
}

std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::vector<pugi::xml_node> children_named(const pugi::xml_node& node, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_element && local_name(c) == name) out.push_back(c);
    }
    return out;
}

pugi::xml_node first_child_named(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_element && local_name(c) == name) return c;
    }
    return {};
}

std::string node_text(const pugi::xml_node& node) {
    std::string out;
    pugi::xml_node c = node.first_child();
    while (c && is_text(c)) {
        out += c.value();
        c = c.next_sibling();
    }
    return out;
}

core::Result<std::int32_t> read_i32(const pugi::xml_node& node) {
    if (auto v = parse_i32(node_text(node))) return *v;
    return core::fail(malformed_xml());
}

core::Result<std::int64_t> read_i64(const pugi::xml_node& node) {
    if (auto v = parse_i64(node_text(node))) return *v;
    return core::fail(malformed_xml());
}

core::Result<bool> read_bool(const pugi::xml_node& node) {
    if (auto v = parse_bool(node_text(node))) return *v;
    return core::fail(malformed_xml());
}

core::Result<std::int64_t> read_timestamp(const pugi::xml_node& node) {
    if (auto v = timestamp::parse_timestamp(node_text(node))) return *v;
    return core::fail(malformed_xml());
}

}  // namespace velk::protocol::xml

namespace velk::protocol::rest {

std::map<std::string, std::string> headers_with_prefix(const core::Request& request, std::string_view prefix) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : request.headers) {
        if (name.size() >= prefix.size() && std::string_view(name).substr(0, prefix.size()) == prefix) {
            out.insert_or_assign(name.substr(prefix.size()), value);
        }
    }
    return out;
}

}  // namespace velk::protocol::rest
