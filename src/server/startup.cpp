#include "server/startup.h"

#include "core/platform.h"
#include "core/store.h"
#include "server/app_state.h"
#include "server/args.h"
#include "server/catalogue.h"
#include "server/frontends.h"
#include "server/http_server.h"
#include "server/lua/call.h"
#include "server/lua_service/host.h"
#include "server/setup/host.h"
#include "server/stop_watch.h"
#include "server/stub_services.h"
#include "server/websocket/api_handler.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

namespace velk::server::main {

namespace {

void install_logging() {
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    auto logger = spdlog::stdout_color_mt("velk", mode);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
    // Unsupported-call warnings and trace errors must reach the console
    // promptly, and so must debug lines when asked for (tests wait on
    // them); nothing below that is written at all.
    logger->flush_on(std::min(spdlog::level::info, logger->level()));
}

int fail(const std::string& line, int status = 1) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return status;
}

// Every spelling --host takes: 127.0.0.0/8, and IPv6's loopback bare or in brackets.
bool is_loopback_host(const std::string& host) {
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    return HttpServer::is_loopback_address(bracketed ? host.substr(1, host.size() - 2) : host);
}

// What start-up says of a --host that is no IP address, and what to give
// instead. A name is not resolved: it may stand for several addresses, or
// for others tomorrow, and the listener binds one.
std::string invalid_host(const std::string& host) {
    bool name = !host.empty() && std::any_of(host.begin(), host.end(), [](unsigned char c) { return std::isalpha(c); }) &&
                std::all_of(host.begin(), host.end(),
                            [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
    std::string out = "invalid host/port: --host " + host;
    if (!name) return out + " is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)";
    out += " is a host name, and host names are not resolved; give an IP address: ";
    std::string lower = host;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || lower.ends_with(".localhost")) return out + "127.0.0.1 (or ::1), the loopback it names";
    return out + "127.0.0.1 to serve this machine only, 0.0.0.0 to serve every interface";
}

// How the setup script ended, when it did not fail.
enum class SetupEnd { done, stopped };

// Runs the setup script to completion on a thread of its own and keeps the
// callbacks it registered; the line to print when it fails. Meanwhile this
// thread takes the stop signals start-up holds back: the first stops the
// script (it ends at its next Lua instruction or velk check) and start-up
// with it, the end of the stop grace or a second signal the process at once.
std::expected<SetupEnd, std::string> run_setup_script(AppState& state, const Args& args, const std::string& endpoint) {
    core::RequestContext context;
    context.account_id = args.account_id;
    context.region = args.setup_region;
    context.request_id = core::new_uuid_string();
    context.endpoint = endpoint;
    std::expected<setup::InterceptorTablePtr, std::string> outcome;
    std::string failure;
    std::atomic<bool> finished{false};
    std::thread task([&] {
        try {
            outcome = setup::build_velk_table(*args.setup, context, args.set, state.registry,
                                              state.catalogue->rows());
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
        finished.store(true, std::memory_order_release);
    });
    std::optional<int> stopped_by;
    auto grace_end = std::chrono::steady_clock::time_point::max();
    while (!finished.load(std::memory_order_acquire)) {
        auto signal = core::platform::take_held_stop_signal(std::chrono::milliseconds(10));
        if (signal && stopped_by) exit_at_second_signal(*signal);
        if (signal) {
            stopped_by = signal;
            spdlog::info("stop signal during the setup script: the script is stopped, and start-up signal={}", *signal);
            lua::end_every_deadline();
            grace_end = std::chrono::steady_clock::now() + stop_grace;
        } else if (std::chrono::steady_clock::now() >= grace_end) {
            spdlog::warn("the setup script still runs at the end of the stop grace: exiting at once");
            core::platform::exit_at_once(128 + *stopped_by);
        }
    }
    task.join();
    if (stopped_by) return SetupEnd::stopped;
    if (!failure.empty()) return std::unexpected("setup task failed: " + failure);
    if (!outcome) return std::unexpected("error in Lua setup: " + outcome.error());
    state.set_callbacks(std::move(*outcome));
    return SetupEnd::done;
}

// Every row's database opened ahead, side by side, so that nothing opens
// its own in turn: on disk each migration commits to its own file, in
// memory each schema is compiled apart, and none waits for another. On disk
// they are open when this returns, before the factories, which run one
// after another in rank order. In memory `with_threads` false only hands
// each one out to open at its first use (a factory finds its database at
// once); called again with threads, the store's own threads open them
// meanwhile, with one processor fewer than the machine for the requests.
void open_databases_ahead(const Catalogue& catalogue, core::store::Store& store, bool with_threads) {
    std::vector<core::store::Store::Wanted> wanted;
    for (const kit::ServiceRow* row : catalogue.rows())
        if (row->factory && row->migrations) wanted.push_back({std::string(row->name), row->migrations()});
    constexpr std::size_t kMostThreads = 8;
    const std::size_t processors = core::platform::usable_processors();
    const std::size_t threads = store.ephemeral() ? std::max<std::size_t>(processors, 2) - 1 : processors;
    store.open_ahead(wanted, with_threads ? std::min(threads, kMostThreads) : 0);
}

}  // namespace

core::Result<void> build_services(const Catalogue& catalogue, core::store::Store& store,
                                  kit::ServiceRegistry& registry, const kit::SettingValues* settings,
                                  std::string_view account_id) {
    // In memory the threads that open the databases ahead come later
    // (`serve`): made now, they slow the start by more than they save it.
    open_databases_ahead(catalogue, store, !store.ephemeral());
    for (const kit::ServiceRow* row : catalogue.rows()) {
        std::shared_ptr<kit::Service> service;
        if (row->factory) {
            auto made = row->factory(kit::ServiceDeps{store, registry, settings, account_id});
            if (!made) return core::fail(store.start_failure(row->name, std::move(made.error())));
            service = std::move(*made);
        } else {
            service = make_stub_service(*row);
        }
        assert(service->name() == row->name);
        registry.add(std::move(service));
    }
    return {};
}

namespace {

// The outermost directory of `dir` that does not exist yet (`dir` itself,
// or a parent the store would create with it); none when it exists.
std::optional<std::filesystem::path> first_missing(const std::filesystem::path& dir) {
    std::error_code ec;
    std::optional<std::filesystem::path> missing;
    for (auto p = std::filesystem::absolute(dir, ec); !ec && !p.empty(); p = p.parent_path()) {
        if (std::filesystem::exists(p, ec) || ec) break;
        missing = p;
        if (p == p.parent_path()) break;
    }
    return missing;
}

int serve(const Args& args);

}  // namespace

int run(int argc, const char* const* argv) {
    install_logging();

    auto parsed = parse_args(argc, argv);
    if (!parsed.args) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        return parsed.exit_code;
    }
    const Args& args = *parsed.args;
    // A start that fails leaves nothing behind that it created: a data
    // directory made for it goes again, reserve file and all (everything
    // that used it has been released when `serve` returns).
    std::optional<std::filesystem::path> created = args.ephemeral ? std::nullopt : first_missing(args.data_dir);
    int status = serve(args);
    if (status != 0 && created) {
        std::error_code ec;
        std::filesystem::remove_all(*created, ec);
    }
    return status;
}

namespace {

int serve(const Args& args) {
    auto state = std::make_shared<AppState>();
    // Connections and idle WebSockets are bounded by descriptors, so the
    // process takes all it may have; a share of them stays for HTTP.
    auto limit = core::platform::raise_descriptor_limit();
    const unsigned io_threads = std::max(2u, core::platform::usable_processors());
    state->socket_budget = std::make_shared<SocketBudget>(
        SocketBudget::websockets_for(limit, args.http_descriptor_reserve, io_threads));
    if (limit) {
        std::size_t connections = SocketBudget::connections_for(limit, io_threads);
        spdlog::info("descriptor limit {}: {} for connections, of which at most {} WebSockets and the rest, "
                     "at least {}, kept for HTTP; {} for files and the I/O threads' pollers",
                     *limit, connections, state->socket_budget->capacity(),
                     connections - state->socket_budget->capacity(), *limit - connections);
    }
    state->account_id = args.account_id;
    state->host = args.host;
    state->allowed_hosts = args.allow_hosts;
    state->port = args.port;
    state->pool = std::make_shared<BlockingPool>();
    state->stage_handler = websocket::make_stage_handler();

    // The trace file is emptied now so that a wrong path fails start-up
    // before anything else is created.
    if (args.trace) {
        if (auto r = state->trace.open_file(*args.trace); !r) return fail("error opening trace file: " + r.error());
    }

    // The routes file is read whole before the store is made: a fault in it
    // stops start-up before anything else is created.
    if (args.http_routes) {
        auto routes = gateway::load_http_routes(*args.http_routes);
        if (!routes) return fail("error loading HTTP routes: " + routes.error());
        state->routes = std::move(*routes);
    }

    std::shared_ptr<core::store::Store> store;
    if (args.ephemeral) {
        store = core::store::Store::new_ephemeral();
    } else {
        auto opened = core::store::Store::open(args.data_dir, args.durable, args.disk_reserve_mib << 20);
        if (!opened) return fail("error: " + opened.error().display());
        store = std::move(*opened);
    }
    state->store = store;

    // The bundle is read whole before any service is built: a defect in it
    // stops start-up before anything else is created.
    auto lua_hosts = lua_service::load_bundle(args.lua_services, store);
    if (!lua_hosts) return fail("error discovering Lua services: " + lua_hosts.error().display());

    if (auto built = build_services(*state->catalogue, *store, state->registry, &args.settings, args.account_id); !built)
        return fail("error: " + built.error().display());
    store->keep_space_reserve();

    // Lua services are registered beside the built-in ones, never in place
    // of one (nor under the name one signs with), nor under a name the
    // server answers itself.
    for (auto& host : *lua_hosts) {
        if (state->registry.find(host->name()) || state->catalogue->find_signing(host->name()) ||
            is_front_end_service_name(host->name()))
            return fail("error: Lua service " + std::string(host->name()) + " conflicts with a built-in service");
        state->registry.add(std::move(host));
    }

    auto address = HttpServer::socket_address(args.host, args.port);
    if (!address) return fail(invalid_host(args.host));
    // Code velk runs calls back at the listener itself; a wildcard address
    // is reached through the loopback.
    auto own_endpoint = [&](std::uint16_t port) {
        std::string host = args.host == "0.0.0.0" ? "127.0.0.1" : args.host == "::" ? "[::1]" : args.host;
        if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
        return "http://" + host + ":" + std::to_string(port);
    };
    // The setup script runs before the listener binds; only a port the
    // system chooses is known after binding, and then nothing is accepted
    // before the script is done either.
    auto tell_services = [&](const std::string& own) {
        for (const auto& s : state->registry.entries()) s->listening_at(own);
    };
    // In memory the databases still to open are opened ahead once the port
    // answers, or before a setup script, whose calls would otherwise open
    // each one as they come to it.
    bool opening_ahead = false;
    auto open_the_rest_ahead = [&] {
        if (store->ephemeral() && !std::exchange(opening_ahead, true))
            open_databases_ahead(*state->catalogue, *store, true);
    };
    if (args.setup) open_the_rest_ahead();
    if (args.setup && args.port != 0) {
        tell_services(own_endpoint(args.port));
        auto ran = run_setup_script(*state, args, own_endpoint(args.port));
        if (!ran) return fail(ran.error());
        if (*ran == SetupEnd::stopped) return 0;
    }
    state->socket_periods = args.socket_periods;
    ConnectionSettings connection = args.connection;
    connection.descriptor_limit = limit;
    HttpServer server(state, connection);
    if (auto b = server.bind(args.host, args.port); !b)
        return fail("error: cannot bind " + *address + ": " + b.error());
    // The console's made-up requests and URLs name the port actually bound.
    state->port = server.bound_port();
    {
        std::string own = own_endpoint(server.bound_port());
        state->own_endpoint = own;
        tell_services(own);
        if (args.setup && args.port == 0) {
            auto ran = run_setup_script(*state, args, own);
            if (!ran) return fail(ran.error());
            if (*ran == SetupEnd::stopped) return 0;
        }
    }
    // Work still going at the end of the stop grace is ended then, and a
    // second stop signal ends the process at once.
    StopWatch watch;
    server.on_shutdown([registry = &state->registry, &watch] {
        auto listeners = [registry](auto&& tell) {
            for (const auto& s : registry->entries())
                if (auto* listener = dynamic_cast<kit::ShutdownListener*>(s.get())) tell(*listener);
        };
        listeners([](kit::ShutdownListener& l) { l.shutdown_signalled(); });
        watch.begin(stop_grace, [listeners] {
            // The script's handlers and the Lua services' end too, so that no
            // thread still runs Lua as the process ends: after the services
            // are told, so that a handler that fails for it ends a run
            // already known to be cut.
            listeners([](kit::ShutdownListener& l) { l.stop_grace_over(); });
            lua::end_every_deadline();
        });
    });

    if (!is_loopback_host(args.host))
        spdlog::warn(
            "velk is listening on a non-loopback address: every emulated service is open to the network without "
            "authentication host={}",
            args.host);

    // Test harnesses and people wait for this line before sending requests.
    std::string label = store->ephemeral() ? std::string("ephemeral") : "data: " + args.data_dir.string();
    // The port actually bound: the one asked for, or the system's choice for 0.
    auto bound = HttpServer::socket_address(args.host, server.bound_port());
    spdlog::info("velk listening on http://{} ({})", bound.value_or(*address), label);

    // The services' own threads, and the store's that open databases ahead,
    // start while the port already answers: the first answer does not wait
    // for them to be made.
    server.run(io_threads, [&] {
        open_the_rest_ahead();
        kit::start_background_work(state->registry);
    });

    // Requests have finished: let the jobs end, stop the services' own
    // threads, then release the services before the store they write to.
    state->pool->shutdown();
    kit::stop_background_work(state->registry);
    watch.settle();
    store->checkpoint_all();
    state.reset();
    store.reset();
    return 0;
}

}  // namespace

}  // namespace velk::server::main
