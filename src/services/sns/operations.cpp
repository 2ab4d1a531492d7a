// The SNS action table: every action of the API is a row. The implemented
// ones read their input, run and answer; the others read their input (so
// malformed input gets its 400) and answer 501. The entry over it is
// declared in dispatch.h.
#include "services/sns/dispatch.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/sns/generated_operations.h"
#include "services/sns/generated_tables.h"
#include "services/sns/operations.h"

namespace velk::sns::service {

namespace {

namespace kit = velk::kit;
using namespace model;

constexpr kit::Operation<ServiceState> kRows[] = {
    kit::op<add_permission>("AddPermission"),
    kit::op<confirm_subscription>("ConfirmSubscription"),
    kit::op<create_topic>("CreateTopic"),
    kit::op<delete_topic>("DeleteTopic", kit::frees),
    kit::op<get_subscription_attributes>("GetSubscriptionAttributes"),
    kit::op<get_topic_attributes>("GetTopicAttributes"),
    kit::op<list_subscriptions>("ListSubscriptions"),
    kit::op<list_subscriptions_by_topic>("ListSubscriptionsByTopic"),
    kit::op<list_tags_for_resource>("ListTagsForResource"),
    kit::op<list_topics>("ListTopics"),
    kit::op<publish>("Publish"),
    kit::op<publish_batch>("PublishBatch"),
    kit::op<remove_permission>("RemovePermission"),
    kit::op<set_subscription_attributes>("SetSubscriptionAttributes"),
    kit::op<set_topic_attributes>("SetTopicAttributes"),
    kit::op<subscribe>("Subscribe"),
    kit::op<tag_resource>("TagResource"),
    kit::op<unsubscribe>("Unsubscribe", kit::frees),
    kit::op<untag_resource>("UntagResource"),
};
constexpr auto kActions = kit::with_rows(model::model_operations<ServiceState>, kRows);
static_assert(std::size(kActions) == 42);

constexpr kit::Table<ServiceState> kTable{kRow.name, kActions, kRow.storage_error_code};
constexpr kit::QueryOptions kQuery{.xml_namespace = kRow.xml_namespace};

}  // namespace

const velk::kit::Entry<ServiceState>& entry() {
    static constexpr auto kEntry = velk::kit::query_entry<kTable, kQuery>();
    return kEntry;
}

}  // namespace velk::sns::service
