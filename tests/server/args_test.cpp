#include "server/args.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velk::server::main {
namespace {

ParsedArgs parse(std::vector<std::string> words) {
    std::vector<const char*> argv{"velk-server"};
    for (auto& w : words) argv.push_back(w.c_str());
    return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(Args, Defaults) {
    auto p = parse({});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->host, "127.0.0.1");
    EXPECT_EQ(p.args->port, 5070);
    EXPECT_EQ(p.args->data_dir, "velk-data");
    EXPECT_EQ(p.args->account_id, "123456789012");
    EXPECT_EQ(p.args->setup_region, "us-east-1");
    EXPECT_FALSE(p.args->ephemeral);
    EXPECT_FALSE(p.args->trace);
}

TEST(Args, Values) {
    auto p = parse({"--host", "0.0.0.0", "--port", "0", "--ephemeral", "--durable", "--set", "a=b=c", "--set",
                    "k=", "--trace", "t.jsonl", "--account-id", "111122223333"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->host, "0.0.0.0");
    EXPECT_EQ(p.args->port, 0);
    EXPECT_TRUE(p.args->ephemeral);
    EXPECT_TRUE(p.args->durable);
    ASSERT_EQ(p.args->set.size(), 2u);
    EXPECT_EQ(p.args->set[0], (std::pair<std::string, std::string>{"a", "b=c"}));
    EXPECT_EQ(p.args->set[1], (std::pair<std::string, std::string>{"k", ""}));
    EXPECT_EQ(p.args->trace, std::filesystem::path("t.jsonl"));
    EXPECT_EQ(p.args->account_id, "111122223333");
}

TEST(Args, CommandLineErrorsExitWithTwo) {
    for (auto words : std::vector<std::vector<std::string>>{
             {"--port", "70000"}, {"--port", "abc"}, {"--port", "0x10"}, {"--port", "-1"}, {"--set", "x"},
             {"--set", "=x"}, {"--nope"}, {"--host"}}) {
        auto p = parse(words);
        EXPECT_FALSE(p.args) << words[0];
        EXPECT_EQ(p.exit_code, 2) << words[0];
        EXPECT_FALSE(p.err.empty());
    }
    EXPECT_NE(parse({"--set", "x"}).err.find("expected KEY=VALUE, got `x`"), std::string::npos);
}

TEST(Args, HelpAndVersionExitWithZero) {
    auto help = parse({"--help"});
    EXPECT_FALSE(help.args);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Port for the local AWS simulator"), std::string::npos);
    EXPECT_NE(help.out.find("velk: an AWS simulator"), std::string::npos);
    auto v = parse({"-V"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_NE(v.out.find("0.1.0"), std::string::npos);
}

// An option's line names its value once: a check's description would
// follow the type name ("--port PORT:PORT=5070").
TEST(Args, HelpNamesEachValueOnce) {
    auto help = parse({"--help"}).out;
    for (const char* shown : {"--port PORT=5070 ", "--allow-host NAME ... ", "--set KEY=VALUE ...",
                              "--idle-timeout SECONDS=75 "})
        EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
    for (const char* twice : {"PORT:PORT", "NAME:NAME", "KEY=VALUE:KEY=VALUE", "SECONDS:SECONDS"})
        EXPECT_EQ(help.find(twice), std::string::npos) << twice << "\n" << help;
}

TEST(Args, OnlyFourOptionsReadTheEnvironment) {
    setenv("VELK_ACCOUNT_ID", "210987654321", 1);
    setenv("VELK_DATA_DIR", "/tmp/elsewhere", 1);
    setenv("PORT", "6000", 1);
    setenv("HOST", "0.0.0.0", 1);
    auto p = parse({});
    unsetenv("VELK_ACCOUNT_ID");
    unsetenv("VELK_DATA_DIR");
    unsetenv("PORT");
    unsetenv("HOST");
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->account_id, "210987654321");
    EXPECT_EQ(p.args->data_dir, "/tmp/elsewhere");
    EXPECT_EQ(p.args->port, 5070);
    EXPECT_EQ(p.args->host, "127.0.0.1");
    setenv("VELK_ACCOUNT_ID", "210987654321", 1);
    auto cli_wins = parse({"--account-id", "333333333333"});
    unsetenv("VELK_ACCOUNT_ID");
    EXPECT_EQ(cli_wins.args->account_id, "333333333333");
}

// A CI job configured through its environment names its routes file there.
TEST(Args, HttpRoutesFromTheEnvironment) {
    setenv("HTTP_ROUTES", "/tmp/routes-from-env.json", 1);
    auto from_env = parse({});
    auto cli_wins = parse({"--http-routes", "/tmp/given.json"});
    unsetenv("HTTP_ROUTES");
    ASSERT_TRUE(from_env.args) << from_env.err;
    EXPECT_EQ(from_env.args->http_routes, std::filesystem::path("/tmp/routes-from-env.json"));
    ASSERT_TRUE(cli_wins.args) << cli_wins.err;
    EXPECT_EQ(cli_wins.args->http_routes, std::filesystem::path("/tmp/given.json"));
    EXPECT_FALSE(parse({}).args->http_routes);
}

// More host names to serve: repeatable, comma-separated too, from the
// command line and the environment together; no port, no other pattern.
TEST(Args, AllowHost) {
    EXPECT_TRUE(parse({}).args->allow_hosts.empty());
    auto p = parse({"--allow-host", "velk.lan", "--allow-host", "*.dev.example,api.test"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->allow_hosts, (std::vector<std::string>{"velk.lan", "*.dev.example", "api.test"}));
    setenv("VELK_ALLOW_HOST", "*.svc.cluster.local,velk.lan", 1);
    auto from_env = parse({});
    auto both = parse({"--allow-host", "velk.lan", "--allow-host", "api.test"});
    setenv("VELK_ALLOW_HOST", "velk.lan:5070", 1);
    auto bad_env = parse({"--allow-host", "api.test"});
    unsetenv("VELK_ALLOW_HOST");
    ASSERT_TRUE(from_env.args) << from_env.err;
    EXPECT_EQ(from_env.args->allow_hosts, (std::vector<std::string>{"*.svc.cluster.local", "velk.lan"}));
    ASSERT_TRUE(both.args) << both.err;
    EXPECT_EQ(both.args->allow_hosts, (std::vector<std::string>{"velk.lan", "api.test", "*.svc.cluster.local"}));
    EXPECT_FALSE(bad_env.args);
    EXPECT_EQ(bad_env.exit_code, 2);
    EXPECT_NE(bad_env.err.find("VELK_ALLOW_HOST"), std::string::npos) << bad_env.err;
    for (std::string bad : {"velk.lan:5070", "http://velk.lan", "a.*.lan", ""}) {
        auto r = parse({"--allow-host", bad});
        EXPECT_FALSE(r.args) << bad;
        EXPECT_EQ(r.exit_code, 2) << bad;
    }
}

// The settings the services' rows declare (STS's example credentials are
// one) are options with their own environment variables.
TEST(Args, ServiceSettingsFromTheRows) {
    auto none = parse({});
    ASSERT_TRUE(none.args);
    EXPECT_TRUE(none.args->settings.empty());
    setenv("VELK_STS_EXAMPLE_SECRET", "from-env", 1);
    setenv("VELK_STS_EXAMPLE_KEY_ID", "AKIAFROMENV", 1);
    auto p = parse({"--sts-example-key-id", "AKIAGIVEN"});
    unsetenv("VELK_STS_EXAMPLE_SECRET");
    unsetenv("VELK_STS_EXAMPLE_KEY_ID");
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->settings, (kit::SettingValues{{"sts-example-key-id", "AKIAGIVEN"},
                                                    {"sts-example-secret", "from-env"}}));
    auto help = parse({"--help"});
    EXPECT_NE(help.out.find("--sts-example-key-id"), std::string::npos);
    EXPECT_NE(help.out.find("KQZV3WPTMBX8NDRHL2YC"), std::string::npos);
    // A secret's default is not printed.
    EXPECT_EQ(help.out.find("Tq8vNm3ZpLw0Rx"), std::string::npos);
}

TEST(Args, ConnectionLimitsInSeconds) {
    using std::chrono::milliseconds;
    auto d = parse({});
    ASSERT_TRUE(d.args);
    EXPECT_EQ(d.args->connection.header_timeout, milliseconds(30000));
    EXPECT_EQ(d.args->connection.idle_timeout, milliseconds(75000));
    EXPECT_EQ(d.args->connection.accept_log_interval, milliseconds(10000));
    auto p = parse({"--header-timeout", "0.25", "--idle-timeout", "2", "--accept-log-interval", "60"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->connection.header_timeout, milliseconds(250));
    EXPECT_EQ(p.args->connection.idle_timeout, milliseconds(2000));
    EXPECT_EQ(p.args->connection.accept_log_interval, milliseconds(60000));
    EXPECT_EQ(parse({"--idle-timeout", "0.001"}).args->connection.idle_timeout, milliseconds(1));
    EXPECT_EQ(d.args->disk_reserve_mib, 32u);
    EXPECT_EQ(parse({"--disk-reserve", "0"}).args->disk_reserve_mib, 0u);
    EXPECT_FALSE(parse({"--disk-reserve", "-1"}).args);
    EXPECT_FALSE(parse({"--disk-reserve", "lots"}).args);
    for (std::string bad : {"0", "-1", "abc", "1e9", "", "2s"}) {
        auto r = parse({"--idle-timeout", bad});
        EXPECT_FALSE(r.args) << bad;
        EXPECT_EQ(r.exit_code, 2) << bad;
    }
}

TEST(Args, UpgradedSocketLimits) {
    using std::chrono::milliseconds;
    auto d = parse({});
    ASSERT_TRUE(d.args);
    EXPECT_EQ(d.args->socket_periods.mqtt_connect, milliseconds(10000));
    EXPECT_EQ(d.args->socket_periods.stage_idle, milliseconds(600000));
    EXPECT_EQ(d.args->socket_periods.topic_ping, milliseconds(30000));
    EXPECT_EQ(d.args->http_descriptor_reserve, 256u);
    auto p = parse({"--mqtt-connect-timeout", "0.5", "--stage-idle-timeout", "1.5", "--topic-ping-interval", "0.2",
                    "--http-descriptor-reserve", "64"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->socket_periods.mqtt_connect, milliseconds(500));
    EXPECT_EQ(p.args->socket_periods.stage_idle, milliseconds(1500));
    EXPECT_EQ(p.args->socket_periods.topic_ping, milliseconds(200));
    EXPECT_EQ(p.args->http_descriptor_reserve, 64u);
    for (const char* option : {"--mqtt-connect-timeout", "--stage-idle-timeout", "--topic-ping-interval"})
        EXPECT_FALSE(parse({option, "0"}).args) << option;
    EXPECT_FALSE(parse({"--http-descriptor-reserve", "-1"}).args);
}

// The help shows each default as the setting starts with it, so the two
// cannot disagree.
TEST(Args, HelpShowsTheDefaultsTheSettingsStartWith) {
    auto help = parse({"--help"}).out;
    // An option's line shows "=DEFAULT" after its value's name (and its
    // range), its help after that when the option's column has room.
    auto shown = [&](const std::string& option) {
        auto at = help.find("  " + option + " ");
        if (at == std::string::npos) return std::string("(not listed)");
        std::string line = help.substr(at, help.find('\n', at) - at);
        std::string from = line.substr(line.find('=') + 1);
        return from.substr(0, from.find(' '));
    };
    for (auto [option, expected] : std::vector<std::pair<std::string, std::string>>{
             {"--header-timeout", "30"},
             {"--idle-timeout", "75"},
             {"--accept-log-interval", "10"},
             {"--mqtt-connect-timeout", "10"},
             {"--stage-idle-timeout", "600"},
             {"--topic-ping-interval", "30"},
             {"--http-descriptor-reserve", "256"},
             {"--http-body-memory", "256"},
             {"--http-body-min-rate", "8"},
             {"--disk-reserve", "32"},
         })
        EXPECT_EQ(shown(option), expected) << option << "\n" << help;
}

// The body memory's size (MiB) and the rate a body holding it keeps (KiB a
// second): each a whole number from 1.
TEST(Args, BodyMemoryAndItsMinimumRate) {
    struct Case {
        std::string option;
        std::uint64_t ConnectionSettings::*field;
        std::uint64_t unit, by_default;
    };
    for (const auto& c : std::vector<Case>{{"--http-body-memory", &ConnectionSettings::body_memory, 1 << 20, 256},
                                           {"--http-body-min-rate", &ConnectionSettings::body_min_rate, 1 << 10, 8}}) {
        auto d = parse({});
        ASSERT_TRUE(d.args);
        EXPECT_EQ(d.args->connection.*c.field, c.by_default * c.unit) << c.option;
        auto p = parse({c.option, "100"});
        ASSERT_TRUE(p.args) << p.err;
        EXPECT_EQ(p.args->connection.*c.field, 100 * c.unit) << c.option;
        for (std::string bad : {"0", "-1", "lots", "2097152"})
            EXPECT_FALSE(parse({c.option, bad}).args) << c.option << " " << bad;
    }
}

}  // namespace
}  // namespace velk::server::main
