// The inspection console's endpoints that the server front serves itself,
// and the blocking jobs behind them: GET "/velk-api/s3/object" fetches one
// object through the S3 service in process (outside the dispatcher: no
// interceptor, trace entry or unsupported record); a preview refused with 416
// is fetched again without its range.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "server/service.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace velk::server::main {
struct AppState;
}

namespace velk::server::inspection {

// {"message": message} under `status` ("application/json").
core::Response json_error(std::uint16_t status, std::string_view message);

// The answer of console endpoints that are not built yet.
core::Response not_available();

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string percent_encode(std::string_view text);

struct S3ObjectInputs {
    core::RequestContext context;
    core::Request request;
    std::shared_ptr<Service> service;
    bool preview = false;
};

// The job's inputs, or the answer the endpoint gives without running it.
std::variant<S3ObjectInputs, core::Response> s3_object_inputs(const main::AppState& state,
                                                              const core::Request& http_request);

core::Result<core::Response> s3_object_fetch(core::RequestContext context, core::Request request,
                                             std::shared_ptr<Service> service, bool preview);

// The endpoint's answer from the job's result.
core::Response s3_object_answer(core::Result<core::Response> result);

}  // namespace velk::server::inspection
