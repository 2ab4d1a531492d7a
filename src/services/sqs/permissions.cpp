// Queue tags and the queue's access policy: TagQueue, UntagQueue,
// ListQueueTags, AddPermission, RemovePermission. The policy is only stored
// and shown; no operation checks a request against it.
#include "protocol/json.h"
#include "services/sqs/operations.h"
#include "services/sqs/rules.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace velk::sqs::service {

namespace {

// The stored policy document when it parses and has a Statement array, else
// a fresh one.
boost::json::object load_queue_policy(const QueueRow& queue) {
    if (auto it = queue.attributes.find("Policy"); it != queue.attributes.end()) {
        auto parsed = protocol::json::parse(it->second);
        if (parsed && parsed->is_object()) {
            auto* statements = parsed->as_object().if_contains("Statement");
            if (statements && statements->is_array()) return std::move(parsed->as_object());
        }
    }
    boost::json::object doc;
    doc["Version"] = "2012-10-17";
    doc["Id"] = fmt::format("{}/SQSDefaultPolicy", queue_arn(queue.region, queue.account_id, queue.name));
    doc["Statement"] = boost::json::array();
    return doc;
}

boost::json::array principal_arns(const std::vector<std::string>& accounts) {
    boost::json::array out;
    for (const auto& a : accounts) out.emplace_back(fmt::format("arn:aws:iam::{}:root", a));
    return out;
}

boost::json::array action_names(const std::vector<std::string>& actions) {
    boost::json::array out;
    for (const auto& a : actions) out.emplace_back(fmt::format("SQS:{}", a));
    return out;
}

bool sid_is(const boost::json::value& statement, std::string_view label) {
    if (!statement.is_object()) return false;
    auto* sid = statement.as_object().if_contains("Sid");
    return sid && sid->is_string() && std::string_view(sid->as_string()) == label;
}

// Removes the statements whose Sid is `label`; how many went.
std::size_t remove_statements_by_sid(boost::json::array& statements, std::string_view label) {
    std::size_t before = statements.size();
    boost::json::array kept;
    for (auto& st : statements)
        if (!sid_is(st, label)) kept.push_back(std::move(st));
    statements = std::move(kept);
    return before - statements.size();
}

core::Result<void> store_policy(storage::Db& db, QueueRow& queue, const boost::json::object& policy) {
    queue.attributes["Policy"] = protocol::json::write(policy);
    return storage::write_attributes(db, queue.id, string_map_to_json(queue.attributes));
}

}  // namespace

core::Result<void> tag_queue(ServiceState& s, const core::RequestContext& ctx, model::TagQueueRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        if (req.tags.empty()) return core::fail(core::error::missing_parameter("Tags"));
        if (req.tags.size() > 50)
            return core::fail(invalid_parameter_value(fmt::format("Too many tags added for queue {}.", q.name)));
        for (auto& [k, v] : req.tags) q.tags[k] = v;
        return storage::write_tags(db, q.id, string_map_to_json(q.tags));
    });
}

core::Result<void> untag_queue(ServiceState& s, const core::RequestContext& ctx, model::UntagQueueRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        if (req.tag_keys.empty())
            return core::fail(invalid_parameter_value("Tag keys must be between 1 and 128 characters in length."));
        for (const auto& k : req.tag_keys) q.tags.erase(k);
        return storage::write_tags(db, q.id, string_map_to_json(q.tags));
    });
}

core::Result<model::ListQueueTagsResult> list_queue_tags(ServiceState& s, const core::RequestContext& ctx,
                                                         model::ListQueueTagsRequest req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::ListQueueTagsResult> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        return model::ListQueueTagsResult{std::move(q.tags)};
    });
}

core::Result<void> add_permission(ServiceState& s, const core::RequestContext& ctx, model::AddPermissionRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        if (req.actions.empty()) return core::fail(core::error::missing_parameter("Actions"));
        if (req.aws_account_ids.empty())
            return core::fail(invalid_parameter_value("Value [] for parameter PrincipalId is invalid. Reason: Unable to verify."));
        if (req.actions.size() > 7)
            return core::fail(core::AwsError::sender_owned(
                403, "OverLimit", fmt::format("{} Actions were found, maximum allowed is 7.", req.actions.size())));
        static constexpr std::string_view kAllowed[] = {"*",
                                                        "SendMessage",
                                                        "ReceiveMessage",
                                                        "DeleteMessage",
                                                        "ChangeMessageVisibility",
                                                        "GetQueueAttributes",
                                                        "GetQueueUrl",
                                                        "PurgeQueue",
                                                        "ListDeadLetterSourceQueues"};
        for (const auto& action : req.actions) {
            bool ok = false;
            for (auto a : kAllowed) ok = ok || a == action;
            if (!ok)
                return core::fail(invalid_parameter_value(
                    fmt::format("Value SQS:{} for parameter ActionName is invalid. Reason: Only the queue owner is "
                                "allowed to invoke this action.",
                                action)));
        }
        auto policy = load_queue_policy(q);
        auto& statements = policy["Statement"].as_array();
        for (const auto& st : statements)
            if (sid_is(st, req.label))
                return core::fail(invalid_parameter_value(
                    fmt::format("Value {} for parameter Label is invalid. Reason: Already exists.", req.label)));
        boost::json::object statement;
        statement["Sid"] = req.label;
        statement["Effect"] = "Allow";
        statement["Principal"] = boost::json::object{{"AWS", principal_arns(req.aws_account_ids)}};
        statement["Action"] = action_names(req.actions);
        statement["Resource"] = queue_arn(q.region, q.account_id, q.name);
        statements.push_back(std::move(statement));
        return store_policy(db, q, policy);
    });
}

core::Result<void> remove_permission(ServiceState& s, const core::RequestContext& ctx,
                                     model::RemovePermissionRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        auto policy = load_queue_policy(q);
        if (remove_statements_by_sid(policy["Statement"].as_array(), req.label) == 0)
            return core::fail(invalid_parameter_value(fmt::format(
                "Value {} for parameter Label is invalid. Reason: can't find label on existing policy.", req.label)));
        return store_policy(db, q, policy);
    });
}

}  // namespace velk::sqs::service
