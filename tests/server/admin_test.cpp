#include "server/admin.h"

#include "server/app_state.h"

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

// A WebSocket handshake is judged by its Origin alone: any Host without one
// (a program), and a page only of this machine or the configured host.
TEST(SocketOrigins, TheOriginDecidesNotTheHost) {
    AppState state;
    state.host = "10.1.2.3";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint16_t> refused;
    } cases[] = {
        {{}, std::nullopt},
        {{{"host", "velk:5070"}}, std::nullopt},
        {{{"host", "192.168.1.20:5070"}}, std::nullopt},
        {{{"host", "evil.example"}}, std::nullopt},
        {{{"host", "velk:5070"}, {"origin", "http://localhost:3000"}}, std::nullopt},
        {{{"host", "10.1.2.3:5070"}, {"origin", "http://10.1.2.3:5070"}}, std::nullopt},
        {{{"origin", "http://[::1]:8080"}}, std::nullopt},
        {{{"host", "velk:5070"}, {"origin", "http://velk:5070"}}, 403},
        {{{"host", "evil.example"}, {"origin", "http://evil.example"}}, 403},
        {{{"origin", "null"}}, 403},
        {{{"origin", "http://10.1.2.4"}}, 403},
        {{{"origin", "http://localhost"}, {"origin", "http://evil.example"}}, 400},
    };
    for (const auto& c : cases) {
        core::Request request;
        request.headers = c.headers;
        auto refused = refuse_foreign_socket_origin(state, request);
        std::string label;
        for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
        ASSERT_EQ(refused.has_value(), c.refused.has_value()) << label;
        if (refused) {
            EXPECT_EQ(refused->status, *c.refused) << label;
        }
    }
}

}  // namespace
}  // namespace velk::server::main
