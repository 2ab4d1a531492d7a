// The SNS operations, one function per AWS action, grouped by resource:
// topics.cpp (topics and their attributes), subscriptions.cpp,
// permissions.cpp (access policy and tags) and publish.cpp. Each checks what
// it can without the store, then runs one transaction on the service's
// database; a failure rolls it back, so no request leaves a partial change.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/sns/generated_shapes.h"
#include "services/sns/records.h"
#include "services/sns/service.h"
#include "services/sns/storage.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::sns::service {

// ---- topics ----
core::Result<model::CreateTopicResponse> create_topic(ServiceState& s, const core::RequestContext& ctx, model::CreateTopicInput req);
core::Result<void> delete_topic(ServiceState& s, const core::RequestContext& ctx, model::DeleteTopicInput req);
core::Result<model::ListTopicsResponse> list_topics(ServiceState& s, const core::RequestContext& ctx, model::ListTopicsInput req);
core::Result<model::GetTopicAttributesResponse> get_topic_attributes(ServiceState& s, const core::RequestContext& ctx, model::GetTopicAttributesInput req);
core::Result<void> set_topic_attributes(ServiceState& s, const core::RequestContext& ctx, model::SetTopicAttributesInput req);

// ---- subscriptions ----
core::Result<model::SubscribeResponse> subscribe(ServiceState& s, const core::RequestContext& ctx, model::SubscribeInput req);
core::Result<void> unsubscribe(ServiceState& s, const core::RequestContext& ctx, model::UnsubscribeInput req);
core::Result<model::ConfirmSubscriptionResponse> confirm_subscription(ServiceState& s, const core::RequestContext& ctx, model::ConfirmSubscriptionInput req);
core::Result<model::ListSubscriptionsResponse> list_subscriptions(ServiceState& s, const core::RequestContext& ctx, model::ListSubscriptionsInput req);
core::Result<model::ListSubscriptionsByTopicResponse> list_subscriptions_by_topic(ServiceState& s, const core::RequestContext& ctx, model::ListSubscriptionsByTopicInput req);
core::Result<model::GetSubscriptionAttributesResponse> get_subscription_attributes(ServiceState& s, const core::RequestContext& ctx, model::GetSubscriptionAttributesInput req);
core::Result<void> set_subscription_attributes(ServiceState& s, const core::RequestContext& ctx, model::SetSubscriptionAttributesInput req);

// ---- permissions and tags ----
core::Result<void> add_permission(ServiceState& s, const core::RequestContext& ctx, model::AddPermissionInput req);
core::Result<void> remove_permission(ServiceState& s, const core::RequestContext& ctx, model::RemovePermissionInput req);
core::Result<model::TagResourceResponse> tag_resource(ServiceState& s, const core::RequestContext& ctx, model::TagResourceRequest req);
core::Result<model::UntagResourceResponse> untag_resource(ServiceState& s, const core::RequestContext& ctx, model::UntagResourceRequest req);
core::Result<model::ListTagsForResourceResponse> list_tags_for_resource(ServiceState& s, const core::RequestContext& ctx, model::ListTagsForResourceRequest req);

// ---- publishing ----
core::Result<model::PublishResponse> publish(ServiceState& s, const core::RequestContext& ctx, model::PublishInput req);
core::Result<model::PublishBatchResponse> publish_batch(ServiceState& s, const core::RequestContext& ctx, model::PublishBatchInput req);

// ---- shared helpers ----

core::AwsError invalid_parameter(std::string_view message);
core::AwsError invalid_parameter_owned(std::string message);
// 404 NotFound "{what} does not exist".
core::AwsError not_found(std::string_view what);

// "aws", "aws-cn" or "aws-us-gov" by the region's prefix.
std::string_view partition_of(std::string_view region);
std::string topic_arn(std::string_view region, std::string_view account_id, std::string_view name);

// The topic, or NotFound "Topic does not exist".
core::Result<TopicRecord> require_topic(storage::Db& db, const std::string& arn);
std::string default_topic_policy(const TopicRecord& topic);
// GetTopicAttributes' map: the computed attributes, then the stored ones over them.
core::Result<StringMap> topic_attributes_view(storage::Db& db, const TopicRecord& topic);

// The page size of every SNS listing.
inline constexpr std::size_t kPageSize = 100;

// One page of `items` from the index NextToken names, and the next token.
template <class T>
core::Result<std::pair<std::vector<T>, std::optional<std::string>>> paginate(std::vector<T> items,
                                                                             const std::optional<std::string>& next_token,
                                                                             std::size_t page_size);
// The start index a NextToken names: absent or empty is 0; otherwise
// decimal digits (an optional "+") within 64 bits.
core::Result<std::uint64_t> page_start(const std::optional<std::string>& next_token);

// Runs `body(storage::Db&)` in one transaction under the service's locks.
template <class F>
auto transact(ServiceState& s, F&& body);
// Runs `body(storage::Db&)`, which only reads, in one read transaction on a
// read connection, beside the writers.
template <class F>
auto read_only(ServiceState& s, F&& body);

}  // namespace velk::sns::service

#include "core/store.h"

namespace velk::sns::service {

template <class F>
auto transact(ServiceState& s, F&& body) {
    return s.db->with_transaction(std::forward<F>(body));
}

template <class F>
auto read_only(ServiceState& s, F&& body) {
    return s.db->with_read(std::forward<F>(body));
}

template <class T>
core::Result<std::pair<std::vector<T>, std::optional<std::string>>> paginate(std::vector<T> items,
                                                                             const std::optional<std::string>& next_token,
                                                                             std::size_t page_size) {
    auto start = VELK_TRY(page_start(next_token));
    std::vector<T> page;
    std::optional<std::string> next;
    if (start < items.size()) {
        std::size_t from = static_cast<std::size_t>(start);
        std::size_t to = std::min(items.size(), from + page_size);
        page.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(to)));
        if (to < items.size()) next = std::to_string(to);
    }
    return std::pair{std::move(page), std::move(next)};
}

}  // namespace velk::sns::service
