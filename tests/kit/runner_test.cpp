#include "kit/runner.h"

#include "kit/row.h"
#include "protocol/json.h"
#include "protocol/query_shape.h"
#include "protocol/xml_writer.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bj = boost::json;
namespace kit = velk::kit;
namespace bind = velk::protocol::bind;
using velk::core::AwsError;
using velk::core::Request;
using velk::core::RequestContext;
using velk::core::Response;
using velk::core::Result;

namespace fixture {

struct State {
    int calls = 0;
    std::vector<std::string> names;
};

struct PutRequest {
    std::string name;
    std::optional<std::int32_t> size;
    std::vector<std::string> tags;
};
constexpr auto describe(bind::Tag<PutRequest>) {
    using namespace bind;
    return record<PutRequest>("PutRequest", field("Name", &PutRequest::name, required),
                              field("Size", &PutRequest::size), field("Tags", &PutRequest::tags));
}
struct PutResult {
    std::string id;
    std::int64_t count = 0;
};
constexpr auto describe(bind::Tag<PutResult>) {
    using namespace bind;
    return record<PutResult>("PutResult", field("Id", &PutResult::id), field("Count", &PutResult::count));
}
struct Empty {};
constexpr auto describe(bind::Tag<Empty>) { return bind::record<Empty>("Empty"); }

Result<PutResult> put(State& s, const RequestContext&, PutRequest req) {
    ++s.calls;
    if (req.name == "bad") return velk::core::fail(AwsError::sender_error(409, "Conflict", "taken"));
    s.names.push_back(req.name);
    return PutResult{"id-" + req.name, static_cast<std::int64_t>(req.tags.size()) + req.size.value_or(0)};
}
Result<void> clear(State& s, const RequestContext&, const Empty&) {
    ++s.calls;
    s.names.clear();
    return {};
}

constexpr kit::Operation<State> kOperations[] = {
    kit::op<put>("Put"),
    kit::op<clear>("Clear"),
    kit::not_implemented<State, PutRequest>("Later"),
};
constexpr kit::Table<State> kTable{"things", kOperations};

}  // namespace fixture

using fixture::State;

namespace {

RequestContext context() {
    RequestContext ctx;
    ctx.request_id = "rid";
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    return ctx;
}

Request json_request(std::string_view target, std::string body) {
    Request r;
    r.method = "POST";
    r.path = "/";
    if (!target.empty()) r.headers.emplace_back("x-amz-target", std::string(target));
    r.body = std::move(body);
    return r;
}

std::string header(const Response& r, std::string_view name) { return std::string(r.header(name).value_or("")); }

Request rest_like(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

// A request answered through the table's two steps, as a service's entry
// answers it: resolve, then answer.
Response over_json(State& s, const Request& req, const kit::JsonOptions& options = {}) {
    return kit::answer_json(fixture::kTable, s, context(), kit::resolve_json(fixture::kTable, req, options), options);
}
Response over_query(State& s, const Request& req, const kit::QueryOptions& options) {
    return kit::answer_query(fixture::kTable, s, context(), kit::resolve_query(fixture::kTable, req), options);
}

}  // namespace

TEST(KitTable, RowsCarryTheirShapes) {
    EXPECT_EQ(fixture::kOperations[0].input, &bind::shape_of<fixture::PutRequest>);
    EXPECT_EQ(fixture::kOperations[0].output, &bind::shape_of<fixture::PutResult>);
    EXPECT_EQ(fixture::kOperations[1].output, nullptr);
    EXPECT_EQ(fixture::kOperations[2].input, &bind::shape_of<fixture::PutRequest>);
    EXPECT_EQ(fixture::kTable.find("Later"), &fixture::kOperations[2]);
    EXPECT_EQ(fixture::kTable.find("later"), nullptr);
}

TEST(KitJson, RunsTheOperationAndWritesItsResult) {
    State s;
    auto r = over_json(s, json_request("Things_2020.Put", R"({"Name":"a","Tags":["x","y"],"Size":1})"),
                             {.version = "1.1"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-type"), "application/x-amz-json-1.1");
    EXPECT_EQ(header(r, "x-amzn-requestid"), "rid");
    EXPECT_EQ(r.body, R"({"Count":3,"Id":"id-a"})");
    EXPECT_EQ(s.names, std::vector<std::string>{"a"});

    auto cleared = over_json(s, json_request("X.Clear", ""), {});
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, "{}");
    EXPECT_TRUE(s.names.empty());
}

TEST(KitJson, ErrorsAreRenderedInTheProtocol) {
    struct Case {
        std::string_view target;
        std::string body;
        std::uint16_t status;
        std::string_view code;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "{}", 400, "MissingAuthenticationToken", "Missing X-Amz-Target header"},
        {"T.Put", "{", 400, "SerializationException", ""},
        {"T.Nope", "{}", 400, "InvalidAction", "Could not find operation Nope for this service"},
        {"T.Put", R"({"Size":1})", 400, "MissingParameter", "The request must contain the parameter Name."},
        {"T.Put", R"({"Name":"bad"})", 409, "Conflict", "taken"},
        // Not implemented: the input is read first.
        {"T.Later", R"({"Name":7})", 400, "SerializationException",
         "Start of structure or map found where not expected: Name must be a string"},
        {"T.Later", R"({})", 400, "MissingParameter", "The request must contain the parameter Name."},
        {"T.Later", R"({"Name":"n"})", 501, "NotImplemented", "velk does not implement things:Later yet"},
    };
    for (const auto& c : cases) {
        State s;
        auto r = over_json(s, json_request(c.target, c.body),
                                 {.version = "1.0", .query_error = true});
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        auto body = velk::protocol::json::parse(r.body);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(body->at("__type").as_string(), c.code) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(body->at("message").as_string(), c.message) << c.body;
        }
        EXPECT_TRUE(header(r, "x-amzn-query-error").starts_with(std::string(c.code) + ";"));
        if (c.code != "Conflict") {
            EXPECT_EQ(s.calls, 0) << c.body;
        }
    }
}

TEST(KitJson, EntryOptionsChooseTheServiceErrors) {
    State s;
    kit::JsonOptions opts{
        .version = "1.1",
        .missing_target = [] { return velk::core::error::missing_parameter("X-Amz-Target"); },
        .invalid_json = [](std::string_view d) { return AwsError::sender_owned(400, "SerializationException", std::string(d)); },
    };
    auto r = over_json(s, json_request("", "{}"), opts);
    EXPECT_NE(r.body.find("The request must contain the parameter X-Amz-Target."), std::string::npos);
    auto bad = over_json(s, json_request("T.Put", "{"), opts);
    EXPECT_NE(bad.body.find(R"("message":"EOF while parsing)"), std::string::npos) << bad.body;
    EXPECT_EQ(header(bad, "x-amzn-query-error"), "");
}

// A storage error (a full disk) is answered under the code the service's
// API names its internal fault by; every other error keeps its own code, and
// the message stays.
TEST(KitJson, AStorageErrorTakesTheServicesOwnCode) {
    const kit::JsonOptions own{.storage_error_code = "InternalServerError"};
    const kit::JsonOptions shared{};
    struct Case {
        AwsError error;
        const kit::JsonOptions* options;
        std::string_view code;
    };
    const Case cases[] = {
        {velk::core::error::storage_error("database or disk is full"), &own, "InternalServerError"},
        {velk::core::error::sqlite_error("disk I/O error"), &own, "InternalServerError"},
        {velk::core::error::connection_error("cannot open"), &own, "InternalServerError"},
        {velk::core::error::storage_error("database or disk is full"), &shared, "InternalFailure"},
        {AwsError::receiver(500, "InternalFailure", "handler panicked"), &own, "InternalFailure"},
        {AwsError::sender_error(400, "ValidationException", "storage error: not ours"), &own, "ValidationException"},
    };
    for (const auto& c : cases) {
        auto r = kit::json_failure(*c.options, "rid", c.error);
        EXPECT_EQ(r.status, c.error.status);
        auto body = velk::protocol::json::parse(r.body);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(body->at("__type").as_string(), c.code) << c.error.message;
        EXPECT_EQ(body->at("message").as_string(), c.error.message);
    }
    constexpr kit::ServiceRow row{.name = "things", .storage_error_code = "InternalError"};
    EXPECT_EQ(kit::service_error(row, velk::core::error::storage_error("database or disk is full")).code,
              "InternalError");
    EXPECT_EQ(kit::service_error(row, AwsError::receiver(500, "InternalFailure", "other")).code, "InternalFailure");
}

TEST(KitJson, AServiceMayAdjustTheParsedBodyBeforeItIsRead) {
    State s;
    const kit::JsonOptions opts{
        .adjust_input =
            [](std::string_view operation, bj::value& input) {
                if (operation == "Put" && input.is_object()) input.as_object()["Name"] = "adjusted";
            },
    };
    auto r = over_json(s, json_request("T.Put", R"({"Name":"a"})"), opts);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.names, std::vector<std::string>{"adjusted"});
    // A body the parser refuses never reaches the hook.
    auto bad = over_json(s, json_request("T.Put", "{"), opts);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(s.names.size(), 1u);
}

TEST(KitJson, TargetOperation) {
    EXPECT_EQ(kit::target_operation("AmazonSQS.SendMessage"), "SendMessage");
    EXPECT_EQ(kit::target_operation("a.b.C"), "C");
    EXPECT_EQ(kit::target_operation("Bare"), "Bare");
    EXPECT_EQ(kit::target_operation("Trailing."), "");
}

TEST(KitQuery, FormAndQueryParametersReachTheOperation) {
    State s;
    Request req;
    req.method = "POST";
    req.path = "/";
    req.query = "Action=Put&Version=2010-03-31";
    req.body = "Name=a%20b&Tags.member.1=t&Size=2";
    auto r = over_query(s, req, {.xml_namespace = "urn:things"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"(<PutResponse xmlns="urn:things"><PutResult><Id>id-a b</Id><Count>3</Count></PutResult>)"
              R"(<ResponseMetadata><RequestId>rid</RequestId></ResponseMetadata></PutResponse>)");

    Request clear;
    clear.body = "Action=Clear";
    auto c = over_query(s, clear, {.xml_namespace = "urn:things"});
    EXPECT_EQ(c.body, R"(<ClearResponse xmlns="urn:things"><ResponseMetadata><RequestId>rid</RequestId></ResponseMetadata></ClearResponse>)");
}

TEST(KitQuery, ErrorsAreErrorResponses) {
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string_view fragment;
    };
    const Case cases[] = {
        {"Name=x", 400, "<Code>MissingParameter</Code><Message>The request must contain the parameter Action.</Message>"},
        {"Action=Nope", 400, "<Code>InvalidAction</Code>"},
        {"Action=Put&Name=x&Size=1.5", 400, "<Code>InvalidParameterValue</Code><Message>Value &apos;1.5&apos; at &apos;Size&apos; is not a valid i32</Message>"},
        {"Action=Later&Size=1", 400, "<Code>MissingParameter</Code>"},
        {"Action=Later&Name=x", 501, "<Type>Receiver</Type><Code>NotImplemented</Code>"},
    };
    for (const auto& c : cases) {
        State s;
        Request req;
        req.body = c.body;
        auto r = over_query(s, req, {.xml_namespace = "urn:things"});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(R"(<ErrorResponse xmlns="urn:things">)")) << r.body;
        EXPECT_NE(r.body.find(c.fragment), std::string::npos) << r.body;
    }
}

namespace fixture {

struct GetThingRequest {
    std::string name;
    std::string path;
    std::optional<std::string> token;
    std::optional<std::int32_t> limit;
    std::optional<std::int64_t> since;
    std::map<std::string, std::string> meta;
    std::vector<std::string> fields;
};
constexpr auto describe(bind::Tag<GetThingRequest>) {
    using namespace bind;
    using R = GetThingRequest;
    return record<R>("GetThingRequest", field("Name", &R::name, uri("Name") | required),
                     field("Path", &R::path, greedy_uri("Path") | required),
                     field("Token", &R::token, header("X-Amz-Token")), field("Limit", &R::limit, query("limit")),
                     field("Since", &R::since, header("If-Modified-Since") | timestamp),
                     field("Meta", &R::meta, headers("x-amz-meta-")), field("Fields", &R::fields));
}
struct GetThingResult {
    std::optional<std::string> etag;
    std::optional<std::int64_t> modified;
    std::int32_t status = 0;
    std::string description;
    std::vector<std::string> fields;
};
constexpr auto describe(bind::Tag<GetThingResult>) {
    using namespace bind;
    using R = GetThingResult;
    return record<R>("ThingResult", field("ETag", &R::etag, header("ETag")),
                     field("Modified", &R::modified, header("Last-Modified") | timestamp),
                     field("Status", &R::status, status_code), field("Description", &R::description),
                     field("Fields", &R::fields, skip_empty));
}
struct PutBlobRequest {
    std::string name;
    std::string body;
    std::optional<std::string> content_type;
};
constexpr auto describe(bind::Tag<PutBlobRequest>) {
    using namespace bind;
    using R = PutBlobRequest;
    return record<R>("PutBlobRequest", field("Name", &R::name, uri("Name") | required),
                     field("Body", &R::body, payload | blob), field("ContentType", &R::content_type, header("Content-Type")));
}
struct GetBlobResult {
    std::string body;
    std::optional<std::string> content_type;
};
constexpr auto describe(bind::Tag<GetBlobResult>) {
    using namespace bind;
    using R = GetBlobResult;
    return record<R>("GetBlobResult", field("Body", &R::body, payload | blob),
                     field("ContentType", &R::content_type, header("Content-Type")));
}

Result<GetThingResult> get_thing(State& s, const RequestContext&, GetThingRequest req) {
    ++s.calls;
    GetThingResult r;
    r.etag = "\"e\"";
    r.modified = req.since;
    r.status = req.limit.value_or(0) == 7 ? 202 : 0;
    r.description = fmt::format("{}|{}|{}|{}|{}", req.name, req.path, req.token.value_or("-"), req.limit.value_or(-1),
                                req.meta.contains("color") ? req.meta.at("color") : "-");
    r.fields = req.fields;
    return r;
}
Result<GetBlobResult> put_blob(State& s, const RequestContext&, PutBlobRequest req) {
    ++s.calls;
    return GetBlobResult{req.body + "!", req.content_type};
}

constexpr kit::Operation<State> kRestOperations[] = {
    kit::op<get_thing>("GetThing"),
    kit::op<put_blob>("PutBlob"),
    kit::not_implemented<State, GetThingRequest>("ListThings"),
};
constexpr kit::Table<State> kRestTable{"things", kRestOperations};
constexpr kit::Route kRoutes[] = {
    {"GetThing", "POST", "/things/{Name}/{Path+}"},
    {"ListThings", "POST", "/things/{Name}/{Path+}?list"},
    {"PutBlob", "PUT", "/blobs/{Name}", 201},
};

}  // namespace fixture

namespace {

Response over_rest(State& s, const Request& req, kit::RestBody body, const kit::RestOptions& options = {}) {
    auto call = kit::resolve_rest(fixture::kRestTable, fixture::kRoutes, req, body, options);
    return kit::answer_rest(fixture::kRestTable, s, context(), req, call, body, options);
}

Request rest_request(std::string method, std::string path, std::string query, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    return r;
}

}  // namespace

TEST(KitRest, RouteMatching) {
    struct Case {
        std::string method, path, query;
        std::string_view operation;  // empty: no route
    };
    const Case cases[] = {
        {"POST", "/things/a/b/c", "", "GetThing"},
        {"POST", "/things/a/b/c", "list", "ListThings"},
        {"POST", "/things/a/b/c", "x=1&list=", "ListThings"},
        {"POST", "/things/a", "", ""},
        {"POST", "/things/a/", "", ""},
        {"GET", "/things/a/b", "", ""},
        {"PUT", "/blobs/x", "", "PutBlob"},
        {"PUT", "/blobs/x/y", "", ""},
    };
    for (const auto& c : cases) {
        auto m = kit::match_route(fixture::kRoutes, rest_request(c.method, c.path, c.query));
        if (c.operation.empty()) {
            EXPECT_FALSE(m.has_value()) << c.method << " " << c.path;
        } else {
            ASSERT_TRUE(m.has_value()) << c.method << " " << c.path;
            EXPECT_EQ(m->route->operation, c.operation);
        }
    }
    auto m = kit::match_route(fixture::kRoutes, rest_request("POST", "/things/a%20b/x%2Fy/z", ""));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->labels, (std::vector<std::pair<std::string, std::string>>{{"Name", "a b"}, {"Path", "x/y/z"}}));
}

TEST(KitRest, RoutesMayRequireAHeaderAndBeHeldToStricterPaths) {
    constexpr kit::Route routes[] = {
        {"CopyPart", "PUT", "/{Bucket}/{Key+}?partNumber&uploadId", 200, "x-amz-copy-source"},
        {"UploadPart", "PUT", "/{Bucket}/{Key+}?partNumber&uploadId"},
        {"CopyObject", "PUT", "/{Bucket}/{Key+}", 200, "x-amz-copy-source"},
        {"PutObject", "PUT", "/{Bucket}/{Key+}"},
        {"CreateBucket", "PUT", "/{Bucket}"},
        {"ListObjectsV2", "GET", "/{Bucket}?list-type=2"},
        {"ListObjects", "GET", "/{Bucket}"},
        {"ListBuckets", "GET", "/"},
    };
    const kit::PathRules strict{.trailing_slash = true, .strict_segments = true, .drop_trailing_slash = false};
    struct Case {
        std::string method, path, query;
        bool copy_source;
        std::string_view loose, strict;  // the operation under each rule set; empty: no route
    };
    const Case cases[] = {
        {"PUT", "/b/k", "", false, "PutObject", "PutObject"},
        {"PUT", "/b/k", "", true, "CopyObject", "CopyObject"},
        {"PUT", "/b/k", "partNumber=1&uploadId=u", false, "UploadPart", "UploadPart"},
        {"PUT", "/b/k", "partNumber=1&uploadId=u", true, "CopyPart", "CopyPart"},
        {"PUT", "/b", "", false, "CreateBucket", "CreateBucket"},
        // Loosely the final "/" is dropped; held strictly it may follow a
        // template, an empty label never matching.
        {"PUT", "/b/", "", false, "CreateBucket", "CreateBucket"},
        // Loosely an empty label matches, so the bucket route takes the root.
        {"GET", "/", "", false, "ListObjects", "ListBuckets"},
        {"GET", "//", "", false, "ListObjects", ""},
        {"GET", "//b", "", false, "ListObjects", ""},
        {"GET", "/b", "list-type=2", false, "ListObjectsV2", "ListObjectsV2"},
        // The value of the first pair of a name decides.
        {"GET", "/b", "list-type=1&list-type=2", false, "ListObjects", "ListObjects"},
    };
    for (const auto& c : cases) {
        Request r = rest_request(c.method, c.path, c.query);
        if (c.copy_source) r.headers.emplace_back("x-amz-copy-source", "/src/k");
        auto loose = kit::match_route(routes, r);
        auto held = kit::match_route(routes, r, r.path, strict);
        EXPECT_EQ(loose ? loose->route->operation : std::string_view(), c.loose) << c.method << " " << c.path;
        EXPECT_EQ(held ? held->route->operation : std::string_view(), c.strict) << c.method << " " << c.path;
    }
    // A path given apart from the request (the path-style form of a
    // virtual-host request) is matched in place of the request's own.
    Request vhost = rest_request("PUT", "/k/x", "");
    auto m = kit::match_route(routes, vhost, "/b/k/x", strict);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route->operation, "PutObject");
    EXPECT_EQ(m->labels, (std::vector<std::pair<std::string, std::string>>{{"Bucket", "b"}, {"Key", "k/x"}}));
    // A greedy label keeps a trailing "/" and an empty segment after the label.
    m = kit::match_route(routes, vhost, "/b//k/", strict);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->labels, (std::vector<std::pair<std::string, std::string>>{{"Bucket", "b"}, {"Key", "/k/"}}));
}

TEST(KitRest, JsonRequestMembersFromEveryLocation) {
    State s;
    auto req = rest_request("POST", "/things/a%20b/k/e/y", "limit=5", R"({"Fields":["x"]})");
    req.headers = {{"x-amz-token", "t"}, {"x-amz-meta-color", "red"}, {"if-modified-since", "Tue, 14 Nov 2023 22:13:20 GMT"}};
    auto r = over_rest(s, req, kit::RestBody::json);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"Description":"a b|k/e/y|t|5|red","Fields":["x"]})");
    EXPECT_EQ(header(r, "etag"), "\"e\"");
    EXPECT_EQ(header(r, "last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(header(r, "x-amzn-requestid"), "rid");

    // A status_code member sets the status.
    auto accepted = over_rest(s,
                                         rest_request("POST", "/things/a/b", "limit=7"), kit::RestBody::json);
    EXPECT_EQ(accepted.status, 202);
}

TEST(KitRest, JsonErrors) {
    struct Case {
        Request request;
        std::uint16_t status;
        std::string_view code;
    };
    const Case cases[] = {
        {rest_request("GET", "/nowhere", ""), 404, "ResourceNotFoundException"},
        {rest_request("POST", "/things/a/b", "limit=x"), 400, "SerializationException"},
        {rest_request("POST", "/things/a/b", "", "{"), 400, "InvalidRequestContentException"},
        {rest_request("POST", "/things/a/b", "", "[1]"), 400, "InvalidParameterValue"},
        {rest_request("POST", "/things/a/b", "", R"({"Fields":"x"})"), 400, "SerializationException"},
        {rest_request("POST", "/things/a/b", "list&limit=x"), 400, "SerializationException"},
        {rest_request("POST", "/things/a/b", "list"), 501, "NotImplemented"},
    };
    for (const auto& c : cases) {
        State s;
        auto r = over_rest(s, c.request, kit::RestBody::json);
        EXPECT_EQ(r.status, c.status) << c.request.path << "?" << c.request.query << " " << r.body;
        EXPECT_EQ(header(r, "x-amzn-errortype"), c.code) << r.body;
        EXPECT_EQ(s.calls, 0);
    }
}

TEST(KitRest, BlobPayloadInAndOut) {
    State s;
    auto req = rest_request("PUT", "/blobs/x", "", std::string("\x01\x02", 2));
    req.headers = {{"content-type", "application/x-thing"}};
    auto r = over_rest(s, req, kit::RestBody::json);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, std::string("\x01\x02!", 3));
    EXPECT_EQ(header(r, "content-type"), "application/x-thing");
}

TEST(KitRest, XmlBodiesAndErrors) {
    State s;
    auto req = rest_request("POST", "/things/n/p", "",
                            R"(<GetThingRequest xmlns="urn:x"><Fields><member>a</member><member>b</member></Fields></GetThingRequest>)");
    auto r = over_rest(s, req, kit::RestBody::xml, {.xml_namespace = "urn:x"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ThingResult xmlns=\"urn:x\">"
                      "<Description>n|p|-|-1|-</Description><Fields><member>a</member><member>b</member></Fields></ThingResult>");
    EXPECT_EQ(header(r, "x-amz-request-id"), "rid");

    auto malformed = over_rest(s,
                                         rest_request("POST", "/things/n/p", "", "<a>"), kit::RestBody::xml);
    EXPECT_EQ(malformed.status, 400);
    EXPECT_NE(malformed.body.find("<Code>MalformedXML</Code>"), std::string::npos);
    auto no_route = over_rest(s, rest_request("GET", "/", ""), kit::RestBody::xml);
    EXPECT_EQ(no_route.status, 405);
    EXPECT_NE(no_route.body.find("<Code>MethodNotAllowed</Code>"), std::string::npos);
    auto bad = over_rest(s,
                                   rest_request("POST", "/things/n/p", "limit=1.5"), kit::RestBody::xml);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("<Code>InvalidArgument</Code>"), std::string::npos) << bad.body;
}

namespace fixture {

struct Holder {
    std::string kind;
    std::optional<std::string> id;
};
constexpr auto describe(bind::Tag<Holder>) {
    using namespace bind;
    return record<Holder>("Holder", field("Id", &Holder::id),
                          field("Kind", &Holder::kind, required | wire_name("xsi:type") | xml_attribute));
}
struct Doc {
    std::optional<std::int32_t> count;
    std::string first;
    std::vector<Holder> holders;
    std::string second;
};
inline constexpr velk::protocol::shape::Type kHolderList = [] {
    auto t = velk::protocol::shape::list_of(bind::shape_of<Holder>, "Holders");
    t.flattened = true;
    return t;
}();
constexpr auto describe(bind::Tag<Doc>) {
    using namespace bind;
    return record<Doc>("Doc", field("Count", &Doc::count), field("First", &Doc::first, required | wire_name("One")),
                       field("Holders", &Doc::holders, required | wire_name("Holder") | as(kHolderList)),
                       field("Second", &Doc::second, required));
}

}  // namespace fixture

TEST(KitRest, XmlDocumentsReadInOrderAndWriteAttributes) {
    const auto& shape = bind::shape_of<fixture::Doc>;
    struct Case {
        std::string body, code, message;
    } cases[] = {
        // The first failing member decides, and a missing one is named by its element.
        {"<D><Second>s</Second></D>", "MissingParameter", "The request must contain the parameter One."},
        {"<D><Count>x</Count></D>", "MalformedXML", ""},
        {"<D><One>o</One></D>", "MissingParameter", "The request must contain the parameter Second."},
    };
    for (const auto& c : cases) {
        auto r = kit::read_xml_document(shape, c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().code, c.code) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // An absent list is empty; an attribute is found by its local name.
    auto doc = kit::read_xml_document(
        shape, R"(<D xmlns:i="urn:i"><Second>s</Second><One>o</One><Holder i:type="A"><Id>1</Id></Holder><Holder/></D>)");
    ASSERT_TRUE(doc) << doc.error().message;
    auto rec = bind::bind<fixture::Doc>(*doc);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->holders.size(), 2u);
    EXPECT_EQ(rec->holders[0].kind, "A");
    EXPECT_EQ(rec->holders[1].kind, "");
    velk::protocol::xml::XmlWriter w;
    velk::protocol::xml::write_shape(shape, bind::unbind(*rec), w);
    EXPECT_EQ(w.take(),
              "<One>o</One><Holder xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"A\"><Id>1</Id>"
              "</Holder><Holder xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"\"></Holder>"
              "<Second>s</Second>");
    auto none = kit::read_xml_document(shape, "<D><One/><Second/></D>");
    ASSERT_TRUE(none) << none.error().message;
}

// The resolve step reads the request once into a record; the answer step
// runs from the record alone (the request is not read again), and an
// unreadable request keeps its error for the answer while still naming its
// operation where the request names one.
TEST(KitEntries, ResolveReadsOnceAndAnswerRunsTheRecord) {
    auto put = kit::resolve_json(fixture::kTable, json_request("Things_2020.Put", R"({"Name":"a"})"));
    EXPECT_EQ(put.operation, "Put");
    EXPECT_EQ(kit::row_of(fixture::kTable, put), &fixture::kOperations[0]);
    EXPECT_FALSE(put.error);
    EXPECT_EQ(kit::row_of(fixture::kRestTable, put), nullptr);  // another table's record names no row of this one
    State s;
    auto answered = kit::answer_json(fixture::kTable, s, context(), put);
    EXPECT_EQ(answered.body, R"({"Count":0,"Id":"id-a"})");
    EXPECT_EQ(s.names, std::vector<std::string>{"a"});

    struct Case {
        const char* name;
        kit::CallRecord call;
        std::optional<std::string> operation;
        bool row;
        std::optional<std::string> code;
    };
    Request query_put;
    query_put.query = "Action=Put";
    query_put.body = "Name=b";
    Request no_action;
    no_action.body = "Name=b";
    const Case cases[] = {
        {"awsJson, unknown", kit::resolve_json(fixture::kTable, json_request("X.Nope", "")), "Nope", false, std::nullopt},
        {"awsJson, not JSON", kit::resolve_json(fixture::kTable, json_request("X.Put", "{")), "Put", false,
         "SerializationException"},
        {"awsJson, no target", kit::resolve_json(fixture::kTable, json_request("", "{}")), std::nullopt, false,
         "MissingAuthenticationToken"},
        {"awsJson, empty operation", kit::resolve_json(fixture::kTable, json_request("X.", "{}")), std::nullopt, false,
         std::nullopt},
        {"awsQuery", kit::resolve_query(fixture::kTable, query_put), "Put", true, std::nullopt},
        {"awsQuery, no Action", kit::resolve_query(fixture::kTable, no_action), std::nullopt, false, "MissingParameter"},
        {"REST", kit::resolve_rest(fixture::kRestTable, fixture::kRoutes, rest_like("PUT", "/blobs/x"), kit::RestBody::json),
         "PutBlob", true, std::nullopt},
        {"REST, no route", kit::resolve_rest(fixture::kRestTable, fixture::kRoutes, rest_like("GET", "/"), kit::RestBody::xml),
         std::nullopt, false, "MethodNotAllowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call.operation, c.operation);
        EXPECT_EQ(c.call.row != nullptr, c.row);
        EXPECT_EQ(c.call.error ? std::optional<std::string>(c.call.error->code) : std::nullopt, c.code);
    }
}

// ---- REST-XML rows (`xml_op`): handlers that take the request as the
// entry read it, raw bodies by reference in and out, trailers read as the
// headers they stand for, per-row root elements and writers.

namespace xml_rows_fixture {

struct XmlRowsState {
    int calls = 0;
    // What the raw handler saw.
    const char* body_data = nullptr;
    std::size_t body_size = 0;
    bool record_body_empty = false;
    std::optional<std::string> checksum;
};

struct PutRawRequest {
    std::string name;
    std::optional<std::string> body;
    std::optional<std::string> checksum;
};
constexpr auto describe(bind::Tag<PutRawRequest>) {
    using namespace bind;
    using R = PutRawRequest;
    return record<R>("PutRawRequest", field("Name", &R::name, uri("Name") | required),
                     field("Body", &R::body, payload | blob),
                     field("Checksum", &R::checksum, header("x-amz-checksum-crc32")));
}
struct PutRawResult {
    std::optional<std::string> checksum;
};
constexpr auto describe(bind::Tag<PutRawResult>) {
    using namespace bind;
    return record<PutRawResult>("PutRawResult", field("Checksum", &PutRawResult::checksum, header("x-amz-checksum-crc32")));
}

struct GetRawRequest {
    std::string name;
};
constexpr auto describe(bind::Tag<GetRawRequest>) {
    using namespace bind;
    return record<GetRawRequest>("GetRawRequest", field("Name", &GetRawRequest::name, uri("Name") | required));
}
struct GetRawResult {
    std::optional<std::string> body;
    std::optional<std::string> content_type;
};
constexpr auto describe(bind::Tag<GetRawResult>) {
    using namespace bind;
    using R = GetRawResult;
    return record<R>("GetRawResult", field("Body", &R::body, payload | blob),
                     field("ContentType", &R::content_type, header("Content-Type")));
}

struct PutDocRequest {
    std::string name;
    std::optional<std::string> title;
};
constexpr auto describe(bind::Tag<PutDocRequest>) {
    using namespace bind;
    using R = PutDocRequest;
    return record<R>("PutDocRequest", field("Name", &R::name, uri("Name") | required), field("Title", &R::title));
}
struct DocResult {
    std::optional<std::string> title;
};
constexpr auto describe(bind::Tag<DocResult>) {
    using namespace bind;
    return record<DocResult>("DocResult", field("Title", &DocResult::title));
}

Result<PutRawResult> put_raw(XmlRowsState& s, const RequestContext&, PutRawRequest req, const kit::RestRequest& call) {
    ++s.calls;
    s.body_data = call.body.data();
    s.body_size = call.body.size();
    s.record_body_empty = !req.body || req.body->empty();
    s.checksum = req.checksum;
    return PutRawResult{req.checksum};
}
Result<GetRawResult> get_raw(XmlRowsState& s, const RequestContext&, GetRawRequest req) {
    ++s.calls;
    GetRawResult out;
    out.body = "bytes of " + req.name;
    if (req.name == "typed") out.content_type = "text/plain";
    return out;
}
Result<DocResult> put_doc(XmlRowsState& s, const RequestContext&, PutDocRequest req) {
    ++s.calls;
    return DocResult{req.title};
}
Response write_title_only(const DocResult& out, const kit::RestOptions& options) {
    Response r;
    r.body = std::string(options.root) + ":" + out.title.value_or("-");
    return r;
}

constexpr kit::Operation<XmlRowsState> kOperations[] = {
    kit::xml_op<get_raw>("GetRaw"),
    kit::xml_op<put_doc>("PutDoc", "Saved"),
    kit::xml_op<put_doc, write_title_only>("PutDocPlain", kit::frees, "Plain"),
    kit::xml_op<put_raw>("PutRaw"),
    kit::xml_not_implemented<XmlRowsState, PutDocRequest>("PutLater"),
};
constexpr kit::Table<XmlRowsState> kTable{"things", kOperations};
constexpr kit::Route kRoutes[] = {
    {"GetRaw", "GET", "/raw/{Name}"},
    {"PutRaw", "PUT", "/raw/{Name}", 201},
    {"PutDocPlain", "PUT", "/docs/{Name}?plain"},
    {"PutLater", "PUT", "/docs/{Name}?later"},
    {"PutDoc", "PUT", "/docs/{Name}"},
    {"Unlisted", "DELETE", "/docs/{Name}"},
};

// A document body is refused when the request says so.
Result<void> refuse_marked(const Request& request, std::string_view body) {
    if (request.header("x-refuse") && !body.empty())
        return velk::core::fail(velk::core::AwsError::sender_error(400, "BadDigest", "refused"));
    return {};
}

constexpr kit::RestOptions kOptions{
    .xml_namespace = "urn:x",
    .request_id_header = false,
    .check_body = &refuse_marked,
    .raw_content_type = "binary/octet-stream",
};

kit::CallRecord xml_rows_resolve(const Request& request) {
    kit::CallRecord call;
    auto match = kit::match_route(kRoutes, request);
    if (!match) {
        call.error = kit::default_no_route(kit::RestBody::xml);
        return call;
    }
    call.operation = std::string(match->route->operation);
    call.row = kTable.find(match->route->operation);
    call.input = std::move(*match);
    return call;
}

Result<Response> xml_rows_run(XmlRowsState& s, const Request& request, const kit::CallRecord& call) {
    return kit::run_rest_xml(kTable, s, RequestContext{}, request, call, kOptions);
}

}  // namespace xml_rows_fixture

TEST(KitXmlRows, RawBodiesReachTheHandlerByReferenceAndTrailersStandForHeaders) {
    using namespace xml_rows_fixture;
    XmlRowsState s;
    auto req = rest_request("PUT", "/raw/a", "", std::string(1 << 16, 'x'));
    auto call = xml_rows_resolve(req);
    auto out = xml_rows_run(s, req, call);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, 201);
    EXPECT_EQ(s.body_data, req.body.data());
    EXPECT_EQ(s.body_size, req.body.size());
    EXPECT_TRUE(s.record_body_empty);
    EXPECT_FALSE(s.checksum);

    // A body the resolve step decoded is the record's, with its trailers; a
    // header the request itself carries wins over a trailer of that name.
    struct Case {
        const char* what;
        std::optional<std::string> header;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"trailer only", std::nullopt, "trailed"},
        {"header and trailer", "sent", "sent"},
    };
    for (const auto& c : cases) {
        XmlRowsState t;
        auto decoded = rest_request("PUT", "/raw/a", "", "framed");
        if (c.header) decoded.headers.emplace_back("x-amz-checksum-crc32", *c.header);
        auto record = xml_rows_resolve(decoded);
        record.body = "data";
        record.trailers.emplace_back("x-amz-checksum-crc32", "trailed");
        auto answer = xml_rows_run(t, decoded, record);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(t.body_data, record.body->data()) << c.what;
        EXPECT_EQ(t.checksum, c.expected) << c.what;
        EXPECT_EQ(answer->header("x-amz-checksum-crc32"), c.expected) << c.what;
    }
}

TEST(KitXmlRows, RawResultsBecomeTheBodyTypedByTheOptionsUnlessTheRecordTypesThem) {
    using namespace xml_rows_fixture;
    struct Case {
        const char* name;
        const char* content_type;
    };
    const Case cases[] = {{"plain", "binary/octet-stream"}, {"typed", "text/plain"}};
    for (const auto& c : cases) {
        XmlRowsState s;
        auto req = rest_request("GET", std::string("/raw/") + c.name, "");
        auto out = xml_rows_run(s, req, xml_rows_resolve(req));
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->status, 200);
        EXPECT_EQ(out->body, std::string("bytes of ") + c.name);
        EXPECT_EQ(out->header("content-type"), c.content_type);
        EXPECT_FALSE(out->header("x-amz-request-id"));
    }
}

TEST(KitXmlRows, RowsNameTheirRootOrWriteTheirAnswerAndDocumentBodiesAreChecked) {
    using namespace xml_rows_fixture;
    XmlRowsState s;
    auto doc = rest_request("PUT", "/docs/a", "", "<Doc><Title>T</Title></Doc>");
    auto saved = xml_rows_run(s, doc, xml_rows_resolve(doc));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_NE(saved->body.find("<Saved xmlns=\"urn:x\"><Title>T</Title></Saved>"), std::string::npos) << saved->body;

    auto plain = rest_request("PUT", "/docs/a", "plain", "<Doc><Title>P</Title></Doc>");
    auto written = xml_rows_run(s, plain, xml_rows_resolve(plain));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->body, "Plain:P");
    EXPECT_TRUE(kTable.find("PutDocPlain")->frees);
    EXPECT_FALSE(kTable.find("PutDoc")->frees);

    // The body check runs on document bodies only, after they were read.
    auto refused = doc;
    refused.headers.emplace_back("x-refuse", "1");
    auto no = xml_rows_run(s, refused, xml_rows_resolve(refused));
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error().code, "BadDigest");
    auto raw = rest_request("PUT", "/raw/a", "", "bytes");
    raw.headers.emplace_back("x-refuse", "1");
    EXPECT_TRUE(xml_rows_run(s, raw, xml_rows_resolve(raw)));
    auto malformed = refused;
    malformed.body = "<Doc>";
    auto bad = xml_rows_run(s, malformed, xml_rows_resolve(malformed));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "MalformedXML");
}

TEST(KitXmlRows, UnimplementedRowsReadTheirInputFirstAndCallsWithoutARowAreRefused) {
    using namespace xml_rows_fixture;
    struct Case {
        const char* what;
        Request request;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"well-formed", rest_request("PUT", "/docs/a", "later", "<Doc><Title>x</Title></Doc>"), 501,
         "NotImplemented"},
        {"malformed", rest_request("PUT", "/docs/a", "later", "<Doc>"), 400, "MalformedXML"},
        {"a route without a row", rest_request("DELETE", "/docs/a", ""), 405, "MethodNotAllowed"},
        {"no route", rest_request("POST", "/docs/a", ""), 405, "MethodNotAllowed"},
    };
    for (const auto& c : cases) {
        XmlRowsState s;
        auto out = xml_rows_run(s, c.request, xml_rows_resolve(c.request));
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().status, c.status) << c.what;
        EXPECT_EQ(out.error().code, c.code) << c.what;
        EXPECT_EQ(s.calls, 0) << c.what;
    }
}
