// Every connection the server accepts sends its writes at once (TCP_NODELAY):
// with Nagle's algorithm an answer written in two pieces waits for the
// client's acknowledgement of the first, which clients delay by up to 40 ms.
// The option is read back on the server's own end of each connection, found
// among this process's descriptors by its peer address.
#include "core/store.h"
#include "server/app_state.h"
#include "support/server_thread.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace velk::server {
namespace accepted_socket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

#if !defined(_WIN32)
// TCP_NODELAY of the server's end of `client`'s connection: the descriptor of
// this process whose peer is `client`'s local address; none when there is no
// such descriptor.
std::optional<bool> server_side_no_delay(tcp::socket& client) {
    const auto mine = client.local_endpoint();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int last = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536 ? 65536 : static_cast<int>(limit.rlim_cur);
    for (int fd = 0; fd < last; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) != mine.port() || ntohl(peer.sin_addr.s_addr) != mine.address().to_v4().to_uint())
            continue;
        if (fd == client.native_handle()) continue;
        int value = 0;
        socklen_t size = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) return std::nullopt;
        return value != 0;
    }
    return std::nullopt;
}
#endif

class AcceptedSocket : public ::testing::Test {
protected:
    void SetUp() override {
        auto state = std::make_shared<main::AppState>();
        state->store = core::store::Store::new_ephemeral();
        state->pool = std::make_shared<BlockingPool>();
        auto started = server_.start(std::move(state));
        ASSERT_TRUE(started) << started.error();
    }

    tcp::socket connect() {
        tcp::socket s(ioc_);
        s.connect({asio::ip::make_address("127.0.0.1"), server_.port()});
        return s;
    }

    asio::io_context ioc_;
    test_support::ServerThread server_;
};

#if !defined(_WIN32)
TEST_F(AcceptedSocket, AnHttp11ConnectionSendsAtOnce) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // Answered: the server's end has been accepted and is being served.
    asio::streambuf answer;
    asio::read_until(s, answer, "\r\n\r\n");
    EXPECT_EQ(std::string(static_cast<const char*>(answer.data().data()), 12), "HTTP/1.1 200");
    EXPECT_EQ(server_side_no_delay(s), std::optional<bool>(true));
}

TEST_F(AcceptedSocket, AnHttp2ConnectionSendsAtOnce) {
    tcp::socket s = connect();
    // The preface and an empty SETTINGS; the server's own SETTINGS comes
    // back once the session runs.
    const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    asio::write(s, asio::buffer(hello));
    unsigned char head[9];
    asio::read(s, asio::buffer(head));
    EXPECT_EQ(head[3], 0x4) << "the server's first frame is its SETTINGS";
    EXPECT_EQ(server_side_no_delay(s), std::optional<bool>(true));
}

TEST_F(AcceptedSocket, AConnectionThatHasSentNothingYetSendsAtOnce) {
    // The option comes with the accept, before the first byte says which
    // protocol the connection speaks. The health answer on another
    // connection shows this one's accept has happened (one acceptor, in
    // order).
    tcp::socket silent = connect();
    tcp::socket other = connect();
    asio::write(other, asio::buffer(std::string("GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    asio::streambuf answer;
    asio::read_until(other, answer, "\r\n\r\n");
    EXPECT_EQ(server_side_no_delay(silent), std::optional<bool>(true));
}
#endif

}  // namespace accepted_socket
}  // namespace velk::server
