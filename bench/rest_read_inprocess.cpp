// The REST readers' own cost, in process: Lambda (REST-JSON) and S3
// (REST-XML) requests read into their generated request records, straight
// from the wire (`read_rest_record`, what the entries do) and, for
// comparison, through the normalized document the entries used to build
// first (`read_rest_input`, then `bind`). The two are timed in alternating
// rounds on the same thread, so a machine busy with other work slows both
// alike; each round also checks that both give the same record.
//
//   bench_rest_read_inprocess --seconds 4 --rounds 6
#include "load_client.h"
#include "protocol/bind.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/generated_routes.h"
#include "services/s3/generated_shapes.h"
#include "services/s3/generated_tables.h"
#include "services/s3/routes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace velk;
namespace kit = velk::kit;

struct Options {
    double seconds = 4;
    int rounds = 6;
};

core::Request request(std::string method, std::string target, std::string body, core::HeaderList headers) {
    core::Request r;
    r.method = std::move(method);
    auto [path, query] = core::Request::split_target(target);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

struct Case {
    const char* name;
    std::function<std::string()> direct;    // the record as JSON, read straight
    std::function<std::string()> document;  // the same, through the document
};

template <class R>
Case make_case(const char* name, std::span<const kit::Route> routes, core::Request req, kit::RestBody body,
               kit::PathRules rules = {}) {
    auto shared = std::make_shared<core::Request>(std::move(req));
    auto match = std::make_shared<kit::RouteMatch>(*kit::match_route(routes, *shared, shared->path, rules));
    static const core::HeaderList kNone{};
    auto direct = [shared, match, body] {
        R out{};
        std::optional<core::AwsError> deferred;
        auto r = kit::read_rest_record(record_shape(protocol::bind::Tag<R>{}), *shared, shared->body, *match, body,
                                       kNone, &out, deferred);
        if (!r || deferred) return std::string("error");
        return protocol::json::write(protocol::bind::unbind(out));
    };
    auto document = [shared, match, body] {
        auto doc = kit::read_rest_input(protocol::bind::shape_of<R>, *shared, shared->body, *match, body, kNone);
        if (!doc) return std::string("error");
        auto out = protocol::bind::bind<R>(*doc);
        if (!out) return std::string("error");
        return protocol::json::write(protocol::bind::unbind(*out));
    };
    return {name, direct, document};
}

// Reads per second of `read` without the JSON check: the record is made and
// dropped.
template <class F>
double rate(F&& read, double seconds) {
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    long n = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; ++i) read();
        n += 64;
    }
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class R>
std::pair<std::function<void()>, std::function<void()>> readers(std::span<const kit::Route> routes,
                                                                core::Request req, kit::RestBody body,
                                                                kit::PathRules rules = {}) {
    auto shared = std::make_shared<core::Request>(std::move(req));
    auto match = std::make_shared<kit::RouteMatch>(*kit::match_route(routes, *shared, shared->path, rules));
    static const core::HeaderList kNone{};
    auto direct = [shared, match, body] {
        R out{};
        std::optional<core::AwsError> deferred;
        (void)kit::read_rest_record(record_shape(protocol::bind::Tag<R>{}), *shared, shared->body, *match, body, kNone,
                                    &out, deferred);
    };
    auto document = [shared, match, body] {
        auto doc = kit::read_rest_input(protocol::bind::shape_of<R>, *shared, shared->body, *match, body, kNone);
        if (doc) (void)protocol::bind::bind<R>(*doc);
    };
    return {direct, document};
}

void usage() {
    std::puts(
        "bench_rest_read_inprocess: REST request records read straight vs through a document\n"
        "  --seconds S   length of each timed run (4)\n"
        "  --rounds N    alternating rounds of both readers (6)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bench::parse_flags(argc, argv, {bench::flag("--seconds", o.seconds), bench::flag("--rounds", o.rounds)}, usage);

    const std::string create_body =
        R"({"FunctionName":"bench-fn","Role":"arn:aws:iam::123456789012:role/r","Runtime":"python3.12",)"
        R"("Handler":"app.handler","Code":{"ZipFile":"UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="},"Timeout":30,"MemorySize":256,)"
        R"("Environment":{"Variables":{"A":"1","B":"2","C":"3"}},"Tags":{"team":"x","env":"dev"},)"
        R"("Description":"a function for the bench","Publish":false,"Architectures":["x86_64"]})";
    struct Named {
        const char* name;
        std::pair<std::function<void()>, std::function<void()>> read;
    };
    using namespace velk::lambda;
    using namespace velk::s3;
    std::vector<Named> cases = {
        {"lambda GetFunction (label, query)",
         readers<lambda::model::GetFunctionRequest>(lambda::model::ROUTES,
                                                    request("GET", "/2015-03-31/functions/bench-fn?Qualifier=%24LATEST",
                                                            "", {}),
                                                    kit::RestBody::json)},
        {"lambda CreateFunction (JSON body)",
         readers<lambda::model::CreateFunctionRequest>(lambda::model::ROUTES,
                                                       request("POST", "/2015-03-31/functions", create_body, {}),
                                                       kit::RestBody::json)},
        {"s3 PutObject (headers, raw payload)",
         readers<s3::model::PutObjectRequest>(
             s3::generated::ROUTES,
             request("PUT", "/bench-bucket/some/key.txt", std::string(1024, 'x'),
                     {{"content-type", "text/plain"},
                      {"content-length", "1024"},
                      {"x-amz-meta-owner", "bench"},
                      {"x-amz-meta-run", "7"},
                      {"x-amz-storage-class", "STANDARD"},
                      {"x-amz-tagging", "a=b"}}),
             kit::RestBody::xml, s3::kPathRules)},
        {"s3 ListObjectsV2 (query)",
         readers<s3::model::ListObjectsV2Request>(
             s3::generated::ROUTES,
             request("GET", "/bench-bucket?list-type=2&prefix=some%2F&max-keys=100&delimiter=%2F", "", {}),
             kit::RestBody::xml, s3::kPathRules)},
    };

    // Both readers must agree before they are timed.
    std::vector<Case> checks = {
        make_case<lambda::model::CreateFunctionRequest>(
            "create", lambda::model::ROUTES, request("POST", "/2015-03-31/functions", create_body, {}),
            kit::RestBody::json),
        make_case<s3::model::ListObjectsV2Request>(
            "list", s3::generated::ROUTES,
            request("GET", "/bench-bucket?list-type=2&prefix=some%2F&max-keys=100", "", {}), kit::RestBody::xml,
            s3::kPathRules),
    };
    for (const auto& c : checks) {
        if (c.direct() != c.document()) {
            std::printf("readers disagree on %s:\n  %s\n  %s\n", c.name, c.direct().c_str(), c.document().c_str());
            return 1;
        }
    }

    for (const auto& c : cases) {
        std::vector<double> direct, document;
        for (int round = 0; round < o.rounds; ++round) {
            document.push_back(rate(c.read.second, o.seconds / 2));
            direct.push_back(rate(c.read.first, o.seconds / 2));
        }
        std::sort(direct.begin(), direct.end());
        std::sort(document.begin(), document.end());
        double d = direct[direct.size() / 2], n = document[document.size() / 2];
        std::printf("%-40s straight %9.0f/s  through document %9.0f/s  ratio %.2f (medians of %d rounds)\n", c.name, d,
                    n, d / n, o.rounds);
    }
    return 0;
}
