// Running a job: the deadline, dispatch by executor kind, the command, HTTP
// and inline executors, and the registry of inline handlers.
//
// Runs are plain blocking code on the caller's thread with the deadline
// passed down to every step that can wait, so a run that passes it is cut
// off there (the child killed, the transfer aborted) instead of left behind.
#include "services/lambda/child_process.h"
#include "services/lambda/executor.h"
#include "services/lambda/executor_container.h"
#include "services/lambda/executor_shared.h"

#include "core/request.h"
#include "kit/function_executors.h"
#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace velk::lambda::executor {

namespace json = boost::json;

namespace {

ExecutorOutcome timed_out(const Job& job) { return executor_error(timed_out_message(job.timeout)); }

std::string function_name_of(std::string_view arn) {
    auto colon = arn.rfind(':');
    return std::string(colon == std::string_view::npos ? arn : arn.substr(colon + 1));
}

}  // namespace

void give_credentials(StringMap& env, std::string_view arn, const StringMap& configured) {
    // "arn:aws:lambda:REGION:ACCOUNT:function:NAME"
    std::string account;
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
        at = arn.find(':', at);
        if (at != std::string_view::npos) ++at;
    }
    if (at != std::string_view::npos) account = std::string(arn.substr(at, arn.find(':', at) - at));
    if (!configured.contains("AWS_ACCESS_KEY_ID") && !account.empty()) {
        env["AWS_ACCESS_KEY_ID"] = account;
        if (!configured.contains("AWS_SESSION_TOKEN")) env.erase("AWS_SESSION_TOKEN");
    }
    if (!configured.contains("AWS_SECRET_ACCESS_KEY")) env["AWS_SECRET_ACCESS_KEY"] = "velk";
}

std::expected<json::value, std::string> parse_one_value(std::string_view text) {
    std::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    return v;
}

namespace {

// ---- command ----

std::string exit_text(const process::ExitStatus& status) {
    // Signals have no exit code of their own on POSIX systems; say which
    // signal it was rather than invent one.
    if (status.signaled) return "Command exited with signal: " + std::to_string(status.code);
    auto code = static_cast<std::uint32_t>(status.code);
    if (code & 0x80000000U) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", code);
        return std::string("Command exited with exit code: ") + hex;
    }
    return "Command exited with exit code: " + std::to_string(status.code);
}

StringMap command_environment(const Job& job, const CommandExecutor& c) {
    StringMap env = process::inherited_environment();
    for (const auto& [k, v] : job.environment) env[k] = v;
    for (const auto& [k, v] : c.env) env[k] = v;
    StringMap configured = job.environment;
    for (const auto& [k, v] : c.env) configured[k] = v;
    give_credentials(env, job.arn, configured);
    env["AWS_REGION"] = job.region;
    env["AWS_DEFAULT_REGION"] = job.region;
    env["AWS_ENDPOINT_URL"] = job.endpoint;
    env["AWS_LAMBDA_FUNCTION_NAME"] = function_name_of(job.arn);
    env["VELK_INVOCATION_ID"] = job.request_id;
    env["VELK_FUNCTION_ARN"] = job.arn;
    if (job.client_context) {
        env["VELK_CLIENT_CONTEXT"] = *job.client_context;
    } else {
        env.erase("VELK_CLIENT_CONTEXT");
    }
    return env;
}

ExecutorOutcome run_command(const Job& job, const CommandExecutor& c, std::string_view event,
                            std::optional<Deadline> deadline, const process::Cutoff* cutoff) {
    auto ran = process::run_child(c.command, command_environment(job, c), c.cwd, event, OUTPUT_LIMIT, deadline,
                                  process::Descendants::contained, cutoff, LOG_LIMIT);
    if (!ran && ran.error().stopped) {
        if (ran.error().killed)
            spdlog::warn("function's command still running {} ms after SIGTERM; killed with SIGKILL function={} "
                         "request_id={}",
                         cutoff->kill_after().count(), function_name_of(job.arn), job.request_id);
        return stopped_by_shutdown();
    }
    if (!ran) return ran.error().timed_out ? timed_out(job) : executor_error(ran.error().message);
    std::string logs = protocol::utf8::lossy(ran->err);
    if (ran->err_cut)
        logs = "[velk cut the first " + std::to_string(ran->err_cut) + " bytes of this run's log; its last " +
               std::to_string(LOG_LIMIT) + " bytes follow]\n" + logs;
    if (ran->status.signaled || ran->status.code != 0) return executor_error(exit_text(ran->status), std::move(logs));
    auto value = parse_one_value(ran->out);
    if (!value) return executor_error("stdout must contain one JSON value: " + value.error(), std::move(logs));
    return ExecutorOutcome{std::move(logs), std::move(*value), false};
}

// ---- HTTP ----

}  // namespace

std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_post(void* curl, const std::string& url, std::string_view body, void* headers, char* error) {
    CURL* c = curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
}

namespace {

// One multi handle per thread, beside the thread's client: its connection
// cache is where the client's kept-alive connections stay between runs.
CURLM* thread_multi() {
    curl_init_once();
    thread_local std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    return multi.get();
}

// How long one wait on the transfer lasts at most. libcurl's own timers
// (the transfer's time-out among them) shorten it; with a cutoff whose
// descriptor could not be made, the cut is looked at this often.
constexpr int kTransferWaitMs = 1000;
constexpr int kCutLookMs = 100;

}  // namespace

Transfer perform_transfer(void* curl, const process::Cutoff* cutoff) {
    CURL* c = curl;
    CURLM* multi = thread_multi();
    if (multi == nullptr) return Transfer{CURLE_FAILED_INIT, false};
    if (curl_multi_add_handle(multi, c) != CURLM_OK) return Transfer{CURLE_FAILED_INIT, false};
    Transfer out{CURLE_OK, false};
    const int fd = cutoff ? cutoff->descriptor() : -1;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            out.code = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                out.code = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            // Never without its message; not taken for a success either.
            out.code = CURLE_GOT_NOTHING;
            break;
        }
        if (cutoff && cutoff->is_cut()) {
            out.cut = true;
            break;
        }
        // The cutoff's descriptor becomes readable once it is cut: the wait
        // ends then, not at libcurl's next timer.
        curl_waitfd extra{};
        extra.fd = fd;
        extra.events = CURL_WAIT_POLLIN;
        int timeout = cutoff && fd < 0 ? kCutLookMs : kTransferWaitMs;
        if (curl_multi_poll(multi, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1u : 0u, timeout, nullptr) != CURLM_OK) {
            out.code = CURLE_FAILED_INIT;
            break;
        }
        if (cutoff && cutoff->is_cut()) {
            out.cut = true;
            break;
        }
    }
    // Taken out mid-transfer, the handle's connection is closed at once: the
    // endpoint sees the run end.
    curl_multi_remove_handle(multi, c);
    return out;
}

namespace {

struct Body {
    std::string data;
    bool too_large = false;
};

std::size_t collect_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t n = size * nmemb;
    if (body->data.size() + n > OUTPUT_LIMIT) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->data.append(ptr, n);
    return n;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// One client per thread, reset before every run: the reset drops every
// option of the previous run but keeps its open connections, so runs of the
// same endpoint from one thread reuse a kept-alive connection instead of
// opening one each.
CURL* thread_client() {
    curl_init_once();
    thread_local std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> client(curl_easy_init(), &curl_easy_cleanup);
    if (client) curl_easy_reset(client.get());
    return client.get();
}

ExecutorOutcome run_http(const Job& job, const HttpExecutor& h, const std::string& event,
                         std::optional<Deadline> deadline, const process::Cutoff* cutoff) {
    CURL* c = thread_client();
    if (c == nullptr) return executor_error("failed to build the HTTP client");
    struct curl_slist* raw_headers = nullptr;
    auto add = [&](const std::string& line) { raw_headers = curl_slist_append(raw_headers, line.c_str()); };
    add("content-type: application/json");
    for (const auto& [name, value] : h.headers) add(name + ": " + value);
    add("x-velk-invocation-id: " + job.request_id);
    add("x-velk-function-arn: " + job.arn);
    add("x-velk-region: " + job.region);
    if (job.client_context) add("x-velk-client-context: " + *job.client_context);
    // curl would otherwise wait for "100 Continue" before a large body.
    add("Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

    Body body;
    char error[CURL_ERROR_SIZE] = {};
    set_post(c, h.url, event, headers.get(), error);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return timed_out(job);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
    }
    auto [rc, cut] = perform_transfer(c, cutoff);
    // The client outlives this run: leave it pointing at none of the run's
    // own buffers (its connection cache may still act on it at thread exit).
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    if (cut) return stopped_by_shutdown();
    if (body.too_large) return executor_error("HTTP response exceeds 6 MiB");
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) return timed_out(job);
    if (rc != CURLE_OK)
        return executor_error(error[0] != '\0' ? std::string(error) : curl_easy_strerror(static_cast<CURLcode>(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        return executor_error("HTTP executor returned " + std::to_string(status) + " " + std::string(reason_phrase(status)),
                              protocol::utf8::lossy(body.data));
    }
    if (std::ranges::all_of(body.data, is_json_space)) return ExecutorOutcome{"", nullptr, false};
    auto value = parse_one_value(body.data);
    if (!value) return executor_error("HTTP response must contain one JSON value: " + value.error());
    return ExecutorOutcome{"", std::move(*value), false};
}

// ---- inline ----

class InlineHandlerRegistry {
public:
    static InlineHandlerRegistry& instance() {
        static InlineHandlerRegistry registry;
        return registry;
    }
    void insert(std::string key, InlineHandler handler) {
        std::lock_guard lock(mutex_);
        handlers_[std::move(key)] = std::move(handler);
    }
    InlineHandler find(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(key);
        return it == handlers_.end() ? nullptr : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, InlineHandler> handlers_;
};

enum class HandlerWait { ready, timed_out, stopped };

// A Lua string is any bytes; a JSON answer's text is UTF-8, with U+FFFD for
// what is not, as every JSON answer writes it.
void make_text_valid(json::value& v) {
    if (auto* s = v.if_string()) {
        if (!protocol::utf8::is_valid(*s)) *s = protocol::utf8::lossy(*s);
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) make_text_valid(e);
    } else if (auto* o = v.if_object()) {
        bool keys_valid = true;
        for (auto& m : *o) {
            keys_valid = keys_valid && protocol::utf8::is_valid(m.key());
            make_text_valid(m.value());
        }
        if (!keys_valid) {
            json::object fixed;
            for (auto& m : *o) fixed[protocol::utf8::lossy(m.key())] = std::move(m.value());
            *o = std::move(fixed);
        }
    }
}

// What AWS answers for a function that passed its memory size: its runtime
// was killed.
ExecutorOutcome out_of_memory(const Job& job) {
    ExecutorOutcome outcome = executor_error("RequestId: " + job.request_id +
                                             " Error: Runtime exited with error: signal: killed");
    outcome.payload.as_object()["errorType"] = "Runtime.OutOfMemory";
    return outcome;
}

// Waits for the handler's result until `deadline` (none: no bound); in
// short steps while a cutoff may end the wait, which gives up once it is
// cut.
template <class Future>
HandlerWait wait_for_handler(const Future& future, std::optional<Deadline> deadline, const process::Cutoff* cutoff) {
    constexpr auto kStep = std::chrono::milliseconds(100);
    for (;;) {
        if (cutoff && cutoff->is_cut()) return HandlerWait::stopped;
        if (!cutoff && !deadline) {
            future.wait();
            return HandlerWait::ready;
        }
        std::optional<Deadline> until = deadline;
        if (cutoff) {
            auto step = std::chrono::steady_clock::now() + kStep;
            if (!until || step < *until) until = step;
        }
        if (future.wait_until(*until) == std::future_status::ready) return HandlerWait::ready;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return HandlerWait::timed_out;
    }
}

ExecutorOutcome run_inline(const Job& job, const InlineExecutor& i, std::optional<Deadline> deadline,
                           const process::Cutoff* cutoff) {
    InlineHandler handler = InlineHandlerRegistry::instance().find(i.key);
    if (!handler) return executor_error("Inline handler unavailable; rerun Lua setup");
    json::object context;
    context["function_arn"] = job.arn;
    context["request_id"] = job.request_id;
    context["region"] = job.region;
    json::object environment;
    for (const auto& [k, v] : job.environment) environment[k] = v;
    context["environment"] = std::move(environment);
    context["timeout"] = job.timeout;
    context["memory_size"] = job.memory_size;

    // The handler runs on a thread of its own that owns its arguments: past
    // the deadline, or once the cutoff is cut, the run is given up and the
    // handler left to finish (the scripting layer stops it at its own
    // deadline, the process's end at a stop), its result discarded.
    using Result = std::expected<json::value, std::string>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [handler, event = job.event, context = json::value(std::move(context))] { return (*handler)(event, context); });
    auto future = task->get_future();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error& e) {
        return executor_error(e.what());
    }
    switch (wait_for_handler(future, deadline, cutoff)) {
    case HandlerWait::ready: break;
    case HandlerWait::timed_out: return timed_out(job);
    case HandlerWait::stopped: return stopped_by_shutdown();
    }
    Result result;
    try {
        result = future.get();
    } catch (const std::exception& e) {
        return executor_error(e.what());
    }
    // A handler the stop ended (its Lua deadline counts as reached) failed
    // because the run was cut.
    if (!result && cutoff && cutoff->is_cut()) return stopped_by_shutdown();
    if (!result && result.error() == kit::kScriptTimedOut) return timed_out(job);
    if (!result && result.error() == kit::kScriptOutOfMemory) return out_of_memory(job);
    if (!result) return executor_error(result.error());
    make_text_valid(*result);
    if (json::serialize(*result).size() > OUTPUT_LIMIT) return executor_error("executor output exceeds 6 MiB");
    return ExecutorOutcome{"", std::move(*result), false};
}

ExecutorOutcome run_executor(const Job& job, WarmPool* pool, std::optional<Deadline> deadline,
                             const process::Cutoff* cutoff) {
    if (cutoff && cutoff->is_cut()) return stopped_by_shutdown();
    std::string event = json::serialize(job.event);
    if (const auto* c = std::get_if<CommandExecutor>(&job.executor.kind))
        return run_command(job, *c, event, deadline, cutoff);
    if (const auto* h = std::get_if<HttpExecutor>(&job.executor.kind)) return run_http(job, *h, event, deadline, cutoff);
    if (const auto* i = std::get_if<InlineExecutor>(&job.executor.kind))
        return run_inline(job, *i, deadline, cutoff);
    return run_rie_container(event, job, std::get<ContainerExecutor>(job.executor.kind), pool, deadline, cutoff);
}

}  // namespace

std::string timed_out_message(std::uint64_t timeout_seconds) {
    return "Function timed out after " + std::to_string(timeout_seconds) + " seconds";
}

ExecutorOutcome stopped_by_shutdown() { return executor_error("Function stopped: the server is shutting down"); }

ExecutorOutcome with_timeout(const Job& job, WarmPool* pool, const process::Cutoff* cutoff) {
    // A timeout too large for the clock means no deadline at all.
    std::optional<Deadline> deadline;
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(Deadline::max() - now).count();
    if (job.timeout < static_cast<std::uint64_t>(room)) {
        deadline = now + std::chrono::seconds(static_cast<std::int64_t>(job.timeout));
    }
    return run_executor(job, pool, deadline, cutoff);
}

Executor register_inline_handler(InlineHandler handler) {
    std::string key = core::new_uuid_string();
    InlineHandlerRegistry::instance().insert(key, std::move(handler));
    return Executor{InlineExecutor{std::move(key)}};
}

bool inline_handler_registered(const Executor& executor) {
    const auto* i = std::get_if<InlineExecutor>(&executor.kind);
    return i == nullptr || InlineHandlerRegistry::instance().find(i->key) != nullptr;
}

}  // namespace velk::lambda::executor
