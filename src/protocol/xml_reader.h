// Reading XML request bodies (S3 configurations, the answers CloudFormation
// gets from in-process calls, error bodies the unsupported-call log sorts)
// through a read-only pugixml tree. Every reading fault is the one
// MalformedXML error; nothing tells the client which element was wrong.
//
//   auto doc = protocol::xml::parse_document(request.body);
//   if (!doc) return core::fail(doc.error());
//   for (pugi::xml_node rule : protocol::xml::children_named(doc->document_element(), "Rule")) {
//       auto days = protocol::xml::read_i32(protocol::xml::first_child_named(rule, "Days"));
//       ...
//   }
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velk::protocol::xml {

// 400 MalformedXML "The XML you provided was not well-formed or did not
// validate against our published schema.", client fault.
core::AwsError malformed_xml();
// 400 InvalidArgument "Invalid value '{value}' for {name}" (the value as
// `protocol::quotable` quotes it), client fault.
core::AwsError invalid_argument(std::string_view name, std::string_view value);

// Parses a request body: valid UTF-8, well-formed XML 1.0 (no character
// outside XML's Char, raw or as a reference, no entity but the five
// predefined ones, no "]]>" in character data, no attribute twice in one
// element, no "--" in a comment, an XML declaration only at the start),
// one root element, no document type declaration, nesting at most 128
// elements deep.
core::Result<pugi::xml_document> parse_document(std::string_view body);

// The part of an element name after its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// Element children whose local name equals `name`, in document order, in any
// namespace.
std::vector<pugi::xml_node> children_named(const pugi::xml_node& node, std::string_view name);
// The first of those, or an empty node.
pugi::xml_node first_child_named(const pugi::xml_node& node, std::string_view name);
// The element's character data up to its first child element (text and
// CDATA joined, whatever comments or processing instructions stand among
// them, as the tree holds none); "" for an empty node.
std::string node_text(const pugi::xml_node& node);

// The trimmed text as a strict integer or exact "true"/"false", else
// MalformedXML (an empty text too).
core::Result<std::int32_t> read_i32(const pugi::xml_node& node);
core::Result<std::int64_t> read_i64(const pugi::xml_node& node);
core::Result<bool> read_bool(const pugi::xml_node& node);
// Any form of timestamp::parse_timestamp, else MalformedXML.
core::Result<std::int64_t> read_timestamp(const pugi::xml_node& node);

}  // namespace velk::protocol::xml

namespace velk::protocol::rest {
// Headers whose name starts with `prefix`, keyed by the rest of the name; a
// later header wins over an earlier one with the same rest.
std::map<std::string, std::string> headers_with_prefix(const core::Request& request, std::string_view prefix);
}  // namespace velk::protocol::rest
