// The request and response records of the CloudWatch Logs operations velk
// carries out, and the records their answers hold. Plain values; fields carry
// the AWS member names in snake case. Optional scalars are std::optional;
// absent lists and maps are empty. All times are milliseconds since
// 1970-01-01 UTC.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::logs::model {

// Tag maps, ordered by key in ascending byte order.
using StringMap = std::map<std::string, std::string>;

struct CreateLogGroupRequest {
    std::optional<bool> deletion_protection_enabled;
    std::optional<std::string> kms_key_id;
    std::optional<std::string> log_group_class;
    std::string log_group_name;
    StringMap tags;
};

struct DeleteLogGroupRequest {
    std::string log_group_name;
};

struct DeleteRetentionPolicyRequest {
    std::string log_group_name;
};

struct PutRetentionPolicyRequest {
    std::string log_group_name;
    std::int32_t retention_in_days = 0;
};

struct DescribeLogGroupsRequest {
    std::vector<std::string> account_identifiers;
    std::optional<bool> include_linked_accounts;
    std::optional<std::int32_t> limit;
    std::optional<std::string> log_group_class;
    std::vector<std::string> log_group_identifiers;
    std::optional<std::string> log_group_name_pattern;
    std::optional<std::string> log_group_name_prefix;
    std::optional<std::string> next_token;
};

struct LogGroup {
    std::optional<std::string> arn;
    std::optional<bool> bearer_token_authentication_enabled;
    std::optional<std::int64_t> creation_time;
    std::optional<std::string> data_protection_status;
    std::optional<bool> deletion_protection_enabled;
    std::vector<std::string> inherited_properties;
    std::optional<std::string> kms_key_id;
    std::optional<std::string> log_group_arn;
    std::optional<std::string> log_group_class;
    std::optional<std::string> log_group_name;
    std::optional<std::int32_t> metric_filter_count;
    std::optional<std::int32_t> retention_in_days;
    std::optional<std::int64_t> stored_bytes;
};

struct DescribeLogGroupsResponse {
    std::vector<LogGroup> log_groups;
    std::optional<std::string> next_token;
};

struct FilterLogEventsRequest {
    std::optional<std::int64_t> end_time;
    std::optional<std::string> filter_pattern;
    std::optional<bool> interleaved;
    std::optional<std::int32_t> limit;
    std::optional<std::string> log_group_identifier;
    std::optional<std::string> log_group_name;
    std::optional<std::string> log_stream_name_prefix;
    std::vector<std::string> log_stream_names;
    std::optional<std::string> next_token;
    std::optional<std::int64_t> start_time;
    std::optional<bool> unmask;
};

struct FilteredLogEvent {
    std::optional<std::string> event_id;
    std::optional<std::int64_t> ingestion_time;
    std::optional<std::string> log_stream_name;
    std::optional<std::string> message;
    std::optional<std::int64_t> timestamp;
};

struct SearchedLogStream {
    std::optional<std::string> log_stream_name;
    std::optional<bool> searched_completely;
};

struct FilterLogEventsResponse {
    std::vector<FilteredLogEvent> events;
    std::optional<std::string> next_token;
    std::vector<SearchedLogStream> searched_log_streams;
};

struct TagResourceRequest {
    std::string resource_arn;
    StringMap tags;
};

struct UntagResourceRequest {
    std::string resource_arn;
    std::vector<std::string> tag_keys;
};

struct ListTagsForResourceRequest {
    std::string resource_arn;
};

struct ListTagsForResourceResponse {
    StringMap tags;
};

}  // namespace velk::logs::model
