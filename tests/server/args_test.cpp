#include "server/args.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
    auto d = parse({});
    ASSERT_TRUE(d.args);
    EXPECT_EQ(d.args->header_timeout, 30);
    EXPECT_EQ(d.args->idle_timeout, 75);
    EXPECT_EQ(d.args->accept_log_interval, 10);
    auto p = parse({"--header-timeout", "0.25", "--idle-timeout", "2", "--accept-log-interval", "60"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->header_timeout, 0.25);
    EXPECT_EQ(p.args->idle_timeout, 2);
    EXPECT_EQ(p.args->accept_log_interval, 60);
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
    auto d = parse({});
    ASSERT_TRUE(d.args);
    EXPECT_EQ(d.args->mqtt_connect_timeout, 10);
    EXPECT_EQ(d.args->stage_idle_timeout, 600);
    EXPECT_EQ(d.args->topic_ping_interval, 30);
    EXPECT_EQ(d.args->http_descriptor_reserve, 256u);
    auto p = parse({"--mqtt-connect-timeout", "0.5", "--stage-idle-timeout", "1.5", "--topic-ping-interval", "0.2",
                    "--http-descriptor-reserve", "64"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->mqtt_connect_timeout, 0.5);
    EXPECT_EQ(p.args->stage_idle_timeout, 1.5);
    EXPECT_EQ(p.args->topic_ping_interval, 0.2);
    EXPECT_EQ(p.args->http_descriptor_reserve, 64u);
    for (const char* option : {"--mqtt-connect-timeout", "--stage-idle-timeout", "--topic-ping-interval"})
        EXPECT_FALSE(parse({option, "0"}).args) << option;
    EXPECT_FALSE(parse({"--http-descriptor-reserve", "-1"}).args);
}

TEST(Args, BodyMemory) {
    auto d = parse({});
    ASSERT_TRUE(d.args);
    EXPECT_EQ(d.args->http_body_memory_mib, 256u);
    auto p = parse({"--http-body-memory", "8"});
    ASSERT_TRUE(p.args) << p.err;
    EXPECT_EQ(p.args->http_body_memory_mib, 8u);
    for (std::string bad : {"0", "-1", "lots", "2097152"}) EXPECT_FALSE(parse({"--http-body-memory", bad}).args) << bad;
}

}  // namespace
}  // namespace velk::server::main
