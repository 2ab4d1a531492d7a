// Amazon Resource Names: "arn:{partition}:{service}:{region}:{account}:{resource}".
//
// Every service names its resources this way and reads the ARNs other
// services hand it (SNS subscriptions to SQS queues, EventBridge targets,
// Lambda event sources), so they are read in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::core::arn {

struct Arn {
    std::string partition;
    std::string service;
    std::string region;
    std::string account_id;
    // Everything after the fifth ":", itself possibly holding ":" and "/"
    // ("function:f:3", "log-group:g:*", "bucket/key").
    std::string resource;

    friend bool operator==(const Arn&, const Arn&) = default;
};

// None unless the text begins "arn:" and has at least six ":"-separated
// pieces. Empty pieces are kept (S3 bucket ARNs name no region or account).
std::optional<Arn> parse(std::string_view text);

// "arn:aws:{service}:{region}:{account}:{resource}".
std::string format(std::string_view service, std::string_view region, std::string_view account_id,
                   std::string_view resource);

}  // namespace velk::core::arn
