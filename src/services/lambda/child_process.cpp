// POSIX child processes. The child is its own process group, so that a
// timed-out or abandoned run kills everything it started with one signal;
// every descriptor we open is close-on-exec, so concurrent spawns never leak
// each other's pipe ends (which would keep a reader from seeing EOF); the
// child is always reaped; and SIGPIPE is ignored in this process (a child
// that exits without reading its input must give us EPIPE, not kill the
// server) but restored to its default in the child.
#include "services/lambda/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velk::lambda::process {

namespace {

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

// The program a bare name stands for, searched in the child's own PATH (so
// that a function's PATH setting decides, as it would for the child).
std::optional<std::string> resolve_program(const std::string& name, const StringMap& env) {
    if (name.find('/') != std::string::npos) return name;
    auto it = env.find("PATH");
    std::string_view path = it != env.end() ? std::string_view(it->second) : std::string_view("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto colon = path.find(':', start);
        auto dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

int remaining_ms(const std::optional<executor::Deadline>& deadline, int cap) {
    if (!deadline) return cap;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, cap));
}

bool passed(const std::optional<executor::Deadline>& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The child gets SIGPIPE back at its default and no blocked signals, plus
// whatever else `flags` asks for.
void init_spawn_attr(posix_spawnattr_t& attr, short flags) {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

// NUL-terminated pointers into `args`, for the spawn call.
std::vector<char*> arg_pointers(std::vector<std::string>& args) {
    std::vector<char*> out;
    out.reserve(args.size() + 1);
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Whether `pid`, our unreaped child, has exited or is exiting. A child
// that exits closes its descriptors only after the kernel marks it as
// exiting, so once its input pipe reports no reader this answer is exact:
// no waiting, no race with the child's last steps.
bool has_ended_or_is_ending(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
#if defined(__linux__)
    // The process flags, ninth field of its stat line, carry PF_EXITING.
    constexpr unsigned long kExiting = 0x4;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (stat.fd < 0) return false;
    char line[1024];
    ssize_t n = ::read(stat.fd, line, sizeof line - 1);
    if (n <= 0) return false;
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) return false;
    ++p;
    // After the command name: state ppid pgrp session tty_nr tpgid flags.
    for (int field = 0; field < 6; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    char* end = nullptr;
    unsigned long flags = std::strtoul(p, &end, 10);
    return end != p && (flags & kExiting) != 0;
#else
    return false;
#endif
}

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
    return ExitStatus{false, WEXITSTATUS(status)};
}

}  // namespace

StringMap inherited_environment() {
    StringMap out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

namespace {

// One output stream: its first `skip` bytes are dropped, `seen` counts all.
struct Sink {
    std::string data;
    std::uint64_t skip = 0;
    std::uint64_t seen = 0;
};

std::expected<ExitStatus, ChildFailure> exchange(const std::vector<std::string>& argv, const StringMap& env,
                                                 const std::optional<std::string>& cwd, std::string_view input,
                                                 std::size_t limit, std::optional<executor::Deadline> deadline,
                                                 Sink& out, Sink& err) {
    ignore_sigpipe_once();
    auto program = resolve_program(argv.front(), env);
    if (!program) return std::unexpected(ChildFailure{os_error(ENOENT), false, true});

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
        return std::unexpected(ChildFailure{os_error(errno), false});
    }

    std::vector<std::string> env_entries;
    env_entries.reserve(env.size());
    for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp = arg_pointers(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    posix_spawnattr_t attr;
    init_spawn_attr(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(ChildFailure{os_error(rc), false, true});
    in_r.reset();
    out_w.reset();
    err_w.reset();
    for (int fd : {in_w.fd, out_r.fd, err_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    auto fail = [&](std::string message, bool timed_out) -> std::expected<ExitStatus, ChildFailure> {
        kill_and_reap(pid);
        return std::unexpected(ChildFailure{std::move(message), timed_out});
    };

    std::size_t written = 0;
    if (input.empty()) in_w.reset();
    char buf[8192];
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (in_w.fd >= 0) fds[n++] = pollfd{in_w.fd, POLLOUT, 0};
        if (out_r.fd >= 0) fds[n++] = pollfd{out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = pollfd{err_r.fd, POLLIN, 0};
        int ready = ::poll(fds, n, remaining_ms(deadline, 1000));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno), false);
        }
        if (ready == 0) {
            if (passed(deadline)) return fail("", true);
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_w.fd) {
                ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // A child that ends without reading its input is judged by
                // how it ended, as if it had read nothing; only one that
                // closed its input and runs on gets the write error.
                if (w < 0 && errno == EPIPE && has_ended_or_is_ending(pid)) {
                    in_w.reset();
                    continue;
                }
                if (w <= 0) return fail(w == 0 ? std::string("failed to write whole buffer") : os_error(errno), false);
                written += static_cast<std::size_t>(w);
                if (written == input.size()) in_w.reset();
                continue;
            }
            Fd& source = fds[i].fd == out_r.fd ? out_r : err_r;
            Sink& sink = fds[i].fd == out_r.fd ? out : err;
            ssize_t r = ::read(source.fd, buf, sizeof buf);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r < 0) return fail(os_error(errno), false);
            if (r == 0) {
                source.reset();
                continue;
            }
            auto n = static_cast<std::size_t>(r);
            std::size_t drop = sink.seen >= sink.skip ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(sink.skip - sink.seen, n));
            sink.seen += n;
            if (sink.data.size() + (n - drop) > limit) return fail("executor output exceeds 6 MiB", false);
            sink.data.append(buf + drop, n - drop);
        }
    }
    // Both outputs are closed; the child may still be running. Its process
    // descriptor becomes readable when it exits, so the wait needs no
    // polling; without one (an old kernel) short sleeps stand in.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) return decode(status);
        if (w < 0 && errno != EINTR) return fail(os_error(errno), false);
        if (passed(deadline)) return fail("", true);
        if (exited.fd >= 0) {
            pollfd pfd{exited.fd, POLLIN, 0};
            if (::poll(&pfd, 1, remaining_ms(deadline, 1000)) < 0 && errno != EINTR) return fail(os_error(errno), false);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2, std::max(remaining_ms(deadline, 2), 1))));
        }
    }
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: wait here rather than leave a zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

std::expected<ChildOutput, ChildFailure> run_child(const std::vector<std::string>& argv, const StringMap& env,
                                                   const std::optional<std::string>& cwd, std::string_view input,
                                                   std::size_t limit, std::optional<executor::Deadline> deadline) {
    Sink out, err;
    auto status = exchange(argv, env, cwd, input, limit, deadline, out, err);
    if (!status) return std::unexpected(std::move(status.error()));
    return ChildOutput{std::move(out.data), std::move(err.data), *status};
}

std::expected<SkippedOutput, ChildFailure> run_child_skipping(const std::vector<std::string>& argv,
                                                              const StringMap& env, std::uint64_t skip_out,
                                                              std::uint64_t skip_err, std::size_t limit,
                                                              std::optional<executor::Deadline> deadline) {
    Sink out{{}, skip_out, 0};
    Sink err{{}, skip_err, 0};
    auto status = exchange(argv, env, std::nullopt, {}, limit, deadline, out, err);
    if (!status) return std::unexpected(std::move(status.error()));
    return SkippedOutput{std::move(out.data), std::move(err.data), out.seen, err.seen, *status};
}

void start_detached(const std::vector<std::string>& argv) {
    ignore_sigpipe_once();
    auto program = resolve_program(argv.front(), inherited_environment());
    if (!program) return;
    std::vector<std::string> args(argv);
    std::vector<char*> argp = arg_pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    init_spawn_attr(attr, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) reap_in_background(pid);
}

}  // namespace velk::lambda::process
