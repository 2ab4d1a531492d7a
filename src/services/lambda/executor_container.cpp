// Container runs: engine detection, start, port lookup, the RIE request with
// its readiness retries, log replay by offsets, and disposal. The runner is
// plain blocking code with the function's deadline passed to every step;
// engine commands still running at the deadline are killed, and a container
// whose run ends any way but a complete reply is removed.
#include "services/lambda/executor_container.h"

#include "core/request.h"
#include "protocol/scalars.h"
#include "services/lambda/child_process.h"
#include "services/lambda/executor_shared.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::lambda::executor {

namespace json = boost::json;

namespace {

constexpr auto kRieRetryDelay = std::chrono::milliseconds(100);
constexpr std::string_view kRiePath = "/2015-03-31/functions/function/invocations";

std::string ascii_lower_copy(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The endpoint as a container reaches it. Enough of the URL standard for
// what velk hands out (its own listener's http URL): a loopback host becomes
// the engine's alias, the scheme and host are lower-cased, a default port is
// dropped and an empty path becomes "/". Text that is no absolute URL stays
// as it is.
std::string container_endpoint(const std::string& endpoint, bool docker) {
    auto scheme = parse_url_scheme(endpoint);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return endpoint;
    std::string_view text = protocol::utf8::trim(endpoint);
    std::string_view rest = text.substr(text.find(':') + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string userinfo;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = std::string(authority.substr(0, at + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) port = authority.substr(close + 2);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    std::string h = ascii_lower_copy(host);
    if (h == "localhost" || h == "127.0.0.1" || h == "0.0.0.0" || h == "[::1]" || h == "[0:0:0:0:0:0:0:1]") {
        h = std::string(docker ? kDockerHostAlias : kPodmanHostAlias);
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    bool default_port = (*scheme == "http" && port == "80") || (*scheme == "https" && port == "443");
    std::string out = *scheme + "://" + userinfo + h;
    if (!port.empty() && !default_port) out += ":" + std::string(port);
    if (tail.empty() || tail.front() == '?' || tail.front() == '#') out += "/";
    out += tail;
    return out;
}

std::string function_name_from(std::string_view arn) {
    auto colon = arn.rfind(':');
    return std::string(colon == std::string_view::npos ? arn : arn.substr(colon + 1));
}

struct EngineOutput {
    std::string out;
    std::uint32_t exit_code = 0;
    std::string err;
};

struct EngineFailure {
    std::string message;
    bool timed_out = false;
    // Ended by the run's cutoff.
    bool stopped = false;
};

// One engine command, no shell, standard input empty. The engine program is
// searched in this process's own PATH.
std::expected<EngineOutput, EngineFailure> run_engine_command(ContainerEngine engine, std::vector<std::string> args,
                                                              const StringMap& extra_env,
                                                              std::optional<Deadline> deadline,
                                                              const process::Cutoff* cutoff) {
    std::string program(engine_program(engine));
    args.insert(args.begin(), program);
    StringMap env = process::inherited_environment();
    for (const auto& [k, v] : extra_env) env[k] = v;
    auto ran = process::run_child(args, env, std::nullopt, {}, OUTPUT_LIMIT, deadline,
                                 process::Descendants::may_outlive, cutoff);
    if (!ran) {
        auto& f = ran.error();
        if (f.stopped) return std::unexpected(EngineFailure{"", false, true});
        if (f.not_started) return std::unexpected(EngineFailure{program + ": " + f.message, false});
        return std::unexpected(EngineFailure{f.message, f.timed_out});
    }
    // A command killed by a signal has no exit code; the shells' 128 + N
    // keeps it non-zero.
    auto code = static_cast<std::uint32_t>(ran->status.signaled ? 128 + ran->status.code : ran->status.code);
    return EngineOutput{std::move(ran->out), code, std::move(ran->err)};
}

std::string trimmed_text(std::string_view bytes) {
    std::string text = protocol::utf8::lossy(bytes);
    return std::string(protocol::utf8::trim(text));
}

// A private file holding the container's variables while the engine starts
// it: created readable by this user alone, removed when the start is over.
class PrivateFile {
public:
    static std::expected<PrivateFile, std::string> create(std::string_view text) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        if (ec) return std::unexpected(ec.message());
        PrivateFile f;
        f.path_ = (dir / ("velk-env-" + core::new_uuid_string())).string();
        int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::string message = std::error_code(errno, std::system_category()).message();
            f.path_.clear();
            return std::unexpected(message);
        }
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                std::string message = std::error_code(errno, std::system_category()).message();
                ::close(fd);
                return std::unexpected(message);
            }
            done += static_cast<std::size_t>(w);
        }
        ::close(fd);
        return f;
    }
    PrivateFile() = default;
    PrivateFile(PrivateFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    PrivateFile& operator=(PrivateFile&&) = delete;
    ~PrivateFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A started or taken container, removed unless it is handed to the pool.
struct HeldContainer {
    std::optional<RieContainer> container;
    HeldContainer() = default;
    HeldContainer(const HeldContainer&) = delete;
    HeldContainer& operator=(const HeldContainer&) = delete;
    ~HeldContainer() {
        if (container) remove_container(*container);
    }
};

struct LogsRead {
    std::string text;
    bool timed_out = false;
    bool stopped = false;
};

// The output the container printed since the previous read: the engine
// replays it all, and the offsets skip what was already handed out.
LogsRead read_container_logs(RieContainer& c, std::optional<Deadline> deadline, const process::Cutoff* cutoff) {
    std::vector<std::string> argv{std::string(engine_program(c.engine)), "logs", c.name};
    auto ran = process::run_child_skipping(argv, process::inherited_environment(), c.stdout_offset, c.stderr_offset,
                                           OUTPUT_LIMIT, deadline, cutoff);
    if (!ran) {
        if (ran.error().stopped) return LogsRead{"", false, true};
        if (ran.error().timed_out) return LogsRead{"", true};
        std::string message = ran.error().message;
        if (ran.error().not_started) message = std::string(engine_program(c.engine)) + ": " + message;
        return LogsRead{"could not read container logs: " + message, false};
    }
    c.stdout_offset = ran->out_seen;
    c.stderr_offset = ran->err_seen;
    return LogsRead{protocol::utf8::lossy(ran->out) + protocol::utf8::lossy(ran->err), false};
}

struct RieReply {
    std::string body;
    bool too_large = false;
    bool error_header = false;
};

std::size_t rie_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    auto* reply = static_cast<RieReply*>(user);
    std::size_t n = size * nmemb;
    if (reply->body.size() + n > OUTPUT_LIMIT) {
        reply->too_large = true;
        return 0;
    }
    reply->body.append(ptr, n);
    return n;
}

std::size_t rie_header(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    auto* reply = static_cast<RieReply*>(user);
    std::size_t n = size * nmemb;
    std::string_view line(ptr, n);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && protocol::ascii_iequals(line.substr(0, colon), "x-amz-function-error")) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                  value.back() == '\t'))
            value.remove_suffix(1);
        if (!value.empty()) reply->error_header = true;
    }
    return n;
}

// The four members of the error object an RIE answers a failed handler with.
bool is_rie_error_object(const json::value& v) {
    const auto* o = v.if_object();
    if (!o) return false;
    auto is = [&](std::string_view key, auto check) {
        const json::value* m = o->if_contains(key);
        return m && check(*m);
    };
    auto str = [](const json::value& m) { return m.is_string(); };
    return is("errorType", str) && is("errorMessage", str) && is("requestId", str) &&
           is("stackTrace", [](const json::value& m) { return m.is_array(); });
}

bool deadline_passed(const std::optional<Deadline>& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// Sleeps until `until`, or until `cutoff` is cut: whether it was.
bool pause_cut(Deadline until, const process::Cutoff* cutoff) {
    if (cutoff) return cutoff->wait_until(until);
    std::this_thread::sleep_until(until);
    return false;
}

}  // namespace

StringMap build_environment(const Job& job, bool docker, bool warm) {
    StringMap env = job.environment;
    env["AWS_REGION"] = job.region;
    env["AWS_DEFAULT_REGION"] = job.region;
    env["AWS_LAMBDA_FUNCTION_NAME"] = function_name_from(job.arn);
    env["AWS_LAMBDA_FUNCTION_MEMORY_SIZE"] = std::to_string(job.memory_size);
    env["AWS_LAMBDA_FUNCTION_TIMEOUT"] = std::to_string(job.timeout);
    env["AWS_ENDPOINT_URL"] = container_endpoint(job.endpoint, docker);
    if (warm) {
        env.erase("VELK_INVOCATION_ID");
    } else {
        env["VELK_INVOCATION_ID"] = job.request_id;
    }
    env["VELK_FUNCTION_ARN"] = job.arn;
    if (job.client_context) env["VELK_CLIENT_CONTEXT"] = *job.client_context;
    give_credentials(env, job.arn, job.environment);
    return env;
}

std::string warm_key(const Job& job, std::string_view image) {
    json::object environment;
    for (const auto& [k, v] : job.environment) environment[k] = v;
    json::array key;
    key.emplace_back(image);
    key.emplace_back(job.revision);
    key.emplace_back(job.region);
    key.emplace_back(job.endpoint);
    key.emplace_back(std::move(environment));
    key.emplace_back(job.timeout);
    key.emplace_back(job.memory_size);
    key.emplace_back(job.client_context ? json::value(*job.client_context) : json::value(nullptr));
    return json::serialize(key);
}

std::optional<std::uint16_t> parse_port_mapping(std::string_view output) {
    std::size_t start = 0;
    while (start < output.size()) {
        auto lf = output.find('\n', start);
        std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        start = lf == std::string_view::npos ? output.size() : lf + 1;
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = protocol::utf8::trim(line);
        if (auto colon = line.rfind(':'); colon != std::string_view::npos) line.remove_prefix(colon + 1);
        if (line.starts_with('+')) line.remove_prefix(1);
        if (line.empty() || !std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::uint32_t value = 0;
        bool overflow = false;
        for (char c : line) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) {
                overflow = true;
                break;
            }
        }
        if (overflow) continue;
        if (value == 0) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

std::expected<EnvFile, std::string> build_env_file(const StringMap& environment) {
    EnvFile out;
    for (const auto& [name, value] : environment) {
        // The engines read the file line by line, trim each line's start and
        // skip lines that begin with '#'.
        bool bad_name = name.find_first_of("\r\n") != std::string::npos ||
                        name.find_first_of(" \t\v\f") == 0 || name.starts_with('#');
        if (bad_name) return std::unexpected("environment variable name " + name + " cannot be passed to a container");
        if (value.find_first_of("\r\n") != std::string::npos) {
            out.text += name + "\n";
            out.engine_env[name] = value;
        } else {
            out.text += name + "=" + value + "\n";
        }
    }
    return out;
}

std::vector<std::string> start_arguments(ContainerEngine engine, const std::string& name,
                                         const std::string& env_file_path, const std::string& image) {
    std::vector<std::string> args{"run", "--detach", "--pull=never", "--name", name, "--publish", "127.0.0.1::8080"};
    if (engine == ContainerEngine::Docker) {
        args.emplace_back("--add-host");
        args.push_back(std::string(kDockerHostAlias) + ":host-gateway");
    }
    args.emplace_back("--env-file");
    args.push_back(env_file_path);
    args.push_back(image);
    return args;
}

ExecutorOutcome run_rie_container(const std::string& event, const Job& job, const ContainerExecutor& executor,
                                  WarmPool* pool, std::optional<Deadline> deadline, const process::Cutoff* cutoff) {
    auto timed_out = [&] { return executor_error(timed_out_message(job.timeout)); };
    // Every engine command and the RIE request end once the cutoff is cut;
    // the container held then is removed on the way out.
    auto run_engine = [&](ContainerEngine e, std::vector<std::string> args, const StringMap& env = {}) {
        return run_engine_command(e, std::move(args), env, deadline, cutoff);
    };
    const std::string key = warm_key(job, executor.image);
    HeldContainer held;
    if (executor.warm && pool) held.container = pool->take(job.arn, key);

    if (!held.container) {
        std::vector<ContainerEngine> available;
        for (auto engine : {ContainerEngine::Podman, ContainerEngine::Docker}) {
            auto probe = run_engine(engine, {"--version"});
            if (!probe && probe.error().stopped) return stopped_by_shutdown();
            if (!probe && probe.error().timed_out) return timed_out();
            if (probe && probe->exit_code == 0) available.push_back(engine);
        }
        if (available.empty()) return executor_error("RIE executor requires podman or docker on PATH");

        std::string errors;
        for (auto engine : available) {
            RieContainer c;
            c.engine = engine;
            std::string uuid = core::new_uuid_string();
            std::erase(uuid, '-');
            c.name = "velk-lambda-" + std::string(engine_program(engine)) + "-" + uuid;
            std::string error;
            auto env_file = build_env_file(build_environment(job, engine == ContainerEngine::Docker, executor.warm));
            if (!env_file) {
                error = env_file.error();
            } else if (auto file = PrivateFile::create(env_file->text); !file) {
                error = "could not write the container environment: " + file.error();
            } else {
                auto started = run_engine(engine, start_arguments(engine, c.name, file->path(), executor.image),
                                          env_file->engine_env);
                if (!started && (started.error().timed_out || started.error().stopped)) {
                    remove_container(c);
                    return started.error().stopped ? stopped_by_shutdown() : timed_out();
                }
                if (!started) {
                    error = started.error().message;
                } else if (started->exit_code != 0) {
                    error = std::string(engine_program(engine)) + " could not start image " + executor.image + ": " +
                            trimmed_text(started->err);
                }
            }
            if (!error.empty()) {
                remove_container(c);
                if (!errors.empty()) errors += "; ";
                errors += error;
                continue;
            }
            held.container = std::move(c);
            break;
        }
        if (!held.container) return executor_error(errors);
    }
    RieContainer& c = *held.container;
    const std::string program(engine_program(c.engine));

    // Every failure from here on carries what the container printed.
    auto fail_with_logs = [&](const std::string& message) -> ExecutorOutcome {
        auto logs = read_container_logs(c, deadline, cutoff);
        if (logs.stopped) return stopped_by_shutdown();
        if (logs.timed_out) return timed_out();
        return executor_error(message, std::move(logs.text));
    };

    if (!c.host_port) {
        auto port = run_engine(c.engine, {"port", c.name, "8080/tcp"});
        if (!port && port.error().stopped) return stopped_by_shutdown();
        if (!port && port.error().timed_out) return timed_out();
        if (!port) return fail_with_logs(port.error().message);
        if (port->exit_code != 0)
            return fail_with_logs(program + " could not inspect container port: " + trimmed_text(port->err));
        std::string text = protocol::utf8::lossy(port->out);
        c.host_port = parse_port_mapping(text);
        if (!c.host_port) return fail_with_logs(program + " returned an invalid port mapping: " + text);
    }

    curl_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail_with_logs("failed to build the HTTP client");
    struct curl_slist* raw_headers = curl_slist_append(nullptr, "content-type: application/json");
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);
    std::string url = "http://127.0.0.1:" + std::to_string(*c.host_port) + std::string(kRiePath);

    RieReply reply;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    set_post(h, url, event, headers.get(), error);
    // The RIE is on this machine's loopback: never through a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, rie_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, rie_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    int rc = CURLE_OK;
    bool cut = false;
    for (;;) {
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return timed_out();
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, LONG_MAX)));
        }
        reply = RieReply{};
        error[0] = '\0';
        auto done = perform_transfer(h, cutoff);
        rc = done.code;
        cut = done.cut;
        if (cut) break;
        // Refused: the RIE in a new container is not listening yet.
        if (rc != CURLE_COULDNT_CONNECT) break;
        auto pause = std::chrono::steady_clock::now() + kRieRetryDelay;
        bool last = deadline && *deadline <= pause;
        if (pause_cut(last ? *deadline : pause, cutoff)) return stopped_by_shutdown();
        if (last) return timed_out();
    }
    if (cut) return stopped_by_shutdown();
    if (reply.too_large) return fail_with_logs("RIE response exceeds 6 MiB");
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_passed(deadline)) return timed_out();
    if (rc != CURLE_OK)
        return fail_with_logs(error[0] != '\0' ? std::string(error) : curl_easy_strerror(static_cast<CURLcode>(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    auto logs = read_container_logs(c, deadline, cutoff);
    if (logs.stopped) return stopped_by_shutdown();
    if (logs.timed_out) return timed_out();
    if (status < 200 || status > 299) {
        return executor_error("RIE returned " + std::to_string(status) + " " + std::string(reason_phrase(status)),
                              logs.text + protocol::utf8::lossy(reply.body));
    }
    auto value = parse_one_value(reply.body);
    if (!value) return executor_error("RIE response must contain one JSON value: " + value.error(), logs.text);
    bool function_error = reply.error_header || is_rie_error_object(*value);
    if (executor.warm && pool) {
        pool->put(job.arn, key, std::move(*held.container));
        held.container.reset();
    }
    return ExecutorOutcome{std::move(logs.text), std::move(*value), function_error};
}

}  // namespace velk::lambda::executor
