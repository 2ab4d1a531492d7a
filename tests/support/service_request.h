// Requests as a client sends them to a JSON-protocol service, for tests that
// call a service's entry directly.
#pragma once

#include "core/request.h"

#include <optional>
#include <string>
#include <utility>

namespace velk::test_support {

// `body` to `path` with `method`, naming the operation in x-amz-target when
// `target` is given.
inline core::Request service_request(std::optional<std::string> target, std::string body,
                                     std::string method = "POST", std::string path = "/") {
    core::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    if (target) req.headers.emplace_back("x-amz-target", std::move(*target));
    req.body = std::move(body);
    return req;
}

}  // namespace velk::test_support
