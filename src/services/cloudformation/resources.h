// The pieces of resource provisioning that need no other service: tag maps,
// attribute maps, physical names (given or generated), the replacement
// rule, path encoding and the JSON-to-XML form of request members, and the
// S3 object a nested stack's TemplateURL names.
#pragma once

#include "core/error.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::protocol::xml {
class XmlWriter;
}

namespace velk::cloudformation::resources {

// The Tags property of `properties` as a map (empty without Tags); a later
// element of the same key wins. "Tags must be a list", "Tag requires Key",
// "Expected a scalar value".
core::Result<TextMap> read_tags(const bj::value& properties);
// [{"Key": k, "Value": v}, ...] in key order.
bj::value tags_to_list(TextMap tags);

// The property that names a resource of `type` (TableName for any type
// without one of its own).
std::string_view physical_name_property(std::string_view type);

// A queue's or topic's properties as the attribute map its service takes:
// every member but the name, Tags (and a topic's Subscription), arrays and
// objects of a queue as compact JSON text, scalars as text.
core::Result<TextMap> queue_attributes(const bj::object& properties);
core::Result<TextMap> topic_attributes(const bj::object& properties);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex);
// "/" is encoded too.
std::string uri_encode(std::string_view text);

// The text of the first element named `name` (namespace aside) of an XML
// answer; 500 "Missing {} in resource response" when it is absent or empty.
core::Result<std::string> required_xml_text(std::string_view body, std::string_view name);

// `value` as XML under `name`: a list as repeated elements, an object as one
// element holding its members (in name order), a scalar as text. A member
// name that is no XML name is refused with "Invalid property name {}"; null
// with "Expected a scalar value". What was written before a failure stays.
core::Result<void> write_json_as_xml(protocol::xml::XmlWriter& w, std::string_view name, const bj::value& value);

// ---- Names -------------------------------------------------------------

// The longest name the owning service accepts for `type`, or none.
std::optional<std::size_t> name_length_limit(std::string_view type);

// The name a resource gets: its physical-name property as text when the
// properties give it, else "{stack}-{logical id}-{uuid}" from the first 30
// characters of the stack name, the logical id (its first 24 for a nested
// stack) and the first 12 characters of `uuid`, shortened where the service
// allows fewer characters (the 12 UUID characters stay), lower-cased with
// "_" as "-" for a bucket, and ".fifo" appended for a FIFO queue or topic.
core::Result<std::string> resource_name(std::string_view stack_name, std::string_view logical_id,
                                        std::string_view type, const bj::value& properties, std::string_view uuid);

// ---- Replacement -------------------------------------------------------

// Whether changing `record` to `new_type` with `new_properties` needs a new
// resource: a changed type, a changed physical name (a stream whose Name is
// dropped keeps its name), or a change of a property fixed at creation.
bool requires_replacement(const Resource& record, std::string_view new_type, const bj::value& new_properties);

// ---- Nested stack templates --------------------------------------------

// The S3 object a TemplateURL names.
struct TemplateObject {
    std::string bucket;
    std::string key;
};

// Reads an s3://, path-style or virtual-host URL; the query and fragment
// are ignored. "Invalid TemplateURL: {}", "TemplateURL must identify an S3
// object", "TemplateURL must include an S3 bucket and key".
core::Result<TemplateObject> parse_template_url(std::string_view url);
// The path of the S3 GET that reads `object`: "/{bucket}/{key}", every
// segment percent-encoded.
std::string template_object_path(const TemplateObject& object);
// The object's bytes as a template text, or "Nested stack template is not
// UTF-8: {}".
core::Result<std::string> template_text(std::string body);
core::AwsError template_not_utf8(std::string_view description);

}  // namespace velk::cloudformation::resources
