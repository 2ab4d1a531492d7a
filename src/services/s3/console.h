// S3's console endpoint GET "/velk-api/s3/object" (declared in its row): one
// stored object, or one version of it, handed out for download or, with
// preview=true, its first 64 KiB. It sends an ordinary GetObject to the S3
// service in process through the generic service interface, so versioning,
// delete markers, ranges and error answers are S3's own.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/s3/row.h"

#include <string>
#include <string_view>

namespace velk::s3::console {

// Calls `service` once; a preview refused with 416 (an empty object has no
// first byte to range over) is fetched again without its range.
core::Result<core::Response> fetch_object(kit::Service& service, const core::RequestContext& context,
                                          core::Request request, bool preview);

// The endpoint's answer from the fetch: a 2xx answer becomes a download
// (octet-stream, attachment, nosniff); an error is {"message": ...} under
// its status (500 outside 100-999).
core::Response object_answer(core::Result<core::Response> result);

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string percent_encode(std::string_view text);

}  // namespace velk::s3::console
