// POSIX child processes. The child is its own process group, so that a
// timed-out or abandoned run kills everything it started with one signal;
// every descriptor we open is close-on-exec, so concurrent spawns never leak
// each other's pipe ends (which would keep a reader from seeing EOF); the
// child is always reaped; and SIGPIPE is ignored in this process (a child
// that exits without reading its input must give us EPIPE, not kill the
// server) but restored to its default in the child.
#include "services/lambda/child_process.h"

#include "kit/program_modes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/signalfd.h>
#endif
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

// Whether `pid`, our unreaped child (or a process that is gone from the
// process table once reaped, with `gone_means_ended`), has exited or is
// exiting. A child
// that exits closes its descriptors only after the kernel marks it as
// exiting, so once its input pipe reports no reader this answer is exact:
// no waiting, no race with the child's last steps.
bool has_ended_or_is_ending(pid_t pid, bool gone_means_ended) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
#if defined(__linux__)
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (stat.fd < 0) return gone_means_ended && (errno == ENOENT || errno == ESRCH);
    return detail::stat_says_ending(stat.fd, gone_means_ended);
#else
    return false;
#endif
}

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
    return ExitStatus{false, WEXITSTATUS(status)};
}

}  // namespace

#if defined(__linux__)
namespace detail {

bool stat_says_ending(int stat_fd, bool gone_means_ended) {
    char line[1024];
    ssize_t n = 0;
    do {
        n = ::read(stat_fd, line, sizeof line - 1);
    } while (n < 0 && errno == EINTR);
    // A process reaped between the open and the read has no stat to give;
    // a keeper reaps its command the moment it ends, so this is common.
    if (n < 0) return gone_means_ended && errno == ESRCH;
    if (n == 0) return false;
    line[n] = '\0';
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) return false;
    ++p;
    // After the command name: state ppid pgrp session tty_nr tpgid flags.
    for (int field = 0; field < 6; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    // The process flags carry PF_EXITING from the start of its exit on.
    constexpr unsigned long kExiting = 0x4;
    char* end = nullptr;
    unsigned long flags = std::strtoul(p, &end, 10);
    return end != p && (flags & kExiting) != 0;
}

}  // namespace detail
#endif

Cutoff::Cutoff(std::chrono::milliseconds kill_after) : kill_after_(kill_after) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
}

Cutoff::~Cutoff() {
    for (int fd : {read_fd_, write_fd_})
        if (fd >= 0) ::close(fd);
}

void Cutoff::cut() {
    {
        std::lock_guard lock(mu_);
        if (cut_.exchange(true, std::memory_order_acq_rel)) return;
        // No one else holds the write end: the read end reports its end.
        if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
    }
    cv_.notify_all();
}

bool Cutoff::wait_until(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [&] { return is_cut(); });
}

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

// A contained child runs under a keeper: a process of ours forked between
// us and the command that adopts every orphan of the command's tree (a
// child subreaper), and once the command has ended, or we close the
// lifeline (a timeout, a failure, or this process dying), kills and reaps
// everything below it before it exits itself. A descendant that started a
// session of its own leaves the command's process group but not the
// keeper's tree. The keeper runs in a copy of this multi-threaded process
// made by fork, so between fork and exit it makes system calls only.
//
// It tells us on the status pipe, in records of a tag and a number, the
// command's pid, an errno if the command could not be started, and the
// command's wait status once everything below it is gone.
constexpr char kCommandPid = 'P';
constexpr char kStartFailed = 'E';
constexpr char kCommandStatus = 'S';

struct Record {
    char tag;
    int value;
};

#if defined(__linux__)
constexpr bool kCanContain = true;

void put_record(int fd, char tag, int value) {
    Record r{tag, value};
    // Records are smaller than PIPE_BUF, so each write is whole.
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// SIGKILL to every process the keeper is the parent of (its own children
// and the orphans it adopted): from the kernel's list of its children, or,
// without that list, from every process's stat line.
void kill_adopted(pid_t self) {
    char path[64];
    int len = 0;
    {
        // "/proc/self/task/<self>/children", written without printf.
        const char* head = "/proc/self/task/";
        for (const char* c = head; *c != '\0'; ++c) path[len++] = *c;
        char digits[16];
        int nd = 0;
        for (unsigned long v = static_cast<unsigned long>(self); v != 0 || nd == 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
        while (nd > 0) path[len++] = digits[--nd];
        const char* tail = "/children";
        for (const char* c = tail; *c != '\0'; ++c) path[len++] = *c;
        path[len] = '\0';
    }
    auto kill_listed = [](char* text, ssize_t n, auto&& on_pid) {
        long value = -1;
        for (ssize_t i = 0; i <= n; ++i) {
            char c = i < n ? text[i] : ' ';
            if (c >= '0' && c <= '9') {
                value = (value < 0 ? 0 : value * 10) + (c - '0');
            } else {
                if (value > 0) on_pid(static_cast<pid_t>(value));
                value = -1;
            }
        }
    };
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A list longer than the buffer is cut at its last whole number;
        // the sweep reads it again after each reaped child.
        char text[16384];
        ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        if (n == static_cast<ssize_t>(sizeof text)) {
            while (n > 0 && text[n - 1] != ' ') --n;
        }
        if (n > 0) kill_listed(text, n, [](pid_t pid) { ::kill(pid, SIGKILL); });
        return;
    }
    // No list of children: look at every process's parent.
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    char entries[8192];
    long got;
    while ((got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            auto* reclen = reinterpret_cast<unsigned short*>(entries + at + 16);
            const char* name = entries + at + 19;
            at += *reclen;
            long pid = 0;
            const char* c = name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0) continue;
            char stat_path[64] = "/proc/";
            int sl = 6;
            for (const char* n = name; *n != '\0' && sl < 50; ++n) stat_path[sl++] = *n;
            for (const char* t = "/stat"; *t != '\0'; ++t) stat_path[sl++] = *t;
            stat_path[sl] = '\0';
            int sfd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
            if (sfd < 0) continue;
            char line[512];
            ssize_t n = ::read(sfd, line, sizeof line - 1);
            ::close(sfd);
            if (n <= 0) continue;
            line[n] = '\0';
            // "pid (name) state ppid ...": the parent follows the last ')'.
            char* close_paren = nullptr;
            for (char* q = line; *q != '\0'; ++q)
                if (*q == ')') close_paren = q;
            if (close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] == '\0') continue;
            char* q = close_paren + 3;  // past " S", the state
            long ppid = 0;
            while (*q == ' ') ++q;
            for (; *q >= '0' && *q <= '9'; ++q) ppid = ppid * 10 + (*q - '0');
            if (ppid == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::close(dir);
}

// Kills and reaps everything below the keeper; the command's wait status
// when it was reaped here.
bool sweep(pid_t self, pid_t command, bool command_reaped, int& command_status) {
    bool got = false;
    while (true) {
        // The group's id stays taken while the unreaped command holds it.
        if (!command_reaped) ::kill(-command, SIGKILL);
        kill_adopted(self);
        int status = 0;
        pid_t r = ::waitpid(-1, &status, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return got;  // ECHILD: nothing is left below the keeper
        }
        if (r == command) {
            command_reaped = true;
            command_status = status;
            got = true;
        }
    }
}

// The keeper's whole life, after fork. Descriptors 0-2 are the command's
// standard streams, 3 the status pipe, 4 the lifeline; nothing else is open.
[[noreturn]] void keep(const char* program, char* const* argv, char* const* envp, const char* cwd) {
    constexpr int kStatus = 3;
    constexpr int kLifeline = 4;
    pid_t self = ::getpid();
    // Stopping is the lifeline's business: a terminal's Ctrl-C or a signal
    // sent to the server's group must not end the keeper before its sweep.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    int exited = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (exited < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        put_record(kStatus, kStartFailed, errno);
        ::_exit(127);
    }
    ::fcntl(kStatus, F_SETFD, FD_CLOEXEC);
    pid_t command = ::fork();
    if (command < 0) {
        put_record(kStatus, kStartFailed, errno);
        ::_exit(127);
    }
    if (command == 0) {
        ::close(kLifeline);
        ::close(exited);
        ::setpgid(0, 0);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (cwd != nullptr && ::chdir(cwd) != 0) {
            put_record(kStatus, kStartFailed, errno);
            ::_exit(127);
        }
        ::execve(program, argv, envp);
        put_record(kStatus, kStartFailed, errno);
        ::_exit(127);
    }
    ::setpgid(command, command);
    put_record(kStatus, kCommandPid, command);
    // Only the command holds its streams now.
    for (int fd : {0, 1, 2}) ::close(fd);
    int status = 0;
    bool have_status = false;
    while (true) {
        pollfd fds[2] = {{exited, POLLIN, 0}, {kLifeline, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) {
            // A byte asks the command to stop (the server stops); it is
            // ours to send, as the command's group is not reaped yet.
            char asked = 0;
            ssize_t got = ::read(kLifeline, &asked, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got == 1) {
                ::kill(-command, SIGTERM);
                continue;
            }
            // We gave up on the run (or died): nothing of it may remain.
            sweep(self, command, false, status);
            ::_exit(0);
        }
        signalfd_siginfo drained[8];
        while (::read(exited, drained, sizeof drained) > 0) {
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(command), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == command) {
            have_status = sweep(self, command, false, status);
            break;
        }
    }
    if (have_status) put_record(kStatus, kCommandStatus, status);
    ::_exit(0);
}

// Forks a keeper for `program`; its pid, or -1 with errno set. The keeper
// gets the command's streams, the write end of `status` and the read end of
// `lifeline` as descriptors 0-4 and nothing else of ours.
pid_t start_keeper(const char* program, char* const* argv, char* const* envp, const char* cwd, int in_fd,
                   int out_fd, int err_fd, int status_fd, int lifeline_fd) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Copies above every target first, so no dup2 overwrites a source.
    int wanted[5] = {in_fd, out_fd, err_fd, status_fd, lifeline_fd};
    int high[5];
    for (int i = 0; i < 5; ++i) {
        high[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, 5);
        if (high[i] < 0) ::_exit(127);
    }
    for (int i = 0; i < 5; ++i) {
        if (::dup2(high[i], i) < 0) ::_exit(127);
    }
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0) {
        for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    }
    keep(program, argv, envp, cwd);
}
#else
constexpr bool kCanContain = false;
#endif

// argv[1] of a keeper started afresh. The control character keeps it from
// being anything a person types as the server's first option.
constexpr const char* kKeeperMarker = "\x1bvelk-command-keeper";

// The program started as keeper, or null for a fork of this process. Set
// once at start-up, read by every contained run.
std::atomic<const std::string*> keeper_program{nullptr};

#if defined(__linux__)
// Starts the keeper program in keeper mode; its pid, or -1 with errno set.
// Its argument vector carries the command: the program, the working
// directory ("-" for none, else "+" and the path), the number of arguments
// and the arguments; its environment is the command's (which, unlike the
// argument vector, other users cannot read). The five descriptors become
// 0-4; every other one of ours is close-on-exec.
pid_t spawn_keeper(const std::string& keeper, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env_entries, const std::optional<std::string>& cwd,
                   const int (&wanted)[5]) {
    std::string cwd_arg = cwd ? "+" + *cwd : std::string("-");
    std::string count = std::to_string(args.size());
    std::vector<char*> argp;
    argp.reserve(args.size() + 6);
    argp.push_back(const_cast<char*>(keeper.c_str()));
    argp.push_back(const_cast<char*>(kKeeperMarker));
    argp.push_back(const_cast<char*>(program.c_str()));
    argp.push_back(cwd_arg.data());
    argp.push_back(count.data());
    for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
    argp.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (const auto& e : env_entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Copies above every target first, so no dup2 overwrites a source.
    Fd high[5];
    for (int i = 0; i < 5; ++i) {
        high[i].fd = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, 5);
        if (high[i].fd < 0) return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 5; ++i) posix_spawn_file_actions_adddup2(&actions, high[i].fd, i);
    posix_spawnattr_t attr;
    init_spawn_attr(attr, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, keeper.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}
#endif

// The records the keeper wrote so far (reads what is there, never waits).
void read_records(int fd, std::string& pending, std::vector<Record>& out) {
    char buf[256];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
    }
    while (pending.size() >= sizeof(Record)) {
        Record r;
        std::memcpy(&r, pending.data(), sizeof r);
        pending.erase(0, sizeof r);
        out.push_back(r);
    }
}

// One output stream: its first `skip` bytes are dropped, `seen` counts all.
struct Sink {
    std::string data;
    std::uint64_t skip = 0;
    std::uint64_t seen = 0;
    // Not 0: the stream keeps its last `tail` bytes instead of failing
    // past the limit; `cut` counts the bytes dropped before them.
    std::size_t tail = 0;
    std::uint64_t cut = 0;

    void keep_tail() {
        if (tail == 0 || data.size() <= tail) return;
        cut += data.size() - tail;
        data.erase(0, data.size() - tail);
    }
};

std::expected<ExitStatus, ChildFailure> exchange(const std::vector<std::string>& argv, const StringMap& env,
                                                 const std::optional<std::string>& cwd, std::string_view input,
                                                 std::size_t limit, std::optional<executor::Deadline> deadline,
                                                 Descendants descendants, const Cutoff* cutoff, Sink& out, Sink& err) {
    ignore_sigpipe_once();
    if (cutoff && cutoff->is_cut()) return std::unexpected(ChildFailure{"", false, false, true});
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

    // The process we reap: the command itself, or the keeper above it.
    pid_t pid = -1;
    const bool contain = descendants == Descendants::contained && kCanContain;
    Fd status_r, status_w, lifeline_r, lifeline_w;
    if (contain) {
#if defined(__linux__)
        if (!make_pipe(status_r, status_w) || !make_pipe(lifeline_r, lifeline_w))
            return std::unexpected(ChildFailure{os_error(errno), false});
        if (const std::string* keeper = keeper_program.load(std::memory_order_acquire)) {
            pid = spawn_keeper(*keeper, *program, args, env_entries, cwd,
                               {in_r.fd, out_w.fd, err_w.fd, status_w.fd, lifeline_r.fd});
        } else {
            pid = start_keeper(program->c_str(), argp.data(), envp.data(), cwd ? cwd->c_str() : nullptr, in_r.fd,
                               out_w.fd, err_w.fd, status_w.fd, lifeline_r.fd);
        }
        if (pid < 0) return std::unexpected(ChildFailure{os_error(errno), false, true});
        status_w.reset();
        lifeline_r.reset();
        ::fcntl(status_r.fd, F_SETFL, ::fcntl(status_r.fd, F_GETFL) | O_NONBLOCK);
#endif
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
        posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
        posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
        if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
        posix_spawnattr_t attr;
        init_spawn_attr(attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return std::unexpected(ChildFailure{os_error(rc), false, true});
    }
    in_r.reset();
    out_w.reset();
    err_w.reset();
    for (int fd : {in_w.fd, out_r.fd, err_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Once the cutoff is cut: the child was asked to stop, and is killed at
    // `deadline`, moved up to the end of its time to do so.
    bool stopping = false;
    const int cut_fd = cutoff ? cutoff->descriptor() : -1;
    auto begin_stop = [&] {
        stopping = true;
        if (contain) {
            char ask = 'T';
            while (::write(lifeline_w.fd, &ask, 1) < 0 && errno == EINTR) {
            }
        } else {
            // Its own group, and still ours: it is not reaped yet.
            ::kill(-pid, SIGTERM);
        }
        auto bound = std::chrono::steady_clock::now() + cutoff->kill_after();
        if (!deadline || bound < *deadline) deadline = bound;
    };
    // How long a wait may last before the cutoff is looked at again: a
    // cutoff without a descriptor is asked in short steps.
    auto wait_cap = [&] { return cutoff && cut_fd < 0 && !stopping ? 100 : 1000; };
    // Whether the cutoff was cut while the child ran, started or not.
    auto check_cut = [&] {
        if (!stopping && cutoff && cutoff->is_cut()) begin_stop();
    };
    // The stopping child's failure, once it has ended (`killed`: by us).
    auto stopped = [](bool killed) { return std::unexpected(ChildFailure{"", false, false, true, killed}); };

    auto fail = [&](std::string message, bool timed_out) -> std::expected<ExitStatus, ChildFailure> {
        if (contain) {
            // Closing the lifeline makes the keeper kill and reap the whole
            // tree before it exits.
            lifeline_w.reset();
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else {
            kill_and_reap(pid);
        }
        if (stopping) return stopped(timed_out);
        return std::unexpected(ChildFailure{std::move(message), timed_out});
    };

    std::string pending_records;
    std::vector<Record> records;
    auto record = [&](char tag) -> const Record* {
        for (const auto& r : records)
            if (r.tag == tag) return &r;
        return nullptr;
    };
    // Whether the command has exited or is exiting (see the EPIPE case).
    auto command_ending = [&]() -> bool {
        if (has_ended_or_is_ending(pid, false)) return true;
        if (!contain) return false;
        // The keeper ends only after the command; it names the command
        // right after starting it.
        while (record(kCommandPid) == nullptr) {
            read_records(status_r.fd, pending_records, records);
            if (record(kCommandPid) != nullptr) break;
            if (record(kStartFailed) != nullptr) return true;
            pollfd pfd{status_r.fd, POLLIN, 0};
            int ready = ::poll(&pfd, 1, remaining_ms(deadline, 1000));
            if (ready < 0 && errno != EINTR) return false;
            if (passed(deadline)) return false;
            if (ready > 0 && (pfd.revents & POLLIN) == 0) return true;  // the keeper is gone
        }
        // Gone from the process table: the keeper has reaped it.
        return has_ended_or_is_ending(static_cast<pid_t>(record(kCommandPid)->value), true);
    };

    std::size_t written = 0;
    if (input.empty()) in_w.reset();
    char buf[8192];
    check_cut();
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        pollfd fds[4];
        nfds_t n = 0;
        if (in_w.fd >= 0) fds[n++] = pollfd{in_w.fd, POLLOUT, 0};
        if (out_r.fd >= 0) fds[n++] = pollfd{out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = pollfd{err_r.fd, POLLIN, 0};
        if (!stopping && cut_fd >= 0) fds[n++] = pollfd{cut_fd, POLLIN, 0};
        int ready = ::poll(fds, n, remaining_ms(deadline, wait_cap()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno), false);
        }
        check_cut();
        if (ready == 0) {
            if (passed(deadline)) return fail("", true);
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0 || fds[i].fd == cut_fd) continue;
            if (fds[i].fd == in_w.fd) {
                ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
                int write_error = errno;
                if (w < 0 && (write_error == EAGAIN || write_error == EINTR)) continue;
                // A child that ends without reading its input is judged by
                // how it ended, as if it had read nothing; only one that
                // closed its input and runs on gets the write error.
                if (w < 0 && write_error == EPIPE && command_ending()) {
                    in_w.reset();
                    continue;
                }
                if (w <= 0) return fail(w == 0 ? std::string("failed to write whole buffer") : os_error(write_error), false);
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
            if (sink.tail) {
                sink.data.append(buf + drop, n - drop);
                // Cut in large steps, so that each byte moves about once.
                if (sink.data.size() >= 2 * sink.tail) sink.keep_tail();
                continue;
            }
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
        // Asked to stop, it ended by itself: the run is stopped all the same.
        if (w == pid && stopping) return stopped(false);
        if (w == pid && contain) {
            read_records(status_r.fd, pending_records, records);
            if (const auto* failed = record(kStartFailed)) return std::unexpected(ChildFailure{os_error(failed->value), false, true});
            if (const auto* ended = record(kCommandStatus)) return decode(ended->value);
            return decode(status);  // the keeper itself was killed
        }
        if (w == pid) return decode(status);
        if (w < 0 && errno != EINTR) return fail(os_error(errno), false);
        check_cut();
        if (passed(deadline)) return fail("", true);
        if (exited.fd >= 0) {
            pollfd pfd[2] = {{exited.fd, POLLIN, 0}, {stopping ? -1 : cut_fd, POLLIN, 0}};
            if (::poll(pfd, 2, remaining_ms(deadline, wait_cap())) < 0 &&
                errno != EINTR)
                return fail(os_error(errno), false);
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
                                                   std::size_t limit, std::optional<executor::Deadline> deadline,
                                                   Descendants descendants, const Cutoff* cutoff,
                                                   std::size_t err_tail) {
    Sink out, err;
    err.tail = err_tail;
    auto status = exchange(argv, env, cwd, input, limit, deadline, descendants, cutoff, out, err);
    if (!status) return std::unexpected(std::move(status.error()));
    err.keep_tail();
    return ChildOutput{std::move(out.data), std::move(err.data), *status, err.cut};
}

std::expected<SkippedOutput, ChildFailure> run_child_skipping(const std::vector<std::string>& argv,
                                                              const StringMap& env, std::uint64_t skip_out,
                                                              std::uint64_t skip_err, std::size_t limit,
                                                              std::optional<executor::Deadline> deadline,
                                                              const Cutoff* cutoff) {
    Sink out{{}, skip_out, 0};
    Sink err{{}, skip_err, 0};
    auto status = exchange(argv, env, std::nullopt, {}, limit, deadline, Descendants::may_outlive, cutoff, out, err);
    if (!status) return std::unexpected(std::move(status.error()));
    return SkippedOutput{std::move(out.data), std::move(err.data), out.seen, err.seen, *status};
}

void set_keeper_program(std::string path) {
    // Kept until the program ends: a run in flight may still read the one
    // it replaces. Held here rather than dropped, so that every one stays
    // reachable (a leak checker counts a dropped one as lost).
    static std::mutex mu;
    static std::vector<std::unique_ptr<const std::string>> kept;
    const std::string* program = nullptr;
    if (!path.empty()) {
        std::lock_guard lock(mu);
        program = kept.emplace_back(std::make_unique<const std::string>(std::move(path))).get();
    }
    keeper_program.store(program, std::memory_order_release);
}

std::string own_executable() {
#if defined(__linux__)
    // The running program itself, even if its file was replaced since.
    return "/proc/self/exe";
#else
    return {};
#endif
}

std::string server_keeper_program() {
    std::string self = own_executable();
    if (self.empty()) return self;
#if defined(__linux__)
    char target[4096];
    ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            std::string beside = path.substr(0, slash + 1) + "velk-keeper";
            struct stat st {};
            if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(beside.c_str(), X_OK) == 0)
                return beside;
        }
    }
#endif
    return self;
}

bool is_keeper_invocation(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], kKeeperMarker) == 0;
}

[[noreturn]] void run_keeper(int argc, char** argv) {
#if defined(__linux__)
    // argv: program, marker, command, working directory, argument count,
    // arguments; the environment is the command's (see spawn_keeper).
    if (argc < 5) ::_exit(127);
    char* end = nullptr;
    long count = std::strtol(argv[4], &end, 10);
    if (end == argv[4] || *end != '\0' || count < 1 || count != argc - 5) ::_exit(127);
    const char* cwd = argv[3][0] == '+' ? argv[3] + 1 : nullptr;
    // Only 0-4 are meant for us; a descriptor some library of the server
    // opened without close-on-exec must not reach the command.
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0) {
        for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    }
    keep(argv[2], argv + 5, environ, cwd);
#else
    (void)argc;
    (void)argv;
    std::_Exit(127);
#endif
}

namespace {
// velk-server is a keeper too; once it starts as the server, its keepers
// are started afresh (velk-keeper beside it, or itself), not forked: a fork
// of the running server copies all of its memory map for every command.
[[maybe_unused]] const bool keeper_mode_registered = kit::add_program_mode(
    {is_keeper_invocation, run_keeper, [] { set_keeper_program(server_keeper_program()); }});
}  // namespace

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
