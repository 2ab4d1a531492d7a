// The contract of the rows that answer at once (`kit::quick`): the server
// may run such a call on the thread that read it, inside a NoWaitScope, and
// when it meets a database lock another thread holds it drops what the call
// answered and runs the whole call again where it may wait. So a pass that
// gave up must have changed nothing, and the pass after it must answer as a
// single run would. Every quick row of every service the build links is run
// so, against its own database's lock held by another thread, and compared
// with a single run of the same call on a fresh server: status, header
// names, the body (its shape where it is JSON, as ids and ciphertexts
// differ from run to run) and the rows each table of the database holds.
#include "server/catalogue.h"
#include "server/startup.h"

#include "core/store.h"
#include "kit/call.h"
#include "kit/service.h"
#include "protocol/json.h"
#include "support/held_lock.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velk::server::quick_rows_test {
namespace {

using server::Catalogue;
namespace main = server::main;

namespace json = boost::json;

core::RequestContext context() {
    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    ctx.request_id = "quick-rows";
    ctx.endpoint = "http://127.0.0.1:4566";
    return ctx;
}

// A fresh server's services over an ephemeral store.
struct Services {
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    kit::ServiceRegistry registry;
    core::RequestContext ctx = context();

    Services() {
        auto built = main::build_services(Catalogue::linked(), *store, registry);
        EXPECT_TRUE(built) << built.error().display();
    }
    kit::Service& service(std::string_view name) { return *registry.find(name); }

    // An operation through the doorway, for a case's setup: its output.
    json::value call(std::string_view service_name, std::string_view operation, json::value input) {
        auto out = service(service_name).call(ctx, operation, input);
        EXPECT_TRUE(out) << operation << ": " << out.error().display();
        return out ? std::move(*out) : json::value();
    }
    core::Response request(std::string_view service_name, core::Request req) {
        auto out = kit::call_request(service(service_name), ctx, req);
        EXPECT_TRUE(out && out->status < 300)
            << req.method << " " << req.path << ": " << (out ? out->body : out.error().display());
        return out ? std::move(*out) : core::Response{};
    }
};

core::Request json_call(std::string_view target, std::string_view version, const json::value& body) {
    core::Request r;
    r.method = "POST";
    r.path = "/";
    r.headers = {{"content-type", "application/x-amz-json-" + std::string(version)},
                 {"x-amz-target", std::string(target)}};
    r.body = protocol::json::write(body);
    return r;
}

core::Request rest_call(std::string method, std::string path, std::string body = {}) {
    core::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    return r;
}

std::string text_of(const json::value& v, std::initializer_list<std::string_view> path) {
    const json::value* at = &v;
    for (auto key : path) {
        const json::object* o = at->if_object();
        at = o ? o->if_contains(key) : nullptr;
        if (!at) return {};
    }
    return at->is_string() ? std::string(at->get_string()) : std::string();
}

// What each quick row is run with: the state it needs, made through the
// doorway, and its request as a client sends it.
struct Case {
    std::string_view service;
    std::string_view operation;
    std::function<core::Request(Services&)> prepare;
    // The call reads or writes its database (so it meets the held lock).
    bool uses_database = true;
};

std::string queue_url(Services& s) {
    return text_of(s.call("sqs", "CreateQueue", json::object{{"QueueName", "q"}}), {"QueueUrl"});
}

void make_table(Services& s) {
    s.call("dynamodb", "CreateTable",
           json::parse(R"({"TableName":"tbl","BillingMode":"PAY_PER_REQUEST",
                          "AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"}],
                          "KeySchema":[{"AttributeName":"k","KeyType":"HASH"}]})"));
    s.call("dynamodb", "PutItem", json::parse(R"({"TableName":"tbl","Item":{"k":{"S":"a"},"v":{"S":"1"}}})"));
}

std::string key_id(Services& s) { return text_of(s.call("kms", "CreateKey", json::object()), {"KeyMetadata", "KeyId"}); }

std::string ciphertext(Services& s, const std::string& key) {
    return text_of(s.call("kms", "Encrypt", json::object{{"KeyId", key}, {"Plaintext", "aGVsbG8="}}), {"CiphertextBlob"});
}

void make_stream(Services& s) { s.call("kinesis", "CreateStream", json::object{{"StreamName", "s"}, {"ShardCount", 1}}); }

void make_object(Services& s) {
    s.request("s3", rest_call("PUT", "/bkt"));
    s.request("s3", rest_call("PUT", "/bkt/k", "hello"));
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"sqs", "SendMessage",
         [](Services& s) {
             return json_call("AmazonSQS.SendMessage", "1.0",
                              json::object{{"QueueUrl", queue_url(s)}, {"MessageBody", "m"}});
         }},
        {"dynamodb", "GetItem",
         [](Services& s) {
             make_table(s);
             return json_call("DynamoDB_20120810.GetItem", "1.0", json::parse(R"({"TableName":"tbl","Key":{"k":{"S":"a"}}})"));
         }},
        {"dynamodb", "PutItem",
         [](Services& s) {
             make_table(s);
             return json_call("DynamoDB_20120810.PutItem", "1.0",
                              json::parse(R"({"TableName":"tbl","Item":{"k":{"S":"b"},"v":{"S":"2"}}})"));
         }},
        {"dynamodb", "UpdateItem",
         [](Services& s) {
             make_table(s);
             return json_call("DynamoDB_20120810.UpdateItem", "1.0", json::parse(R"({"TableName":"tbl","Key":{"k":{"S":"a"}},
                 "UpdateExpression":"SET v = :v","ExpressionAttributeValues":{":v":{"S":"3"}},"ReturnValues":"ALL_NEW"})"));
         }},
        {"kms", "Encrypt",
         [](Services& s) {
             return json_call("TrentService.Encrypt", "1.1", json::object{{"KeyId", key_id(s)}, {"Plaintext", "aGVsbG8="}});
         }},
        {"kms", "Decrypt",
         [](Services& s) {
             return json_call("TrentService.Decrypt", "1.1", json::object{{"CiphertextBlob", ciphertext(s, key_id(s))}});
         }},
        {"kms", "ReEncrypt",
         [](Services& s) {
             auto key = key_id(s);
             return json_call("TrentService.ReEncrypt", "1.1",
                              json::object{{"CiphertextBlob", ciphertext(s, key)}, {"DestinationKeyId", key}});
         }},
        {"kms", "GenerateDataKey",
         [](Services& s) {
             return json_call("TrentService.GenerateDataKey", "1.1", json::object{{"KeyId", key_id(s)}, {"KeySpec", "AES_256"}});
         }},
        {"kms", "GenerateDataKeyWithoutPlaintext",
         [](Services& s) {
             return json_call("TrentService.GenerateDataKeyWithoutPlaintext", "1.1",
                              json::object{{"KeyId", key_id(s)}, {"KeySpec", "AES_256"}});
         }},
        {"kms", "GenerateRandom",
         [](Services&) { return json_call("TrentService.GenerateRandom", "1.1", json::object{{"NumberOfBytes", 16}}); },
         false},
        {"kinesis", "PutRecord",
         [](Services& s) {
             make_stream(s);
             return json_call("Kinesis_20131202.PutRecord", "1.1",
                              json::object{{"StreamName", "s"}, {"Data", "aGVsbG8="}, {"PartitionKey", "p"}});
         }},
        {"kinesis", "PutRecords",
         [](Services& s) {
             make_stream(s);
             return json_call("Kinesis_20131202.PutRecords", "1.1",
                              json::parse(R"({"StreamName":"s","Records":[{"Data":"aGVsbG8=","PartitionKey":"p"},
                                             {"Data":"d29ybGQ=","PartitionKey":"q"}]})"));
         }},
        {"s3", "GetObject",
         [](Services& s) {
             make_object(s);
             return rest_call("GET", "/bkt/k");
         }},
        {"s3", "HeadObject",
         [](Services& s) {
             make_object(s);
             return rest_call("HEAD", "/bkt/k");
         }},
    };
    return all;
}

// The body's shape: object keys, array lengths and value kinds, with every
// scalar's value left out.
json::value shape_of(const json::value& v) {
    switch (v.kind()) {
        case json::kind::object: {
            json::object out;
            for (const auto& [k, e] : v.get_object()) out[k] = shape_of(e);
            return out;
        }
        case json::kind::array: {
            json::array out;
            for (const auto& e : v.get_array()) out.push_back(shape_of(e));
            return out;
        }
        case json::kind::string:
            return "string";
        case json::kind::bool_:
            return "bool";
        case json::kind::null:
            return nullptr;
        default:
            return "number";
    }
}

struct Seen {
    std::uint16_t status = 0;
    std::vector<std::string> headers;
    std::string body;  // its shape where it is JSON
    std::map<std::string, std::int64_t> rows;

    bool operator==(const Seen&) const = default;
};

std::map<std::string, std::int64_t> rows_of(const core::store::Store& store, std::string_view database) {
    std::map<std::string, std::int64_t> out;
    auto raw = store.raw_connection(database);
    if (!raw) return out;
    core::store::with_raw_connection(*raw, [&](core::sqlite::Connection& c) {
        auto names = c.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        EXPECT_TRUE(names);
        if (!names) return 0;
        for (const auto& name : *names) {
            auto n = c.query_one<std::int64_t>("SELECT count(*) FROM \"" + name + "\"");
            EXPECT_TRUE(n && *n);
            out[name] = n && *n ? **n : -1;
        }
        return 0;
    });
    return out;
}

Seen seen(const core::Response& r, const core::store::Store& store, std::string_view database) {
    Seen s;
    s.status = r.status;
    for (const auto& [name, value] : r.headers) s.headers.push_back(name);
    s.body = r.body;
    if (!r.body.empty())
        if (auto parsed = protocol::json::parse(r.body)) s.body = protocol::json::write(shape_of(*parsed));
    s.rows = rows_of(store, database);
    return s;
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << s.status << " [";
    for (const auto& h : s.headers) os << h << " ";
    os << "] " << s.body << " {";
    for (const auto& [t, n] : s.rows) os << t << ":" << n << " ";
    return os << "}";
}

// The call as the dispatcher answers it on the pool: both steps, no scope.
core::Response answer(Services& s, std::string_view service, const core::Request& req) {
    auto& svc = s.service(service);
    auto result = svc.handle(s.ctx, req, svc.resolve(req));
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : core::Response{};
}

TEST(QuickRows, EveryQuickRowHasACase) {
    Services s;
    std::set<std::pair<std::string, std::string>> covered;
    for (const auto& c : cases()) covered.emplace(c.service, c.operation);
    std::size_t quick = 0;
    for (const auto& service : s.registry.entries())
        for (auto operation : service->quick_operations()) {
            ++quick;
            EXPECT_TRUE(covered.contains({std::string(service->name()), std::string(operation)}))
                << service->name() << ":" << operation << " answers at once: give it a case here";
        }
    EXPECT_EQ(quick, cases().size()) << "a case names a row that is not quick";
}

TEST(QuickRows, AQuickRowThatMeetsAHeldLockAnswersAgainAsASingleRunWould) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(std::string(c.service) + ":" + std::string(c.operation));
        Services once;
        auto single_request = c.prepare(once);
        auto& single_service = once.service(c.service);
        ASSERT_TRUE(single_service.resolve(single_request).quick) << "the request reaches another row";
        Seen single = seen(answer(once, c.service, single_request), *once.store, c.service);

        Services twice;
        auto req = c.prepare(twice);
        auto& svc = twice.service(c.service);
        auto call = svc.resolve(req);
        auto before = rows_of(*twice.store, c.service);
        auto db = twice.store->db(c.service, {});
        ASSERT_TRUE(db) << db.error().display();
        bool gave_up = false;
        core::Result<core::Response> first;
        {
            test_support::HeldLock writer(**db);
            // As the dispatcher runs it where it was read (ephemeral: writes may run).
            core::store::NoWaitScope no_wait(true);
            first = svc.handle(twice.ctx, req, call);
            gave_up = no_wait.gave_up();
        }
        if (gave_up) {
            EXPECT_EQ(rows_of(*twice.store, c.service), before) << "the pass that gave up changed the database";
            Seen again = seen(answer(twice, c.service, req), *twice.store, c.service);
            EXPECT_EQ(again, single);
        } else {
            // A call that needs no database (random bytes) answers here.
            EXPECT_FALSE(c.uses_database) << "the call did not meet its database's held lock";
            ASSERT_TRUE(first) << first.error().display();
            EXPECT_EQ(seen(*first, *twice.store, c.service), single);
        }
    }
}

}  // namespace
}  // namespace velk::server::quick_rows_test
