// Child processes for command executors: start a program with piped
// standard streams, feed it its input and collect its output, all bounded by
// a deadline. Everything operating-system specific about processes lives
// behind this header.
#pragma once

#include "services/lambda/executor.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::lambda::process {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    bool signaled = false;
    int code = 0;
};

struct ChildOutput {
    std::string out;
    std::string err;
    ExitStatus status;
};

struct ChildFailure {
    std::string message;
    bool timed_out = false;
};

// The environment this process was started with (plus later changes).
StringMap inherited_environment();

// Starts `argv` (no shell; a bare program name is searched in the PATH of
// `env`, the child's own) with exactly `env` as its environment and `cwd`
// as its working directory, writes `input` to its standard input and closes
// it, and reads standard output and standard error, each bounded by
// `limit` bytes, until the child exits. Past `deadline` (none: no bound),
// on an I/O error or an exceeded limit the child's whole process group is
// killed and reaped before this returns; no child outlives the call.
std::expected<ChildOutput, ChildFailure> run_child(const std::vector<std::string>& argv, const StringMap& env,
                                                   const std::optional<std::string>& cwd, std::string_view input,
                                                   std::size_t limit,
                                                   std::optional<executor::Deadline> deadline);

}  // namespace velk::lambda::process
