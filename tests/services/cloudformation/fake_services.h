// A small stand-in for the services a stack provisions into, shared by the
// engine and handler tests.
#pragma once

#include "protocol/scalars.h"
#include "services/cloudformation/provision.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace velk::cloudformation::fakes {

inline core::Result<bj::value> refuse(std::string code, std::uint16_t status = 400) {
    return core::fail(core::AwsError::sender_owned(status, code, code + " said no"));
}

inline std::string last_segment(std::string_view s) { return std::string(s.substr(s.rfind('/') + 1)); }
inline std::string last_colon(std::string_view s) { return std::string(s.substr(s.rfind(':') + 1)); }

// A small stand-in for the services a stack provisions into: enough state
// to tell what exists, and a set of operations told to fail.
class Services : public ServiceCaller {
public:
    std::set<std::string> queues, topics, roles, buckets, tables, streams, functions;
    std::map<std::string, std::map<std::string, std::string>> function_tags;  // ARN -> tags
    std::map<std::string, std::set<std::string>> subscriptions;  // topic ARN -> endpoints
    std::map<std::string, std::string> subscription_endpoint;    // subscription ARN -> endpoint
    std::map<std::string, std::string> objects;                  // "bucket/key" -> bytes
    std::set<std::string> failing;                               // operations answering an error
    std::set<std::string> throwing;                              // operations throwing std::bad_alloc
    // What an undo reads back: a table's global secondary indexes (as
    // DescribeTable gives them), a queue's attributes, a stream's retention.
    std::map<std::string, std::map<std::string, bj::value>> table_indexes;      // table -> index name -> index
    std::map<std::string, std::map<std::string, std::string>> queue_attributes;  // queue name -> attributes
    std::map<std::string, std::int64_t> stream_retention;                       // stream -> hours (24 when unset)
    std::map<std::string, std::set<std::string>> attached;  // role -> managed policy ARNs (tracked roles only)
    std::vector<std::string> log;
    int next = 0;

    core::Result<bj::value> call(const core::RequestContext& ctx, std::string_view service, std::string_view op,
                                 bj::value input) override {
        log.push_back(std::string(service) + ":" + std::string(op));
        if (failing.contains(std::string(op))) return refuse("InvalidParameterValue");
        if (throwing.contains(std::string(op))) throw std::bad_alloc();
        auto text = [&](std::string_view m) { return std::string(input.at(m).get_string()); };
        if (op == "GetQueueUrl") return queues.contains(text("QueueName")) ? bj::value(bj::object()) : refuse("AWS.SimpleQueueService.NonExistentQueue");
        if (op == "CreateQueue") { queues.insert(text("QueueName")); return bj::object(); }
        if (op == "DeleteQueue") return queues.erase(last_segment(text("QueueUrl"))) ? bj::value(bj::object()) : refuse("AWS.SimpleQueueService.NonExistentQueue");
        if (op == "GetTopicAttributes") return topics.contains(text("TopicArn")) ? bj::value(bj::object()) : refuse("NotFound", 404);
        if (op == "CreateTopic") {
            auto arn = "arn:aws:sns:" + ctx.region + ":" + ctx.account_id + ":" + text("Name");
            topics.insert(arn);
            return bj::value(bj::object{{"TopicArn", arn}});
        }
        if (op == "DeleteTopic") { topics.erase(text("TopicArn")); return bj::object(); }
        if (op == "Subscribe") {
            auto arn = text("TopicArn") + ":sub-" + std::to_string(++next);
            subscriptions[text("TopicArn")].insert(text("Endpoint"));
            subscription_endpoint[arn] = text("Endpoint");
            return bj::value(bj::object{{"SubscriptionArn", arn}});
        }
        if (op == "Unsubscribe") {
            auto arn = text("SubscriptionArn");
            auto topic = arn.substr(0, arn.rfind(':'));
            subscriptions[topic].erase(subscription_endpoint[arn]);
            return bj::object();
        }
        if (op == "CreateRole") {
            roles.insert(text("RoleName"));
            return bj::value(bj::object{{"Role", bj::object{{"Arn", "arn:aws:iam::1:role/" + text("RoleName")}, {"RoleId", "AROA"}}}});
        }
        if (op == "AttachRolePolicy" || op == "DetachRolePolicy") {
            if (text("PolicyArn").find("typo") != std::string::npos) return refuse("NoSuchEntity", 404);
            if (auto it = attached.find(text("RoleName")); it != attached.end()) {
                if (op == "AttachRolePolicy") it->second.insert(text("PolicyArn"));
                else if (!it->second.erase(text("PolicyArn"))) return refuse("NoSuchEntity", 404);
            }
            return bj::object();
        }
        if (op == "ListAttachedRolePolicies") {
            bj::array policies;
            for (const auto& arn : attached[text("RoleName")]) policies.push_back(bj::object{{"PolicyArn", arn}});
            return bj::value(bj::object{{"AttachedPolicies", std::move(policies)}, {"IsTruncated", false}});
        }
        if (op == "GetRole") return roles.contains(text("RoleName")) ? bj::value(bj::object()) : refuse("NoSuchEntity", 404);
        if (op == "DescribeTable") {
            if (!tables.contains(text("TableName"))) return refuse("ResourceNotFoundException");
            bj::object table{{"TableName", text("TableName")}};
            if (auto it = table_indexes.find(text("TableName")); it != table_indexes.end() && !it->second.empty()) {
                bj::array indexes;
                for (const auto& [name, index] : it->second) indexes.push_back(index);
                table["GlobalSecondaryIndexes"] = std::move(indexes);
            }
            return bj::value(bj::object{{"Table", std::move(table)}});
        }
        if (op == "UpdateTable") {
            auto& indexes = table_indexes[text("TableName")];
            if (const auto* updates = input.as_object().if_contains("GlobalSecondaryIndexUpdates"))
                for (const auto& u : updates->as_array()) {
                    if (const auto* c = u.as_object().if_contains("Create")) {
                        std::string name(c->at("IndexName").as_string());
                        if (indexes.contains(name)) return core::fail(core::AwsError::sender_owned(400, "ValidationException", "Index already exists: " + name));
                        indexes[name] = *c;
                    }
                    if (const auto* d = u.as_object().if_contains("Delete")) {
                        std::string name(d->at("IndexName").as_string());
                        if (!indexes.erase(name)) return core::fail(core::AwsError::sender_owned(400, "ResourceNotFoundException", "Requested resource not found: Index: " + name + " not found"));
                    }
                }
            return bj::object();
        }
        if (op == "GetQueueAttributes") {
            bj::object attributes;
            for (const auto& [k, v] : queue_attributes[last_segment(text("QueueUrl"))]) attributes[k] = v;
            return bj::value(bj::object{{"Attributes", std::move(attributes)}});
        }
        if (op == "SetQueueAttributes") {
            for (const auto& kv : input.at("Attributes").as_object())
                queue_attributes[last_segment(text("QueueUrl"))][std::string(kv.key())] = std::string(kv.value().as_string());
            return bj::object();
        }
        if (op == "IncreaseStreamRetentionPeriod" || op == "DecreaseStreamRetentionPeriod") {
            auto& hours = stream_retention.try_emplace(text("StreamName"), 24).first->second;
            std::int64_t want = input.at("RetentionPeriodHours").to_number<std::int64_t>();
            if (op == "IncreaseStreamRetentionPeriod" ? want < hours : want > hours) return refuse("InvalidArgumentException");
            hours = want;
            return bj::object();
        }
        if (op == "GetFunctionConfiguration")
            return functions.contains(text("FunctionName")) ? bj::value(bj::object()) : refuse("ResourceNotFoundException", 404);
        if (op == "DeleteRole") return roles.erase(text("RoleName")) ? bj::value(bj::object()) : refuse("NoSuchEntity", 404);
        if (op == "HeadBucket") return buckets.contains(text("Bucket")) ? bj::value(bj::object()) : refuse("NotFound", 404);
        if (op == "CreateBucket") { buckets.insert(text("Bucket")); return bj::object(); }
        if (op == "DeleteBucket") return buckets.erase(text("Bucket")) ? bj::value(bj::object()) : refuse("NoSuchBucket", 404);
        if (op == "CreateTable") {
            tables.insert(text("TableName"));
            if (const auto* indexes = input.as_object().if_contains("GlobalSecondaryIndexes"))
                for (const auto& i : indexes->as_array()) table_indexes[text("TableName")][std::string(i.at("IndexName").as_string())] = i;
            return bj::value(bj::object{{"TableDescription", bj::object{{"TableArn", "arn:table/" + text("TableName")}}}});
        }
        if (op == "DeleteTable") { tables.erase(text("TableName")); return bj::object(); }
        if (op == "CreateStream") { streams.insert(text("StreamName")); return bj::object(); }
        if (op == "DeleteStream") return streams.erase(text("StreamName")) ? bj::value(bj::object()) : refuse("ResourceNotFoundException");
        if (op == "DescribeStreamSummary") {
            if (!streams.contains(text("StreamName"))) return refuse("ResourceNotFoundException");
            return bj::value(bj::object{{"StreamDescriptionSummary",
                                         bj::object{{"RetentionPeriodHours", stream_retention.try_emplace(text("StreamName"), 24).first->second}, {"OpenShardCount", std::int64_t{1}},
                                                    {"StreamModeDetails", bj::object{{"StreamMode", "PROVISIONED"}}}}}});
        }
        if (op == "CreateFunction") {
            functions.insert(text("FunctionName"));
            auto arn = "arn:aws:lambda:" + ctx.region + ":" + ctx.account_id + ":function:" + text("FunctionName");
            if (const auto* tags = input.as_object().if_contains("Tags"))
                for (const auto& kv : tags->as_object()) function_tags[arn][std::string(kv.key())] = std::string(kv.value().as_string());
            return bj::value(bj::object{{"FunctionArn", arn}});
        }
        if (op == "DeleteFunction") return functions.erase(text("FunctionName")) ? bj::value(bj::object()) : refuse("ResourceNotFoundException", 404);
        if (op == "TagResource" && service == "lambda") {
            for (const auto& kv : input.at("Tags").as_object()) function_tags[text("Resource")][std::string(kv.key())] = std::string(kv.value().as_string());
            return bj::object();
        }
        if (op == "UntagResource" && service == "lambda") {
            for (const auto& k : input.at("TagKeys").as_array()) function_tags[text("Resource")].erase(std::string(k.as_string()));
            return bj::object();
        }
        if (op == "HeadObject") {
            auto it = objects.find(text("Bucket") + "/" + text("Key"));
            if (it == objects.end()) return refuse("NotFound", 404);
            return bj::value(bj::object{{"ContentLength", it->second.size()}});
        }
        if (op == "GetObject") {
            auto it = objects.find(text("Bucket") + "/" + text("Key"));
            if (it == objects.end()) return refuse("NoSuchKey", 404);
            return bj::value(bj::object{{"Body", protocol::base64::encode(it->second)}});
        }
        return bj::object();
    }
};


}  // namespace velk::cloudformation::fakes
