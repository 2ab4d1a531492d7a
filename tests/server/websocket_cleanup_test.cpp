// A WebSocket client's registry entry lives exactly as long as its socket.
// Publishing removes entries whose queue has closed, so no client can tell a
// leaked entry from a removed one; the registry itself is read here, on an
// in-process server.
#include "core/store.h"
#include "server/app_state.h"
#include "server/websocket/registry.h"
#include "support/eventually.h"
#include "support/server_thread.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace velk::server {
namespace websocket_cleanup {

namespace asio = boost::asio;
namespace beast = boost::beast;

class WebSocketCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = std::make_shared<main::AppState>();
        state_->store = core::store::Store::new_ephemeral();
        state_->pool = std::make_shared<BlockingPool>();
        auto started = server_.start(state_);
        ASSERT_TRUE(started) << started.error();
    }

    std::size_t entries() const { return state_->connections->size(); }

    std::shared_ptr<main::AppState> state_;
    test_support::ServerThread server_;
};

TEST_F(WebSocketCleanup, AClosedTopicSocketLeavesTheRegistry) {
    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server_.port()});
    ws.handshake("127.0.0.1:" + std::to_string(server_.port()), "/velk-api/ws");
    beast::flat_buffer ready;
    ws.read(ready);  // {"connectionId":...,"type":"ready"}: registered by now
    ws.write(asio::buffer(std::string(R"({"action":"subscribe","topic":"gone"})")));
    beast::flat_buffer reply;
    ws.read(reply);
    EXPECT_EQ(beast::buffers_to_string(reply.data()), R"({"topic":"gone","type":"subscribed"})");
    EXPECT_EQ(entries(), 1u);

    ws.close(beast::websocket::close_code::normal);
    // The server's task ends after the close handshake; nothing is published
    // meanwhile, so only that task can remove the entry.
    EXPECT_TRUE(test_support::eventually([&] { return entries() == 0; })) << entries() << " entries left";
}

}  // namespace websocket_cleanup
}  // namespace velk::server
