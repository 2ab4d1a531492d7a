// The Logs operation table: every operation of the model (shapes.cpp), the
// nine velk carries out bound to the service's functions, the others reading
// their request (so malformed input gets its 400) and then answering 501.
#include "services/logs/model.h"

#include "protocol/kit.h"
#include "services/logs/bindings.h"
#include "services/logs/service.h"
#include "services/logs/shapes.h"

#include <vector>

namespace velk::logs::model {

namespace {

namespace kit = protocol::kit;
using Row = kit::Operation<LogsService>;

constexpr kit::JsonOptions kJson{.version = "1.1"};

constexpr Row kImplemented[] = {
    kit::op<service::create_log_group>("CreateLogGroup"),
    kit::op<service::delete_log_group>("DeleteLogGroup"),
    kit::op<service::delete_retention_policy>("DeleteRetentionPolicy"),
    kit::op<service::describe_log_groups>("DescribeLogGroups"),
    kit::op<service::filter_log_events>("FilterLogEvents"),
    kit::op<service::list_tags_for_resource>("ListTagsForResource"),
    kit::op<service::put_retention_policy>("PutRetentionPolicy"),
    kit::op<service::tag_resource>("TagResource"),
    kit::op<service::untag_resource>("UntagResource"),
};

core::Result<boost::json::value> not_implemented(LogsService&, const core::RequestContext&, const kit::Call& call,
                                                 const boost::json::value&) {
    return core::fail(core::error::not_implemented(call.service, call.operation));
}

std::vector<Row> build_rows() {
    std::vector<Row> rows;
    for (const auto& op : operation_shapes()) {
        Row row{op.name, op.request, op.response, &not_implemented};
        for (const auto& impl : kImplemented)
            if (impl.name == op.name) row = impl;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

const protocol::kit::Table<LogsService>& operation_table() {
    static const std::vector<Row> rows = build_rows();
    static const kit::Table<LogsService> table{"logs", rows};
    return table;
}

core::Response entry(LogsService& s, const core::RequestContext& ctx, const core::Request& request) {
    auto call = kit::read_json_call(request, kJson);
    if (!call) return kit::json_failure(kJson, ctx.request_id, call.error());
    // Their answers are event streams; nothing of the body is read.
    if (call->operation == "GetLogObject" || call->operation == "StartLiveTail")
        return kit::json_failure(kJson, ctx.request_id, core::error::not_implemented("logs", call->operation));
    auto out = kit::run_json(operation_table(), s, ctx, call->operation, call->input);
    if (!out) return kit::json_failure(kJson, ctx.request_id, out.error());
    return kit::json_success(kJson, ctx.request_id, *out);
}

}  // namespace velk::logs::model
