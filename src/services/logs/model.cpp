// The Logs dispatcher: the operation table (shapes.cpp) plus the nine
// operations velk carries out. Every other recognised operation reads its
// request, so malformed input gets its 400, and then answers 501.
#include "services/logs/model.h"

#include "protocol/awsjson.h"
#include "protocol/document.h"
#include "services/logs/service.h"
#include "services/logs/shapes.h"

#include <boost/json.hpp>

namespace velk::logs::model {

namespace {

namespace bj = boost::json;
namespace doc = protocol::doc;

// ---- requests: normalized documents (already checked) into records ----

CreateLogGroupRequest read_create(const bj::value& d) {
    CreateLogGroupRequest r;
    r.deletion_protection_enabled = doc::get_bool(d, "deletionProtectionEnabled");
    r.kms_key_id = doc::get_string(d, "kmsKeyId");
    r.log_group_class = doc::get_string(d, "logGroupClass");
    r.log_group_name = doc::get_string(d, "logGroupName").value_or("");
    r.tags = doc::get_string_map(d, "tags");
    return r;
}

DescribeLogGroupsRequest read_describe(const bj::value& d) {
    DescribeLogGroupsRequest r;
    r.account_identifiers = doc::get_string_list(d, "accountIdentifiers");
    r.include_linked_accounts = doc::get_bool(d, "includeLinkedAccounts");
    r.limit = doc::get_i32(d, "limit");
    r.log_group_class = doc::get_string(d, "logGroupClass");
    r.log_group_identifiers = doc::get_string_list(d, "logGroupIdentifiers");
    r.log_group_name_pattern = doc::get_string(d, "logGroupNamePattern");
    r.log_group_name_prefix = doc::get_string(d, "logGroupNamePrefix");
    r.next_token = doc::get_string(d, "nextToken");
    return r;
}

FilterLogEventsRequest read_filter(const bj::value& d) {
    FilterLogEventsRequest r;
    r.end_time = doc::get_i64(d, "endTime");
    r.filter_pattern = doc::get_string(d, "filterPattern");
    r.interleaved = doc::get_bool(d, "interleaved");
    r.limit = doc::get_i32(d, "limit");
    r.log_group_identifier = doc::get_string(d, "logGroupIdentifier");
    r.log_group_name = doc::get_string(d, "logGroupName");
    r.log_stream_name_prefix = doc::get_string(d, "logStreamNamePrefix");
    r.log_stream_names = doc::get_string_list(d, "logStreamNames");
    r.next_token = doc::get_string(d, "nextToken");
    r.start_time = doc::get_i64(d, "startTime");
    r.unmask = doc::get_bool(d, "unmask");
    return r;
}

std::string group_name(const bj::value& d) { return doc::get_string(d, "logGroupName").value_or(""); }
std::string resource_arn(const bj::value& d) { return doc::get_string(d, "resourceArn").value_or(""); }

// ---- responses: records into documents for the shape writers ----

void put_i32(bj::object& o, std::string_view name, const std::optional<std::int32_t>& v) {
    if (v) o[name] = *v;
}
void put_bool(bj::object& o, std::string_view name, const std::optional<bool>& v) {
    if (v) o[name] = *v;
}

bj::value log_group_doc(const LogGroup& g) {
    bj::object o;
    doc::put_optional_string(o, "arn", g.arn);
    put_bool(o, "bearerTokenAuthenticationEnabled", g.bearer_token_authentication_enabled);
    doc::put_optional_i64(o, "creationTime", g.creation_time);
    doc::put_optional_string(o, "dataProtectionStatus", g.data_protection_status);
    put_bool(o, "deletionProtectionEnabled", g.deletion_protection_enabled);
    doc::put_string_list(o, "inheritedProperties", g.inherited_properties);
    doc::put_optional_string(o, "kmsKeyId", g.kms_key_id);
    doc::put_optional_string(o, "logGroupArn", g.log_group_arn);
    doc::put_optional_string(o, "logGroupClass", g.log_group_class);
    doc::put_optional_string(o, "logGroupName", g.log_group_name);
    put_i32(o, "metricFilterCount", g.metric_filter_count);
    put_i32(o, "retentionInDays", g.retention_in_days);
    doc::put_optional_i64(o, "storedBytes", g.stored_bytes);
    return o;
}

bj::value describe_doc(const DescribeLogGroupsResponse& r) {
    bj::object o;
    bj::array groups;
    for (const auto& g : r.log_groups) groups.push_back(log_group_doc(g));
    o["logGroups"] = std::move(groups);
    doc::put_optional_string(o, "nextToken", r.next_token);
    return o;
}

bj::value filter_doc(const FilterLogEventsResponse& r) {
    bj::object o;
    bj::array events;
    events.reserve(r.events.size());
    for (const auto& e : r.events) {
        bj::object ev;
        doc::put_optional_string(ev, "eventId", e.event_id);
        doc::put_optional_i64(ev, "ingestionTime", e.ingestion_time);
        doc::put_optional_string(ev, "logStreamName", e.log_stream_name);
        doc::put_optional_string(ev, "message", e.message);
        doc::put_optional_i64(ev, "timestamp", e.timestamp);
        events.push_back(std::move(ev));
    }
    o["events"] = std::move(events);
    doc::put_optional_string(o, "nextToken", r.next_token);
    bj::array streams;
    for (const auto& s : r.searched_log_streams) {
        bj::object so;
        doc::put_optional_string(so, "logStreamName", s.log_stream_name);
        put_bool(so, "searchedCompletely", s.searched_completely);
        streams.push_back(std::move(so));
    }
    o["searchedLogStreams"] = std::move(streams);
    return o;
}

bj::value tags_doc(const ListTagsForResourceResponse& r) {
    bj::object o;
    doc::put_string_map(o, "tags", r.tags);
    return o;
}

// ---- the nine operations ----

using Handler = core::Result<bj::value> (*)(LogsService&, const core::RequestContext&, const bj::value&);

template <class T>
core::Result<bj::value> empty_answer(core::Result<T> r) {
    if (!r) return core::fail(std::move(r.error()));
    return bj::value(bj::object());
}

template <class T, class W>
core::Result<bj::value> answer(core::Result<T> r, W write) {
    if (!r) return core::fail(std::move(r.error()));
    return write(*r);
}

struct Implemented {
    std::string_view name;
    Handler run;
};

constexpr Implemented kImplemented[] = {
    {"CreateLogGroup",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return empty_answer(service::create_log_group(s, ctx, read_create(d)));
     }},
    {"DeleteLogGroup",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return empty_answer(service::delete_log_group(s, ctx, {group_name(d)}));
     }},
    {"DeleteRetentionPolicy",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return empty_answer(service::delete_retention_policy(s, ctx, {group_name(d)}));
     }},
    {"DescribeLogGroups",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return answer(service::describe_log_groups(s, ctx, read_describe(d)), describe_doc);
     }},
    {"FilterLogEvents",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return answer(service::filter_log_events(s, ctx, read_filter(d)), filter_doc);
     }},
    {"ListTagsForResource",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return answer(service::list_tags_for_resource(s, ctx, {resource_arn(d)}), tags_doc);
     }},
    {"PutRetentionPolicy",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         PutRetentionPolicyRequest r{group_name(d), doc::get_i32(d, "retentionInDays").value_or(0)};
         return empty_answer(service::put_retention_policy(s, ctx, std::move(r)));
     }},
    {"TagResource",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return empty_answer(service::tag_resource(s, ctx, {resource_arn(d), doc::get_string_map(d, "tags")}));
     }},
    {"UntagResource",
     [](LogsService& s, const core::RequestContext& ctx, const bj::value& d) {
         return empty_answer(
             service::untag_resource(s, ctx, {resource_arn(d), doc::get_string_list(d, "tagKeys")}));
     }},
};

const OperationShapes* find_operation(std::string_view name) {
    for (const auto& op : operation_shapes())
        if (op.name == name) return &op;
    return nullptr;
}

}  // namespace

core::Result<core::Response> dispatch(LogsService& s, const core::RequestContext& ctx, std::string_view operation,
                                      const boost::json::value& body) {
    // Their answers are event streams; nothing of the body is read.
    if (operation == "GetLogObject" || operation == "StartLiveTail")
        return core::fail(core::error::not_implemented("logs", operation));
    const OperationShapes* op = find_operation(operation);
    if (!op) return core::fail(core::error::invalid_action(operation));
    auto request = protocol::json::read_shape(*op->request, body, "");
    if (!request) return core::fail(std::move(request.error()));
    for (const auto& impl : kImplemented) {
        if (impl.name != op->name) continue;
        auto result = impl.run(s, ctx, *request);
        if (!result) return core::fail(std::move(result.error()));
        bj::value out = op->response ? protocol::json::write_shape(*op->response, *result) : bj::value(bj::object());
        return protocol::json::response("1.1", ctx.request_id, out);
    }
    return core::fail(core::error::not_implemented("logs", op->name));
}

}  // namespace velk::logs::model
