// The generic awsQuery shape codec: reads a request shape (shape.h) from the
// form parameters into a normalized document (document.h), and writes a
// result document as XML for the success document of query.h.
//
// Wire layout, with `key` the member's dotted key ("Tags", "Tags.member.2"):
//   scalars      key=value
//   lists        key.member.1, key.member.2, ... (flattened: key.1, key.2, ...),
//                read up to the first missing index
//   maps         key.entry.N.key / key.entry.N.value (flattened: key.N.key ...),
//                read up to the first missing entry, ordered by key, a later
//                entry winning over an earlier one with the same key
//   structures   members below key ("key.Name"), present when any parameter
//                is named key or starts with "key."
//
//   auto doc = protocol::query::read_shape(kCreateTopicInput, params, std::nullopt);
//   protocol::xml::XmlWriter w;
//   protocol::xml::write_shape(kCreateTopicOutput, result_doc, w);
//   return protocol::query::response(ns, "CreateTopic", "CreateTopicResult", id, w.take());
#pragma once

#include "core/error.h"
#include "protocol/query.h"
#include "protocol/record.h"
#include "protocol/shape.h"
#include "protocol/xml_writer.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace velk::protocol::query {

// Members are read in the shape's order and the first fault wins: a
// malformed scalar gives the InvalidParameterValue error of its getter (for
// doubles "Value '{}' at '{}' is not a valid f64", for timestamps "... is not
// a valid timestamp"); an absent required scalar or structure gives
// MissingParameter with its full key; required lists and maps are checked
// after every member has been read; a map entry needs both key and value.
core::Result<boost::json::value> read_shape(const shape::Type& shape, const Pairs& params,
                                            std::optional<std::string_view> prefix);

// The parameters read straight into the generated record at `out` (a struct
// of `r`), with the answers of read_shape for `r.type` followed by
// bind::read_record on the document it makes.
core::Result<void> read_record(const bind::RecordShape& r, const Pairs& params,
                               std::optional<std::string_view> prefix, void* out);

}  // namespace velk::protocol::query

namespace velk::protocol::xml {

// Appends the members of the normalized document `doc` present in `shape`,
// in the shape's order, each as an element named by its wire name: strings
// escaped, integers in decimal, booleans "true"/"false", doubles in display
// form, blobs in base64, timestamps in ISO 8601; lists as <member> elements
// (or repeated elements when flattened), maps as <entry><key/><value/></entry>.
void write_shape(const shape::Type& shape, const boost::json::value& doc, XmlWriter& w);

// The writer of an answer of `shape` (an operation's output): one that
// writes its `key_text` members' characters XML 1.0 cannot hold as
// character references where the shape says so (`key_references`: S3's
// listings, whose strict readers can ask for encoding-type=url), one that
// writes every such character as U+FFFD otherwise.
XmlWriter answer_writer(const shape::Type& shape);

}  // namespace velk::protocol::xml
