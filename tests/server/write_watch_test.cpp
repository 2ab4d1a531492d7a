// What the system holds of velk's writes for a client: what its side has
// not acknowledged, and nothing once its side has reset the connection (its
// process gone), though the count of what it never acknowledged stays. A
// client held so would otherwise be waited on, and closed as one that takes
// nothing, long after it has gone.
#include "server/write_watch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace velk::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Polls `done` until it holds or a generous limit passes: the kernel's
// handling of a loopback segment is quick but not synchronous with the call
// that sent it.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#if defined(__linux__)
// A loopback connection whose server side has written more than the
// client, with a small receive buffer it never reads, can take: most of it
// stays held on the server's side.
class HeldInSocket : public ::testing::Test {
protected:
    void SetUp() override {
        client_.open(tcp::v4());
        client_.set_option(asio::socket_base::receive_buffer_size(4096));
        client_.connect(acceptor_.local_endpoint());
        server_ = acceptor_.accept();
        server_.non_blocking(true);
        std::string chunk(256 * 1024, 'x');
        boost::system::error_code ec;
        server_.write_some(asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(eventually([&] { return held_in_socket(server_) > 0; }));
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket client_{ioc_};
    tcp::socket server_{ioc_};
};

TEST_F(HeldInSocket, NothingIsHeldForAPeerThatReset) {
    // The client's process ends with bytes unread: its side resets.
    client_.set_option(asio::socket_base::linger(true, 0));
    client_.close();
    EXPECT_TRUE(eventually([&] { return held_in_socket(server_) == 0; }))
        << held_in_socket(server_) << " bytes still counted as held for a peer that reset";
}

TEST_F(HeldInSocket, WhatAPeerThatHalfClosedHasNotTakenIsHeld) {
    client_.shutdown(tcp::socket::shutdown_send);
    EXPECT_GT(held_in_socket(server_), 0u);
}
#endif

}  // namespace
}  // namespace velk::server
