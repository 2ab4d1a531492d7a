// The SNS wire model: one reader per input shape, filling its record from the
// decoded awsQuery parameters, and one writer per result shape, appending its
// XML to the result element. Members are read in ascending name order and
// the first failure wins; required lists are checked for emptiness after
// every member has been read.
#pragma once

#include "core/error.h"
#include "protocol/query.h"
#include "protocol/xml_writer.h"
#include "services/sns/model.h"

#include <optional>
#include <span>
#include <string_view>

namespace velk::sns::model {

using protocol::Pairs;
using Prefix = std::optional<std::string_view>;

core::Result<AddPermissionInput> read_AddPermissionInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<ConfirmSubscriptionInput> read_ConfirmSubscriptionInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<CreateTopicInput> read_CreateTopicInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<TopicArnInput> read_DeleteTopicInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<NextTokenInput> read_NextTokenInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<ListSubscriptionsByTopicInput> read_ListSubscriptionsByTopicInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<ListTagsForResourceRequest> read_ListTagsForResourceRequest(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<PublishInput> read_PublishInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<PublishBatchInput> read_PublishBatchInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<RemovePermissionInput> read_RemovePermissionInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<SetSubscriptionAttributesInput> read_SetSubscriptionAttributesInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<SetTopicAttributesInput> read_SetTopicAttributesInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<SubscribeInput> read_SubscribeInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<TagResourceRequest> read_TagResourceRequest(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<SubscriptionArnInput> read_UnsubscribeInput(const Pairs& p, Prefix prefix = std::nullopt);
core::Result<UntagResourceRequest> read_UntagResourceRequest(const Pairs& p, Prefix prefix = std::nullopt);

core::Result<MessageAttributeValue> read_MessageAttributeValue(const Pairs& p, Prefix prefix);
core::Result<Tag> read_Tag(const Pairs& p, Prefix prefix);
core::Result<PublishBatchRequestEntry> read_PublishBatchRequestEntry(const Pairs& p, Prefix prefix);

// The members of an action answered "not implemented": read (so malformed
// input gets its error) and dropped.
enum class MemberKind { text, i32, string_list, string_map };
struct MemberSpec {
    std::string_view name;
    MemberKind kind;
    bool required;
};
core::Result<void> read_members(const Pairs& p, std::span<const MemberSpec> members);

void write_PublishResponse(const PublishResponse& r, protocol::xml::XmlWriter& w);
void write_PublishBatchResponse(const PublishBatchResponse& r, protocol::xml::XmlWriter& w);
void write_ListTopicsResponse(const ListTopicsResponse& r, protocol::xml::XmlWriter& w);
void write_ListSubscriptionsResponse(const ListSubscriptionsResponse& r, protocol::xml::XmlWriter& w);
void write_GetTopicAttributesResponse(const AttributesResponse& r, protocol::xml::XmlWriter& w);
void write_ListTagsForResourceResponse(const ListTagsForResourceResponse& r, protocol::xml::XmlWriter& w);
void write_TopicArnResponse(const TopicArnResponse& r, protocol::xml::XmlWriter& w);
void write_SubscriptionArnResponse(const SubscriptionArnResponse& r, protocol::xml::XmlWriter& w);

}  // namespace velk::sns::model
