// The EventBridge operation table: every operation of the model, in
// ascending order of name. Fifteen are the service's own functions
// (buses.cpp, rules.cpp, publish.cpp); the others read their request (so
// malformed input gets its 400) and answer 501. Every row reads and writes
// the records generated from the service model (generated_shapes.h).
#include "services/events/operations.h"

#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "kit/entry.h"
#include "kit/runner.h"
#include "services/events/generated_operations.h"
#include "services/events/generated_tables.h"
#include "services/events/service.h"

namespace velk::events::model {

namespace {

namespace kit = velk::kit;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<EventBridgeService> kRows[] = {
    kit::op<service::create_event_bus>("CreateEventBus"),
    kit::op<service::delete_event_bus>("DeleteEventBus", kit::frees),
    kit::op<service::delete_rule>("DeleteRule", kit::frees),
    kit::op<service::describe_event_bus>("DescribeEventBus"),
    kit::op<service::describe_rule>("DescribeRule"),
    kit::op<service::disable_rule>("DisableRule"),
    kit::op<service::enable_rule>("EnableRule"),
    kit::op<service::list_event_buses>("ListEventBuses"),
    kit::op<service::list_rules>("ListRules"),
    kit::op<service::list_targets_by_rule>("ListTargetsByRule"),
    kit::op<service::put_events>("PutEvents"),
    kit::op<service::put_rule>("PutRule"),
    kit::op<service::put_targets>("PutTargets"),
    kit::op<service::remove_targets>("RemoveTargets", kit::frees),
    kit::op<service::test_event_pattern>("TestEventPattern"),
};
constexpr auto kOperations = kit::with_rows(events::model::model_operations<EventBridgeService>, kRows);

constexpr kit::Table<EventBridgeService> kTable{kRow.name, kOperations, kRow.storage_error_code};

bool is_inspection(const core::Request& request) {
    return request.method == "GET" && request.path == kDeliveriesPath;
}

// The row of a record that is the console's delivery listing: the path is
// matched once, when the request is resolved.
constexpr char kInspectionRow = 0;

}  // namespace

const velk::kit::Table<EventBridgeService>& operation_table() { return kTable; }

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

namespace {
core::Result<core::Response> answer_step(EventBridgeService& s, const core::RequestContext& ctx,
                                         const core::Request& request, const velk::kit::Call& call) {
    return answer(s, ctx, request, call);
}
}  // namespace

const velk::kit::Entry<EventBridgeService>& entry() {
    static constexpr velk::kit::Entry<EventBridgeService> kEntry{&resolve, &answer_step, velk::kit::rows_call<kTable>(),
                                                                 velk::kit::rows_quick<kTable>()};
    return kEntry;
}

}  // namespace velk::events::model
