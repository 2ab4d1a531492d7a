// What many operations share on the way out and in: XML answer framing,
// timestamps and the bucket lookup with its expected-owner check.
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

// 200 with content-type application/xml, the declaration and `xml`.
core::Response xml_answer(std::string xml);
// Starts a root element, with the S3 namespace when asked.
void start_root(protocol::xml::XmlWriter& w, std::string_view root, bool with_namespace = true);
// A timestamp as S3 writes it in XML ("2023-11-14T22:13:20.000Z").
std::string xml_time(std::int64_t seconds);

// The bucket `name`, checked against the owner the request expects:
// 404 NoSuchBucket (naming the bucket), 403 AccessDenied for another owner.
core::Result<BucketRow> load_bucket(core::sqlite::Connection& db, const std::string& name,
                                    const std::optional<std::string>& expected_owner);

}  // namespace velk::s3::wire
