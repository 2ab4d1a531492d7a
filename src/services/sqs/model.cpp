// The SQS shapes as data, and the thin layer that turns the codec's
// normalized documents into the typed records of model.h and back.
#include "services/sqs/model.h"

#include "protocol/awsjson.h"
#include "protocol/document.h"
#include "protocol/shape.h"

#include <boost/json.hpp>

namespace velk::sqs::model {

namespace shape = protocol::shape;
namespace doc = protocol::doc;
using shape::required;
using shape::skip_empty;

namespace {

// ---- shared shapes ----

constexpr shape::Member kMessageAttributeValueMembers[] = {
    {"BinaryListValues", shape::blob_list, skip_empty},
    {"BinaryValue", shape::blob},
    {"DataType", shape::string, required},
    {"StringListValues", shape::string_list, skip_empty},
    {"StringValue", shape::string},
};
constexpr shape::Type kMessageAttributeValue = shape::structure("MessageAttributeValue", kMessageAttributeValueMembers);
constexpr shape::Type kAttributeValueMap = shape::map_of(kMessageAttributeValue, "MessageBodyAttributeMap");

// ---- request shapes (members in ascending byte order of their names) ----

constexpr shape::Member kAddPermissionMembers[] = {
    {"AWSAccountIds", shape::string_list, required},
    {"Actions", shape::string_list, required},
    {"Label", shape::string, required},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kAddPermissionRequest = shape::structure("AddPermissionRequest", kAddPermissionMembers);

constexpr shape::Member kCancelMessageMoveTaskMembers[] = {
    {"TaskHandle", shape::string, required},
};
constexpr shape::Type kCancelMessageMoveTaskRequest =
    shape::structure("CancelMessageMoveTaskRequest", kCancelMessageMoveTaskMembers);

constexpr shape::Member kChangeVisibilityEntryMembers[] = {
    {"Id", shape::string, required},
    {"ReceiptHandle", shape::string, required},
    {"VisibilityTimeout", shape::integer},
};
constexpr shape::Type kChangeVisibilityEntry =
    shape::structure("ChangeMessageVisibilityBatchRequestEntry", kChangeVisibilityEntryMembers);
constexpr shape::Type kChangeVisibilityEntryList = shape::list_of(kChangeVisibilityEntry);
constexpr shape::Member kChangeVisibilityBatchMembers[] = {
    {"Entries", kChangeVisibilityEntryList, required},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kChangeMessageVisibilityBatchRequest =
    shape::structure("ChangeMessageVisibilityBatchRequest", kChangeVisibilityBatchMembers);

constexpr shape::Member kChangeVisibilityMembers[] = {
    {"QueueUrl", shape::string, required},
    {"ReceiptHandle", shape::string, required},
    {"VisibilityTimeout", shape::integer, required},
};
constexpr shape::Type kChangeMessageVisibilityRequest =
    shape::structure("ChangeMessageVisibilityRequest", kChangeVisibilityMembers);

constexpr shape::Member kCreateQueueMembers[] = {
    {"Attributes", shape::string_map},
    {"QueueName", shape::string, required},
    {"tags", shape::string_map},
};
constexpr shape::Type kCreateQueueRequest = shape::structure("CreateQueueRequest", kCreateQueueMembers);

constexpr shape::Member kDeleteEntryMembers[] = {
    {"Id", shape::string, required},
    {"ReceiptHandle", shape::string, required},
};
constexpr shape::Type kDeleteEntry = shape::structure("DeleteMessageBatchRequestEntry", kDeleteEntryMembers);
constexpr shape::Type kDeleteEntryList = shape::list_of(kDeleteEntry);
constexpr shape::Member kDeleteBatchMembers[] = {
    {"Entries", kDeleteEntryList, required},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kDeleteMessageBatchRequest = shape::structure("DeleteMessageBatchRequest", kDeleteBatchMembers);

constexpr shape::Member kDeleteMessageMembers[] = {
    {"QueueUrl", shape::string, required},
    {"ReceiptHandle", shape::string, required},
};
constexpr shape::Type kDeleteMessageRequest = shape::structure("DeleteMessageRequest", kDeleteMessageMembers);

constexpr shape::Member kQueueUrlMembers[] = {
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kQueueUrlRequest = shape::structure("QueueUrlRequest", kQueueUrlMembers);

constexpr shape::Member kGetQueueAttributesMembers[] = {
    {"AttributeNames", shape::string_list},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kGetQueueAttributesRequest =
    shape::structure("GetQueueAttributesRequest", kGetQueueAttributesMembers);

constexpr shape::Member kGetQueueUrlMembers[] = {
    {"QueueName", shape::string, required},
    {"QueueOwnerAWSAccountId", shape::string},
};
constexpr shape::Type kGetQueueUrlRequest = shape::structure("GetQueueUrlRequest", kGetQueueUrlMembers);

constexpr shape::Member kListDeadLetterSourceQueuesMembers[] = {
    {"MaxResults", shape::integer},
    {"NextToken", shape::string},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kListDeadLetterSourceQueuesRequest =
    shape::structure("ListDeadLetterSourceQueuesRequest", kListDeadLetterSourceQueuesMembers);

constexpr shape::Member kListMessageMoveTasksMembers[] = {
    {"MaxResults", shape::integer},
    {"SourceArn", shape::string, required},
};
constexpr shape::Type kListMessageMoveTasksRequest =
    shape::structure("ListMessageMoveTasksRequest", kListMessageMoveTasksMembers);

constexpr shape::Member kListQueuesMembers[] = {
    {"MaxResults", shape::integer},
    {"NextToken", shape::string},
    {"QueueNamePrefix", shape::string},
};
constexpr shape::Type kListQueuesRequest = shape::structure("ListQueuesRequest", kListQueuesMembers);

constexpr shape::Member kReceiveMessageMembers[] = {
    {"AttributeNames", shape::string_list},
    {"MaxNumberOfMessages", shape::integer},
    {"MessageAttributeNames", shape::string_list},
    {"MessageSystemAttributeNames", shape::string_list},
    {"QueueUrl", shape::string, required},
    {"ReceiveRequestAttemptId", shape::string},
    {"VisibilityTimeout", shape::integer},
    {"WaitTimeSeconds", shape::integer},
};
constexpr shape::Type kReceiveMessageRequest = shape::structure("ReceiveMessageRequest", kReceiveMessageMembers);

constexpr shape::Member kRemovePermissionMembers[] = {
    {"Label", shape::string, required},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kRemovePermissionRequest = shape::structure("RemovePermissionRequest", kRemovePermissionMembers);

constexpr shape::Member kSendEntryMembers[] = {
    {"DelaySeconds", shape::integer},
    {"Id", shape::string, required},
    {"MessageAttributes", kAttributeValueMap},
    {"MessageBody", shape::string, required},
    {"MessageDeduplicationId", shape::string},
    {"MessageGroupId", shape::string},
    {"MessageSystemAttributes", kAttributeValueMap},
};
constexpr shape::Type kSendEntry = shape::structure("SendMessageBatchRequestEntry", kSendEntryMembers);
constexpr shape::Type kSendEntryList = shape::list_of(kSendEntry);
constexpr shape::Member kSendBatchMembers[] = {
    {"Entries", kSendEntryList, required},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kSendMessageBatchRequest = shape::structure("SendMessageBatchRequest", kSendBatchMembers);

constexpr shape::Member kSendMessageMembers[] = {
    {"DelaySeconds", shape::integer},
    {"MessageAttributes", kAttributeValueMap},
    {"MessageBody", shape::string, required},
    {"MessageDeduplicationId", shape::string},
    {"MessageGroupId", shape::string},
    {"MessageSystemAttributes", kAttributeValueMap},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kSendMessageRequest = shape::structure("SendMessageRequest", kSendMessageMembers);

constexpr shape::Member kSetQueueAttributesMembers[] = {
    {"Attributes", shape::string_map, required},
    {"QueueUrl", shape::string, required},
};
constexpr shape::Type kSetQueueAttributesRequest =
    shape::structure("SetQueueAttributesRequest", kSetQueueAttributesMembers);

constexpr shape::Member kStartMessageMoveTaskMembers[] = {
    {"DestinationArn", shape::string},
    {"MaxNumberOfMessagesPerSecond", shape::integer},
    {"SourceArn", shape::string, required},
};
constexpr shape::Type kStartMessageMoveTaskRequest =
    shape::structure("StartMessageMoveTaskRequest", kStartMessageMoveTaskMembers);

constexpr shape::Member kTagQueueMembers[] = {
    {"QueueUrl", shape::string, required},
    {"Tags", shape::string_map, required},
};
constexpr shape::Type kTagQueueRequest = shape::structure("TagQueueRequest", kTagQueueMembers);

constexpr shape::Member kUntagQueueMembers[] = {
    {"QueueUrl", shape::string, required},
    {"TagKeys", shape::string_list, required},
};
constexpr shape::Type kUntagQueueRequest = shape::structure("UntagQueueRequest", kUntagQueueMembers);

// ---- result shapes ----

constexpr shape::Member kBatchResultErrorEntryMembers[] = {
    {"Code", shape::string},
    {"Id", shape::string},
    {"Message", shape::string},
    {"SenderFault", shape::boolean},
};
constexpr shape::Type kBatchResultErrorEntry = shape::structure("BatchResultErrorEntry", kBatchResultErrorEntryMembers);
constexpr shape::Type kBatchResultErrorEntryList = shape::list_of(kBatchResultErrorEntry);

constexpr shape::Member kIdEntryMembers[] = {
    {"Id", shape::string},
};
constexpr shape::Type kIdEntry = shape::structure("DeleteMessageBatchResultEntry", kIdEntryMembers);
constexpr shape::Type kIdEntryList = shape::list_of(kIdEntry);
constexpr shape::Member kIdBatchResultMembers[] = {
    {"Failed", kBatchResultErrorEntryList, skip_empty},
    {"Successful", kIdEntryList, skip_empty},
};
constexpr shape::Type kIdBatchResult = shape::structure("DeleteMessageBatchResult", kIdBatchResultMembers);

constexpr shape::Member kQueueUrlResultMembers[] = {
    {"QueueUrl", shape::string},
};
constexpr shape::Type kQueueUrlResult = shape::structure("CreateQueueResult", kQueueUrlResultMembers);

constexpr shape::Member kGetQueueAttributesResultMembers[] = {
    {"Attributes", shape::string_map, skip_empty},
};
constexpr shape::Type kGetQueueAttributesResult =
    shape::structure("GetQueueAttributesResult", kGetQueueAttributesResultMembers);

constexpr shape::Member kListQueueTagsResultMembers[] = {
    {"Tags", shape::string_map, skip_empty},
};
constexpr shape::Type kListQueueTagsResult = shape::structure("ListQueueTagsResult", kListQueueTagsResultMembers);

constexpr shape::Member kListQueuesResultMembers[] = {
    {"NextToken", shape::string},
    {"QueueUrls", shape::string_list, skip_empty},
};
constexpr shape::Type kListQueuesResult = shape::structure("ListQueuesResult", kListQueuesResultMembers);

constexpr shape::Member kMessageMembers[] = {
    {"Attributes", shape::string_map, skip_empty},
    {"Body", shape::string},
    {"MD5OfBody", shape::string},
    {"MD5OfMessageAttributes", shape::string},
    {"MessageAttributes", kAttributeValueMap, skip_empty},
    {"MessageId", shape::string},
    {"ReceiptHandle", shape::string},
};
constexpr shape::Type kMessage = shape::structure("Message", kMessageMembers);
constexpr shape::Type kMessageList = shape::list_of(kMessage);
constexpr shape::Member kReceiveMessageResultMembers[] = {
    {"Messages", kMessageList, skip_empty},
};
constexpr shape::Type kReceiveMessageResult = shape::structure("ReceiveMessageResult", kReceiveMessageResultMembers);

constexpr shape::Member kSendMessageResultMembers[] = {
    {"MD5OfMessageAttributes", shape::string},
    {"MD5OfMessageBody", shape::string},
    {"MD5OfMessageSystemAttributes", shape::string},
    {"MessageId", shape::string},
    {"SequenceNumber", shape::string},
};
constexpr shape::Type kSendMessageResult = shape::structure("SendMessageResult", kSendMessageResultMembers);

constexpr shape::Member kSendBatchResultEntryMembers[] = {
    {"Id", shape::string},
    {"MD5OfMessageAttributes", shape::string},
    {"MD5OfMessageBody", shape::string},
    {"MD5OfMessageSystemAttributes", shape::string},
    {"MessageId", shape::string},
    {"SequenceNumber", shape::string},
};
constexpr shape::Type kSendBatchResultEntry = shape::structure("SendMessageBatchResultEntry", kSendBatchResultEntryMembers);
constexpr shape::Type kSendBatchResultEntryList = shape::list_of(kSendBatchResultEntry);
constexpr shape::Member kSendBatchResultMembers[] = {
    {"Failed", kBatchResultErrorEntryList, skip_empty},
    {"Successful", kSendBatchResultEntryList, skip_empty},
};
constexpr shape::Type kSendMessageBatchResult = shape::structure("SendMessageBatchResult", kSendBatchResultMembers);

// ---- document helpers ----

std::string str(const boost::json::value& d, std::string_view name) { return doc::get_string(d, name).value_or(""); }

MessageAttributeValue attribute_from_doc(const boost::json::value& d) {
    MessageAttributeValue v;
    v.binary_list_values = doc::get_string_list(d, "BinaryListValues");
    v.binary_value = doc::get_string(d, "BinaryValue");
    v.data_type = str(d, "DataType");
    v.string_list_values = doc::get_string_list(d, "StringListValues");
    v.string_value = doc::get_string(d, "StringValue");
    return v;
}

AttributeMap attribute_map_from_doc(const boost::json::value& d, std::string_view name) {
    AttributeMap out;
    for (const auto& member : doc::get_object(d, name))
        out.emplace(std::string(member.key()), attribute_from_doc(member.value()));
    return out;
}

boost::json::object attribute_to_doc(const MessageAttributeValue& v) {
    boost::json::object o;
    doc::put_string_list(o, "BinaryListValues", v.binary_list_values);
    doc::put_optional_string(o, "BinaryValue", v.binary_value);
    doc::put_string(o, "DataType", std::string_view(v.data_type));
    doc::put_string_list(o, "StringListValues", v.string_list_values);
    doc::put_optional_string(o, "StringValue", v.string_value);
    return o;
}

boost::json::object attribute_map_to_doc(const AttributeMap& m) {
    boost::json::object o;
    for (const auto& [name, value] : m) o[name] = attribute_to_doc(value);
    return o;
}

boost::json::array error_entries_to_doc(const std::vector<BatchResultErrorEntry>& entries) {
    boost::json::array a;
    for (const auto& e : entries) {
        boost::json::object o;
        doc::put_string(o, "Code", std::string_view(e.code));
        doc::put_string(o, "Id", std::string_view(e.id));
        doc::put_optional_string(o, "Message", e.message);
        doc::put_bool(o, "SenderFault", e.sender_fault);
        a.push_back(std::move(o));
    }
    return a;
}

// Reads `v` as `shape` and hands the normalized document to `fill`.
template <class R, class F>
core::Result<R> read_with(const shape::Type& type, const boost::json::value& v, std::string_view path, F&& fill) {
    auto d = protocol::json::read_shape(type, v, path);
    if (!d) return core::fail(std::move(d.error()));
    R r;
    fill(r, *d);
    return r;
}

}  // namespace

core::Result<AddPermissionRequest> read_AddPermissionRequest(const boost::json::value& v, std::string_view path) {
    return read_with<AddPermissionRequest>(kAddPermissionRequest, v, path, [](auto& r, const auto& d) {
        r.aws_account_ids = doc::get_string_list(d, "AWSAccountIds");
        r.actions = doc::get_string_list(d, "Actions");
        r.label = str(d, "Label");
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<CancelMessageMoveTaskRequest> read_CancelMessageMoveTaskRequest(const boost::json::value& v,
                                                                             std::string_view path) {
    return read_with<CancelMessageMoveTaskRequest>(kCancelMessageMoveTaskRequest, v, path,
                                                   [](auto& r, const auto& d) { r.task_handle = str(d, "TaskHandle"); });
}

core::Result<ChangeMessageVisibilityBatchRequest> read_ChangeMessageVisibilityBatchRequest(const boost::json::value& v,
                                                                                           std::string_view path) {
    return read_with<ChangeMessageVisibilityBatchRequest>(
        kChangeMessageVisibilityBatchRequest, v, path, [](auto& r, const auto& d) {
            for (const auto& e : doc::get_list(d, "Entries"))
                r.entries.push_back({str(e, "Id"), str(e, "ReceiptHandle"), doc::get_i32(e, "VisibilityTimeout")});
            r.queue_url = str(d, "QueueUrl");
        });
}

core::Result<ChangeMessageVisibilityRequest> read_ChangeMessageVisibilityRequest(const boost::json::value& v,
                                                                                 std::string_view path) {
    return read_with<ChangeMessageVisibilityRequest>(kChangeMessageVisibilityRequest, v, path, [](auto& r, const auto& d) {
        r.queue_url = str(d, "QueueUrl");
        r.receipt_handle = str(d, "ReceiptHandle");
        r.visibility_timeout = doc::get_i32(d, "VisibilityTimeout").value_or(0);
    });
}

core::Result<CreateQueueRequest> read_CreateQueueRequest(const boost::json::value& v, std::string_view path) {
    return read_with<CreateQueueRequest>(kCreateQueueRequest, v, path, [](auto& r, const auto& d) {
        r.attributes = doc::get_string_map(d, "Attributes");
        r.queue_name = str(d, "QueueName");
        r.tags = doc::get_string_map(d, "tags");
    });
}

core::Result<DeleteMessageBatchRequest> read_DeleteMessageBatchRequest(const boost::json::value& v,
                                                                       std::string_view path) {
    return read_with<DeleteMessageBatchRequest>(kDeleteMessageBatchRequest, v, path, [](auto& r, const auto& d) {
        for (const auto& e : doc::get_list(d, "Entries")) r.entries.push_back({str(e, "Id"), str(e, "ReceiptHandle")});
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<DeleteMessageRequest> read_DeleteMessageRequest(const boost::json::value& v, std::string_view path) {
    return read_with<DeleteMessageRequest>(kDeleteMessageRequest, v, path, [](auto& r, const auto& d) {
        r.queue_url = str(d, "QueueUrl");
        r.receipt_handle = str(d, "ReceiptHandle");
    });
}

core::Result<QueueUrlRequest> read_QueueUrlRequest(const boost::json::value& v, std::string_view path) {
    return read_with<QueueUrlRequest>(kQueueUrlRequest, v, path,
                                      [](auto& r, const auto& d) { r.queue_url = str(d, "QueueUrl"); });
}

core::Result<GetQueueAttributesRequest> read_GetQueueAttributesRequest(const boost::json::value& v,
                                                                       std::string_view path) {
    return read_with<GetQueueAttributesRequest>(kGetQueueAttributesRequest, v, path, [](auto& r, const auto& d) {
        r.attribute_names = doc::get_string_list(d, "AttributeNames");
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<GetQueueUrlRequest> read_GetQueueUrlRequest(const boost::json::value& v, std::string_view path) {
    return read_with<GetQueueUrlRequest>(kGetQueueUrlRequest, v, path, [](auto& r, const auto& d) {
        r.queue_name = str(d, "QueueName");
        r.queue_owner_aws_account_id = doc::get_string(d, "QueueOwnerAWSAccountId");
    });
}

core::Result<ListDeadLetterSourceQueuesRequest> read_ListDeadLetterSourceQueuesRequest(const boost::json::value& v,
                                                                                       std::string_view path) {
    return read_with<ListDeadLetterSourceQueuesRequest>(kListDeadLetterSourceQueuesRequest, v, path,
                                                        [](auto& r, const auto& d) {
                                                            r.max_results = doc::get_i32(d, "MaxResults");
                                                            r.next_token = doc::get_string(d, "NextToken");
                                                            r.queue_url = str(d, "QueueUrl");
                                                        });
}

core::Result<ListMessageMoveTasksRequest> read_ListMessageMoveTasksRequest(const boost::json::value& v,
                                                                           std::string_view path) {
    return read_with<ListMessageMoveTasksRequest>(kListMessageMoveTasksRequest, v, path, [](auto& r, const auto& d) {
        r.max_results = doc::get_i32(d, "MaxResults");
        r.source_arn = str(d, "SourceArn");
    });
}

core::Result<ListQueuesRequest> read_ListQueuesRequest(const boost::json::value& v, std::string_view path) {
    return read_with<ListQueuesRequest>(kListQueuesRequest, v, path, [](auto& r, const auto& d) {
        r.max_results = doc::get_i32(d, "MaxResults");
        r.next_token = doc::get_string(d, "NextToken");
        r.queue_name_prefix = doc::get_string(d, "QueueNamePrefix");
    });
}

core::Result<ReceiveMessageRequest> read_ReceiveMessageRequest(const boost::json::value& v, std::string_view path) {
    return read_with<ReceiveMessageRequest>(kReceiveMessageRequest, v, path, [](auto& r, const auto& d) {
        r.attribute_names = doc::get_string_list(d, "AttributeNames");
        r.max_number_of_messages = doc::get_i32(d, "MaxNumberOfMessages");
        r.message_attribute_names = doc::get_string_list(d, "MessageAttributeNames");
        r.message_system_attribute_names = doc::get_string_list(d, "MessageSystemAttributeNames");
        r.queue_url = str(d, "QueueUrl");
        r.receive_request_attempt_id = doc::get_string(d, "ReceiveRequestAttemptId");
        r.visibility_timeout = doc::get_i32(d, "VisibilityTimeout");
        r.wait_time_seconds = doc::get_i32(d, "WaitTimeSeconds");
    });
}

core::Result<RemovePermissionRequest> read_RemovePermissionRequest(const boost::json::value& v, std::string_view path) {
    return read_with<RemovePermissionRequest>(kRemovePermissionRequest, v, path, [](auto& r, const auto& d) {
        r.label = str(d, "Label");
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<SendMessageBatchRequest> read_SendMessageBatchRequest(const boost::json::value& v, std::string_view path) {
    return read_with<SendMessageBatchRequest>(kSendMessageBatchRequest, v, path, [](auto& r, const auto& d) {
        for (const auto& e : doc::get_list(d, "Entries")) {
            SendMessageBatchRequestEntry entry;
            entry.delay_seconds = doc::get_i32(e, "DelaySeconds");
            entry.id = str(e, "Id");
            entry.message_attributes = attribute_map_from_doc(e, "MessageAttributes");
            entry.message_body = str(e, "MessageBody");
            entry.message_deduplication_id = doc::get_string(e, "MessageDeduplicationId");
            entry.message_group_id = doc::get_string(e, "MessageGroupId");
            entry.message_system_attributes = attribute_map_from_doc(e, "MessageSystemAttributes");
            r.entries.push_back(std::move(entry));
        }
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<SendMessageRequest> read_SendMessageRequest(const boost::json::value& v, std::string_view path) {
    return read_with<SendMessageRequest>(kSendMessageRequest, v, path, [](auto& r, const auto& d) {
        r.delay_seconds = doc::get_i32(d, "DelaySeconds");
        r.message_attributes = attribute_map_from_doc(d, "MessageAttributes");
        r.message_body = str(d, "MessageBody");
        r.message_deduplication_id = doc::get_string(d, "MessageDeduplicationId");
        r.message_group_id = doc::get_string(d, "MessageGroupId");
        r.message_system_attributes = attribute_map_from_doc(d, "MessageSystemAttributes");
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<SetQueueAttributesRequest> read_SetQueueAttributesRequest(const boost::json::value& v,
                                                                       std::string_view path) {
    return read_with<SetQueueAttributesRequest>(kSetQueueAttributesRequest, v, path, [](auto& r, const auto& d) {
        r.attributes = doc::get_string_map(d, "Attributes");
        r.queue_url = str(d, "QueueUrl");
    });
}

core::Result<StartMessageMoveTaskRequest> read_StartMessageMoveTaskRequest(const boost::json::value& v,
                                                                           std::string_view path) {
    return read_with<StartMessageMoveTaskRequest>(kStartMessageMoveTaskRequest, v, path, [](auto& r, const auto& d) {
        r.destination_arn = doc::get_string(d, "DestinationArn");
        r.max_number_of_messages_per_second = doc::get_i32(d, "MaxNumberOfMessagesPerSecond");
        r.source_arn = str(d, "SourceArn");
    });
}

core::Result<TagQueueRequest> read_TagQueueRequest(const boost::json::value& v, std::string_view path) {
    return read_with<TagQueueRequest>(kTagQueueRequest, v, path, [](auto& r, const auto& d) {
        r.queue_url = str(d, "QueueUrl");
        r.tags = doc::get_string_map(d, "Tags");
    });
}

core::Result<UntagQueueRequest> read_UntagQueueRequest(const boost::json::value& v, std::string_view path) {
    return read_with<UntagQueueRequest>(kUntagQueueRequest, v, path, [](auto& r, const auto& d) {
        r.queue_url = str(d, "QueueUrl");
        r.tag_keys = doc::get_string_list(d, "TagKeys");
    });
}

core::Result<MessageAttributeValue> read_MessageAttributeValue(const boost::json::value& v, std::string_view path) {
    auto d = protocol::json::read_shape(kMessageAttributeValue, v, path);
    if (!d) return core::fail(std::move(d.error()));
    return attribute_from_doc(*d);
}

core::Result<AttributeMap> read_attribute_value_map(const boost::json::value& v, std::string_view path) {
    auto d = protocol::json::read_typed(kAttributeValueMap, v, path);
    if (!d) return core::fail(std::move(d.error()));
    AttributeMap out;
    if (d->is_object())
        for (const auto& member : d->as_object())
            out.emplace(std::string(member.key()), attribute_from_doc(member.value()));
    return out;
}

boost::json::value write_MessageAttributeValue(const MessageAttributeValue& v) {
    return protocol::json::write_shape(kMessageAttributeValue, attribute_to_doc(v));
}

boost::json::value write_attribute_value_map(const AttributeMap& m) {
    boost::json::object out;
    for (const auto& [name, value] : m) out[name] = write_MessageAttributeValue(value);
    return out;
}

boost::json::value write_QueueUrlResult(const QueueUrlResult& r) {
    boost::json::object d;
    doc::put_optional_string(d, "QueueUrl", r.queue_url);
    return protocol::json::write_shape(kQueueUrlResult, d);
}

boost::json::value write_GetQueueAttributesResult(const GetQueueAttributesResult& r) {
    boost::json::object d;
    doc::put_string_map(d, "Attributes", r.attributes);
    return protocol::json::write_shape(kGetQueueAttributesResult, d);
}

boost::json::value write_ListQueueTagsResult(const ListQueueTagsResult& r) {
    boost::json::object d;
    doc::put_string_map(d, "Tags", r.tags);
    return protocol::json::write_shape(kListQueueTagsResult, d);
}

boost::json::value write_ListQueuesResult(const ListQueuesResult& r) {
    boost::json::object d;
    doc::put_optional_string(d, "NextToken", r.next_token);
    doc::put_string_list(d, "QueueUrls", r.queue_urls);
    return protocol::json::write_shape(kListQueuesResult, d);
}

boost::json::value write_ReceiveMessageResult(const ReceiveMessageResult& r) {
    boost::json::object d;
    boost::json::array messages;
    for (const auto& m : r.messages) {
        boost::json::object o;
        doc::put_string_map(o, "Attributes", m.attributes);
        doc::put_string(o, "Body", std::string_view(m.body));
        doc::put_string(o, "MD5OfBody", std::string_view(m.md5_of_body));
        doc::put_optional_string(o, "MD5OfMessageAttributes", m.md5_of_message_attributes);
        o["MessageAttributes"] = attribute_map_to_doc(m.message_attributes);
        doc::put_string(o, "MessageId", std::string_view(m.message_id));
        doc::put_string(o, "ReceiptHandle", std::string_view(m.receipt_handle));
        messages.push_back(std::move(o));
    }
    d["Messages"] = std::move(messages);
    return protocol::json::write_shape(kReceiveMessageResult, d);
}

boost::json::value write_SendMessageResult(const SendMessageResult& r) {
    boost::json::object d;
    doc::put_optional_string(d, "MD5OfMessageAttributes", r.md5_of_message_attributes);
    doc::put_optional_string(d, "MD5OfMessageBody", r.md5_of_message_body);
    doc::put_optional_string(d, "MD5OfMessageSystemAttributes", r.md5_of_message_system_attributes);
    doc::put_optional_string(d, "MessageId", r.message_id);
    doc::put_optional_string(d, "SequenceNumber", r.sequence_number);
    return protocol::json::write_shape(kSendMessageResult, d);
}

boost::json::value write_SendMessageBatchResult(const SendMessageBatchResult& r) {
    boost::json::object d;
    d["Failed"] = error_entries_to_doc(r.failed);
    boost::json::array ok;
    for (const auto& e : r.successful) {
        boost::json::object o;
        doc::put_string(o, "Id", std::string_view(e.id));
        doc::put_optional_string(o, "MD5OfMessageAttributes", e.md5_of_message_attributes);
        doc::put_string(o, "MD5OfMessageBody", std::string_view(e.md5_of_message_body));
        doc::put_optional_string(o, "MD5OfMessageSystemAttributes", e.md5_of_message_system_attributes);
        doc::put_string(o, "MessageId", std::string_view(e.message_id));
        doc::put_optional_string(o, "SequenceNumber", e.sequence_number);
        ok.push_back(std::move(o));
    }
    d["Successful"] = std::move(ok);
    return protocol::json::write_shape(kSendMessageBatchResult, d);
}

boost::json::value write_IdBatchResult(const IdBatchResult& r) {
    boost::json::object d;
    d["Failed"] = error_entries_to_doc(r.failed);
    boost::json::array ok;
    for (const auto& id : r.successful) {
        boost::json::object o;
        doc::put_string(o, "Id", std::string_view(id));
        ok.push_back(std::move(o));
    }
    d["Successful"] = std::move(ok);
    return protocol::json::write_shape(kIdBatchResult, d);
}

}  // namespace velk::sqs::model
