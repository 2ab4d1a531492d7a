#include "server/websocket/registry.h"

#include <vector>

namespace velk::server::websocket {

void ConnectionRegistry::register_connection(const std::string& id, ConnectionEntry entry) {
    std::shared_ptr<Connection> replaced;
    {
        std::lock_guard lock(mu_);
        auto [it, inserted] = map_.try_emplace(id);
        if (!inserted) replaced = std::move(it->second.sender);
        it->second = std::move(entry);
    }
    if (replaced) replaced->close();
}

void ConnectionRegistry::unregister_connection(const std::string& id) {
    std::shared_ptr<Connection> removed;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        if (it == map_.end()) return;
        removed = std::move(it->second.sender);
        map_.erase(it);
    }
    if (removed) removed->close();
}

std::shared_ptr<Connection> ConnectionRegistry::find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.sender;
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

void ConnectionRegistry::close_all() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(mu_);
        live.reserve(map_.size());
        for (auto& [id, entry] : map_)
            if (entry.sender) live.push_back(entry.sender);
    }
    for (auto& c : live) c->close(1001, "server shutting down");
}

void register_connection(ConnectionRegistry& registry, const std::string& id, ConnectionEntry entry) {
    registry.register_connection(id, std::move(entry));
}

void unregister_connection(ConnectionRegistry& registry, const std::string& id) {
    registry.unregister_connection(id);
}

}  // namespace velk::server::websocket
