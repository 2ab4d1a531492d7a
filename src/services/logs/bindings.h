// The wire descriptions of the records in records.h (protocol/bind.h):
// member names, kinds and required members, in byte order of the names. Only
// the dispatcher includes this; the service works on the plain records.
#pragma once

#include "protocol/bind.h"
#include "services/logs/records.h"

namespace velk::logs::model {

constexpr auto describe(protocol::bind::Tag<CreateLogGroupRequest>) {
    using namespace protocol::bind;
    using R = CreateLogGroupRequest;
    return record<R>("CreateLogGroupRequest", field("deletionProtectionEnabled", &R::deletion_protection_enabled),
                     field("kmsKeyId", &R::kms_key_id), field("logGroupClass", &R::log_group_class),
                     field("logGroupName", &R::log_group_name, required), field("tags", &R::tags, skip_empty));
}

constexpr auto describe(protocol::bind::Tag<DeleteLogGroupRequest>) {
    using namespace protocol::bind;
    return record<DeleteLogGroupRequest>(
        "DeleteLogGroupRequest", field("logGroupName", &DeleteLogGroupRequest::log_group_name, required));
}

constexpr auto describe(protocol::bind::Tag<DeleteRetentionPolicyRequest>) {
    using namespace protocol::bind;
    return record<DeleteRetentionPolicyRequest>(
        "DeleteRetentionPolicyRequest",
        field("logGroupName", &DeleteRetentionPolicyRequest::log_group_name, required));
}

constexpr auto describe(protocol::bind::Tag<PutRetentionPolicyRequest>) {
    using namespace protocol::bind;
    using R = PutRetentionPolicyRequest;
    return record<R>("PutRetentionPolicyRequest", field("logGroupName", &R::log_group_name, required),
                     field("retentionInDays", &R::retention_in_days, required));
}

constexpr auto describe(protocol::bind::Tag<DescribeLogGroupsRequest>) {
    using namespace protocol::bind;
    using R = DescribeLogGroupsRequest;
    return record<R>("DescribeLogGroupsRequest", field("accountIdentifiers", &R::account_identifiers, skip_empty),
                     field("includeLinkedAccounts", &R::include_linked_accounts), field("limit", &R::limit),
                     field("logGroupClass", &R::log_group_class),
                     field("logGroupIdentifiers", &R::log_group_identifiers, skip_empty),
                     field("logGroupNamePattern", &R::log_group_name_pattern),
                     field("logGroupNamePrefix", &R::log_group_name_prefix), field("nextToken", &R::next_token));
}

constexpr auto describe(protocol::bind::Tag<LogGroup>) {
    using namespace protocol::bind;
    using R = LogGroup;
    return record<R>("LogGroup", field("arn", &R::arn),
                     field("bearerTokenAuthenticationEnabled", &R::bearer_token_authentication_enabled),
                     field("creationTime", &R::creation_time),
                     field("dataProtectionStatus", &R::data_protection_status),
                     field("deletionProtectionEnabled", &R::deletion_protection_enabled),
                     field("inheritedProperties", &R::inherited_properties, skip_empty),
                     field("kmsKeyId", &R::kms_key_id), field("logGroupArn", &R::log_group_arn),
                     field("logGroupClass", &R::log_group_class), field("logGroupName", &R::log_group_name),
                     field("metricFilterCount", &R::metric_filter_count),
                     field("retentionInDays", &R::retention_in_days), field("storedBytes", &R::stored_bytes));
}

constexpr auto describe(protocol::bind::Tag<DescribeLogGroupsResponse>) {
    using namespace protocol::bind;
    using R = DescribeLogGroupsResponse;
    return record<R>("DescribeLogGroupsResponse", field("logGroups", &R::log_groups, skip_empty),
                     field("nextToken", &R::next_token));
}

constexpr auto describe(protocol::bind::Tag<FilterLogEventsRequest>) {
    using namespace protocol::bind;
    using R = FilterLogEventsRequest;
    return record<R>("FilterLogEventsRequest", field("endTime", &R::end_time),
                     field("filterPattern", &R::filter_pattern), field("interleaved", &R::interleaved),
                     field("limit", &R::limit), field("logGroupIdentifier", &R::log_group_identifier),
                     field("logGroupName", &R::log_group_name),
                     field("logStreamNamePrefix", &R::log_stream_name_prefix),
                     field("logStreamNames", &R::log_stream_names, skip_empty), field("nextToken", &R::next_token),
                     field("startTime", &R::start_time), field("unmask", &R::unmask));
}

constexpr auto describe(protocol::bind::Tag<FilteredLogEvent>) {
    using namespace protocol::bind;
    using R = FilteredLogEvent;
    return record<R>("FilteredLogEvent", field("eventId", &R::event_id), field("ingestionTime", &R::ingestion_time),
                     field("logStreamName", &R::log_stream_name), field("message", &R::message),
                     field("timestamp", &R::timestamp));
}

constexpr auto describe(protocol::bind::Tag<SearchedLogStream>) {
    using namespace protocol::bind;
    using R = SearchedLogStream;
    return record<R>("SearchedLogStream", field("logStreamName", &R::log_stream_name),
                     field("searchedCompletely", &R::searched_completely));
}

constexpr auto describe(protocol::bind::Tag<FilterLogEventsResponse>) {
    using namespace protocol::bind;
    using R = FilterLogEventsResponse;
    return record<R>("FilterLogEventsResponse", field("events", &R::events, skip_empty),
                     field("nextToken", &R::next_token),
                     field("searchedLogStreams", &R::searched_log_streams, skip_empty));
}

constexpr auto describe(protocol::bind::Tag<TagResourceRequest>) {
    using namespace protocol::bind;
    using R = TagResourceRequest;
    return record<R>("TagResourceRequest", field("resourceArn", &R::resource_arn, required),
                     field("tags", &R::tags, required));
}

constexpr auto describe(protocol::bind::Tag<UntagResourceRequest>) {
    using namespace protocol::bind;
    using R = UntagResourceRequest;
    return record<R>("UntagResourceRequest", field("resourceArn", &R::resource_arn, required),
                     field("tagKeys", &R::tag_keys, required));
}

constexpr auto describe(protocol::bind::Tag<ListTagsForResourceRequest>) {
    using namespace protocol::bind;
    return record<ListTagsForResourceRequest>(
        "ListTagsForResourceRequest", field("resourceArn", &ListTagsForResourceRequest::resource_arn, required));
}

constexpr auto describe(protocol::bind::Tag<ListTagsForResourceResponse>) {
    using namespace protocol::bind;
    return record<ListTagsForResourceResponse>(
        "ListTagsForResourceResponse", field("tags", &ListTagsForResourceResponse::tags, skip_empty));
}

}  // namespace velk::logs::model
