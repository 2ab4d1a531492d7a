// Local executors: velk never runs uploaded function code. Each invocation
// is run by an executor the setup script bound to the function — a child
// process, an HTTP endpoint, an in-process (Lua) handler or a container
// image — described by `Executor` and carried, with everything else the run
// needs, by a self-contained `Job` that is stored as JSON while it waits.
//
// Running a job never fails with an AwsError: every failure of an executor,
// its time-out included, is an outcome with a function error whose payload
// is {"errorMessage": ..., "errorType": "ExecutorError"}.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::lambda {

using StringMap = std::map<std::string, std::string>;

struct CommandExecutor {
    std::vector<std::string> command;
    std::optional<std::string> cwd;
    StringMap env;
    bool operator==(const CommandExecutor&) const = default;
};

struct HttpExecutor {
    std::string url;
    StringMap headers;
    bool operator==(const HttpExecutor&) const = default;
};

struct InlineExecutor {
    std::string key;
    bool operator==(const InlineExecutor&) const = default;
};

struct ContainerExecutor {
    std::string image;
    bool warm = false;
    bool operator==(const ContainerExecutor&) const = default;
};

// An executor has exactly one kind; the alternatives are recognised by
// their keys, not by a tag, so the JSON (and Lua) form is the bare object.
struct Executor {
    std::variant<CommandExecutor, HttpExecutor, InlineExecutor, ContainerExecutor> kind;
    bool operator==(const Executor&) const = default;
};

// One invocation, self-contained: a job built before a re-binding runs with
// the executor it was built with. One stored by an earlier run of the
// server runs with what this start binds (the queue worker's choice).
struct Job {
    Executor executor;
    std::string arn;
    std::string request_id;
    std::string revision;
    std::string region;
    std::string endpoint;
    StringMap environment;
    std::uint64_t timeout = 0;
    std::uint64_t memory_size = 128;
    boost::json::value event;
    std::optional<std::string> client_context;
    bool operator==(const Job&) const = default;
};

}  // namespace velk::lambda

namespace velk::lambda::process {
class Cutoff;
}

namespace velk::lambda::executor {

// Each captured result (a command's stdout, an HTTP reply, an inline
// result) may hold exactly this many bytes, not one more.
inline constexpr std::size_t OUTPUT_LIMIT = 6 * 1024 * 1024;
// A command's log (its stderr) keeps its last this many bytes; what came
// before is cut, never the run.
inline constexpr std::size_t LOG_LIMIT = 1024 * 1024;

struct ExecutorOutcome {
    std::string logs;
    boost::json::value payload;
    bool function_error = false;
};

// The failure outcome: {"errorMessage": message, "errorType": "ExecutorError"}.
ExecutorOutcome executor_error(std::string_view message, std::string logs = {});

// ---- records ----

// Null on success, else the first failed check's message.
std::optional<std::string> validate_executor(const Executor& executor);

// The bare object of the executor's kind, every key written.
boost::json::object write_Executor(const Executor& executor);
// Tries the kinds in order; an object that fits none is refused with
// "data did not match any variant of untagged enum Executor".
std::expected<Executor, std::string> read_Executor(const boost::json::value& value);

// Compact JSON with the keys in their fixed order (not sorted), as the
// invocation rows store it. Fails only for a working directory that is not
// UTF-8 text.
std::expected<std::string, std::string> write_Job(const Job& job);
std::expected<Job, std::string> read_Job(std::string_view text);

// The http(s) URL check executors pass: the scheme lower-cased, or the
// parser's description of why the text is no absolute URL.
std::expected<std::string, std::string> parse_url_scheme(std::string_view url);

// ---- running ----

using Deadline = std::chrono::steady_clock::time_point;

class WarmPool;

// Runs the job with its function's timeout as the deadline. The one entry
// that runs jobs; safe from any thread, blocks the caller for the run.
// Warm containers are kept in `pool`; without one every container is
// removed after its run. Once `cutoff` is cut the run ends at once, as a
// failure (`stopped_by_shutdown`): a command is stopped as the cutoff
// says, an HTTP request aborted, a container removed, an inline handler no
// longer waited for (the scripting layer stops it, or its deadline does).
ExecutorOutcome with_timeout(const Job& job, WarmPool* pool = nullptr, const process::Cutoff* cutoff = nullptr);

// The message of a run that passed its deadline.
std::string timed_out_message(std::uint64_t timeout_seconds);
// The failure of a run its cutoff ended.
ExecutorOutcome stopped_by_shutdown();

// ---- inline handlers ----

// Called with the event and the context object; a JSON result or an error
// text. May block; called from a thread of its own, so it must be
// thread-safe.
using InlineHandler =
    std::shared_ptr<const std::function<std::expected<boost::json::value, std::string>(const boost::json::value&,
                                                                                        const boost::json::value&)>>;

// Registers the handler under a fresh key (kept until the process ends) and
// gives the Inline executor naming it.
Executor register_inline_handler(InlineHandler handler);
// False only for an Inline executor whose handler this process never
// registered (one a job stored by an earlier run names).
bool inline_handler_registered(const Executor& executor);

}  // namespace velk::lambda::executor
