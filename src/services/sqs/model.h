// SQS request and result records, each described once (protocol/bind.h):
// the description beside each record is both its wire shape (member names,
// kinds, required members, members written only when not empty) and the
// binding of its fields, so the operation table reads requests into these
// records and writes results from them directly. The fields carry the AWS
// member names in snake case. Optional scalars are std::optional; absent
// lists and maps are empty. Members are described in ascending byte order of
// their wire names, the order in which readers report the first fault.
#pragma once

#include "core/error.h"
#include "protocol/bind.h"
#include "services/sqs/records.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sqs {

// The shared records of records.h (found by argument-dependent lookup).
constexpr auto describe(protocol::bind::Tag<MessageAttributeValue>) {
    using namespace protocol::bind;
    using R = MessageAttributeValue;
    return record<R>("MessageAttributeValue", field("BinaryListValues", &R::binary_list_values, blob | skip_empty),
                     field("BinaryValue", &R::binary_value, blob), field("DataType", &R::data_type, required),
                     field("StringListValues", &R::string_list_values, skip_empty),
                     field("StringValue", &R::string_value));
}
constexpr auto describe(protocol::bind::Tag<ReceivedMessage>) {
    using namespace protocol::bind;
    using R = ReceivedMessage;
    return record<R>("Message", field("Attributes", &R::attributes, skip_empty), field("Body", &R::body),
                     field("MD5OfBody", &R::md5_of_body),
                     field("MD5OfMessageAttributes", &R::md5_of_message_attributes),
                     field("MessageAttributes", &R::message_attributes, skip_empty),
                     field("MessageId", &R::message_id), field("ReceiptHandle", &R::receipt_handle));
}
constexpr auto describe(protocol::bind::Tag<BatchResultErrorEntry>) {
    using namespace protocol::bind;
    using R = BatchResultErrorEntry;
    return record<R>("BatchResultErrorEntry", field("Code", &R::code), field("Id", &R::id),
                     field("Message", &R::message), field("SenderFault", &R::sender_fault));
}

namespace model {

namespace bind = protocol::bind;

// Declares the description of record `R` (shape name `Name`) from its fields.
#define VELK_SQS_DESCRIBE(R, Name, ...)                          \
    constexpr auto describe(bind::Tag<R>) {                     \
        using namespace protocol::bind;                         \
        using Self [[maybe_unused]] = R;                        \
        return record<R>(Name __VA_OPT__(, ) __VA_ARGS__);      \
    }

struct AddPermissionRequest {
    std::vector<std::string> aws_account_ids;
    std::vector<std::string> actions;
    std::string label;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(AddPermissionRequest, "AddPermissionRequest",
                  field("AWSAccountIds", &Self::aws_account_ids, required),
                  field("Actions", &Self::actions, required), field("Label", &Self::label, required),
                  field("QueueUrl", &Self::queue_url, required))

struct CancelMessageMoveTaskRequest {
    std::string task_handle;
};
VELK_SQS_DESCRIBE(CancelMessageMoveTaskRequest, "CancelMessageMoveTaskRequest",
                  field("TaskHandle", &Self::task_handle, required))

struct ChangeMessageVisibilityBatchRequestEntry {
    std::string id;
    std::string receipt_handle;
    std::optional<std::int32_t> visibility_timeout;
};
VELK_SQS_DESCRIBE(ChangeMessageVisibilityBatchRequestEntry, "ChangeMessageVisibilityBatchRequestEntry",
                  field("Id", &Self::id, required), field("ReceiptHandle", &Self::receipt_handle, required),
                  field("VisibilityTimeout", &Self::visibility_timeout))

struct ChangeMessageVisibilityBatchRequest {
    std::vector<ChangeMessageVisibilityBatchRequestEntry> entries;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(ChangeMessageVisibilityBatchRequest, "ChangeMessageVisibilityBatchRequest",
                  field("Entries", &Self::entries, required), field("QueueUrl", &Self::queue_url, required))

struct ChangeMessageVisibilityRequest {
    std::string queue_url;
    std::string receipt_handle;
    std::int32_t visibility_timeout = 0;
};
VELK_SQS_DESCRIBE(ChangeMessageVisibilityRequest, "ChangeMessageVisibilityRequest",
                  field("QueueUrl", &Self::queue_url, required),
                  field("ReceiptHandle", &Self::receipt_handle, required),
                  field("VisibilityTimeout", &Self::visibility_timeout, required))

struct CreateQueueRequest {
    StringMap attributes;
    std::string queue_name;
    StringMap tags;
};
VELK_SQS_DESCRIBE(CreateQueueRequest, "CreateQueueRequest", field("Attributes", &Self::attributes),
                  field("QueueName", &Self::queue_name, required), field("tags", &Self::tags))

struct DeleteMessageBatchRequestEntry {
    std::string id;
    std::string receipt_handle;
};
VELK_SQS_DESCRIBE(DeleteMessageBatchRequestEntry, "DeleteMessageBatchRequestEntry",
                  field("Id", &Self::id, required), field("ReceiptHandle", &Self::receipt_handle, required))

struct DeleteMessageBatchRequest {
    std::vector<DeleteMessageBatchRequestEntry> entries;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(DeleteMessageBatchRequest, "DeleteMessageBatchRequest", field("Entries", &Self::entries, required),
                  field("QueueUrl", &Self::queue_url, required))

struct DeleteMessageRequest {
    std::string queue_url;
    std::string receipt_handle;
};
VELK_SQS_DESCRIBE(DeleteMessageRequest, "DeleteMessageRequest", field("QueueUrl", &Self::queue_url, required),
                  field("ReceiptHandle", &Self::receipt_handle, required))

// DeleteQueue, PurgeQueue and ListQueueTags take the queue URL alone.
struct QueueUrlRequest {
    std::string queue_url;
};
VELK_SQS_DESCRIBE(QueueUrlRequest, "QueueUrlRequest", field("QueueUrl", &Self::queue_url, required))
using DeleteQueueRequest = QueueUrlRequest;
using PurgeQueueRequest = QueueUrlRequest;
using ListQueueTagsRequest = QueueUrlRequest;

struct GetQueueAttributesRequest {
    std::vector<std::string> attribute_names;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(GetQueueAttributesRequest, "GetQueueAttributesRequest",
                  field("AttributeNames", &Self::attribute_names), field("QueueUrl", &Self::queue_url, required))

struct GetQueueUrlRequest {
    std::string queue_name;
    std::optional<std::string> queue_owner_aws_account_id;
};
VELK_SQS_DESCRIBE(GetQueueUrlRequest, "GetQueueUrlRequest", field("QueueName", &Self::queue_name, required),
                  field("QueueOwnerAWSAccountId", &Self::queue_owner_aws_account_id))

struct ListDeadLetterSourceQueuesRequest {
    std::optional<std::int32_t> max_results;
    std::optional<std::string> next_token;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(ListDeadLetterSourceQueuesRequest, "ListDeadLetterSourceQueuesRequest",
                  field("MaxResults", &Self::max_results), field("NextToken", &Self::next_token),
                  field("QueueUrl", &Self::queue_url, required))

struct ListMessageMoveTasksRequest {
    std::optional<std::int32_t> max_results;
    std::string source_arn;
};
VELK_SQS_DESCRIBE(ListMessageMoveTasksRequest, "ListMessageMoveTasksRequest", field("MaxResults", &Self::max_results),
                  field("SourceArn", &Self::source_arn, required))

struct ListQueuesRequest {
    std::optional<std::int32_t> max_results;
    std::optional<std::string> next_token;
    std::optional<std::string> queue_name_prefix;
};
VELK_SQS_DESCRIBE(ListQueuesRequest, "ListQueuesRequest", field("MaxResults", &Self::max_results),
                  field("NextToken", &Self::next_token), field("QueueNamePrefix", &Self::queue_name_prefix))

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
VELK_SQS_DESCRIBE(ReceiveMessageRequest, "ReceiveMessageRequest", field("AttributeNames", &Self::attribute_names),
                  field("MaxNumberOfMessages", &Self::max_number_of_messages),
                  field("MessageAttributeNames", &Self::message_attribute_names),
                  field("MessageSystemAttributeNames", &Self::message_system_attribute_names),
                  field("QueueUrl", &Self::queue_url, required),
                  field("ReceiveRequestAttemptId", &Self::receive_request_attempt_id),
                  field("VisibilityTimeout", &Self::visibility_timeout),
                  field("WaitTimeSeconds", &Self::wait_time_seconds))

struct RemovePermissionRequest {
    std::string label;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(RemovePermissionRequest, "RemovePermissionRequest", field("Label", &Self::label, required),
                  field("QueueUrl", &Self::queue_url, required))

struct SendMessageBatchRequestEntry {
    std::optional<std::int32_t> delay_seconds;
    std::string id;
    AttributeMap message_attributes;
    std::string message_body;
    std::optional<std::string> message_deduplication_id;
    std::optional<std::string> message_group_id;
    AttributeMap message_system_attributes;
};
VELK_SQS_DESCRIBE(SendMessageBatchRequestEntry, "SendMessageBatchRequestEntry",
                  field("DelaySeconds", &Self::delay_seconds), field("Id", &Self::id, required),
                  field("MessageAttributes", &Self::message_attributes),
                  field("MessageBody", &Self::message_body, required),
                  field("MessageDeduplicationId", &Self::message_deduplication_id),
                  field("MessageGroupId", &Self::message_group_id),
                  field("MessageSystemAttributes", &Self::message_system_attributes))

struct SendMessageBatchRequest {
    std::vector<SendMessageBatchRequestEntry> entries;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(SendMessageBatchRequest, "SendMessageBatchRequest", field("Entries", &Self::entries, required),
                  field("QueueUrl", &Self::queue_url, required))

struct SendMessageRequest {
    std::optional<std::int32_t> delay_seconds;
    AttributeMap message_attributes;
    std::string message_body;
    std::optional<std::string> message_deduplication_id;
    std::optional<std::string> message_group_id;
    AttributeMap message_system_attributes;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(SendMessageRequest, "SendMessageRequest", field("DelaySeconds", &Self::delay_seconds),
                  field("MessageAttributes", &Self::message_attributes),
                  field("MessageBody", &Self::message_body, required),
                  field("MessageDeduplicationId", &Self::message_deduplication_id),
                  field("MessageGroupId", &Self::message_group_id),
                  field("MessageSystemAttributes", &Self::message_system_attributes),
                  field("QueueUrl", &Self::queue_url, required))

struct SetQueueAttributesRequest {
    StringMap attributes;
    std::string queue_url;
};
VELK_SQS_DESCRIBE(SetQueueAttributesRequest, "SetQueueAttributesRequest",
                  field("Attributes", &Self::attributes, required), field("QueueUrl", &Self::queue_url, required))

struct StartMessageMoveTaskRequest {
    std::optional<std::string> destination_arn;
    std::optional<std::int32_t> max_number_of_messages_per_second;
    std::string source_arn;
};
VELK_SQS_DESCRIBE(StartMessageMoveTaskRequest, "StartMessageMoveTaskRequest",
                  field("DestinationArn", &Self::destination_arn),
                  field("MaxNumberOfMessagesPerSecond", &Self::max_number_of_messages_per_second),
                  field("SourceArn", &Self::source_arn, required))

struct TagQueueRequest {
    std::string queue_url;
    StringMap tags;
};
VELK_SQS_DESCRIBE(TagQueueRequest, "TagQueueRequest", field("QueueUrl", &Self::queue_url, required),
                  field("Tags", &Self::tags, required))

struct UntagQueueRequest {
    std::string queue_url;
    std::vector<std::string> tag_keys;
};
VELK_SQS_DESCRIBE(UntagQueueRequest, "UntagQueueRequest", field("QueueUrl", &Self::queue_url, required),
                  field("TagKeys", &Self::tag_keys, required))

// ---- results ----

struct QueueUrlResult {
    std::optional<std::string> queue_url;
};
VELK_SQS_DESCRIBE(QueueUrlResult, "CreateQueueResult", field("QueueUrl", &Self::queue_url))
using CreateQueueResult = QueueUrlResult;
using GetQueueUrlResult = QueueUrlResult;

struct GetQueueAttributesResult {
    StringMap attributes;
};
VELK_SQS_DESCRIBE(GetQueueAttributesResult, "GetQueueAttributesResult",
                  field("Attributes", &Self::attributes, skip_empty))

struct ListQueueTagsResult {
    StringMap tags;
};
VELK_SQS_DESCRIBE(ListQueueTagsResult, "ListQueueTagsResult", field("Tags", &Self::tags, skip_empty))

struct ListQueuesResult {
    std::optional<std::string> next_token;
    std::vector<std::string> queue_urls;
};
VELK_SQS_DESCRIBE(ListQueuesResult, "ListQueuesResult", field("NextToken", &Self::next_token),
                  field("QueueUrls", &Self::queue_urls, skip_empty))

struct ReceiveMessageResult {
    std::vector<ReceivedMessage> messages;
};
VELK_SQS_DESCRIBE(ReceiveMessageResult, "ReceiveMessageResult", field("Messages", &Self::messages, skip_empty))

struct SendMessageResult {
    std::optional<std::string> md5_of_message_attributes;
    std::optional<std::string> md5_of_message_body;
    std::optional<std::string> md5_of_message_system_attributes;
    std::optional<std::string> message_id;
    std::optional<std::string> sequence_number;
};
VELK_SQS_DESCRIBE(SendMessageResult, "SendMessageResult",
                  field("MD5OfMessageAttributes", &Self::md5_of_message_attributes),
                  field("MD5OfMessageBody", &Self::md5_of_message_body),
                  field("MD5OfMessageSystemAttributes", &Self::md5_of_message_system_attributes),
                  field("MessageId", &Self::message_id), field("SequenceNumber", &Self::sequence_number))

struct SendMessageBatchResultEntry {
    std::string id;
    std::optional<std::string> md5_of_message_attributes;
    std::string md5_of_message_body;
    std::optional<std::string> md5_of_message_system_attributes;
    std::string message_id;
    std::optional<std::string> sequence_number;
};
VELK_SQS_DESCRIBE(SendMessageBatchResultEntry, "SendMessageBatchResultEntry", field("Id", &Self::id),
                  field("MD5OfMessageAttributes", &Self::md5_of_message_attributes),
                  field("MD5OfMessageBody", &Self::md5_of_message_body),
                  field("MD5OfMessageSystemAttributes", &Self::md5_of_message_system_attributes),
                  field("MessageId", &Self::message_id), field("SequenceNumber", &Self::sequence_number))

struct SendMessageBatchResult {
    std::vector<BatchResultErrorEntry> failed;
    std::vector<SendMessageBatchResultEntry> successful;
};
VELK_SQS_DESCRIBE(SendMessageBatchResult, "SendMessageBatchResult", field("Failed", &Self::failed, skip_empty),
                  field("Successful", &Self::successful, skip_empty))

// One successful entry of DeleteMessageBatch and ChangeMessageVisibilityBatch:
// its id alone. Built straight from the id.
struct IdEntry {
    std::string id;
    IdEntry() = default;
    IdEntry(std::string entry_id) : id(std::move(entry_id)) {}  // NOLINT(google-explicit-constructor)
    IdEntry(const char* entry_id) : id(entry_id) {}             // NOLINT(google-explicit-constructor)
    friend bool operator==(const IdEntry&, const IdEntry&) = default;
};
VELK_SQS_DESCRIBE(IdEntry, "DeleteMessageBatchResultEntry", field("Id", &Self::id))

// DeleteMessageBatch and ChangeMessageVisibilityBatch: the successful ids.
struct IdBatchResult {
    std::vector<BatchResultErrorEntry> failed;
    std::vector<IdEntry> successful;
};
VELK_SQS_DESCRIBE(IdBatchResult, "DeleteMessageBatchResult", field("Failed", &Self::failed, skip_empty),
                  field("Successful", &Self::successful, skip_empty))
using DeleteMessageBatchResult = IdBatchResult;
using ChangeMessageVisibilityBatchResult = IdBatchResult;

#undef VELK_SQS_DESCRIBE

// ---- readers (input JSON value, member path) and writers ----

// Any request record from the operation's JSON input: the shape reader's
// checks and errors, then the record.
template <class R>
core::Result<R> read(const boost::json::value& v, std::string_view path) {
    return bind::read_json<R>(v, path);
}
// Any result record as the JSON value of the answer.
template <class R>
boost::json::value write(const R& r) {
    return bind::write_json(r);
}

inline core::Result<SendMessageRequest> read_SendMessageRequest(const boost::json::value& v, std::string_view path) {
    return read<SendMessageRequest>(v, path);
}
inline core::Result<SendMessageBatchRequest> read_SendMessageBatchRequest(const boost::json::value& v,
                                                                          std::string_view path) {
    return read<SendMessageBatchRequest>(v, path);
}
inline core::Result<DeleteMessageBatchRequest> read_DeleteMessageBatchRequest(const boost::json::value& v,
                                                                              std::string_view path) {
    return read<DeleteMessageBatchRequest>(v, path);
}
inline core::Result<MessageAttributeValue> read_MessageAttributeValue(const boost::json::value& v,
                                                                      std::string_view path) {
    return read<MessageAttributeValue>(v, path);
}
// A whole JSON object of MessageAttributeValue objects (also the stored form).
core::Result<AttributeMap> read_attribute_value_map(const boost::json::value& v, std::string_view path);

inline boost::json::value write_MessageAttributeValue(const MessageAttributeValue& v) { return write(v); }
boost::json::value write_attribute_value_map(const AttributeMap& m);
inline boost::json::value write_ReceiveMessageResult(const ReceiveMessageResult& r) { return write(r); }
inline boost::json::value write_SendMessageResult(const SendMessageResult& r) { return write(r); }
inline boost::json::value write_IdBatchResult(const IdBatchResult& r) { return write(r); }
inline boost::json::value write_ListQueuesResult(const ListQueuesResult& r) { return write(r); }

}  // namespace model
}  // namespace velk::sqs
