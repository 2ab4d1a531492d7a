// The bucket lookup that most operations start with, with its
// expected-owner check.
#pragma once

#include "core/error.h"
#include "services/s3/service.h"

#include <optional>
#include <string>

namespace velk::s3::wire {

// The bucket `name`, checked against the owner the request expects:
// 404 NoSuchBucket (naming the bucket), 403 AccessDenied for another owner.
core::Result<BucketRow> load_bucket(core::sqlite::Connection& db, const std::string& name,
                                    const std::optional<std::string>& expected_owner);

}  // namespace velk::s3::wire
