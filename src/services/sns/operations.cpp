// The SNS action table: every action of the API is a row. The implemented
// ones read their input, run and answer; the others read their input (so
// malformed input gets its 400) and answer 501. The entry over it is
// declared in dispatch.h.
#include "services/sns/dispatch.h"

#include "protocol/kit.h"
#include "services/sns/generated_tables.h"
#include "services/sns/operations.h"

namespace velk::sns::service {

namespace {

namespace kit = protocol::kit;
using namespace model;

template <class Input>
constexpr kit::Operation<ServiceState> not_implemented(std::string_view name) {
    return kit::not_implemented<ServiceState, Input>(name);
}

constexpr kit::Operation<ServiceState> kActions[] = {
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

    not_implemented<CheckIfPhoneNumberIsOptedOutInput>("CheckIfPhoneNumberIsOptedOut"),
    not_implemented<CreatePlatformApplicationInput>("CreatePlatformApplication"),
    not_implemented<CreatePlatformEndpointInput>("CreatePlatformEndpoint"),
    not_implemented<CreateSMSSandboxPhoneNumberInput>("CreateSMSSandboxPhoneNumber"),
    not_implemented<DeleteEndpointInput>("DeleteEndpoint"),
    not_implemented<DeletePlatformApplicationInput>("DeletePlatformApplication"),
    not_implemented<DeleteSMSSandboxPhoneNumberInput>("DeleteSMSSandboxPhoneNumber"),
    not_implemented<GetDataProtectionPolicyInput>("GetDataProtectionPolicy"),
    not_implemented<GetEndpointAttributesInput>("GetEndpointAttributes"),
    not_implemented<GetPlatformApplicationAttributesInput>("GetPlatformApplicationAttributes"),
    not_implemented<GetSMSAttributesInput>("GetSMSAttributes"),
    not_implemented<GetSMSSandboxAccountStatusInput>("GetSMSSandboxAccountStatus"),
    not_implemented<ListEndpointsByPlatformApplicationInput>("ListEndpointsByPlatformApplication"),
    not_implemented<ListOriginationNumbersRequest>("ListOriginationNumbers"),
    not_implemented<ListPhoneNumbersOptedOutInput>("ListPhoneNumbersOptedOut"),
    not_implemented<ListPlatformApplicationsInput>("ListPlatformApplications"),
    not_implemented<ListSMSSandboxPhoneNumbersInput>("ListSMSSandboxPhoneNumbers"),
    not_implemented<OptInPhoneNumberInput>("OptInPhoneNumber"),
    not_implemented<PutDataProtectionPolicyInput>("PutDataProtectionPolicy"),
    not_implemented<SetEndpointAttributesInput>("SetEndpointAttributes"),
    not_implemented<SetPlatformApplicationAttributesInput>("SetPlatformApplicationAttributes"),
    not_implemented<SetSMSAttributesInput>("SetSMSAttributes"),
    not_implemented<VerifySMSSandboxPhoneNumberInput>("VerifySMSSandboxPhoneNumber"),
};
static_assert(std::size(kActions) == 42);

constexpr kit::Table<ServiceState> kTable{kRow.name, kActions};

}  // namespace

velk::kit::Call resolve_query(const core::Request& request) { return kit::resolve_query(kTable, request); }

core::Response answer_query(ServiceState& state, const core::RequestContext& ctx, const velk::kit::Call& call) {
    return kit::answer_query(kTable, state, ctx, call, {.xml_namespace = kRow.xml_namespace});
}

}  // namespace velk::sns::service
