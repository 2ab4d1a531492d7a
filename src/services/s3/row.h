// S3's catalogue row (kit/row.h): what the server knows of S3, its console
// endpoints, and the name and XML namespace S3's own code reads.
#pragma once

#include "kit/row.h"

namespace velk::s3 {

// Opens the "s3" database and blob directory through the store (S3Service,
// service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace store {
// The "s3" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace store

namespace website {
// The bucket whose website endpoint a Host value names (website.h).
std::optional<std::string> bucket_of_host(std::string_view host);
}  // namespace website

namespace console {
// GET "/velk-api/s3/object" (console.h).
core::Response object(const kit::ConsoleCall& call);
}  // namespace console

// The outbox of object events not yet delivered, answered by S3's own entry.
inline constexpr std::string_view kNotificationsPath = "/velk-api/s3/notifications";

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_handler("/velk-api/s3/object", kit::ConsoleMethod::get, &console::object, "Object read failed"),
    kit::console_claimed(kNotificationsPath),
};

// The tables of the "s3" database the inspection console pages through.
inline constexpr std::string_view kObjectsJson[] = {"acl", "headers", "metadata", "tags"};
// Content (inline bytes, the data file's name) is reached only through
// GET "/velk-api/s3/object".
inline constexpr std::string_view kObjectsHidden[] = {"data", "blob"};
inline constexpr std::string_view kUploadsJson[] = {"acl", "headers", "metadata", "tags"};
inline constexpr std::string_view kPartsHidden[] = {"data", "blob"};
inline constexpr std::string_view kBucketsOrder[] = {"name"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "buckets", .source = "console_buckets", .key_order = kBucketsOrder},
    {.table = "objects", .json_columns = kObjectsJson, .hidden_columns = kObjectsHidden},
    {.table = "bucket_configs"},
    {.table = "uploads", .json_columns = kUploadsJson},
    {.table = "parts", .hidden_columns = kPartsHidden},
};

inline constexpr kit::ServiceRow kRow{
    .name = "s3",
    .rank = 70,
    .protocol = kit::WireProtocol::rest_xml,
    .xml_namespace = "http://s3.amazonaws.com/doc/2006-03-01/",
    .api_version = "2006-03-01",
    .max_body_bytes = 512 * kit::MiB,
    // As large as one PUT of an object may be.
    .max_file_body_bytes = 5 * kit::GiB,
    .busy_code = "SlowDown",
    .storage_error_code = "InternalError",
    .incomplete_body_message = "You did not provide the number of bytes specified by the Content-Length HTTP header.",
    .factory = &make_service,
    .migrations = &store::migrations,
    .console = kConsoleRoutes,
    .collections = kCollections,
    .console_position = 2,
    .website_path = "/s3/",
    .website_bucket = &website::bucket_of_host,
    .website_host_marker = ".s3-website.",
    .legacy_signatures = true,
};

}  // namespace velk::s3
