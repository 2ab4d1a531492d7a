// AppState: the state that start-up builds once and every route handler and
// the dispatcher read. Shared read-only through one handle; its mutable
// members (the two logs, the runtime-callback slot) carry their own locks.
#pragma once

#include "core/defaults.h"
#include "kit/service.h"
#include "server/blocking_pool.h"
#include "server/catalogue.h"
#include "server/frontends.h"
#include "server/socket_budget.h"
#include "server/trace.h"
#include "server/unsupported.h"
#include "server/websocket/registry.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk::core::store {
class Store;
}

namespace velk::server::websocket {
class RouteHandler;
}

namespace velk::server::main {

struct AppState {
    std::string account_id = "123456789012";
    std::vector<gateway::HttpRoute> routes;
    // The rows the services were built from; tests may give their own, which
    // must outlive the state.
    const Catalogue* catalogue = &Catalogue::linked();
    kit::ServiceRegistry registry;
    std::shared_ptr<core::store::Store> store;
    // Every live WebSocket client: API connections, topic sockets, MQTT.
    std::shared_ptr<websocket::ConnectionRegistry> connections = std::make_shared<websocket::ConnectionRegistry>();
    // The descriptors upgraded sockets may hold (start-up sizes it from the
    // process's limit; unbounded until then) and how long they may stay
    // silent.
    std::shared_ptr<SocketBudget> socket_budget = std::make_shared<SocketBudget>(SIZE_MAX);
    SocketPeriods socket_periods;
    // Takes handshakes on the API stage paths; none: every one is answered
    // 404 (server/websocket/handler.h).
    std::shared_ptr<websocket::RouteHandler> stage_handler;
    // The two logs lock themselves; handlers holding a const state write them.
    mutable unsupported::UnsupportedLog unsupported;
    mutable trace::TraceLog trace;

    // The `--host` text and the bound port, for the checks that keep other
    // web origins away from the server's own routes.
    std::string host = "127.0.0.1";
    // The `--allow-host` values: more names every request may come under
    // (admin.h, `is_served_host`).
    std::vector<std::string> allowed_hosts;
    std::uint16_t port = core::kDefaultPort;
    // The server's own base URL once the listener is bound ("http://127.0.0.1:4566";
    // a wildcard host is reached through the loopback): the endpoint of the
    // requests the front ends make in process, so code they run calls back
    // here whatever Host a client sent.
    std::string own_endpoint = "http://127.0.0.1:" + std::to_string(core::kDefaultPort);

    // Where blocking work runs; shared with the HTTP layer.
    std::shared_ptr<BlockingPool> pool;

    // The handle of the runtime-callback table, copied out under the lock.
    std::shared_ptr<setup::InterceptorTable> callbacks() const {
        std::lock_guard lock(runtime_callbacks_mu);
        return runtime_callbacks;
    }
    void set_callbacks(std::shared_ptr<setup::InterceptorTable> table) {
        std::lock_guard lock(runtime_callbacks_mu);
        runtime_callbacks = std::move(table);
    }

    mutable std::mutex runtime_callbacks_mu;
    std::shared_ptr<setup::InterceptorTable> runtime_callbacks;
};

}  // namespace velk::server::main
