#include "server/admin.h"

#include "server/app_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::server::main {
namespace {

using Guard = std::optional<core::Response> (*)(const AppState&, const core::Request&);

// A request's headers, and the status a guard refuses it with (none: it
// lets the request pass).
struct GuardCase {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint16_t> refused;
};

void expect_refusal(Guard guard, const AppState& state, const GuardCase& c) {
    core::Request request;
    request.headers = c.headers;
    auto got = guard(state, request);
    std::string label;
    for (const auto& [k, v] : c.headers) label += k + "=" + v + " ";
    ASSERT_EQ(got.has_value(), c.refused.has_value()) << label;
    if (got) {
        EXPECT_EQ(got->status, *c.refused) << label;
    }
}

// Host header values every request may come under: names a remote site
// cannot make a browser resolve to this machine, the configured host and the
// allowed names; never another name.
TEST(ServedHosts, NamesNoRemoteSiteCanRebindTheConfiguredAndTheAllowed) {
    const std::vector<std::string> none;
    const std::vector<std::string> allowed = {"velk.lan", "*.dev.example", "Mixed.Case.Example."};
    struct Case {
        const char* host;
        const char* configured;
        const std::vector<std::string>& allowed;
        bool served;
    } cases[] = {
        // IP literals, any address.
        {"127.0.0.1:5070", "127.0.0.1", none, true},
        {"127.9.8.7", "", none, true},
        {"10.1.2.3:5070", "127.0.0.1", none, true},
        {"192.168.1.20", "127.0.0.1", none, true},
        {"[::1]:5070", "127.0.0.1", none, true},
        {"[::1]", "127.0.0.1", none, true},
        {"[0:0:0:0:0:0:0:1]:5070", "127.0.0.1", none, true},
        {"[fd00::5]:5070", "127.0.0.1", none, true},
        {"::1", "127.0.0.1", none, true},
        // localhost and the names under it.
        {"localhost", "127.0.0.1", none, true},
        {"LocalHost:5070", "127.0.0.1", none, true},
        {"localhost.", "127.0.0.1", none, true},
        {"sqs.localhost:5070", "127.0.0.1", none, true},
        {"pics.s3.localhost", "127.0.0.1", none, true},
        // Single labels: containers and compose services.
        {"velk:5070", "127.0.0.1", none, true},
        {"VELK", "127.0.0.1", none, true},
        {"velk_1:5070", "127.0.0.1", none, true},
        // .internal and amazonaws.com.
        {"host.docker.internal:5070", "127.0.0.1", none, true},
        {"velk.internal", "127.0.0.1", none, true},
        {"amazonaws.com", "127.0.0.1", none, true},
        {"sqs.us-east-1.amazonaws.com:5070", "127.0.0.1", none, true},
        {"pics.s3.amazonaws.com", "127.0.0.1", none, true},
        {"pics.s3-website-us-east-1.amazonaws.com", "127.0.0.1", none, true},
        // The configured host, port aside.
        {"velk.example.lan:5070", "velk.example.lan", none, true},
        {"VELK.example.lan", "velk.example.lan:5070", none, true},
        // Allowed names, wildcards for the names under a name.
        {"velk.lan:5070", "127.0.0.1", allowed, true},
        {"api.dev.example", "127.0.0.1", allowed, true},
        {"a.b.dev.example:5070", "127.0.0.1", allowed, true},
        {"mixed.case.example", "127.0.0.1", allowed, true},
        {"dev.example", "127.0.0.1", allowed, false},
        {"xdev.example", "127.0.0.1", allowed, false},
        {"velk.lan.evil.example", "127.0.0.1", allowed, false},
        // Every other name, and what is no host name.
        {"evil.example:5070", "127.0.0.1", none, false},
        {"evil.test", "127.0.0.1", allowed, false},
        {"localhost.evil.example", "127.0.0.1", none, false},
        {"127.0.0.1.evil.example", "127.0.0.1", none, false},
        {"amazonaws.com.evil.example", "127.0.0.1", none, false},
        {"evilamazonaws.com", "127.0.0.1", none, false},
        {"internal.evil.example", "127.0.0.1", none, false},
        {"evil.localhost.example", "127.0.0.1", none, false},
        {"127.1", "127.0.0.1", none, false},
        {"velk.example.lan", "127.0.0.1", none, false},
        {"a..localhost", "127.0.0.1", none, false},
        {".localhost", "127.0.0.1", none, false},
        {"evil example", "127.0.0.1", none, false},
        {"ev%69l", "127.0.0.1", none, false},
        {"[evil.example]", "127.0.0.1", none, false},
        {":5070", "127.0.0.1", none, false},
        // An empty Host names no authority, as none does.
        {"", "127.0.0.1", none, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_served_host(c.host, c.configured, c.allowed), c.served) << c.host << " / " << c.configured;
    // "*" serves every Host, what is no host name too.
    const std::vector<std::string> any = {"velk.lan", "*"};
    for (const char* host : {"evil.example:5070", "dev.example", "evil example"})
        EXPECT_TRUE(is_served_host(host, "127.0.0.1", any)) << host;
}

TEST(ServedHosts, AllowHostPatterns) {
    for (const char* value : {"*", "velk.lan", "*.dev.example", "host_1", "x.", "*.lan"})
        EXPECT_TRUE(is_allow_host_pattern(value)) << value;
    for (const char* value : {"", "*.", "**", "*x.lan", "a.*.lan", "velk.lan:5070", "http://velk.lan", "a b",
                              "velk..lan", ".lan", "[::1]"})
        EXPECT_FALSE(is_allow_host_pattern(value)) << value;
}

// The refusal names the host, without its port, and the option that would
// serve it.
TEST(ServedHosts, TheRefusalNamesTheHostAndTheOption) {
    AppState state;
    core::Request request;
    request.headers = {{"host", "evil.example:5070"}};
    auto refused = refuse_foreign_host(state, request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("\"evil.example\""), std::string::npos) << refused->body;
    EXPECT_NE(refused->body.find("--allow-host evil.example"), std::string::npos) << refused->body;
    // Every Host header counts.
    request.headers = {{"host", "localhost"}, {"host", "evil.example"}};
    EXPECT_TRUE(refuse_foreign_host(state, request));
    request.headers = {};
    EXPECT_FALSE(refuse_foreign_host(state, request));
    state.allowed_hosts = {"evil.example"};
    request.headers = {{"host", "evil.example:5070"}};
    EXPECT_FALSE(refuse_foreign_host(state, request));
}

// The server's own routes take every Host served, and only their own origin.
TEST(AdminOrigins, ServedHostsAndTheirOwnOrigin) {
    AppState state;
    GuardCase cases[] = {
        {{}, std::nullopt},
        {{{"host", "velk:5070"}}, std::nullopt},
        {{{"host", "127.0.0.1:5070"}, {"origin", "http://127.0.0.1:5070"}}, std::nullopt},
        {{{"host", "velk:5070"}, {"origin", "http://velk:5070"}}, std::nullopt},
        {{{"host", "host.docker.internal:5070"}}, std::nullopt},
        {{{"host", "evil.example:5070"}}, 403},
        {{{"host", "evil.example:5070"}, {"origin", "http://evil.example:5070"}}, 403},
        {{{"host", "127.0.0.1:5070"}, {"origin", "http://localhost:3000"}}, 403},
        {{{"host", "127.0.0.1:5070"}, {"host", "127.0.0.1:5070"}}, 400},
    };
    for (const auto& c : cases) expect_refusal(refuse_foreign_origin, state, c);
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

// A WebSocket handshake is judged by its Host as every request is, and by
// its Origin: none (a program), or a page only of this machine or the
// configured host.
TEST(SocketOrigins, AServedHostAndAnOriginOfThisMachine) {
    AppState state;
    state.host = "10.1.2.3";
    GuardCase cases[] = {
        {{}, std::nullopt},
        {{{"host", "velk:5070"}}, std::nullopt},
        {{{"host", "192.168.1.20:5070"}}, std::nullopt},
        {{{"host", "evil.example"}}, 403},
        {{{"host", "evil.example"}, {"origin", "http://localhost:3000"}}, 403},
        {{{"host", "velk:5070"}, {"origin", "http://localhost:3000"}}, std::nullopt},
        {{{"host", "10.1.2.3:5070"}, {"origin", "http://10.1.2.3:5070"}}, std::nullopt},
        {{{"origin", "http://[::1]:8080"}}, std::nullopt},
        {{{"host", "velk:5070"}, {"origin", "http://velk:5070"}}, 403},
        {{{"host", "evil.example"}, {"origin", "http://evil.example"}}, 403},
        {{{"origin", "null"}}, 403},
        {{{"origin", "http://10.1.2.4"}}, 403},
        {{{"origin", "http://localhost"}, {"origin", "http://evil.example"}}, 400},
    };
    for (const auto& c : cases) expect_refusal(refuse_foreign_socket_origin, state, c);
}

}  // namespace
}  // namespace velk::server::main
