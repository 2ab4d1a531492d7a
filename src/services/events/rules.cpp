// Rules and targets: PutRule, DescribeRule, ListRules, EnableRule,
// DisableRule, DeleteRule, PutTargets, RemoveTargets, ListTargetsByRule and
// TestEventPattern. Only event-pattern rules exist, and only Lambda and SQS
// targets of the caller's account and region.
#include "protocol/bind.h"
#include "protocol/json.h"
#include "services/events/generated_tables.h"
#include "services/events/pattern.h"
#include "services/events/requests.h"
#include "services/events/service.h"

#include <boost/json.hpp>

namespace velk::events::service {

namespace bj = boost::json;

namespace {

// A list page answered as {`member`: [...], "NextToken": ...}.
template <class Response>
core::Result<Response> paged_answer(std::vector<bj::value> items, std::string_view member,
                                    std::optional<std::int32_t> limit, const std::optional<std::string>& next_token,
                                    std::string_view key) {
    auto page = VELK_TRY(page_request(std::move(items), limit, next_token, key));
    bj::object answer;
    answer[member] = bj::array(page.items.begin(), page.items.end());
    if (page.next_token) answer["NextToken"] = *page.next_token;
    return protocol::bind::read_json<Response>(answer);
}

core::Result<void> set_rule_state(EventBridgeService& s, const core::RequestContext& ctx,
                                  const std::optional<std::string>& bus_text, const std::string& rule,
                                  std::string_view state) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, bus_text));
    return s.transact([&](storage::Db& db) { return storage::set_rule_state_tx(db, ctx, bus, rule, state); });
}

}  // namespace

core::Result<model::PutRuleResponse> put_rule(EventBridgeService& s, const core::RequestContext& ctx,
                                              model::PutRuleRequest req) {
    if (!valid_name(req.name, 256)) return core::fail(validation("Invalid resource name"));
    if (req.name.size() > 64) return core::fail(validation("Rule name exceeds 64 characters"));
    VELK_TRY(reject_unsupported_settings(protocol::bind::write_json(req),
                                         {"Description", "EventBusName", "EventPattern", "Name", "State"}));
    if (!req.event_pattern) return core::fail(validation("EventPattern is required"));
    VELK_TRY(pattern::compile_event_pattern(*req.event_pattern));
    std::string state = req.state.value_or(std::string(storage::kEnabled));
    if (state != "ENABLED" && state != "DISABLED") return core::fail(validation("Unsupported rule state"));
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    std::string arn = rule_arn(ctx, bus, req.name);
    bj::value doc = bj::object{
        {"Name", req.name},    {"Arn", arn},
        {"EventBusName", bus}, {"EventPattern", *req.event_pattern},
        {"State", state},      {"Description", req.description ? bj::value(*req.description) : bj::value(nullptr)}};
    auto r = s.transact([&](storage::Db& db) { return storage::put_rule_tx(db, ctx, bus, req.name, doc); });
    if (!r) return core::fail(std::move(r.error()));
    return protocol::bind::read_json<model::PutRuleResponse>(bj::object{{"RuleArn", arn}});
}

core::Result<model::DescribeRuleResponse> describe_rule(EventBridgeService& s, const core::RequestContext& ctx,
                                                        model::DescribeRuleRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    auto doc = s.read([&](storage::Db& db) { return storage::describe_rule_tx(db, ctx, bus, req.name); });
    if (!doc) return core::fail(std::move(doc.error()));
    return protocol::bind::read_json<model::DescribeRuleResponse>(*doc);
}

core::Result<model::ListRulesResponse> list_rules(EventBridgeService& s, const core::RequestContext& ctx,
                                                  model::ListRulesRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    auto rules = s.read([&](storage::Db& db) { return storage::list_rules_tx(db, ctx, bus); });
    if (!rules) return core::fail(std::move(rules.error()));
    if (req.name_prefix)
        std::erase_if(*rules, [&](const bj::value& rule) {
            const bj::value* n = rule.is_object() ? rule.get_object().if_contains("Name") : nullptr;
            return !n || !n->is_string() || !std::string_view(n->get_string()).starts_with(*req.name_prefix);
        });
    return paged_answer<model::ListRulesResponse>(std::move(*rules), "Rules", req.limit, req.next_token, "Name");
}

core::Result<void> enable_rule(EventBridgeService& s, const core::RequestContext& ctx, model::EnableRuleRequest req) {
    return set_rule_state(s, ctx, req.event_bus_name, req.name, "ENABLED");
}

core::Result<void> disable_rule(EventBridgeService& s, const core::RequestContext& ctx,
                                model::DisableRuleRequest req) {
    return set_rule_state(s, ctx, req.event_bus_name, req.name, "DISABLED");
}

core::Result<void> delete_rule(EventBridgeService& s, const core::RequestContext& ctx, model::DeleteRuleRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    return s.transact([&](storage::Db& db) { return storage::delete_rule_tx(db, ctx, bus, req.name); });
}

core::Result<model::PutTargetsResponse> put_targets(EventBridgeService& s, const core::RequestContext& ctx,
                                                    model::PutTargetsRequest req) {
    if (req.targets.empty() || req.targets.size() > 10)
        return core::fail(validation("Targets must contain 1\u201310 entries"));
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    std::vector<bj::value> targets;
    targets.reserve(req.targets.size());
    for (const model::Target& t : req.targets) targets.push_back(protocol::bind::write_json(t));
    auto answer = s.transact([&](storage::Db& db) { return storage::put_targets_tx(db, ctx, bus, req.rule, targets); });
    if (!answer) return core::fail(std::move(answer.error()));
    return protocol::bind::read_json<model::PutTargetsResponse>(*answer);
}

core::Result<model::RemoveTargetsResponse> remove_targets(EventBridgeService& s, const core::RequestContext& ctx,
                                                          model::RemoveTargetsRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    auto r = s.transact([&](storage::Db& db) { return storage::remove_targets_tx(db, ctx, bus, req.rule, req.ids); });
    if (!r) return core::fail(std::move(r.error()));
    model::RemoveTargetsResponse answer;
    answer.failed_entry_count = 0;
    return answer;
}

core::Result<model::ListTargetsByRuleResponse> list_targets_by_rule(EventBridgeService& s,
                                                                    const core::RequestContext& ctx,
                                                                    model::ListTargetsByRuleRequest req) {
    auto bus = VELK_TRY(resolve_bus_name(ctx, req.event_bus_name));
    auto targets = s.read([&](storage::Db& db) { return storage::list_targets_by_rule_tx(db, ctx, bus, req.rule); });
    if (!targets) return core::fail(std::move(targets.error()));
    return paged_answer<model::ListTargetsByRuleResponse>(std::move(*targets), "Targets", req.limit, req.next_token,
                                                          "Id");
}

core::Result<model::TestEventPatternResponse> test_event_pattern(EventBridgeService&, const core::RequestContext&,
                                                                 model::TestEventPatternRequest req) {
    auto compiled = VELK_TRY(pattern::compile_event_pattern(req.event_pattern));
    auto event = protocol::json::parse(req.event);
    if (!event) return core::fail(validation("Event must be valid JSON"));
    model::TestEventPatternResponse answer;
    answer.result = pattern::matches_event(compiled, *event);
    return answer;
}

}  // namespace velk::events::service
