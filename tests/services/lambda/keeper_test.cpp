// Contained runs go through a keeper started afresh (velk-keeper, or
// velk-server in keeper mode, as the server does) or, where no keeper
// program is set, a fork of this process; each gives a command the same
// streams, environment, working directory and outcome.
#include "services/lambda/child_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace process = velk::lambda::process;

namespace {

// Every contained run of this test program goes through the keeper
// program, as in the server.
const bool keeper_set = [] {
    process::set_keeper_program(VELK_TEST_KEEPER);
    return true;
}();

struct KeeperMode {
    const char* name;
    const char* program;  // "" for the fork
};

void PrintTo(const KeeperMode& mode, std::ostream* os) { *os << mode.name; }

class LambdaKeeper : public ::testing::TestWithParam<KeeperMode> {
protected:
    void SetUp() override { process::set_keeper_program(GetParam().program); }
    void TearDown() override { process::set_keeper_program(VELK_TEST_KEEPER); }
};

TEST_P(LambdaKeeper, RunsTheCommandAsGiven) {
    velk::lambda::StringMap env{{"PATH", "/usr/bin:/bin"}, {"GREETING", "a b=c"}};
    auto out = process::run_child({"sh", "-c", "pwd; echo \"$GREETING\"; echo \"$#:$1\"; cat; echo oops >&2; exit 3",
                                   "sh", "two words"},
                                  env, std::string("/"), "input", 1 << 20, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out, "/\na b=c\n1:two words\ninput");
    EXPECT_EQ(out->err, "oops\n");
    EXPECT_FALSE(out->status.signaled);
    EXPECT_EQ(out->status.code, 3);
}

TEST_P(LambdaKeeper, ReportsWhatKeptTheCommandFromStarting) {
    auto out = process::run_child({"/bin/true"}, {}, std::string("/no/such/directory/here"), "", 1 << 20,
                                  std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().not_started);
    EXPECT_EQ(out.error().message, "No such file or directory");
}

TEST_P(LambdaKeeper, ReportsTheSignalThatEndedTheCommand) {
    auto out = process::run_child({"/bin/sh", "-c", "kill -9 $$"}, {}, std::nullopt, "", 1 << 20, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_TRUE(out->status.signaled);
    EXPECT_EQ(out->status.code, 9);
}

TEST_P(LambdaKeeper, KeepsTheEnvironmentOffTheKeepersCommandLine) {
    // Anyone on the machine can read a process's command line, only its
    // owner its environment; the command's parent is its keeper.
    velk::lambda::StringMap env{{"PATH", "/usr/bin:/bin"}, {"TOKEN", "s3cret-value"}};
    auto out = process::run_child({"sh", "-c", "tr '\\000' ' ' < /proc/$PPID/cmdline; echo; echo \"$TOKEN\""}, env,
                                  std::nullopt, "", 1 << 20, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    auto newline = out->out.find('\n');
    ASSERT_NE(newline, std::string::npos) << out->out;
    EXPECT_EQ(out->out.substr(newline + 1), "s3cret-value\n");
    EXPECT_EQ(out->out.substr(0, newline).find("s3cret"), std::string::npos) << out->out;
}

INSTANTIATE_TEST_SUITE_P(Modes, LambdaKeeper,
                         ::testing::Values(KeeperMode{"Keeper", VELK_TEST_KEEPER},
                                           KeeperMode{"ServerItself", VELK_TEST_SERVER}, KeeperMode{"Forked", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LambdaKeeperMode, OnlyTheMarkerMakesAKeeper) {
    std::vector<std::string> lines[] = {{"velk-server"}, {"velk-server", "--port", "0"}, {"velk-server", "keeper"}};
    for (auto& line : lines) {
        std::vector<char*> argv;
        for (auto& a : line) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_FALSE(process::is_keeper_invocation(static_cast<int>(line.size()), argv.data())) << line.back();
    }
}

}  // namespace
