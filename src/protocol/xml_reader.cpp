#include "protocol/xml_reader.h"

#include "protocol/errors.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"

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
    if (!utf8::is_valid(body)) return core::fail(malformed_xml());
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
    // and keep the document type declaration visible so that it is refused
    // rather than silently skipped.
    // Comments and processing instructions are kept as nodes because an
    // element whose first child is one of them has no text.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype |
                             pugi::parse_comments | pugi::parse_pi;
    pugi::xml_parse_result result = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    if (!result) return core::fail(malformed_xml());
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
