// The SNS request and result records, each described once (below): one
// plain struct per input and output shape, fields named after the AWS members
// in snake_case. The operations work on these alone; the kit's awsQuery
// codec reads and writes them through their descriptions.
#pragma once

#include "protocol/bind.h"
#include "services/sns/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::sns::model {

struct AddPermissionInput {
    std::vector<std::string> aws_account_id;
    std::vector<std::string> action_name;
    std::string label;
    std::string topic_arn;
};

struct ConfirmSubscriptionInput {
    std::optional<std::string> authenticate_on_unsubscribe;
    std::string token;
    std::string topic_arn;
};

struct CreateTopicInput {
    StringMap attributes;
    std::optional<std::string> data_protection_policy;
    std::string name;
    std::vector<Tag> tags;
};

struct TopicArnInput {  // DeleteTopic, GetTopicAttributes
    std::string topic_arn;
};
using DeleteTopicInput = TopicArnInput;
using GetTopicAttributesInput = TopicArnInput;

struct NextTokenInput {  // ListSubscriptions, ListTopics
    std::optional<std::string> next_token;
};
using ListSubscriptionsInput = NextTokenInput;
using ListTopicsInput = NextTokenInput;

struct ListSubscriptionsByTopicInput {
    std::optional<std::string> next_token;
    std::string topic_arn;
};

struct ListTagsForResourceRequest {
    std::string resource_arn;
};

struct PublishInput {
    std::string message;
    MessageAttributeMap message_attributes;
    std::optional<std::string> message_deduplication_id;
    std::optional<std::string> message_group_id;
    std::optional<std::string> message_structure;
    std::optional<std::string> phone_number;
    std::optional<std::string> subject;
    std::optional<std::string> target_arn;
    std::optional<std::string> topic_arn;
};

struct PublishBatchRequestEntry {
    std::string id;
    std::string message;
    MessageAttributeMap message_attributes;
    std::optional<std::string> message_deduplication_id;
    std::optional<std::string> message_group_id;
    std::optional<std::string> message_structure;
    std::optional<std::string> subject;
};

struct PublishBatchInput {
    std::vector<PublishBatchRequestEntry> publish_batch_request_entries;
    std::string topic_arn;
};

struct RemovePermissionInput {
    std::string label;
    std::string topic_arn;
};

struct SetSubscriptionAttributesInput {
    std::string attribute_name;
    std::optional<std::string> attribute_value;
    std::string subscription_arn;
};

struct SetTopicAttributesInput {
    std::string attribute_name;
    std::optional<std::string> attribute_value;
    std::string topic_arn;
};

struct SubscribeInput {
    StringMap attributes;
    std::optional<std::string> endpoint;
    std::string protocol;
    std::optional<bool> return_subscription_arn;
    std::string topic_arn;
};

struct SubscriptionArnInput {  // Unsubscribe, GetSubscriptionAttributes
    std::string subscription_arn;
};
using UnsubscribeInput = SubscriptionArnInput;
using GetSubscriptionAttributesInput = SubscriptionArnInput;

struct TagResourceRequest {
    std::string resource_arn;
    std::vector<Tag> tags;
};

struct UntagResourceRequest {
    std::string resource_arn;
    std::vector<std::string> tag_keys;
};

// ---- results ----

struct PublishResponse {
    std::optional<std::string> message_id;
    std::optional<std::string> sequence_number;
};

struct BatchResultErrorEntry {
    std::string code;
    std::string id;
    std::optional<std::string> message;
    bool sender_fault = true;
};

struct PublishBatchResultEntry {
    std::optional<std::string> id;
    std::optional<std::string> message_id;
    std::optional<std::string> sequence_number;
};

struct PublishBatchResponse {
    std::vector<BatchResultErrorEntry> failed;
    std::vector<PublishBatchResultEntry> successful;
};

struct Topic {
    std::optional<std::string> topic_arn;
};

struct ListTopicsResponse {
    std::optional<std::string> next_token;
    std::vector<Topic> topics;
};

struct Subscription {
    std::optional<std::string> endpoint;
    std::optional<std::string> owner;
    std::optional<std::string> protocol;
    std::optional<std::string> subscription_arn;
    std::optional<std::string> topic_arn;
};

struct ListSubscriptionsResponse {  // also ListSubscriptionsByTopic
    std::optional<std::string> next_token;
    std::vector<Subscription> subscriptions;
};

struct AttributesResponse {  // GetTopicAttributes, GetSubscriptionAttributes
    StringMap attributes;
};

struct ListTagsForResourceResponse {
    std::vector<Tag> tags;
};

struct TopicArnResponse {  // CreateTopic
    std::optional<std::string> topic_arn;
};

struct SubscriptionArnResponse {  // Subscribe, ConfirmSubscription
    std::optional<std::string> subscription_arn;
};

struct Empty {};  // TagResource, UntagResource: an empty result element

// ---- inputs of the actions answered "not implemented" (read, then dropped) ----

struct PhoneNumberLowerInput {  // CheckIfPhoneNumberIsOptedOut, OptInPhoneNumber
    std::string phone_number;
};
struct CreatePlatformApplicationInput {
    StringMap attributes;
    std::string name;
    std::string platform;
};
struct CreatePlatformEndpointInput {
    StringMap attributes;
    std::optional<std::string> custom_user_data;
    std::string platform_application_arn;
    std::string token;
};
struct CreateSMSSandboxPhoneNumberInput {
    std::optional<std::string> language_code;
    std::string phone_number;
};
struct EndpointArnInput {  // DeleteEndpoint, GetEndpointAttributes
    std::string endpoint_arn;
};
struct PlatformApplicationArnInput {  // DeletePlatformApplication, GetPlatformApplicationAttributes
    std::string platform_application_arn;
};
struct PhoneNumberInput {  // DeleteSMSSandboxPhoneNumber
    std::string phone_number;
};
struct ResourceArnInput {  // GetDataProtectionPolicy
    std::string resource_arn;
};
struct GetSMSAttributesInput {
    std::vector<std::string> attributes;
};
struct NoInput {};  // GetSMSSandboxAccountStatus
struct ListEndpointsByPlatformApplicationInput {
    std::optional<std::string> next_token;
    std::string platform_application_arn;
};
struct MaxResultsInput {  // ListOriginationNumbers, ListSMSSandboxPhoneNumbers
    std::optional<std::int32_t> max_results;
    std::optional<std::string> next_token;
};
struct ListPhoneNumbersOptedOutInput {
    std::optional<std::string> next_token;
};
struct PutDataProtectionPolicyInput {
    std::string data_protection_policy;
    std::string resource_arn;
};
struct SetEndpointAttributesInput {
    StringMap attributes;
    std::string endpoint_arn;
};
struct SetPlatformApplicationAttributesInput {
    StringMap attributes;
    std::string platform_application_arn;
};
struct SetSMSAttributesInput {
    StringMap attributes;
};
struct VerifySMSSandboxPhoneNumberInput {
    std::string one_time_password;
    std::string phone_number;
};

}  // namespace velk::sns::model

// ---- descriptions ----

namespace velk::sns {

// SNS reads its maps entry by entry while their keys last; message
// attributes name their entries Name and Value.
inline constexpr protocol::shape::Type kAttributeMap =
    protocol::shape::keyed_entries(protocol::shape::map_of(protocol::shape::string));

constexpr auto describe(protocol::bind::Tag<MessageAttributeValue>) {
    using namespace protocol::bind;
    return record<MessageAttributeValue>("MessageAttributeValue",
                                         field("BinaryValue", &MessageAttributeValue::binary_value, blob),
                                         field("DataType", &MessageAttributeValue::data_type, required),
                                         field("StringValue", &MessageAttributeValue::string_value));
}

inline constexpr protocol::shape::Type kMessageAttributeMap = protocol::shape::keyed_entries(
    protocol::shape::map_of(protocol::bind::shape_of<MessageAttributeValue>), "Name", "Value");

constexpr auto describe(protocol::bind::Tag<Tag>) {
    using namespace protocol::bind;
    return record<Tag>("Tag", field("Key", &Tag::key, required), field("Value", &Tag::value, required));
}

}  // namespace velk::sns

namespace velk::sns::model {

using protocol::bind::field;
using protocol::bind::record;
using protocol::bind::required;
using protocol::bind::skip_empty;
using protocol::bind::as;

constexpr auto describe(protocol::bind::Tag<AddPermissionInput>) {
    return record<AddPermissionInput>("AddPermissionInput",
                                      field("AWSAccountId", &AddPermissionInput::aws_account_id, required),
                                      field("ActionName", &AddPermissionInput::action_name, required),
                                      field("Label", &AddPermissionInput::label, required),
                                      field("TopicArn", &AddPermissionInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<ConfirmSubscriptionInput>) {
    return record<ConfirmSubscriptionInput>(
        "ConfirmSubscriptionInput",
        field("AuthenticateOnUnsubscribe", &ConfirmSubscriptionInput::authenticate_on_unsubscribe),
        field("Token", &ConfirmSubscriptionInput::token, required),
        field("TopicArn", &ConfirmSubscriptionInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<CreateTopicInput>) {
    return record<CreateTopicInput>("CreateTopicInput",
                                    field("Attributes", &CreateTopicInput::attributes, as(kAttributeMap)),
                                    field("DataProtectionPolicy", &CreateTopicInput::data_protection_policy),
                                    field("Name", &CreateTopicInput::name, required),
                                    field("Tags", &CreateTopicInput::tags));
}
constexpr auto describe(protocol::bind::Tag<TopicArnInput>) {
    return record<TopicArnInput>("DeleteTopicInput", field("TopicArn", &TopicArnInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<NextTokenInput>) {
    return record<NextTokenInput>("ListTopicsInput", field("NextToken", &NextTokenInput::next_token));
}
constexpr auto describe(protocol::bind::Tag<ListSubscriptionsByTopicInput>) {
    return record<ListSubscriptionsByTopicInput>(
        "ListSubscriptionsByTopicInput", field("NextToken", &ListSubscriptionsByTopicInput::next_token),
        field("TopicArn", &ListSubscriptionsByTopicInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<ListTagsForResourceRequest>) {
    return record<ListTagsForResourceRequest>(
        "ListTagsForResourceRequest", field("ResourceArn", &ListTagsForResourceRequest::resource_arn, required));
}
constexpr auto describe(protocol::bind::Tag<PublishInput>) {
    return record<PublishInput>(
        "PublishInput", field("Message", &PublishInput::message, required),
        field("MessageAttributes", &PublishInput::message_attributes, as(kMessageAttributeMap)),
        field("MessageDeduplicationId", &PublishInput::message_deduplication_id),
        field("MessageGroupId", &PublishInput::message_group_id),
        field("MessageStructure", &PublishInput::message_structure), field("PhoneNumber", &PublishInput::phone_number),
        field("Subject", &PublishInput::subject), field("TargetArn", &PublishInput::target_arn),
        field("TopicArn", &PublishInput::topic_arn));
}
constexpr auto describe(protocol::bind::Tag<PublishBatchRequestEntry>) {
    using E = PublishBatchRequestEntry;
    return record<E>("PublishBatchRequestEntry", field("Id", &E::id, required), field("Message", &E::message, required),
                     field("MessageAttributes", &E::message_attributes, as(kMessageAttributeMap)),
                     field("MessageDeduplicationId", &E::message_deduplication_id),
                     field("MessageGroupId", &E::message_group_id), field("MessageStructure", &E::message_structure),
                     field("Subject", &E::subject));
}
constexpr auto describe(protocol::bind::Tag<PublishBatchInput>) {
    return record<PublishBatchInput>(
        "PublishBatchInput",
        field("PublishBatchRequestEntries", &PublishBatchInput::publish_batch_request_entries, required),
        field("TopicArn", &PublishBatchInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<RemovePermissionInput>) {
    return record<RemovePermissionInput>("RemovePermissionInput",
                                         field("Label", &RemovePermissionInput::label, required),
                                         field("TopicArn", &RemovePermissionInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SetSubscriptionAttributesInput>) {
    using I = SetSubscriptionAttributesInput;
    return record<I>("SetSubscriptionAttributesInput", field("AttributeName", &I::attribute_name, required),
                     field("AttributeValue", &I::attribute_value),
                     field("SubscriptionArn", &I::subscription_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SetTopicAttributesInput>) {
    using I = SetTopicAttributesInput;
    return record<I>("SetTopicAttributesInput", field("AttributeName", &I::attribute_name, required),
                     field("AttributeValue", &I::attribute_value), field("TopicArn", &I::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SubscribeInput>) {
    return record<SubscribeInput>("SubscribeInput", field("Attributes", &SubscribeInput::attributes, as(kAttributeMap)),
                                  field("Endpoint", &SubscribeInput::endpoint),
                                  field("Protocol", &SubscribeInput::protocol, required),
                                  field("ReturnSubscriptionArn", &SubscribeInput::return_subscription_arn),
                                  field("TopicArn", &SubscribeInput::topic_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SubscriptionArnInput>) {
    return record<SubscriptionArnInput>("UnsubscribeInput",
                                        field("SubscriptionArn", &SubscriptionArnInput::subscription_arn, required));
}
constexpr auto describe(protocol::bind::Tag<TagResourceRequest>) {
    return record<TagResourceRequest>("TagResourceRequest",
                                      field("ResourceArn", &TagResourceRequest::resource_arn, required),
                                      field("Tags", &TagResourceRequest::tags, required));
}
constexpr auto describe(protocol::bind::Tag<UntagResourceRequest>) {
    return record<UntagResourceRequest>("UntagResourceRequest",
                                        field("ResourceArn", &UntagResourceRequest::resource_arn, required),
                                        field("TagKeys", &UntagResourceRequest::tag_keys, required));
}

constexpr auto describe(protocol::bind::Tag<PublishResponse>) {
    return record<PublishResponse>("PublishResponse", field("MessageId", &PublishResponse::message_id),
                                   field("SequenceNumber", &PublishResponse::sequence_number));
}
constexpr auto describe(protocol::bind::Tag<BatchResultErrorEntry>) {
    using E = BatchResultErrorEntry;
    return record<E>("BatchResultErrorEntry", field("Code", &E::code), field("Id", &E::id),
                     field("Message", &E::message), field("SenderFault", &E::sender_fault));
}
constexpr auto describe(protocol::bind::Tag<PublishBatchResultEntry>) {
    using E = PublishBatchResultEntry;
    return record<E>("PublishBatchResultEntry", field("Id", &E::id), field("MessageId", &E::message_id),
                     field("SequenceNumber", &E::sequence_number));
}
constexpr auto describe(protocol::bind::Tag<PublishBatchResponse>) {
    return record<PublishBatchResponse>("PublishBatchResponse", field("Failed", &PublishBatchResponse::failed),
                                        field("Successful", &PublishBatchResponse::successful));
}
constexpr auto describe(protocol::bind::Tag<Topic>) { return record<Topic>("Topic", field("TopicArn", &Topic::topic_arn)); }
constexpr auto describe(protocol::bind::Tag<ListTopicsResponse>) {
    return record<ListTopicsResponse>("ListTopicsResponse", field("NextToken", &ListTopicsResponse::next_token),
                                      field("Topics", &ListTopicsResponse::topics));
}
constexpr auto describe(protocol::bind::Tag<Subscription>) {
    return record<Subscription>("Subscription", field("Endpoint", &Subscription::endpoint),
                                field("Owner", &Subscription::owner), field("Protocol", &Subscription::protocol),
                                field("SubscriptionArn", &Subscription::subscription_arn),
                                field("TopicArn", &Subscription::topic_arn));
}
constexpr auto describe(protocol::bind::Tag<ListSubscriptionsResponse>) {
    return record<ListSubscriptionsResponse>("ListSubscriptionsResponse",
                                             field("NextToken", &ListSubscriptionsResponse::next_token),
                                             field("Subscriptions", &ListSubscriptionsResponse::subscriptions));
}
constexpr auto describe(protocol::bind::Tag<AttributesResponse>) {
    return record<AttributesResponse>("GetTopicAttributesResponse",
                                      field("Attributes", &AttributesResponse::attributes, skip_empty));
}
constexpr auto describe(protocol::bind::Tag<ListTagsForResourceResponse>) {
    return record<ListTagsForResourceResponse>("ListTagsForResourceResponse",
                                               field("Tags", &ListTagsForResourceResponse::tags));
}
constexpr auto describe(protocol::bind::Tag<TopicArnResponse>) {
    return record<TopicArnResponse>("CreateTopicResponse", field("TopicArn", &TopicArnResponse::topic_arn));
}
constexpr auto describe(protocol::bind::Tag<SubscriptionArnResponse>) {
    return record<SubscriptionArnResponse>("SubscribeResponse",
                                           field("SubscriptionArn", &SubscriptionArnResponse::subscription_arn));
}
constexpr auto describe(protocol::bind::Tag<Empty>) { return record<Empty>("TagResourceResponse"); }

constexpr auto describe(protocol::bind::Tag<PhoneNumberLowerInput>) {
    return record<PhoneNumberLowerInput>("CheckIfPhoneNumberIsOptedOutInput",
                                         field("phoneNumber", &PhoneNumberLowerInput::phone_number, required));
}
constexpr auto describe(protocol::bind::Tag<CreatePlatformApplicationInput>) {
    using I = CreatePlatformApplicationInput;
    return record<I>("CreatePlatformApplicationInput", field("Attributes", &I::attributes, as(kAttributeMap)),
                     field("Name", &I::name, required), field("Platform", &I::platform, required));
}
constexpr auto describe(protocol::bind::Tag<CreatePlatformEndpointInput>) {
    using I = CreatePlatformEndpointInput;
    return record<I>("CreatePlatformEndpointInput", field("Attributes", &I::attributes, as(kAttributeMap)),
                     field("CustomUserData", &I::custom_user_data),
                     field("PlatformApplicationArn", &I::platform_application_arn, required),
                     field("Token", &I::token, required));
}
constexpr auto describe(protocol::bind::Tag<CreateSMSSandboxPhoneNumberInput>) {
    using I = CreateSMSSandboxPhoneNumberInput;
    return record<I>("CreateSMSSandboxPhoneNumberInput", field("LanguageCode", &I::language_code),
                     field("PhoneNumber", &I::phone_number, required));
}
constexpr auto describe(protocol::bind::Tag<EndpointArnInput>) {
    return record<EndpointArnInput>("DeleteEndpointInput", field("EndpointArn", &EndpointArnInput::endpoint_arn, required));
}
constexpr auto describe(protocol::bind::Tag<PlatformApplicationArnInput>) {
    return record<PlatformApplicationArnInput>(
        "DeletePlatformApplicationInput",
        field("PlatformApplicationArn", &PlatformApplicationArnInput::platform_application_arn, required));
}
constexpr auto describe(protocol::bind::Tag<PhoneNumberInput>) {
    return record<PhoneNumberInput>("DeleteSMSSandboxPhoneNumberInput",
                                    field("PhoneNumber", &PhoneNumberInput::phone_number, required));
}
constexpr auto describe(protocol::bind::Tag<ResourceArnInput>) {
    return record<ResourceArnInput>("GetDataProtectionPolicyInput",
                                    field("ResourceArn", &ResourceArnInput::resource_arn, required));
}
constexpr auto describe(protocol::bind::Tag<GetSMSAttributesInput>) {
    return record<GetSMSAttributesInput>("GetSMSAttributesInput", field("attributes", &GetSMSAttributesInput::attributes));
}
constexpr auto describe(protocol::bind::Tag<NoInput>) { return record<NoInput>("GetSMSSandboxAccountStatusInput"); }
constexpr auto describe(protocol::bind::Tag<ListEndpointsByPlatformApplicationInput>) {
    using I = ListEndpointsByPlatformApplicationInput;
    return record<I>("ListEndpointsByPlatformApplicationInput", field("NextToken", &I::next_token),
                     field("PlatformApplicationArn", &I::platform_application_arn, required));
}
constexpr auto describe(protocol::bind::Tag<MaxResultsInput>) {
    return record<MaxResultsInput>("ListOriginationNumbersRequest", field("MaxResults", &MaxResultsInput::max_results),
                                   field("NextToken", &MaxResultsInput::next_token));
}
constexpr auto describe(protocol::bind::Tag<ListPhoneNumbersOptedOutInput>) {
    return record<ListPhoneNumbersOptedOutInput>("ListPhoneNumbersOptedOutInput",
                                                 field("nextToken", &ListPhoneNumbersOptedOutInput::next_token));
}
constexpr auto describe(protocol::bind::Tag<PutDataProtectionPolicyInput>) {
    using I = PutDataProtectionPolicyInput;
    return record<I>("PutDataProtectionPolicyInput", field("DataProtectionPolicy", &I::data_protection_policy, required),
                     field("ResourceArn", &I::resource_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SetEndpointAttributesInput>) {
    using I = SetEndpointAttributesInput;
    return record<I>("SetEndpointAttributesInput", field("Attributes", &I::attributes, as(kAttributeMap)),
                     field("EndpointArn", &I::endpoint_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SetPlatformApplicationAttributesInput>) {
    using I = SetPlatformApplicationAttributesInput;
    return record<I>("SetPlatformApplicationAttributesInput", field("Attributes", &I::attributes, as(kAttributeMap)),
                     field("PlatformApplicationArn", &I::platform_application_arn, required));
}
constexpr auto describe(protocol::bind::Tag<SetSMSAttributesInput>) {
    return record<SetSMSAttributesInput>("SetSMSAttributesInput",
                                         field("attributes", &SetSMSAttributesInput::attributes, as(kAttributeMap)));
}
constexpr auto describe(protocol::bind::Tag<VerifySMSSandboxPhoneNumberInput>) {
    using I = VerifySMSSandboxPhoneNumberInput;
    return record<I>("VerifySMSSandboxPhoneNumberInput", field("OneTimePassword", &I::one_time_password, required),
                     field("PhoneNumber", &I::phone_number, required));
}

}  // namespace velk::sns::model
