// Child processes for command executors: start a program with piped
// standard streams, feed it its input and collect its output, all bounded by
// a deadline. Everything operating-system specific about processes lives
// behind this header.
#pragma once

#include "services/lambda/executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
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
    // The bytes of standard error cut before the `err` kept.
    std::uint64_t err_cut = 0;
};

struct ChildFailure {
    std::string message;
    bool timed_out = false;
    // The program could not be started at all (missing, not executable).
    bool not_started = false;
    // Ended by its `Cutoff` (or never started, the cutoff being cut), and
    // whether it had to be killed for not ending at SIGTERM in time.
    bool stopped = false;
    bool killed = false;
};

// What ends the children of the runs that watch it, at once, from any
// thread: once `cut` is called, each such child still running, and each
// one a watching run would start later, is sent SIGTERM (its whole process
// group), and, `kill_after` later, killed with everything it started, as at
// a timeout, should it still run; its run fails with `stopped`.
class Cutoff {
public:
    explicit Cutoff(std::chrono::milliseconds kill_after = std::chrono::seconds(1));
    ~Cutoff();
    Cutoff(const Cutoff&) = delete;
    Cutoff& operator=(const Cutoff&) = delete;

    void cut();
    bool is_cut() const { return cut_.load(std::memory_order_acquire); }
    // Waits until `cut` or `until`, whichever comes first; whether it was cut.
    bool wait_until(std::chrono::steady_clock::time_point until) const;
    std::chrono::milliseconds kill_after() const { return kill_after_; }
    // Ready to read once cut: for a wait on descriptors (-1 where none
    // could be made; `is_cut` still tells).
    int descriptor() const { return read_fd_; }

private:
    std::chrono::milliseconds kill_after_;
    std::atomic<bool> cut_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// The environment this process was started with (plus later changes).
StringMap inherited_environment();

// What may outlive a child once it has ended.
enum class Descendants {
    // Nothing: every process the child started, also one that left its
    // process group or session, is killed and reaped before the call
    // returns, whether the child finished, failed or timed out. (Where the
    // system cannot adopt orphans, its process group is what is killed.)
    contained,
    // Processes it started on purpose to run on (a container engine's
    // monitor) are left alone once it has finished; a failed or timed-out
    // child's process group is still killed.
    may_outlive,
};

// Starts `argv` (no shell; a bare program name is searched in the PATH of
// `env`, the child's own) with exactly `env` as its environment and `cwd`
// as its working directory, writes `input` to its standard input and closes
// it, and reads standard output and standard error, each bounded by
// `limit` bytes, until the child exits. Past `deadline` (none: no bound),
// on an I/O error or an exceeded limit the child is killed and reaped
// before this returns; no child outlives the call, and `descendants` says
// what becomes of the processes it started. A child that exits without
// reading all of `input` is judged by how it exited; one that closes its
// input and runs on fails with the write error.
// Once `cutoff` (if any) is cut, the child is stopped as it says.
// `err_tail` (not 0): standard error is not bounded by `limit` but keeps
// its last `err_tail` bytes, the rest cut.
std::expected<ChildOutput, ChildFailure> run_child(const std::vector<std::string>& argv, const StringMap& env,
                                                   const std::optional<std::string>& cwd, std::string_view input,
                                                   std::size_t limit,
                                                   std::optional<executor::Deadline> deadline,
                                                   Descendants descendants = Descendants::contained,
                                                   const Cutoff* cutoff = nullptr, std::size_t err_tail = 0);

// The output of a command whose first bytes on each stream were skipped:
// what was kept, and how many bytes each stream carried in all.
struct SkippedOutput {
    std::string out;
    std::string err;
    std::uint64_t out_seen = 0;
    std::uint64_t err_seen = 0;
    ExitStatus status;
};

// As `run_child` with empty input, but the first `skip_out` bytes of
// standard output and `skip_err` bytes of standard error are dropped, and
// `limit` bounds only what is kept.
std::expected<SkippedOutput, ChildFailure> run_child_skipping(const std::vector<std::string>& argv,
                                                              const StringMap& env, std::uint64_t skip_out,
                                                              std::uint64_t skip_err, std::size_t limit,
                                                              std::optional<executor::Deadline> deadline,
                                                              const Cutoff* cutoff = nullptr);

// Starts `argv` (searched in this process's PATH) with its standard
// streams on the null device and returns without waiting; the child is
// reaped in the background. A failure to start is ignored.
void start_detached(const std::vector<std::string>& argv);

#if defined(__linux__)
namespace detail {
// Whether the process whose `/proc/<pid>/stat` is open on `stat_fd` has
// begun to exit (or, with `gone_means_ended`, is gone altogether). Its own
// function so a test can reap the process between the open and the read.
bool stat_says_ending(int stat_fd, bool gone_means_ended);
}  // namespace detail
#endif

// A contained command runs under a keeper process of ours (see
// run_child). Where a keeper program is set, the keeper is that program
// started afresh, in keeper mode; where none is, it is a fork of this
// process, which copies all of it (costly for a large, multi-threaded one).
// A program that can be a keeper checks `is_keeper_invocation` first thing
// in its `main` and hands over to `run_keeper`.
void set_keeper_program(std::string path);

// The path by which this process can start its own program again ("" where
// the system offers none).
std::string own_executable();

// The keeper program for a server: `velk-keeper` beside the server's own
// program where it is there (small, so quick to start), else the server's
// own program in keeper mode; "" where neither can be started.
std::string server_keeper_program();

// Whether this process was started as a keeper: its argv[1] is a fixed
// marker no user's command line holds.
bool is_keeper_invocation(int argc, char** argv);

// The keeper's whole life; never returns.
[[noreturn]] void run_keeper(int argc, char** argv);

}  // namespace velk::lambda::process
