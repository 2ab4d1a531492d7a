// The JSON forms of executors and jobs, and the checks an executor passes
// before it may be bound.
#include "services/lambda/executor.h"

#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>

namespace velk::lambda::executor {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Executor";

// ---- reading an executor: each kind against the whole object ----

bool read_string_map(const json::value& v, StringMap& out) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return false;
    for (const auto& [k, val] : *obj) {
        if (!val.is_string()) return false;
        out[std::string(k)] = std::string(val.get_string());
    }
    return true;
}

bool only_keys(const json::object& obj, std::initializer_list<std::string_view> keys) {
    for (const auto& kv : obj) {
        std::string_view key(kv.key().data(), kv.key().size());
        if (std::ranges::find(keys, key) == keys.end()) return false;
    }
    return true;
}

std::optional<Executor> read_command(const json::object& obj) {
    if (!only_keys(obj, {"command", "cwd", "env"})) return std::nullopt;
    const auto* cmd = obj.if_contains("command");
    if (cmd == nullptr || !cmd->is_array()) return std::nullopt;
    CommandExecutor out;
    for (const auto& e : cmd->get_array()) {
        if (!e.is_string()) return std::nullopt;
        out.command.emplace_back(e.get_string());
    }
    if (const auto* cwd = obj.if_contains("cwd")) {
        if (cwd->is_string()) {
            out.cwd = std::string(cwd->get_string());
        } else if (!cwd->is_null()) {
            return std::nullopt;
        }
    }
    if (const auto* env = obj.if_contains("env"); env != nullptr && !read_string_map(*env, out.env)) {
        return std::nullopt;
    }
    return Executor{std::move(out)};
}

std::optional<Executor> read_http(const json::object& obj) {
    if (!only_keys(obj, {"url", "headers"})) return std::nullopt;
    const auto* url = obj.if_contains("url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    HttpExecutor out{std::string(url->get_string()), {}};
    if (const auto* h = obj.if_contains("headers"); h != nullptr && !read_string_map(*h, out.headers)) {
        return std::nullopt;
    }
    return Executor{std::move(out)};
}

std::optional<Executor> read_inline(const json::object& obj) {
    if (!only_keys(obj, {"inline"})) return std::nullopt;
    const auto* key = obj.if_contains("inline");
    if (key == nullptr || !key->is_string()) return std::nullopt;
    return Executor{InlineExecutor{std::string(key->get_string())}};
}

std::optional<Executor> read_container(const json::object& obj) {
    if (!only_keys(obj, {"container", "warm"})) return std::nullopt;
    const auto* image = obj.if_contains("container");
    if (image == nullptr || !image->is_string()) return std::nullopt;
    ContainerExecutor out{std::string(image->get_string()), false};
    if (const auto* warm = obj.if_contains("warm")) {
        if (!warm->is_bool()) return std::nullopt;
        out.warm = warm->get_bool();
    }
    return Executor{std::move(out)};
}

json::object write_map(const StringMap& m) {
    json::object out;
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

// ---- validation ----

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> validate_command(const CommandExecutor& c) {
    if (c.command.empty() || c.command.front().empty() || std::ranges::any_of(c.command, has_nul)) {
        return "command must be a nonempty argv array without NULs";
    }
    for (const auto& [k, v] : c.env) {
        if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v)) {
            return "invalid command environment";
        }
    }
    return std::nullopt;
}

std::optional<std::string> validate_http(const HttpExecutor& h) {
    auto scheme = parse_url_scheme(h.url);
    if (!scheme) return scheme.error();
    if (*scheme != "http" && *scheme != "https") return "executor URL must use http or https";
    for (const auto& [name, value] : h.headers) {
        if (name.empty() || name.size() > 65535 ||
            !std::ranges::all_of(name, [](char c) { return is_tchar(static_cast<unsigned char>(c)); })) {
            return "invalid HTTP header name";
        }
        for (char ch : value) {
            auto c = static_cast<unsigned char>(ch);
            if ((c < 0x20 && c != '\t') || c == 0x7f) return "failed to parse header value";
        }
    }
    return std::nullopt;
}

struct Validator {
    std::optional<std::string> operator()(const CommandExecutor& c) const { return validate_command(c); }
    std::optional<std::string> operator()(const HttpExecutor& h) const { return validate_http(h); }
    std::optional<std::string> operator()(const InlineExecutor&) const { return std::nullopt; }
    std::optional<std::string> operator()(const ContainerExecutor& c) const {
        if (protocol::utf8::trim(c.image).empty() || has_nul(c.image)) {
            return "RIE executor requires a nonempty container image name";
        }
        return std::nullopt;
    }
};

struct Writer {
    json::object operator()(const CommandExecutor& c) const {
        json::object out;
        json::array argv;
        for (const auto& a : c.command) argv.emplace_back(a);
        out["command"] = std::move(argv);
        out["cwd"] = c.cwd ? json::value(*c.cwd) : json::value(nullptr);
        out["env"] = write_map(c.env);
        return out;
    }
    json::object operator()(const HttpExecutor& h) const {
        json::object out;
        out["url"] = h.url;
        out["headers"] = write_map(h.headers);
        return out;
    }
    json::object operator()(const InlineExecutor& i) const {
        json::object out;
        out["inline"] = i.key;
        return out;
    }
    json::object operator()(const ContainerExecutor& c) const {
        json::object out;
        out["container"] = c.image;
        out["warm"] = c.warm;
        return out;
    }
};

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::expected<std::string, std::string> read_job_text(const json::object& obj, std::string_view key) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    if (!v->is_string()) return std::unexpected("invalid type for field `" + std::string(key) + "`, expected a string");
    return std::string(v->get_string());
}

std::expected<std::uint64_t, std::string> read_job_u64(const json::object& obj, std::string_view key,
                                                       std::optional<std::uint64_t> fallback) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr) {
        if (fallback) return *fallback;
        return std::unexpected(missing_field(key));
    }
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::unexpected("invalid value for field `" + std::string(key) + "`, expected u64");
}

// Keys of the stored job that appear more than once: the parser keeps one
// of them silently, so the raw text is scanned for the top-level keys.
std::optional<std::string> duplicate_top_level_key(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool expecting_key = false;
    std::string current;
    std::vector<std::string> seen;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
                if (depth == 1 && expecting_key) current += c;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (depth == 1 && expecting_key) {
                    if (std::ranges::find(seen, current) != seen.end()) return current;
                    seen.push_back(current);
                    expecting_key = false;
                }
            } else if (depth == 1 && expecting_key) {
                current += c;
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            current.clear();
            break;
        case '{':
        case '[':
            ++depth;
            if (depth == 1) expecting_key = c == '{';
            break;
        case '}':
        case ']':
            --depth;
            break;
        case ',':
            if (depth == 1) expecting_key = true;
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

ExecutorOutcome executor_error(std::string_view message, std::string logs) {
    json::object payload;
    payload["errorMessage"] = message;
    payload["errorType"] = "ExecutorError";
    return ExecutorOutcome{std::move(logs), std::move(payload), true};
}

std::optional<std::string> validate_executor(const Executor& executor) { return std::visit(Validator{}, executor.kind); }

json::object write_Executor(const Executor& executor) { return std::visit(Writer{}, executor.kind); }

std::expected<Executor, std::string> read_Executor(const json::value& value) {
    const auto* obj = value.if_object();
    if (obj == nullptr) return std::unexpected(std::string(kNoVariant));
    for (auto reader : {read_command, read_http, read_inline, read_container}) {
        if (auto e = reader(*obj)) return std::move(*e);
    }
    return std::unexpected(std::string(kNoVariant));
}

std::expected<std::string, std::string> write_Job(const Job& job) {
    if (const auto* c = std::get_if<CommandExecutor>(&job.executor.kind);
        c != nullptr && c->cwd && !protocol::utf8::is_valid(*c->cwd)) {
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
    json::object out;
    out["executor"] = write_Executor(job.executor);
    out["arn"] = job.arn;
    out["request_id"] = job.request_id;
    out["revision"] = job.revision;
    out["region"] = job.region;
    out["endpoint"] = job.endpoint;
    out["environment"] = write_map(job.environment);
    out["timeout"] = job.timeout;
    out["memory_size"] = job.memory_size;
    out["event"] = job.event;
    out["client_context"] = job.client_context ? json::value(*job.client_context) : json::value(nullptr);
    return json::serialize(out);
}

std::expected<Job, std::string> read_Job(std::string_view text) {
    std::error_code ec;
    json::value parsed = json::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    const auto* obj = parsed.if_object();
    if (obj == nullptr) return std::unexpected(std::string("invalid type: expected struct Job"));
    if (auto dup = duplicate_top_level_key(text)) return std::unexpected("duplicate field `" + *dup + "`");

    Job job;
    const auto* exec = obj->if_contains("executor");
    if (exec == nullptr) return std::unexpected(missing_field("executor"));
    auto executor = read_Executor(*exec);
    if (!executor) return std::unexpected(executor.error());
    job.executor = std::move(*executor);

    for (auto [key, field] : std::array<std::pair<std::string_view, std::string Job::*>, 4>{
             {{"arn", &Job::arn}, {"request_id", &Job::request_id}, {"region", &Job::region},
              {"endpoint", &Job::endpoint}}}) {
        auto v = read_job_text(*obj, key);
        if (!v) return std::unexpected(v.error());
        job.*field = std::move(*v);
    }
    if (obj->contains("revision")) {
        auto v = read_job_text(*obj, "revision");
        if (!v) return std::unexpected(v.error());
        job.revision = std::move(*v);
    }
    const auto* env = obj->if_contains("environment");
    if (env == nullptr) return std::unexpected(missing_field("environment"));
    if (!read_string_map(*env, job.environment)) {
        return std::unexpected(std::string("invalid type for field `environment`, expected a map"));
    }
    auto timeout = read_job_u64(*obj, "timeout", std::nullopt);
    if (!timeout) return std::unexpected(timeout.error());
    job.timeout = *timeout;
    auto memory = read_job_u64(*obj, "memory_size", 128);
    if (!memory) return std::unexpected(memory.error());
    job.memory_size = *memory;
    const auto* event = obj->if_contains("event");
    if (event == nullptr) return std::unexpected(missing_field("event"));
    job.event = *event;
    if (const auto* cc = obj->if_contains("client_context"); cc != nullptr && !cc->is_null()) {
        if (!cc->is_string()) return std::unexpected(std::string("invalid type for field `client_context`"));
        job.client_context = std::string(cc->get_string());
    }
    return job;
}

}  // namespace velk::lambda::executor
