// The SQS entry (awsJson 1.0) and its operation table.
#include "services/sqs/service.h"

#include "core/store.h"
#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "services/sqs/operations.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

namespace velk::sqs {

namespace service {

namespace {

using Runner = core::Result<boost::json::value> (*)(ServiceState&, const core::RequestContext&,
                                                    std::string_view operation, const boost::json::value&);

// One row of the table: read the request shape, run the operation, write the
// result shape (the empty object for operations without one).
template <auto Read, auto Op, auto Write>
core::Result<boost::json::value> run(ServiceState& s, const core::RequestContext& ctx, std::string_view,
                                     const boost::json::value& input) {
    auto req = Read(input, "");
    if (!req) return core::fail(std::move(req.error()));
    auto res = Op(s, ctx, std::move(*req));
    if (!res) return core::fail(std::move(res.error()));
    if constexpr (std::is_same_v<decltype(Write), std::nullptr_t>)
        return boost::json::value(boost::json::object());
    else
        return Write(*res);
}

// An operation of the model that velk recognises but does not do: the input
// is still read, so malformed input gets its validation error first.
template <auto Read>
core::Result<boost::json::value> not_implemented(ServiceState&, const core::RequestContext&,
                                                 std::string_view operation, const boost::json::value& input) {
    if (auto req = Read(input, ""); !req) return core::fail(std::move(req.error()));
    return core::fail(core::error::not_implemented("sqs", operation));
}

struct Operation {
    std::string_view name;
    Runner run;
};

using namespace model;

constexpr Operation kOperations[] = {
    {"TagQueue", run<read_TagQueueRequest, tag_queue, nullptr>},
    {"ListQueues", run<read_ListQueuesRequest, list_queues, write_ListQueuesResult>},
    {"PurgeQueue", run<read_QueueUrlRequest, purge_queue, nullptr>},
    {"UntagQueue", run<read_UntagQueueRequest, untag_queue, nullptr>},
    {"CreateQueue", run<read_CreateQueueRequest, create_queue, write_QueueUrlResult>},
    {"DeleteQueue", run<read_QueueUrlRequest, delete_queue, nullptr>},
    {"GetQueueUrl", run<read_GetQueueUrlRequest, get_queue_url, write_QueueUrlResult>},
    {"SendMessage", run<read_SendMessageRequest, send_message, write_SendMessageResult>},
    {"AddPermission", run<read_AddPermissionRequest, add_permission, nullptr>},
    {"DeleteMessage", run<read_DeleteMessageRequest, delete_message, nullptr>},
    {"ListQueueTags", run<read_QueueUrlRequest, list_queue_tags, write_ListQueueTagsResult>},
    {"ReceiveMessage", run<read_ReceiveMessageRequest, receive_message, write_ReceiveMessageResult>},
    {"RemovePermission", run<read_RemovePermissionRequest, remove_permission, nullptr>},
    {"SendMessageBatch", run<read_SendMessageBatchRequest, send_message_batch, write_SendMessageBatchResult>},
    {"DeleteMessageBatch", run<read_DeleteMessageBatchRequest, delete_message_batch, write_IdBatchResult>},
    {"GetQueueAttributes", run<read_GetQueueAttributesRequest, get_queue_attributes, write_GetQueueAttributesResult>},
    {"SetQueueAttributes", run<read_SetQueueAttributesRequest, set_queue_attributes, nullptr>},
    {"ListMessageMoveTasks", not_implemented<read_ListMessageMoveTasksRequest>},
    {"StartMessageMoveTask", not_implemented<read_StartMessageMoveTaskRequest>},
    {"CancelMessageMoveTask", not_implemented<read_CancelMessageMoveTaskRequest>},
    {"ChangeMessageVisibility", run<read_ChangeMessageVisibilityRequest, change_message_visibility, nullptr>},
    {"ListDeadLetterSourceQueues",
     not_implemented<read_ListDeadLetterSourceQueuesRequest>},
    {"ChangeMessageVisibilityBatch",
     run<read_ChangeMessageVisibilityBatchRequest, change_message_visibility_batch, write_IdBatchResult>},
};

core::Result<boost::json::value> dispatch_value(ServiceState& state, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input) {
    for (const auto& op : kOperations)
        if (op.name == operation) return op.run(state, ctx, op.name, input);
    return core::fail(core::error::invalid_action(operation));
}

}  // namespace

core::Result<core::Response> dispatch_operation(ServiceState& state, const core::RequestContext& ctx,
                                                std::string_view operation, boost::json::value input) {
    auto out = dispatch_value(state, ctx, operation, input);
    if (!out) return core::fail(std::move(out.error()));
    return protocol::json::response("1.0", ctx.request_id, *out);
}

core::Result<boost::json::value> call_from_lua(ServiceState& state, const core::RequestContext& ctx,
                                               std::string_view operation, boost::json::value input) {
    return dispatch_value(state, ctx, operation, input);
}

}  // namespace service

std::uint64_t Wakeup::generation(std::int64_t queue_id) const { return shard(queue_id).generation.load(); }

void Wakeup::notify(std::int64_t queue_id) {
    auto& sh = shard(queue_id);
    sh.generation.fetch_add(1);
    // Most sends happen with nobody polling; skip the mutex then. The
    // counter and the generation are sequentially consistent so that a waiter
    // registering now either is counted here or sees the new generation.
    if (sh.waiters.load() == 0) return;
    std::lock_guard lock(sh.mu);
    sh.cv.notify_all();
}

void Wakeup::notify_all() {
    for (std::size_t i = 0; i < kShards; ++i) notify(static_cast<std::int64_t>(i));
}

void Wakeup::wait(std::int64_t queue_id, std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    auto& sh = shard(queue_id);
    std::unique_lock lock(sh.mu);
    sh.waiters.fetch_add(1);
    sh.cv.wait_for(lock, timeout, [&] { return sh.generation.load() != seen; });
    sh.waiters.fetch_sub(1);
}

core::Result<std::shared_ptr<SqsService>> SqsService::create(core::store::Store& store) {
    std::vector<core::store::Migration> migrations;
    for (const auto& m : storage::migrations()) migrations.push_back({m.version, m.sql});
    auto db = store.db("sqs", migrations);
    if (!db) return core::fail(std::move(db.error()));
    if (auto r = (*db)->with_transaction([](storage::Db& conn) { return storage::ensure_lookup_indexes(conn); }); !r)
        return core::fail(std::move(r.error()));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(*db);
    return std::make_shared<SqsService>(std::move(state));
}

core::Result<std::shared_ptr<server::Service>> make_service(const server::ServiceDeps& deps) {
    auto sqs = SqsService::create(deps.store);
    if (!sqs) return core::fail(std::move(sqs.error()));
    return std::shared_ptr<server::Service>(std::move(*sqs));
}

core::Result<core::Response> SqsService::handle(const core::RequestContext& ctx, const core::Request& req) {
    return handle_request(ctx, req);
}

core::Response SqsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    auto answer = [&]() -> core::Result<core::Response> {
        auto target = req.header("x-amz-target");
        if (!target)
            return core::fail(core::AwsError::sender_error(400, "MissingAuthenticationToken", "Missing X-Amz-Target header"));
        auto dot = target->rfind('.');
        std::string_view operation = dot == std::string_view::npos ? *target : target->substr(dot + 1);
        boost::json::value input = boost::json::object();
        if (!req.body.empty()) {
            auto parsed = protocol::json::parse(req.body);
            if (!parsed)
                return core::fail(core::AwsError::sender_owned(400, "SerializationException",
                                                               fmt::format("invalid JSON: {}", parsed.error())));
            input = std::move(*parsed);
        }
        // An explicitly empty name list is a request for the empty name
        // (refused), while an absent list asks for nothing.
        if (operation == "GetQueueAttributes" && input.is_object()) {
            auto* names = input.as_object().if_contains("AttributeNames");
            if (names && names->is_array() && names->as_array().empty()) names->as_array().emplace_back("");
        }
        return service::dispatch_operation(*state_, ctx, operation, std::move(input));
    }();
    if (answer) return std::move(*answer);
    return protocol::json::error_response("1.0", answer.error(), ctx.request_id, true);
}

core::Result<void> SqsService::reset() {
    auto r = service::transact(*state_, [](storage::Db& db) { return storage::delete_all_queues(db); });
    if (r) state_->wakeup.notify_all();
    return r;
}

}  // namespace velk::sqs
