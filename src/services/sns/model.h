// The SNS request and result records: one plain struct per input and output
// shape of the implemented actions, fields named after the AWS members in
// snake_case. The operations work on these alone; the wire readers and
// writers fill and write them.
#pragma once

#include "services/sns/records.h"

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

struct Empty {};  // TagResource, UntagResource

}  // namespace velk::sns::model
