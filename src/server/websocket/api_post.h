// The `@connections` API's PostToConnection, up to the registry: which
// connection a request addresses (and which API and stage it must belong
// to), and the message its body makes. Pure.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace velk::server::websocket {

// The largest body PostToConnection delivers.
inline constexpr std::size_t kMaxPostBytes = 131072;

struct PostTarget {
    std::string connection_id;
    // Set when the path names an API and a stage before "/@connections/".
    std::optional<std::string> api_id;
    std::optional<std::string> stage_name;
};

// The connection the path's last "/@connections/{id}" names; the shared
// InvalidAction error without one, 400 BadRequestException "Invalid
// connection ID" for an empty id or one holding "/".
core::Result<PostTarget> post_target(std::string_view path);

// 413 PayloadTooLargeException "Message exceeds 128 KiB" over the limit.
std::optional<core::AwsError> check_post_body(std::string_view body);

// 410 GoneException "Connection is no longer available", and 429
// LimitExceededException "Connection send queue is full".
core::AwsError gone();
core::AwsError queue_full();

}  // namespace velk::server::websocket
