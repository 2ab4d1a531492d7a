// The one registry of live WebSocket clients: connections of WebSocket APIs,
// topic sockets and MQTT sessions. Each entry holds the client's sending
// side; removing the entry closes it, and the client's task then ends.
//
// One mutex guards the map. It is held only for map operations and pushes
// that never wait, never across a socket write or a call out.
#pragma once

#include "server/websocket/connection.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace velk::server::websocket {

struct ConnectionEntry {
    // (API id, stage name) for a connection of a WebSocket API; none for a
    // topic socket or an MQTT session.
    std::optional<std::pair<std::string, std::string>> api;
    std::shared_ptr<Connection> sender;
    // Topic filters the client subscribed to.
    std::set<std::string> filters;
    // MQTT sessions take publishes as PUBLISH packets, others as JSON text.
    bool binary = false;
    // An MQTT session's ClientId once its CONNECT is accepted; empty for
    // other clients and for a session whose CONNECT named none.
    std::string client_id;
};

class ConnectionRegistry {
public:
    using Map = std::unordered_map<std::string, ConnectionEntry>;

    // Inserts the entry, replacing (and closing) any under the same id.
    void register_connection(const std::string& id, ConnectionEntry entry);
    // Removes the entry if present and closes its sending side.
    void unregister_connection(const std::string& id);
    // The sending side of a live entry; none.
    std::shared_ptr<Connection> find(const std::string& id) const;
    std::size_t size() const;

    // Runs `f(map)` under the registry's lock. `f` must not wait: only map
    // operations and `enqueue_to_connection`. An entry `f` erases should be
    // closed by `f` (`entry.sender->close()`).
    template <class F>
    decltype(auto) with_lock(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(map_);
    }
    template <class F>
    decltype(auto) with_lock(F&& f) const {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(static_cast<const Map&>(map_));
    }

    // Asks every live client to close (shutdown).
    void close_all();

    // What all live clients together have not been sent yet.
    const std::shared_ptr<SendMemory>& send_memory() const { return send_memory_; }

private:
    const std::shared_ptr<SendMemory> send_memory_ = std::make_shared<SendMemory>();
    mutable std::mutex mu_;
    Map map_;
};

void register_connection(ConnectionRegistry& registry, const std::string& id, ConnectionEntry entry);
void unregister_connection(ConnectionRegistry& registry, const std::string& id);

}  // namespace velk::server::websocket
