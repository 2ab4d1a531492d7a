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
TEST(HeldInSocket, NothingIsHeldForAPeerThatReset) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ioc);
    // A small receive buffer that the client never reads: most of what is
    // written stays in the server's side, unacknowledged.
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    server.non_blocking(true);
    std::string chunk(256 * 1024, 'x');
    boost::system::error_code ec;
    server.write_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(eventually([&] { return held_in_socket(server) > 0; }));

    // The client's process ends with bytes unread: its side resets.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    EXPECT_TRUE(eventually([&] { return held_in_socket(server) == 0; }))
        << held_in_socket(server) << " bytes still counted as held for a peer that reset";
}

TEST(HeldInSocket, WhatALivePeerHasNotTakenIsHeld) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ioc);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    server.non_blocking(true);
    std::string chunk(256 * 1024, 'x');
    boost::system::error_code ec;
    server.write_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(eventually([&] { return held_in_socket(server) > 0; }));
    // Its side only half-closes: what it has not taken stays held.
    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_GT(held_in_socket(server), 0u);
}
#endif

}  // namespace
}  // namespace velk::server
