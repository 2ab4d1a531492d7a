// What CloudWatch Logs offers Lambda in process: the log lines of one
// function run, stored as Lambda stores them. A caller finds the
// implementation among the services built before it
// (`kit::find_implementation<logs::LambdaLogSink>`), so it depends on this
// header only.
//
// Implementations may be called from any thread.
#pragma once

#include "core/error.h"

#include <string_view>

namespace velk::logs {

class LambdaLogSink {
public:
    virtual ~LambdaLogSink() = default;

    // One event per line of `text` in the group "/aws/lambda/{function}" of
    // the ARN's account and region (created when missing), in the stream of
    // the run `request_id`. All or nothing.
    virtual core::Result<void> deliver_lambda_logs(std::string_view function_arn, std::string_view request_id,
                                                   std::string_view text) = 0;
};

}  // namespace velk::logs
