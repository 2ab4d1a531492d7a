#include "services/sns/dispatch.h"

#include "services/sns/operations.h"
#include "services/sns/wire.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <type_traits>

namespace velk::sns::service {

namespace {

using model::MemberKind;
using model::MemberSpec;
using protocol::Pairs;

using Runner = core::Result<core::Response> (*)(ServiceState&, const core::RequestContext&, std::string_view action,
                                                const Pairs&);

// What the success document holds around the written result.
enum class Result { none, element };

// One implemented action: read, run, write the result (none: nothing).
template <auto Read, auto Op, auto Write, Result Element>
core::Result<core::Response> run(ServiceState& s, const core::RequestContext& ctx, std::string_view action,
                                 const Pairs& params) {
    auto req = Read(params, std::nullopt);
    if (!req) return core::fail(std::move(req.error()));
    auto res = Op(s, ctx, std::move(*req));
    if (!res) return core::fail(std::move(res.error()));
    protocol::xml::XmlWriter w;
    if constexpr (!std::is_same_v<decltype(Write), std::nullptr_t>) Write(*res, w);
    if constexpr (Element == Result::none)
        return protocol::query::response(kXmlNamespace, action, std::nullopt, ctx.request_id, w.str());
    else
        return protocol::query::response(kXmlNamespace, action, fmt::format("{}Result", action), ctx.request_id, w.str());
}

template <const auto& Members>
core::Result<core::Response> not_implemented(ServiceState&, const core::RequestContext&, std::string_view action,
                                             const Pairs& params) {
    if (auto r = model::read_members(params, std::span<const MemberSpec>(Members)); !r)
        return core::fail(std::move(r.error()));
    return core::fail(core::error::not_implemented("sns", action));
}

constexpr MemberKind T = MemberKind::text;
constexpr MemberKind I = MemberKind::i32;
constexpr MemberKind L = MemberKind::string_list;
constexpr MemberKind M = MemberKind::string_map;

constexpr MemberSpec kCheckIfPhoneNumberIsOptedOut[] = {{"phoneNumber", T, true}};
constexpr MemberSpec kCreatePlatformApplication[] = {{"Attributes", M, false}, {"Name", T, true}, {"Platform", T, true}};
constexpr MemberSpec kCreatePlatformEndpoint[] = {{"Attributes", M, false},
                                                  {"CustomUserData", T, false},
                                                  {"PlatformApplicationArn", T, true},
                                                  {"Token", T, true}};
constexpr MemberSpec kCreateSMSSandboxPhoneNumber[] = {{"LanguageCode", T, false}, {"PhoneNumber", T, true}};
constexpr MemberSpec kEndpointArn[] = {{"EndpointArn", T, true}};
constexpr MemberSpec kPlatformApplicationArn[] = {{"PlatformApplicationArn", T, true}};
constexpr MemberSpec kPhoneNumber[] = {{"PhoneNumber", T, true}};
constexpr MemberSpec kResourceArn[] = {{"ResourceArn", T, true}};
constexpr MemberSpec kGetSMSAttributes[] = {{"attributes", L, false}};
constexpr std::array<MemberSpec, 0> kNothing{};
constexpr MemberSpec kListEndpointsByPlatformApplication[] = {{"NextToken", T, false},
                                                              {"PlatformApplicationArn", T, true}};
constexpr MemberSpec kMaxResultsNextToken[] = {{"MaxResults", I, false}, {"NextToken", T, false}};
constexpr MemberSpec kListPhoneNumbersOptedOut[] = {{"nextToken", T, false}};
constexpr MemberSpec kNextToken[] = {{"NextToken", T, false}};
constexpr MemberSpec kOptInPhoneNumber[] = {{"phoneNumber", T, true}};
constexpr MemberSpec kPutDataProtectionPolicy[] = {{"DataProtectionPolicy", T, true}, {"ResourceArn", T, true}};
constexpr MemberSpec kSetEndpointAttributes[] = {{"Attributes", M, false}, {"EndpointArn", T, true}};
constexpr MemberSpec kSetPlatformApplicationAttributes[] = {{"Attributes", M, false},
                                                            {"PlatformApplicationArn", T, true}};
constexpr MemberSpec kSetSMSAttributes[] = {{"attributes", M, false}};
constexpr MemberSpec kVerifySMSSandboxPhoneNumber[] = {{"OneTimePassword", T, true}, {"PhoneNumber", T, true}};

struct Action {
    std::string_view name;
    Runner run;
};

using namespace model;

constexpr Action kActions[] = {
    {"AddPermission", run<read_AddPermissionInput, add_permission, nullptr, Result::none>},
    {"ConfirmSubscription",
     run<read_ConfirmSubscriptionInput, confirm_subscription, write_SubscriptionArnResponse, Result::element>},
    {"CreateTopic", run<read_CreateTopicInput, create_topic, write_TopicArnResponse, Result::element>},
    {"DeleteTopic", run<read_DeleteTopicInput, delete_topic, nullptr, Result::none>},
    {"GetSubscriptionAttributes",
     run<read_UnsubscribeInput, get_subscription_attributes, write_GetTopicAttributesResponse, Result::element>},
    {"GetTopicAttributes",
     run<read_DeleteTopicInput, get_topic_attributes, write_GetTopicAttributesResponse, Result::element>},
    {"ListSubscriptions", run<read_NextTokenInput, list_subscriptions, write_ListSubscriptionsResponse, Result::element>},
    {"ListSubscriptionsByTopic", run<read_ListSubscriptionsByTopicInput, list_subscriptions_by_topic,
                                     write_ListSubscriptionsResponse, Result::element>},
    {"ListTagsForResource", run<read_ListTagsForResourceRequest, list_tags_for_resource,
                                write_ListTagsForResourceResponse, Result::element>},
    {"ListTopics", run<read_NextTokenInput, list_topics, write_ListTopicsResponse, Result::element>},
    {"Publish", run<read_PublishInput, publish, write_PublishResponse, Result::element>},
    {"PublishBatch", run<read_PublishBatchInput, publish_batch, write_PublishBatchResponse, Result::element>},
    {"RemovePermission", run<read_RemovePermissionInput, remove_permission, nullptr, Result::none>},
    {"SetSubscriptionAttributes",
     run<read_SetSubscriptionAttributesInput, set_subscription_attributes, nullptr, Result::none>},
    {"SetTopicAttributes", run<read_SetTopicAttributesInput, set_topic_attributes, nullptr, Result::none>},
    {"Subscribe", run<read_SubscribeInput, subscribe, write_SubscriptionArnResponse, Result::element>},
    {"TagResource", run<read_TagResourceRequest, tag_resource, nullptr, Result::element>},
    {"Unsubscribe", run<read_UnsubscribeInput, unsubscribe, nullptr, Result::none>},
    {"UntagResource", run<read_UntagResourceRequest, untag_resource, nullptr, Result::element>},

    {"CheckIfPhoneNumberIsOptedOut", not_implemented<kCheckIfPhoneNumberIsOptedOut>},
    {"CreatePlatformApplication", not_implemented<kCreatePlatformApplication>},
    {"CreatePlatformEndpoint", not_implemented<kCreatePlatformEndpoint>},
    {"CreateSMSSandboxPhoneNumber", not_implemented<kCreateSMSSandboxPhoneNumber>},
    {"DeleteEndpoint", not_implemented<kEndpointArn>},
    {"DeletePlatformApplication", not_implemented<kPlatformApplicationArn>},
    {"DeleteSMSSandboxPhoneNumber", not_implemented<kPhoneNumber>},
    {"GetDataProtectionPolicy", not_implemented<kResourceArn>},
    {"GetEndpointAttributes", not_implemented<kEndpointArn>},
    {"GetPlatformApplicationAttributes", not_implemented<kPlatformApplicationArn>},
    {"GetSMSAttributes", not_implemented<kGetSMSAttributes>},
    {"GetSMSSandboxAccountStatus", not_implemented<kNothing>},
    {"ListEndpointsByPlatformApplication", not_implemented<kListEndpointsByPlatformApplication>},
    {"ListOriginationNumbers", not_implemented<kMaxResultsNextToken>},
    {"ListPhoneNumbersOptedOut", not_implemented<kListPhoneNumbersOptedOut>},
    {"ListPlatformApplications", not_implemented<kNextToken>},
    {"ListSMSSandboxPhoneNumbers", not_implemented<kMaxResultsNextToken>},
    {"OptInPhoneNumber", not_implemented<kOptInPhoneNumber>},
    {"PutDataProtectionPolicy", not_implemented<kPutDataProtectionPolicy>},
    {"SetEndpointAttributes", not_implemented<kSetEndpointAttributes>},
    {"SetPlatformApplicationAttributes", not_implemented<kSetPlatformApplicationAttributes>},
    {"SetSMSAttributes", not_implemented<kSetSMSAttributes>},
    {"VerifySMSSandboxPhoneNumber", not_implemented<kVerifySMSSandboxPhoneNumber>},
};

static_assert(std::size(kActions) == 42);

}  // namespace

core::Result<core::Response> dispatch_operation(ServiceState& state, const core::RequestContext& ctx,
                                                std::string_view action, const Pairs& params) {
    for (const auto& a : kActions)
        if (a.name == action) return a.run(state, ctx, a.name, params);
    return core::fail(core::error::invalid_action(action));
}

}  // namespace velk::sns::service
