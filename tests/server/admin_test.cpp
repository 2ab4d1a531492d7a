#include "server/admin.h"

#include <gtest/gtest.h>

namespace velk::server::main {
namespace {

// Host header values the admin endpoints accept: this machine by a loopback
// literal or "localhost", or the configured host; never another name.
TEST(AdminHosts, LoopbackLocalhostOrTheConfiguredHost) {
    struct Case {
        const char* host;
        const char* configured;
        bool allowed;
    } cases[] = {
        {"localhost", "127.0.0.1", true},
        {"LocalHost:5070", "127.0.0.1", true},
        {"127.0.0.1:5070", "127.0.0.1", true},
        {"127.9.8.7", "", true},
        {"[::1]:5070", "127.0.0.1", true},
        {"[::1]", "127.0.0.1", true},
        {"[0:0:0:0:0:0:0:1]:5070", "127.0.0.1", true},
        {"::1", "127.0.0.1", true},
        {"velk.internal:5070", "velk.internal", true},
        {"VELK.internal", "velk.internal:5070", true},
        {"10.1.2.3:5070", "10.1.2.3", true},
        {"10.1.2.3:5070", "127.0.0.1", false},
        {"evil.example:5070", "127.0.0.1", false},
        {"localhost.evil.example", "127.0.0.1", false},
        {"127.0.0.1.evil.example", "127.0.0.1", false},
        {"[::ffff:127.0.0.1]", "127.0.0.1", false},
        {"[::2]", "127.0.0.1", false},
        {"0.0.0.0", "127.0.0.1", false},
        {"", "127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_host(c.host, c.configured), c.allowed) << c.host << " / " << c.configured;
}

// Origins a WebSocket handshake takes besides the server's own: http or
// https on a loopback address or "localhost", any port, nothing more.
TEST(SocketOrigins, LoopbackOfAnyPort) {
    for (const char* origin : {"http://127.0.0.1:3000", "http://localhost", "https://LocalHost:8443", "http://[::1]:5173",
                               "http://[::1]", "http://127.9.8.7:1", "http://localhost:65535"})
        EXPECT_TRUE(is_loopback_origin(origin)) << origin;
    for (const char* origin : {"null", "", "http://", "file://", "ftp://127.0.0.1", "http://evil.example",
                               "http://127.0.0.1.evil.example", "http://localhost.evil.example:3000",
                               "http://127.0.0.1:3000/", "http://127.0.0.1?x", "http://user@127.0.0.1",
                               "http://127.0.0.1:x", "http://127.0.0.1:", "http://[::1", "http://[::1]x",
                               "http://10.0.0.1:3000", "http://[::ffff:127.0.0.1]", "ws://127.0.0.1"})
        EXPECT_FALSE(is_loopback_origin(origin)) << origin;
}

}  // namespace
}  // namespace velk::server::main
