// The CloudWatch Logs service object: the awsJson 1.1 entry, the operations
// velk carries out (log groups, retention, tags, event search) and the
// in-process log delivery the Lambda service calls after each invocation run.
//
// All state lives in the "logs" database; the object holds only its handle.
// Copies of the shared handle (the registry's and Lambda's) share it. Every
// method may be called from any thread: each store access takes the
// database's locks for one read or for the whole transaction of one write,
// and nothing is held between two accesses.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/logs/generated_declarations.h"
#include "services/logs/lambda_logs.h"
#include "services/logs/row.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::logs {

class LogsService final : public kit::ServiceBase<LogsService>, public LambdaLogSink {
public:
    // Opens the "logs" database through the store, migrating it when needed.
    static core::Result<std::shared_ptr<LogsService>> create(core::store::Store& store);
    explicit LogsService(std::shared_ptr<core::store::ServiceDb> db);

    core::Result<void> deliver_lambda_logs(std::string_view function_arn, std::string_view request_id,
                                           std::string_view text) override;
};

// The catalogue's factory: opens the service's database through the store.
namespace service {

// Unix epoch milliseconds now (the process clock, core/clock.h); 0 before
// 1970. The service's only clock.
std::int64_t now_millis();

// 400 "ResourceNotFoundException" for the log group `name`.
core::AwsError group_missing(std::string_view name);

// ---- log groups and retention ----
core::Result<void> create_log_group(LogsService& s, const core::RequestContext& ctx, model::CreateLogGroupRequest req);
core::Result<void> delete_log_group(LogsService& s, const core::RequestContext& ctx, model::DeleteLogGroupRequest req);
core::Result<model::DescribeLogGroupsResponse> describe_log_groups(LogsService& s, const core::RequestContext& ctx,
                                                                   model::DescribeLogGroupsRequest req);
core::Result<void> put_retention_policy(LogsService& s, const core::RequestContext& ctx,
                                        model::PutRetentionPolicyRequest req);
core::Result<void> delete_retention_policy(LogsService& s, const core::RequestContext& ctx,
                                           model::DeleteRetentionPolicyRequest req);

// ---- identifiers and tags ----

// The group a request names: `name` when given, else the identifier, which
// is a bare name or the ARN of a group of the caller's account and region.
core::Result<std::string> parse_log_group_arn(const core::RequestContext& ctx, const std::optional<std::string>& name,
                                              const std::optional<std::string>& identifier);
core::Result<void> tag_resource(LogsService& s, const core::RequestContext& ctx, model::TagResourceRequest req);
core::Result<void> untag_resource(LogsService& s, const core::RequestContext& ctx, model::UntagResourceRequest req);
core::Result<model::ListTagsForResourceResponse> list_tags_for_resource(LogsService& s, const core::RequestContext& ctx,
                                                                        model::ListTagsForResourceRequest req);

// ---- events ----
core::Result<model::FilterLogEventsResponse> filter_log_events(LogsService& s, const core::RequestContext& ctx,
                                                               model::FilterLogEventsRequest req);

// Lambda: stores a run's output, one event per line, in the group
// "/aws/lambda/{function}" of the ARN's account and region (created when
// missing) and the stream "YYYY/MM/DD/[$LATEST]{request id}". All or nothing.
core::Result<void> deliver_lambda_logs(LogsService& s, std::string_view function_arn, std::string_view request_id,
                                       std::string_view text);
// The same at a given time (tests, replays).
core::Result<void> deliver_lambda_logs_at(LogsService& s, std::string_view function_arn, std::string_view request_id,
                                          std::string_view text, std::int64_t now_ms);

}  // namespace service

}  // namespace velk::logs
