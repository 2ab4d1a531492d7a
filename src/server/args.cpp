#include "server/args.h"

#include "server/admin.h"
#include "server/catalogue.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace velk::server::main {

namespace {

// "30", "0.5": the seconds of a duration as an option's default is written.
std::string seconds_text(std::chrono::milliseconds d) {
    std::ostringstream out;
    out << static_cast<double>(d.count()) / 1000;
    return out.str();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_set(const std::string& text) {
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

ParsedArgs parse_args(int argc, const char* const* argv) {
    Args a;
    std::string port_text(core::kDefaultPortText);
    std::string data_dir = a.data_dir.string();
    std::string http_routes, setup, lua_services, trace;
    std::vector<std::string> sets;

    CLI::App app{"velk: an AWS simulator", "velk-server"};
    app.set_version_flag("-V,--version", "velk-server 0.1.0");
    app.add_option("--host", a.host,
                   "Address to listen on: an IPv4 or IPv6 address (::1 or [::1]); host names are not resolved")
        ->type_name("HOST")
        ->default_str("127.0.0.1");
    // Not CLI11's environment fallback, which drops the variable once the
    // option is given: the names of both count (read below). The checks
    // below carry no description: --help would print it after the type
    // name ("--port PORT:PORT").
    app.add_option("--allow-host", a.allow_hosts,
                   "Another host name requests may come under (*.NAME: the names under NAME; *: any); repeatable; "
                   "added to those of VELK_ALLOW_HOST")
        ->type_name("NAME")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                if (!is_allow_host_pattern(v)) return "expected a host name, *.NAME or *, got `" + v + "`";
                return {};
            },
            ""));
    app.add_option("--port", port_text, "Port for the local AWS simulator")
        ->type_name("PORT")
        ->default_str(std::string(core::kDefaultPortText))
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                bool digits = !v.empty() && v.size() <= 5 &&
                              v.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || std::stoul(v) > 65535) return "expected a port number from 0 to 65535, got `" + v + "`";
                return {};
            },
            ""));
    app.add_option("--data-dir", data_dir)->type_name("DATA_DIR")->envname("VELK_DATA_DIR")->default_str("velk-data");
    app.add_flag("--ephemeral", a.ephemeral, "Keep every service's state in memory; large request bodies and objects go to an owner-only directory in TMPDIR, removed at exit");
    app.add_flag("--durable", a.durable, "fsync on every commit (SQLite synchronous=FULL)");
    app.add_option("--account-id", a.account_id)
        ->type_name("ACCOUNT_ID")
        ->envname("VELK_ACCOUNT_ID")
        ->default_str("123456789012");
    app.add_option("--http-routes", http_routes, "Local HTTP API v2 routes, exposed under /velk-http/")
        ->type_name("HTTP_ROUTES")
        ->envname("HTTP_ROUTES");
    app.add_option("--setup", setup, "Trusted Lua resource setup, run before listening or processing events")
        ->type_name("SETUP");
    app.add_option("--setup-region", a.setup_region, "Region used by the Lua setup script")
        ->type_name("SETUP_REGION")
        ->default_str(std::string(core::kDefaultRegion));
    app.add_option("--set", sets, "String variable exposed to the Lua setup script as `velk.vars.KEY`; repeatable")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                if (!parse_set(v)) return "expected KEY=VALUE, got `" + v + "`";
                return {};
            },
            ""));
    app.add_option("--lua-services", lua_services,
                   "Optional Lua service bundle directory or ZIP with a root manifest.json")
        ->type_name("LUA_SERVICES")
        ->envname("VELK_LUA_SERVICES");
    app.add_option("--trace", trace,
                   "Write one JSON object per AWS HTTP request; request bodies and credentials are omitted")
        ->type_name("TRACE");

    // Limits a client meets only when it stalls; short values are for tests.
    // Each is kept as the duration it sets, its default the one that
    // duration starts with.
    auto seconds = [&app](const std::string& name, std::chrono::milliseconds& target, const std::string& help) {
        app.add_option_function<double>(
               name, [&target](double s) { target = std::chrono::milliseconds(std::llround(s * 1000)); }, help)
            ->type_name("SECONDS")
            ->default_str(seconds_text(target))
            ->check(CLI::Validator(
                [](std::string& v) -> std::string {
                    char* end = nullptr;
                    double d = std::strtod(v.c_str(), &end);
                    if (v.empty() || *end != '\0' || !(d >= 0.001 && d <= 86400))
                        return "expected a number of seconds from 0.001 to 86400, got `" + v + "`";
                    return {};
                },
                ""));
    };
    seconds("--header-timeout", a.connection.header_timeout,
            "Seconds a client has to send a whole request header (the first one from when it connects) before the "
            "connection is closed");
    seconds("--idle-timeout", a.connection.idle_timeout,
            "Seconds a connection may stay silent between requests or within a request body, and a WebSocket client "
            "may take nothing while its unsent messages are at their bound");
    seconds("--accept-log-interval", a.connection.accept_log_interval,
            "Seconds between log lines while accepting connections keeps failing");
    seconds("--mqtt-connect-timeout", a.socket_periods.mqtt_connect,
            "Seconds a WebSocket on /mqtt has to send CONNECT before it is closed");
    seconds("--stage-idle-timeout", a.socket_periods.stage_idle,
            "Seconds an API stage WebSocket may send no message before it is closed with 1001");
    seconds("--topic-ping-interval", a.socket_periods.topic_ping,
            "Seconds of silence after which a topic WebSocket is pinged; one silent for twice as long is closed");
    app.add_option("--http-descriptor-reserve", a.http_descriptor_reserve,
                   "Descriptors kept for HTTP: a WebSocket handshake that would take one of them is answered 503")
        ->type_name("COUNT")
        ->default_str(std::to_string(a.http_descriptor_reserve))
        ->check(CLI::Range(0, 1 << 24));
    app.add_option_function<std::uint64_t>(
           "--http-body-memory", [&a](std::uint64_t mib) { a.connection.body_memory = mib << 20; },
           "MiB that request bodies held in memory may take across all connections; a body past it waits")
        ->type_name("MIB")
        ->default_str(std::to_string(a.connection.body_memory >> 20))
        ->check(CLI::Range(1, 1 << 20));
    app.add_option_function<std::uint64_t>(
           "--http-body-min-rate", [&a](std::uint64_t kib) { a.connection.body_min_rate = kib << 10; },
           "KiB a second that a body holding part of that memory must bring, judged over 6 seconds, while other "
           "bodies wait for memory; a slower one is answered 503 and its memory goes to them")
        ->type_name("KIB")
        ->default_str(std::to_string(a.connection.body_min_rate >> 10))
        ->check(CLI::Range(1, 1 << 20));

    app.add_option("--disk-reserve", a.disk_reserve_mib,
                   "MiB kept free in the data directory so that a full disk can still be emptied through deletes")
        ->type_name("MIB")
        ->default_str(std::to_string(a.disk_reserve_mib))
        ->check(CLI::Range(0, 1 << 20));

    // The services' own settings, as their rows declare them.
    std::map<std::string, std::string> setting_text;
    std::vector<std::pair<std::string, CLI::Option*>> setting_options;
    for (const kit::ServiceRow* row : Catalogue::linked().rows()) {
        for (const kit::ServiceSetting& s : row->settings) {
            std::string name(s.option);
            auto* opt = app.add_option("--" + name, setting_text[name], std::string(s.help))
                            ->type_name("VALUE")
                            ->envname(std::string(s.env));
            if (s.show_default) opt->default_str(std::string(s.default_value));
            setting_options.emplace_back(name, opt);
        }
    }

    ParsedArgs result;
    std::ostringstream out, err;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        bool info = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
        app.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        result.exit_code = info ? 0 : 2;
        return result;
    }
    // A deployment's environment names its hosts and a command line adds
    // to them; neither silently drops the other.
    if (const char* env = std::getenv("VELK_ALLOW_HOST"); env && *env) {
        std::string_view rest = env;
        for (;;) {
            auto comma = rest.find(',');
            std::string name(rest.substr(0, comma));
            if (!is_allow_host_pattern(name)) {
                result.err = "VELK_ALLOW_HOST: expected a host name, *.NAME or *, got `" + name + "`\n";
                result.exit_code = 2;
                return result;
            }
            if (std::find(a.allow_hosts.begin(), a.allow_hosts.end(), name) == a.allow_hosts.end())
                a.allow_hosts.push_back(std::move(name));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    a.port = static_cast<std::uint16_t>(std::stoul(port_text));
    a.data_dir = data_dir;
    if (!http_routes.empty()) a.http_routes = http_routes;
    if (!setup.empty()) a.setup = setup;
    if (!lua_services.empty()) a.lua_services = lua_services;
    if (!trace.empty()) a.trace = trace;
    for (const auto& s : sets) a.set.push_back(*parse_set(s));
    for (const auto& [name, opt] : setting_options)
        if (opt->count() > 0) a.settings[name] = setting_text[name];
    result.args = std::move(a);
    return result;
}

}  // namespace velk::server::main
