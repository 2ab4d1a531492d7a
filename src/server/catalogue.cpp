#include "server/catalogue.h"

#include "server/params.h"

#include <algorithm>

// Each built service declares its factory in its own header.
#include "services/dynamodb/service.h"
#include "services/logs/service.h"
#include "services/s3/service.h"
#include "services/sns/service.h"
#include "services/sqs/service.h"

namespace velk::server {

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The claims of services not built yet live here until their service takes
// them over.

bool sts_claims(const core::Request& request) {
    static constexpr std::string_view actions[] = {
        "AssumeRole",       "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity", "DecodeAuthorizationMessage",
        "GetAccessKeyInfo", "GetCallerIdentity",  "GetFederationToken",        "GetSessionToken"};
    for (const auto& [k, v] : request_params(request))
        if (k == "Action") return std::find(std::begin(actions), std::end(actions), v) != std::end(actions);
    return false;
}

bool s3_claims(const core::Request& request) { return request.path == "/velk-api/s3/notifications"; }

bool lambda_claims(const core::Request& request) {
    return request.path.starts_with("/2015-03-31/") || request.path.starts_with("/2017-03-31/tags/") ||
           request.path.starts_with("/velk-api/lambda/");
}

bool events_claims(const core::Request& request) {
    auto target = request.header("x-amz-target");
    return (target && target->starts_with("AWSEvents.")) || request.path == "/velk-api/events/deliveries";
}

using enum protocol::WireProtocol;

// One row per service, each a block of its own so that services landing at
// the same time change different lines.
constexpr ServiceRow kRows[] = {
    {
        .name = "sqs",
        .protocol = aws_json_1_0,
        .xml_namespace = "",
        .api_version = "2012-11-05",
        .max_body_bytes = 16 * MiB,
        .factory = &sqs::make_service,
        .claims = nullptr,
    },
    {
        .name = "iam",
        .protocol = aws_query,
        .xml_namespace = "https://iam.amazonaws.com/doc/2010-05-08/",
        .api_version = "2010-05-08",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = nullptr,
    },
    {
        .name = "sts",
        .protocol = aws_query,
        .xml_namespace = "https://sts.amazonaws.com/doc/2011-06-15/",
        .api_version = "2011-06-15",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = &sts_claims,
    },
    {
        .name = "logs",
        .protocol = aws_json_1_1,
        .xml_namespace = "",
        .api_version = "2014-03-28",
        .max_body_bytes = 16 * MiB,
        .factory = &logs::make_service,
        .claims = nullptr,
    },
    {
        // A function's code may come inline: a 50 MB archive, base64 in JSON.
        .name = "lambda",
        .protocol = rest_json,
        .xml_namespace = "",
        .api_version = "2015-03-31",
        .max_body_bytes = 80 * MiB,
        .factory = nullptr,
        .claims = &lambda_claims,
    },
    {
        .name = "events",
        .protocol = aws_json_1_1,
        .xml_namespace = "",
        .api_version = "2015-10-07",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = &events_claims,
    },
    {
        .name = "s3",
        .protocol = rest_xml,
        .xml_namespace = "http://s3.amazonaws.com/doc/2006-03-01/",
        .api_version = "2006-03-01",
        .max_body_bytes = 512 * MiB,
        .factory = &s3::make_service,
        .claims = &s3_claims,
    },
    {
        .name = "dynamodb",
        .protocol = aws_json_1_0,
        .xml_namespace = "",
        .api_version = "2012-08-10",
        .max_body_bytes = 32 * MiB,
        .factory = &dynamodb::make_service,
        .claims = nullptr,
    },
    {
        .name = "ssm",
        .protocol = aws_json_1_1,
        .xml_namespace = "",
        .api_version = "2014-11-06",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = nullptr,
    },
    {
        .name = "secretsmanager",
        .protocol = aws_json_1_1,
        .xml_namespace = "",
        .api_version = "2017-10-17",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = nullptr,
    },
    {
        .name = "sns",
        .protocol = aws_query,
        .xml_namespace = "http://sns.amazonaws.com/doc/2010-03-31/",
        .api_version = "2010-03-31",
        .max_body_bytes = 16 * MiB,
        .factory = &sns::make_service,
        .claims = nullptr,
    },
    {
        .name = "kinesis",
        .protocol = aws_json_1_1,
        .xml_namespace = "",
        .api_version = "2013-12-02",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = nullptr,
    },
    {
        .name = "kms",
        .protocol = aws_json_1_1,
        .xml_namespace = "",
        .api_version = "2014-11-01",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = nullptr,
    },
    {
        // Last: its factory is given every other service (and, once they
        // exist, the Lua-defined ones).
        .name = "cloudformation",
        .protocol = aws_query,
        .xml_namespace = "http://cloudformation.amazonaws.com/doc/2010-05-15/",
        .api_version = "2010-05-15",
        .max_body_bytes = 16 * MiB,
        .factory = nullptr,
        .claims = nullptr,
    },
};

}  // namespace

std::span<const ServiceRow> service_catalogue() { return kRows; }

const ServiceRow* find_service_row(std::string_view name) {
    for (const auto& row : kRows)
        if (row.name == name) return &row;
    return nullptr;
}

std::uint64_t largest_body_bytes() {
    std::uint64_t most = 0;
    for (const auto& row : kRows) most = std::max(most, row.max_body_bytes);
    return most;
}

}  // namespace velk::server
