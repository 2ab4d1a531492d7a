// Synchronous Lambda invocations hold a blocking-pool thread for as long as
// the function runs, and function code calls back into the server while it
// does. Many slow invocations, each with a callback of its own, must neither
// starve their callbacks nor other requests.
#include "core/store.h"
#include "kit/service.h"
#include "protocol/json.h"
#include "server/app_state.h"
#include "server/catalogue.h"
#include "server/http_server.h"
#include "server/startup.h"
#include "services/lambda/operations.h"
#include "services/lambda/service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace velk::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

struct SlowAnswer {
    unsigned status = 0;
    std::string function_error;
    std::string body;
};

class SlowInvocations : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velk-slow-" + core::new_uuid_string());
        fs::create_directories(dir_);
        store_ = core::store::Store::new_ephemeral();
        state_ = std::make_shared<main::AppState>();
        state_->store = store_;
        state_->pool = std::make_shared<BlockingPool>();
        auto built = main::build_services(*state_->catalogue, *store_, state_->registry);
        ASSERT_TRUE(built) << built.error().display();
        server_ = std::make_unique<HttpServer>(state_);
        auto bound = server_->bind("127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error();
        for (const auto& s : state_->registry.entries())
            s->listening_at("http://127.0.0.1:" + std::to_string(server_->bound_port()));
        runner_ = std::thread([this] { server_->run(2); });
    }

    void TearDown() override {
        std::ofstream(dir_ / "release").close();
        if (runner_.joinable()) {
            server_->stop();
            runner_.join();
        }
        if (state_ && state_->pool) state_->pool->shutdown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    SlowAnswer send(http::verb method, const std::string& target, std::string body = {}) {
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc);
        socket.connect({asio::ip::make_address("127.0.0.1"), server_->bound_port()});
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->bound_port()));
        req.body() = std::move(body);
        req.prepare_payload();
        beast::error_code ec;
        http::write(socket, req, ec);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res, ec);
        if (ec) return SlowAnswer{0, "", ec.message()};
        return SlowAnswer{res.result_int(), std::string(res["x-amz-function-error"]), res.body()};
    }

    std::size_t callbacks_answered() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".called") ++n;
        return n;
    }

    fs::path dir_;
    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<main::AppState> state_;
    std::unique_ptr<HttpServer> server_;
    std::thread runner_;
};

TEST_F(SlowInvocations, SixtyFourHeldInvocationsStillLetTheirCallbacksAndOthersThrough) {
    constexpr int kInvocations = 64;
    auto lambda = std::dynamic_pointer_cast<lambda::LambdaService>(kit::find_service(state_->registry, "lambda"));
    ASSERT_TRUE(lambda);
    core::RequestContext ctx;
    ctx.region = "us-east-1";
    ctx.account_id = state_->account_id;
    auto created = lambda::model::call_operation(
        *lambda, ctx, "CreateFunction",
        *protocol::json::parse(R"({"FunctionName":"slow","Role":"r","Code":{},"Timeout":120})"));
    ASSERT_TRUE(created) << created.error().display();
    // Each run calls back into the server, notes the answer's status, then
    // holds its thread until the test lets it go.
    std::string script =
        "code=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' \"${AWS_ENDPOINT_URL}/2015-03-31/functions/slow\"); "
        "echo \"$code\" > \"$DIR/$VELK_INVOCATION_ID.tmp\" && mv \"$DIR/$VELK_INVOCATION_ID.tmp\" "
        "\"$DIR/$VELK_INVOCATION_ID.called\"; "
        "while [ ! -e \"$DIR/release\" ]; do sleep 0.2; done; echo '{\"ok\":true}'";
    auto bound = lambda::service::bind_executor(
        *lambda, ctx, "slow",
        lambda::Executor{lambda::CommandExecutor{{"/bin/sh", "-c", script}, {}, {{"DIR", dir_.string()}}}});
    ASSERT_TRUE(bound) << bound.error().display();

    std::vector<SlowAnswer> answers(kInvocations);
    std::vector<std::thread> clients;
    for (int i = 0; i < kInvocations; ++i) {
        clients.emplace_back([this, &answers, i] {
            answers[i] = send(http::verb::post, "/2015-03-31/functions/slow/invocations", "{}");
        });
    }
    // Every run is holding its thread once its callback was answered; none
    // can finish before the release below.
    for (int i = 0; i < 1200 && callbacks_answered() < kInvocations; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(callbacks_answered(), static_cast<std::size_t>(kInvocations));
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (e.path().extension() != ".called") continue;
        std::ifstream in(e.path());
        std::string code;
        in >> code;
        EXPECT_EQ(code, "200") << e.path();
    }

    // With all of them held, another request is still answered.
    auto listed = send(http::verb::get, "/2015-03-31/functions");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_NE(listed.body.find("\"FunctionName\":\"slow\""), std::string::npos) << listed.body;

    std::ofstream(dir_ / "release").close();
    for (auto& t : clients) t.join();
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200u) << a.body;
        EXPECT_EQ(a.function_error, "");
        EXPECT_EQ(a.body, R"({"ok":true})");
    }
}

}  // namespace
}  // namespace velk::server
