// SQS request and result records, and their readers and writers.
//
// Each request record is filled by its reader from the operation's JSON input
// (awsJson 1.0); each result record is turned into the JSON object of the
// answer by its writer. The member tables that drive both live in model.cpp as
// data; the fields here carry the AWS member names in snake case. Optional
// scalars are std::optional; absent lists and maps are empty.
#pragma once

#include "core/error.h"
#include "services/sqs/records.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sqs::model {

struct AddPermissionRequest {
    std::vector<std::string> aws_account_ids;
    std::vector<std::string> actions;
    std::string label;
    std::string queue_url;
};
struct CancelMessageMoveTaskRequest {
    std::string task_handle;
};
struct ChangeMessageVisibilityBatchRequestEntry {
    std::string id;
    std::string receipt_handle;
    std::optional<std::int32_t> visibility_timeout;
};
struct ChangeMessageVisibilityBatchRequest {
    std::vector<ChangeMessageVisibilityBatchRequestEntry> entries;
    std::string queue_url;
};
struct ChangeMessageVisibilityRequest {
    std::string queue_url;
    std::string receipt_handle;
    std::int32_t visibility_timeout = 0;
};
struct CreateQueueRequest {
    StringMap attributes;
    std::string queue_name;
    StringMap tags;
};
struct DeleteMessageBatchRequestEntry {
    std::string id;
    std::string receipt_handle;
};
struct DeleteMessageBatchRequest {
    std::vector<DeleteMessageBatchRequestEntry> entries;
    std::string queue_url;
};
struct DeleteMessageRequest {
    std::string queue_url;
    std::string receipt_handle;
};
// DeleteQueue, PurgeQueue and ListQueueTags take the queue URL alone.
struct QueueUrlRequest {
    std::string queue_url;
};
using DeleteQueueRequest = QueueUrlRequest;
using PurgeQueueRequest = QueueUrlRequest;
using ListQueueTagsRequest = QueueUrlRequest;
struct GetQueueAttributesRequest {
    std::vector<std::string> attribute_names;
    std::string queue_url;
};
struct GetQueueUrlRequest {
    std::string queue_name;
    std::optional<std::string> queue_owner_aws_account_id;
};
struct ListDeadLetterSourceQueuesRequest {
    std::optional<std::int32_t> max_results;
    std::optional<std::string> next_token;
    std::string queue_url;
};
struct ListMessageMoveTasksRequest {
    std::optional<std::int32_t> max_results;
    std::string source_arn;
};
struct ListQueuesRequest {
    std::optional<std::int32_t> max_results;
    std::optional<std::string> next_token;
    std::optional<std::string> queue_name_prefix;
};
struct ReceiveMessageRequest {
    std::vector<std::string> attribute_names;
    std::optional<std::int32_t> max_number_of_messages;
    std::vector<std::string> message_attribute_names;
    std::vector<std::string> message_system_attribute_names;
    std::string queue_url;
    std::optional<std::string> receive_request_attempt_id;
    std::optional<std::int32_t> visibility_timeout;
    std::optional<std::int32_t> wait_time_seconds;
};
struct RemovePermissionRequest {
    std::string label;
    std::string queue_url;
};
struct SendMessageBatchRequestEntry {
    std::optional<std::int32_t> delay_seconds;
    std::string id;
    AttributeMap message_attributes;
    std::string message_body;
    std::optional<std::string> message_deduplication_id;
    std::optional<std::string> message_group_id;
    AttributeMap message_system_attributes;
};
struct SendMessageBatchRequest {
    std::vector<SendMessageBatchRequestEntry> entries;
    std::string queue_url;
};
struct SendMessageRequest {
    std::optional<std::int32_t> delay_seconds;
    AttributeMap message_attributes;
    std::string message_body;
    std::optional<std::string> message_deduplication_id;
    std::optional<std::string> message_group_id;
    AttributeMap message_system_attributes;
    std::string queue_url;
};
struct SetQueueAttributesRequest {
    StringMap attributes;
    std::string queue_url;
};
struct StartMessageMoveTaskRequest {
    std::optional<std::string> destination_arn;
    std::optional<std::int32_t> max_number_of_messages_per_second;
    std::string source_arn;
};
struct TagQueueRequest {
    std::string queue_url;
    StringMap tags;
};
struct UntagQueueRequest {
    std::string queue_url;
    std::vector<std::string> tag_keys;
};

// ---- results ----

struct QueueUrlResult {
    std::optional<std::string> queue_url;
};
using CreateQueueResult = QueueUrlResult;
using GetQueueUrlResult = QueueUrlResult;
struct GetQueueAttributesResult {
    StringMap attributes;
};
struct ListQueueTagsResult {
    StringMap tags;
};
struct ListQueuesResult {
    std::optional<std::string> next_token;
    std::vector<std::string> queue_urls;
};
struct ReceiveMessageResult {
    std::vector<ReceivedMessage> messages;
};
struct SendMessageResult {
    std::optional<std::string> md5_of_message_attributes;
    std::optional<std::string> md5_of_message_body;
    std::optional<std::string> md5_of_message_system_attributes;
    std::optional<std::string> message_id;
    std::optional<std::string> sequence_number;
};
struct SendMessageBatchResultEntry {
    std::string id;
    std::optional<std::string> md5_of_message_attributes;
    std::string md5_of_message_body;
    std::optional<std::string> md5_of_message_system_attributes;
    std::string message_id;
    std::optional<std::string> sequence_number;
};
struct SendMessageBatchResult {
    std::vector<BatchResultErrorEntry> failed;
    std::vector<SendMessageBatchResultEntry> successful;
};
// DeleteMessageBatch and ChangeMessageVisibilityBatch: the successful ids.
struct IdBatchResult {
    std::vector<BatchResultErrorEntry> failed;
    std::vector<std::string> successful;
};
using DeleteMessageBatchResult = IdBatchResult;
using ChangeMessageVisibilityBatchResult = IdBatchResult;

// ---- readers (input JSON value, member path) ----

core::Result<AddPermissionRequest> read_AddPermissionRequest(const boost::json::value& v, std::string_view path);
core::Result<CancelMessageMoveTaskRequest> read_CancelMessageMoveTaskRequest(const boost::json::value& v, std::string_view path);
core::Result<ChangeMessageVisibilityBatchRequest> read_ChangeMessageVisibilityBatchRequest(const boost::json::value& v, std::string_view path);
core::Result<ChangeMessageVisibilityRequest> read_ChangeMessageVisibilityRequest(const boost::json::value& v, std::string_view path);
core::Result<CreateQueueRequest> read_CreateQueueRequest(const boost::json::value& v, std::string_view path);
core::Result<DeleteMessageBatchRequest> read_DeleteMessageBatchRequest(const boost::json::value& v, std::string_view path);
core::Result<DeleteMessageRequest> read_DeleteMessageRequest(const boost::json::value& v, std::string_view path);
core::Result<QueueUrlRequest> read_QueueUrlRequest(const boost::json::value& v, std::string_view path);
core::Result<GetQueueAttributesRequest> read_GetQueueAttributesRequest(const boost::json::value& v, std::string_view path);
core::Result<GetQueueUrlRequest> read_GetQueueUrlRequest(const boost::json::value& v, std::string_view path);
core::Result<ListDeadLetterSourceQueuesRequest> read_ListDeadLetterSourceQueuesRequest(const boost::json::value& v, std::string_view path);
core::Result<ListMessageMoveTasksRequest> read_ListMessageMoveTasksRequest(const boost::json::value& v, std::string_view path);
core::Result<ListQueuesRequest> read_ListQueuesRequest(const boost::json::value& v, std::string_view path);
core::Result<ReceiveMessageRequest> read_ReceiveMessageRequest(const boost::json::value& v, std::string_view path);
core::Result<RemovePermissionRequest> read_RemovePermissionRequest(const boost::json::value& v, std::string_view path);
core::Result<SendMessageBatchRequest> read_SendMessageBatchRequest(const boost::json::value& v, std::string_view path);
core::Result<SendMessageRequest> read_SendMessageRequest(const boost::json::value& v, std::string_view path);
core::Result<SetQueueAttributesRequest> read_SetQueueAttributesRequest(const boost::json::value& v, std::string_view path);
core::Result<StartMessageMoveTaskRequest> read_StartMessageMoveTaskRequest(const boost::json::value& v, std::string_view path);
core::Result<TagQueueRequest> read_TagQueueRequest(const boost::json::value& v, std::string_view path);
core::Result<UntagQueueRequest> read_UntagQueueRequest(const boost::json::value& v, std::string_view path);

core::Result<MessageAttributeValue> read_MessageAttributeValue(const boost::json::value& v, std::string_view path);
// A whole JSON object of MessageAttributeValue objects (also the stored form).
core::Result<AttributeMap> read_attribute_value_map(const boost::json::value& v, std::string_view path);

// ---- writers ----

boost::json::value write_MessageAttributeValue(const MessageAttributeValue& v);
boost::json::value write_attribute_value_map(const AttributeMap& m);
boost::json::value write_QueueUrlResult(const QueueUrlResult& r);
boost::json::value write_GetQueueAttributesResult(const GetQueueAttributesResult& r);
boost::json::value write_ListQueueTagsResult(const ListQueueTagsResult& r);
boost::json::value write_ListQueuesResult(const ListQueuesResult& r);
boost::json::value write_ReceiveMessageResult(const ReceiveMessageResult& r);
boost::json::value write_SendMessageResult(const SendMessageResult& r);
boost::json::value write_SendMessageBatchResult(const SendMessageBatchResult& r);
boost::json::value write_IdBatchResult(const IdBatchResult& r);

}  // namespace velk::sqs::model
