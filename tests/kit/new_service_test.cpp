// A service the server has never heard of: the test gives the server the
// linked rows plus one of its own (support/widgets/), starts it in process as
// start-up does, and talks to it over HTTP. Nothing in the server names the
// new service; everything it does for it comes from the row.
#include "core/store.h"
#include "kit/row.h"
#include "server/app_state.h"
#include "server/catalogue.h"
#include "server/http_server.h"
#include "server/startup.h"
#include "server/stub_services.h"
#include "support/widgets/row.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::vector<const kit::ServiceRow*> linked_rows_and_widgets() {
    auto linked = linked_service_rows();
    std::vector<const kit::ServiceRow*> rows(linked.begin(), linked.end());
    rows.push_back(&widgets::kRow);
    return rows;
}

struct Answer {
    unsigned status = 0;
    std::string content_type;
    std::string allow;
    std::string body;
};

constexpr std::string_view kSigned =
    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/widgets/aws4_request, SignedHeaders=host, "
    "Signature=0";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

class NewService : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = core::store::Store::new_ephemeral();
        state_ = std::make_shared<main::AppState>();
        state_->catalogue = &catalogue_;
        state_->store = store_;
        state_->pool = std::make_shared<BlockingPool>();
        auto built = main::build_services(catalogue_, *store_, state_->registry);
        ASSERT_TRUE(built) << built.error().display();
        server_ = std::make_unique<HttpServer>(state_);
        auto bound = server_->bind("127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error();
        runner_ = std::thread([this] { server_->run(2); });
    }

    void TearDown() override {
        if (runner_.joinable()) {
            server_->stop();
            runner_.join();
        }
        if (state_ && state_->pool) state_->pool->shutdown();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server_->bound_port()); }

    // One request on a connection of its own. A body may be declared longer
    // than it is sent, for requests the server refuses from their header.
    Answer send(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {}) {
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        socket.connect({asio::ip::make_address("127.0.0.1"), server_->bound_port()});
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, host());
        req.body() = std::move(body);
        req.prepare_payload();
        for (auto& [name, value] : headers) req.set(name, value);
        beast::error_code ec;
        http::write(socket, req, ec);  // a refused body may be cut short; the answer still comes
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        EXPECT_FALSE(ec) << ec.message();
        return Answer{res.result_int(), std::string(res[http::field::content_type]),
                      std::string(res[http::field::allow]), res.body()};
    }

    Catalogue catalogue_{linked_rows_and_widgets()};
    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<main::AppState> state_;
    std::unique_ptr<HttpServer> server_;
    std::thread runner_;
};

TEST_F(NewService, IsBuiltInTheOrderOfItsRankAsAStandIn) {
    std::vector<std::string_view> names;
    for (const auto& s : state_->registry.entries()) names.push_back(s->name());
    EXPECT_EQ(names, (std::vector<std::string_view>{"sqs", "iam", "sts", "logs", "lambda", "events", "widgets", "s3",
                                                    "dynamodb", "ssm", "secretsmanager", "sns", "kinesis", "kms",
                                                    "apigatewayv2", "cloudformation"}));
    EXPECT_TRUE(is_stand_in(*state_->registry.find("widgets")));

    auto health = send(http::verb::get, "/velk-api/health");
    EXPECT_EQ(health.status, 200u);
    EXPECT_NE(health.body.find(R"("widgets":"not_implemented")"), std::string::npos) << health.body;
}

TEST_F(NewService, AnswersNotImplementedInItsOwnProtocol) {
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* operation;
    } cases[] = {
        {"signed", http::verb::post, "/", {{"authorization", std::string(kSigned)}, {"content-type", std::string(kForm)}},
         "Action=ListWidgets&Version=2024-06-01", "ListWidgets"},
        {"named by its host", http::verb::get, "/?Action=DescribeWidget", {{"host", "widgets.localhost"}}, "",
         "DescribeWidget"},
        {"claimed by its row", http::verb::put, "/widgets/w-1", {}, "", "PUT /widgets/w-1"},
        {"a claimed console route", http::verb::get, "/velk-api/widgets/outbox", {}, "",
         "GET /velk-api/widgets/outbox"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = send(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(a.status, 501u);
        EXPECT_EQ(a.content_type, "text/xml");
        EXPECT_TRUE(a.body.starts_with(R"(<ErrorResponse xmlns="https://widgets.velk.test/doc/2024-06-01/"><Error>)"))
            << a.body;
        EXPECT_NE(a.body.find("<Code>NotImplemented</Code><Message>velk does not implement widgets:" +
                              std::string(c.operation) + " yet</Message>"),
                  std::string::npos)
            << a.body;
    }
    auto unsupported = send(http::verb::get, "/velk-api/unsupported");
    EXPECT_NE(unsupported.body.find(R"("operation":"ListWidgets")"), std::string::npos) << unsupported.body;
    EXPECT_NE(unsupported.body.find(R"("service":"widgets")"), std::string::npos) << unsupported.body;
}

// The stand-in answers with the operation of the call record the dispatcher
// made once, and the trace names the same operation.
TEST_F(NewService, TheTraceAndTheAnswerNameTheCallsOperation) {
    auto a = send(http::verb::post, "/?Action=DescribeWidget",
                  {{"authorization", std::string(kSigned)}, {"content-type", std::string(kForm)}},
                  "Action=ListWidgets");
    EXPECT_EQ(a.status, 501u);
    EXPECT_NE(a.body.find("velk does not implement widgets:DescribeWidget yet"), std::string::npos) << a.body;
    auto trace = send(http::verb::get, "/velk-api/trace");
    EXPECT_NE(trace.body.find(R"("operation":"DescribeWidget")"), std::string::npos) << trace.body;
    EXPECT_EQ(trace.body.find(R"("operation":"ListWidgets")"), std::string::npos) << trace.body;
}

TEST_F(NewService, RefusesABodyOverItsRowsLimitInItsProtocol) {
    auto a = send(http::verb::post, "/",
                  {{"authorization", std::string(kSigned)}, {"content-type", std::string(kForm)}},
                  "Action=PutWidget&Blob=" + std::string(widgets::kRow.max_body_bytes, 'x'));
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.content_type, "text/xml");
    EXPECT_NE(a.body.find("<Code>RequestEntityTooLarge</Code>"), std::string::npos) << a.body;

    // Just within the limit, the request is read and stood in for.
    auto within = send(http::verb::post, "/",
                       {{"authorization", std::string(kSigned)}, {"content-type", std::string(kForm)}},
                       "Action=PutWidget");
    EXPECT_EQ(within.status, 501u);
}

TEST_F(NewService, ServesTheConsoleRoutesItsRowDeclares) {
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* allow;
        const char* body;
    } cases[] = {
        {http::verb::get, "/velk-api/widgets/census", 200, "", R"({"account":"123456789012","service":"widgets"})"},
        {http::verb::post, "/velk-api/widgets/census", 405, "GET, HEAD", ""},
        {http::verb::post, "/velk-api/widgets/jam", 500, "", R"({"message":"Widget jam failed"})"},
        {http::verb::get, "/velk-api/widgets/jam", 405, "POST", ""},
        {http::verb::post, "/velk-api/widgets/audit", 501, "",
         R"({"message":"velk does not implement this inspection endpoint yet"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        auto a = send(c.method, c.target);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.allow, c.allow);
        EXPECT_EQ(a.body, c.body);
    }
    // Console routes are the server's own surface: other web origins are
    // refused there too.
    auto foreign = send(http::verb::get, "/velk-api/widgets/census", {{"origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403u);
}

TEST_F(NewService, ListsAndPagesThroughTheCollectionItsRowDeclares) {
    auto listed = send(http::verb::get, "/velk-api/resources");
    EXPECT_EQ(listed.status, 200u);
    EXPECT_NE(listed.body.find(R"({"collections":["gadgets"],"service":"widgets"})"), std::string::npos)
        << listed.body;
    // A stand-in keeps no database until something opens one of its name.
    auto none = send(http::verb::get, "/velk-api/resources/widgets/gadgets");
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, R"({"message":"Service is not initialized"})");

    constexpr core::store::Migration migrations[] = {
        {1, "CREATE TABLE gadgets (name TEXT PRIMARY KEY, spec TEXT, note TEXT);"
            "CREATE TABLE secrets (value TEXT);"}};
    auto db = store_->db("widgets", migrations);
    ASSERT_TRUE(db) << db.error().display();
    auto put = (*db)->with_transaction([](core::sqlite::Connection& c) {
        return c.execute(R"(INSERT INTO gadgets VALUES ('b', '{"x":1}', '{"y":2}'), ('a', '[]', 'n'))");
    });
    ASSERT_TRUE(put) << put.error().display();
    auto page = send(http::verb::get, "/velk-api/resources/widgets/gadgets?field=name&value=b");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "application/json");
    EXPECT_EQ(page.body,
              R"({"limit":50,"offset":0,"records":[{"name":"b","note":"{\"y\":2}","spec":{"x":1}}],"total":1})");
    // Only what the row declares is reachable.
    auto undeclared = send(http::verb::get, "/velk-api/resources/widgets/secrets");
    EXPECT_EQ(undeclared.status, 404u);
    EXPECT_EQ(undeclared.body, R"({"message":"Unknown resource collection"})");
    auto bad = send(http::verb::get, "/velk-api/resources/widgets/gadgets?offset=-1");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.body, R"({"message":"Invalid offset"})");
}

}  // namespace
}  // namespace velk::server
