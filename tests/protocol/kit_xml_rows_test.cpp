// The REST-XML rows of the kit (`XmlOperation`): handlers that take the
// request as the entry read it, raw bodies by reference in and out, trailers
// read as the headers they stand for, per-row root elements and writers.
#include "protocol/kit.h"

#include "core/request.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kit = velk::protocol::kit;
namespace bind = velk::protocol::bind;
using velk::core::Request;
using velk::core::RequestContext;
using velk::core::Response;
using velk::core::Result;

namespace xml_rows_fixture {

struct State {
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

Result<PutRawResult> put_raw(State& s, const RequestContext&, PutRawRequest req, const kit::RestRequest& call) {
    ++s.calls;
    s.body_data = call.body.data();
    s.body_size = call.body.size();
    s.record_body_empty = !req.body || req.body->empty();
    s.checksum = req.checksum;
    return PutRawResult{req.checksum};
}
Result<GetRawResult> get_raw(State& s, const RequestContext&, GetRawRequest req) {
    ++s.calls;
    GetRawResult out;
    out.body = "bytes of " + req.name;
    if (req.name == "typed") out.content_type = "text/plain";
    return out;
}
Result<DocResult> put_doc(State& s, const RequestContext&, PutDocRequest req) {
    ++s.calls;
    return DocResult{req.title};
}
Response write_title_only(const DocResult& out, const kit::RestOptions& options) {
    Response r;
    r.body = std::string(options.root) + ":" + out.title.value_or("-");
    return r;
}

constexpr kit::XmlOperation<State> kOperations[] = {
    kit::xml_op<get_raw>("GetRaw"),
    kit::xml_op<put_doc>("PutDoc", "Saved"),
    kit::xml_op<put_doc, write_title_only>("PutDocPlain", kit::frees, "Plain"),
    kit::xml_op<put_raw>("PutRaw"),
    kit::xml_not_implemented<State, PutDocRequest>("PutLater"),
};
constexpr kit::XmlTable<State> kTable{"things", kOperations};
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

Request xml_rows_request(std::string method, std::string path, std::string query, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    return r;
}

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

Result<Response> xml_rows_run(State& s, const Request& request, const kit::CallRecord& call) {
    return kit::run_rest_xml(kTable, s, RequestContext{}, request, call, kOptions);
}

}  // namespace xml_rows_fixture

TEST(KitXmlRows, RawBodiesReachTheHandlerByReferenceAndTrailersStandForHeaders) {
    using namespace xml_rows_fixture;
    State s;
    auto req = xml_rows_request("PUT", "/raw/a", "", std::string(1 << 16, 'x'));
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
        State t;
        auto decoded = xml_rows_request("PUT", "/raw/a", "", "framed");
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
        State s;
        auto req = xml_rows_request("GET", std::string("/raw/") + c.name, "");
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
    State s;
    auto doc = xml_rows_request("PUT", "/docs/a", "", "<Doc><Title>T</Title></Doc>");
    auto saved = xml_rows_run(s, doc, xml_rows_resolve(doc));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_NE(saved->body.find("<Saved xmlns=\"urn:x\"><Title>T</Title></Saved>"), std::string::npos) << saved->body;

    auto plain = xml_rows_request("PUT", "/docs/a", "plain", "<Doc><Title>P</Title></Doc>");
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
    auto raw = xml_rows_request("PUT", "/raw/a", "", "bytes");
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
        {"well-formed", xml_rows_request("PUT", "/docs/a", "later", "<Doc><Title>x</Title></Doc>"), 501,
         "NotImplemented"},
        {"malformed", xml_rows_request("PUT", "/docs/a", "later", "<Doc>"), 400, "MalformedXML"},
        {"a route without a row", xml_rows_request("DELETE", "/docs/a", ""), 405, "MethodNotAllowed"},
        {"no route", xml_rows_request("POST", "/docs/a", ""), 405, "MethodNotAllowed"},
    };
    for (const auto& c : cases) {
        State s;
        auto out = xml_rows_run(s, c.request, xml_rows_resolve(c.request));
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().status, c.status) << c.what;
        EXPECT_EQ(out.error().code, c.code) << c.what;
        EXPECT_EQ(s.calls, 0) << c.what;
    }
}
