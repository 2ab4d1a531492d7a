// A topic's access policy (AddPermission, RemovePermission) and its tags.
// Policies are stored and answered, never enforced.
#include "services/sns/operations.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace velk::sns::service {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxTags = 50;

core::AwsError resource_not_found() {
    return core::AwsError::sender_error(404, "ResourceNotFound", "Resource does not exist");
}

// The stored policy, else the default one; text that is not JSON reads as null.
// A null document becomes an empty object and an object gains a null
// "Statement" when it has none, so the caller always finds the member on an
// object document.
json::value policy_document(const TopicRecord& topic) {
    auto stored = topic.attributes.find("Policy");
    std::string text = stored != topic.attributes.end() ? stored->second : default_topic_policy(topic);
    auto parsed = protocol::json::parse(text);
    json::value doc = parsed ? std::move(*parsed) : json::value(nullptr);
    if (doc.is_null()) doc = json::object();
    if (doc.is_object() && !doc.get_object().contains("Statement")) doc.get_object()["Statement"] = nullptr;
    return doc;
}

bool has_sid(const json::value& statement, std::string_view label) {
    if (!statement.is_object()) return false;
    const auto* sid = statement.get_object().if_contains("Sid");
    return sid && sid->is_string() && sid->get_string() == label;
}

json::array account_root_principal(const std::vector<std::string>& accounts) {
    json::array out;
    for (const auto& a : accounts) out.emplace_back(fmt::format("arn:aws:iam::{}:root", a));
    return out;
}

json::array action_names(const std::vector<std::string>& actions) {
    json::array out;
    for (const auto& a : actions) out.emplace_back(fmt::format("SNS:{}", a));
    return out;
}

void retain_statements_except_sid(json::array& statements, std::string_view label) {
    json::array kept;
    for (auto& st : statements)
        if (!has_sid(st, label)) kept.push_back(std::move(st));
    statements = std::move(kept);
}

core::Result<void> store_policy(storage::Db& db, TopicRecord& topic, const json::value& doc) {
    topic.attributes["Policy"] = protocol::json::write(doc);
    return storage::write_topic_attributes(db, topic.arn, storage::attributes_json(topic.attributes));
}

core::Result<TopicRecord> require_tagged_topic(storage::Db& db, const std::string& arn) {
    auto t = VELK_TRY(storage::load_topic(db, arn));
    if (!t) return core::fail(resource_not_found());
    return std::move(*t);
}

}  // namespace

core::Result<void> add_permission(ServiceState& s, const core::RequestContext&, model::AddPermissionInput req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        json::value doc = policy_document(topic);
        json::value* statements = doc.is_object() ? doc.get_object().if_contains("Statement") : nullptr;
        if (!statements || !statements->is_array())
            return core::fail(core::AwsError::receiver(500, "InternalFailure", "bad policy"));
        for (const auto& st : statements->get_array())
            if (has_sid(st, req.label))
                return core::fail(invalid_parameter("Invalid parameter: Statement already exists"));
        json::object statement{
            {"Action", action_names(req.action_name)},
            {"Effect", "Allow"},
            {"Principal", json::object{{"AWS", account_root_principal(req.aws_account_id)}}},
            {"Resource", topic.arn},
            {"Sid", req.label},
        };
        statements->get_array().push_back(std::move(statement));
        return store_policy(db, topic, doc);
    });
}

core::Result<void> remove_permission(ServiceState& s, const core::RequestContext&, model::RemovePermissionInput req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto topic = VELK_TRY(require_topic(db, req.topic_arn));
        json::value doc = policy_document(topic);
        json::value* statements = doc.is_object() ? doc.get_object().if_contains("Statement") : nullptr;
        if (statements && statements->is_array()) retain_statements_except_sid(statements->get_array(), req.label);
        return store_policy(db, topic, doc);
    });
}

core::Result<model::TagResourceResponse> tag_resource(ServiceState& s, const core::RequestContext&,
                                                      model::TagResourceRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<model::TagResourceResponse> {
        auto topic = VELK_TRY(require_tagged_topic(db, req.resource_arn));
        auto& tags = topic.tags;
        for (auto& t : req.tags) {
            auto same = std::find_if(tags.begin(), tags.end(), [&](const Tag& x) { return x.key == t.key; });
            if (same != tags.end())
                same->value = std::move(t.value);
            else
                tags.push_back(std::move(t));
        }
        if (tags.size() > kMaxTags)
            return core::fail(core::AwsError::sender_error(400, "TagLimitExceeded",
                                                           "Could not complete request: tag quota of per resource exceeded"));
        VELK_TRY(storage::write_topic_tags(db, topic.arn, storage::tags_json(tags)));
        return model::TagResourceResponse{};
    });
}

core::Result<model::UntagResourceResponse> untag_resource(ServiceState& s, const core::RequestContext&,
                                                          model::UntagResourceRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<model::UntagResourceResponse> {
        auto topic = VELK_TRY(require_tagged_topic(db, req.resource_arn));
        std::erase_if(topic.tags, [&](const Tag& t) {
            return std::find(req.tag_keys.begin(), req.tag_keys.end(), t.key) != req.tag_keys.end();
        });
        VELK_TRY(storage::write_topic_tags(db, topic.arn, storage::tags_json(topic.tags)));
        return model::UntagResourceResponse{};
    });
}

core::Result<model::ListTagsForResourceResponse> list_tags_for_resource(ServiceState& s, const core::RequestContext&,
                                                                        model::ListTagsForResourceRequest req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::ListTagsForResourceResponse> {
        auto topic = VELK_TRY(require_tagged_topic(db, req.resource_arn));
        return model::ListTagsForResourceResponse{std::move(topic.tags)};
    });
}

}  // namespace velk::sns::service
