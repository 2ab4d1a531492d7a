// The EventBridge operation table: every operation of the model, in
// ascending order of name. Fifteen are the service's own functions
// (buses.cpp, rules.cpp, publish.cpp); the others read their request (so
// malformed input gets its 400) and answer 501. Every row reads and writes
// the records generated from the service model (generated_shapes.h).
#include "services/events/operations.h"

#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "protocol/kit.h"
#include "services/events/generated_tables.h"
#include "services/events/service.h"

namespace velk::events::model {

namespace {

namespace kit = protocol::kit;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<EventBridgeService> kOperations[] = {
    kit::not_implemented<EventBridgeService, ActivateEventSourceRequest>("ActivateEventSource"),
    kit::not_implemented<EventBridgeService, CancelReplayRequest>("CancelReplay"),
    kit::not_implemented<EventBridgeService, CreateApiDestinationRequest>("CreateApiDestination"),
    kit::not_implemented<EventBridgeService, CreateArchiveRequest>("CreateArchive"),
    kit::not_implemented<EventBridgeService, CreateConnectionRequest>("CreateConnection"),
    kit::not_implemented<EventBridgeService, CreateEndpointRequest>("CreateEndpoint"),
    kit::op<service::create_event_bus>("CreateEventBus"),
    kit::not_implemented<EventBridgeService, CreatePartnerEventSourceRequest>("CreatePartnerEventSource"),
    kit::not_implemented<EventBridgeService, DeactivateEventSourceRequest>("DeactivateEventSource"),
    kit::not_implemented<EventBridgeService, DeauthorizeConnectionRequest>("DeauthorizeConnection"),
    kit::not_implemented<EventBridgeService, DeleteApiDestinationRequest>("DeleteApiDestination"),
    kit::not_implemented<EventBridgeService, DeleteArchiveRequest>("DeleteArchive"),
    kit::not_implemented<EventBridgeService, DeleteConnectionRequest>("DeleteConnection"),
    kit::not_implemented<EventBridgeService, DeleteEndpointRequest>("DeleteEndpoint"),
    kit::op<service::delete_event_bus>("DeleteEventBus"),
    kit::not_implemented<EventBridgeService, DeletePartnerEventSourceRequest>("DeletePartnerEventSource"),
    kit::op<service::delete_rule>("DeleteRule"),
    kit::not_implemented<EventBridgeService, DescribeApiDestinationRequest>("DescribeApiDestination"),
    kit::not_implemented<EventBridgeService, DescribeArchiveRequest>("DescribeArchive"),
    kit::not_implemented<EventBridgeService, DescribeConnectionRequest>("DescribeConnection"),
    kit::not_implemented<EventBridgeService, DescribeEndpointRequest>("DescribeEndpoint"),
    kit::op<service::describe_event_bus>("DescribeEventBus"),
    kit::not_implemented<EventBridgeService, DescribeEventSourceRequest>("DescribeEventSource"),
    kit::not_implemented<EventBridgeService, DescribePartnerEventSourceRequest>("DescribePartnerEventSource"),
    kit::not_implemented<EventBridgeService, DescribeReplayRequest>("DescribeReplay"),
    kit::op<service::describe_rule>("DescribeRule"),
    kit::op<service::disable_rule>("DisableRule"),
    kit::op<service::enable_rule>("EnableRule"),
    kit::not_implemented<EventBridgeService, ListApiDestinationsRequest>("ListApiDestinations"),
    kit::not_implemented<EventBridgeService, ListArchivesRequest>("ListArchives"),
    kit::not_implemented<EventBridgeService, ListConnectionsRequest>("ListConnections"),
    kit::not_implemented<EventBridgeService, ListEndpointsRequest>("ListEndpoints"),
    kit::op<service::list_event_buses>("ListEventBuses"),
    kit::not_implemented<EventBridgeService, ListEventSourcesRequest>("ListEventSources"),
    kit::not_implemented<EventBridgeService, ListPartnerEventSourceAccountsRequest>("ListPartnerEventSourceAccounts"),
    kit::not_implemented<EventBridgeService, ListPartnerEventSourcesRequest>("ListPartnerEventSources"),
    kit::not_implemented<EventBridgeService, ListReplaysRequest>("ListReplays"),
    kit::not_implemented<EventBridgeService, ListRuleNamesByTargetRequest>("ListRuleNamesByTarget"),
    kit::op<service::list_rules>("ListRules"),
    kit::not_implemented<EventBridgeService, ListTagsForResourceRequest>("ListTagsForResource"),
    kit::op<service::list_targets_by_rule>("ListTargetsByRule"),
    kit::op<service::put_events>("PutEvents"),
    kit::not_implemented<EventBridgeService, PutPartnerEventsRequest>("PutPartnerEvents"),
    kit::not_implemented<EventBridgeService, PutPermissionRequest>("PutPermission"),
    kit::op<service::put_rule>("PutRule"),
    kit::op<service::put_targets>("PutTargets"),
    kit::not_implemented<EventBridgeService, RemovePermissionRequest>("RemovePermission"),
    kit::op<service::remove_targets>("RemoveTargets"),
    kit::not_implemented<EventBridgeService, StartReplayRequest>("StartReplay"),
    kit::not_implemented<EventBridgeService, TagResourceRequest>("TagResource"),
    kit::op<service::test_event_pattern>("TestEventPattern"),
    kit::not_implemented<EventBridgeService, UntagResourceRequest>("UntagResource"),
    kit::not_implemented<EventBridgeService, UpdateApiDestinationRequest>("UpdateApiDestination"),
    kit::not_implemented<EventBridgeService, UpdateArchiveRequest>("UpdateArchive"),
    kit::not_implemented<EventBridgeService, UpdateConnectionRequest>("UpdateConnection"),
    kit::not_implemented<EventBridgeService, UpdateEndpointRequest>("UpdateEndpoint"),
    kit::not_implemented<EventBridgeService, UpdateEventBusRequest>("UpdateEventBus"),
};

constexpr kit::Table<EventBridgeService> kTable{kRow.name, kOperations};

bool is_inspection(const core::Request& request) {
    return request.method == "GET" && request.path == kDeliveriesPath;
}

// The row of a record that is the console's delivery listing: the path is
// matched once, when the request is resolved.
constexpr char kInspectionRow = 0;

}  // namespace

const protocol::kit::Table<EventBridgeService>& operation_table() { return kTable; }

velk::kit::Call resolve(const core::Request& request) {
    kit::CallRecord call;
    if (is_inspection(request)) {
        call.row = &kInspectionRow;
        return call;
    }
    // The body is read before the target: a request lacking both is
    // answered for its body.
    auto parsed = protocol::json::parse(request.body);
    if (!parsed) {
        call.error = core::AwsError::sender_owned(400, "SerializationException", std::move(parsed.error()));
        return call;
    }
    auto target = request.header("x-amz-target");
    if (!target) {
        call.error = core::error::missing_parameter("X-Amz-Target");
        return call;
    }
    kit::JsonCall in{std::string(kit::target_operation(*target)), std::move(*parsed)};
    if (!in.operation.empty()) call.operation = in.operation;
    call.row = kTable.find(in.operation);
    call.input = std::move(in);
    return call;
}

core::Response answer(EventBridgeService& s, const core::RequestContext& ctx, const core::Request& /*request*/,
                      const velk::kit::Call& call) {
    if (call.row == &kInspectionRow) {
        auto listed = s.read([&](storage::Db& db) { return storage::list_deliveries(db, ctx); });
        if (!listed) return kit::json_failure(kJson, ctx.request_id, listed.error());
        return protocol::json::response(kJson.version, ctx.request_id, *listed);
    }
    return kit::answer_json(kTable, s, ctx, call, kJson);
}

}  // namespace velk::events::model
