// Reading inputs from and writing outputs to the wire: typed header and query
// members (with S3's "Invalid value" errors), XML answer framing, and the
// checks shared by many operations.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/xml_writer.h"
#include "services/s3/service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::s3::wire {

std::optional<std::string> header(const Call& call, std::string_view lower_name);
std::optional<std::string> query(const Call& call, std::string_view name);
// Typed members: absent is none; present and unreadable is 400
// InvalidArgument "Invalid value '{v}' for {name}".
core::Result<std::optional<std::int32_t>> query_i32(const Call& call, std::string_view name);
core::Result<std::optional<std::int64_t>> header_i64(const Call& call, std::string_view lower, std::string_view name);
core::Result<std::optional<std::int64_t>> header_time(const Call& call, std::string_view lower, std::string_view name);
core::Result<std::optional<bool>> query_bool(const Call& call, std::string_view name);

core::Result<std::string> required_key(const Call& call);

// 200 with content-type application/xml, the declaration and `xml`.
core::Response xml_answer(std::string xml);
// Starts a root element, with the S3 namespace when asked.
void start_root(protocol::xml::XmlWriter& w, std::string_view root, bool with_namespace = true);
// A timestamp as S3 writes it in XML ("2023-11-14T22:13:20.000Z").
std::string xml_time(std::int64_t seconds);

// The bucket of the call, checked against x-amz-expected-bucket-owner.
core::Result<BucketRow> load_bucket(core::sqlite::Connection& db, const Call& call, const std::string& name,
                                    std::string_view owner_header = "x-amz-expected-bucket-owner");

// Seconds since the epoch.
std::int64_t now_seconds();

}  // namespace velk::s3::wire
