#include "services/lambda/warm_pool.h"

#include "services/lambda/child_process.h"

#include <algorithm>

namespace velk::lambda::executor {

std::string_view engine_program(ContainerEngine engine) {
    return engine == ContainerEngine::Docker ? "docker" : "podman";
}

void remove_container(const RieContainer& container) {
    process::start_detached({std::string(engine_program(container.engine)), "rm", "--force", container.name});
}

WarmPool::WarmPool(Remover remover, Clock clock) : remover_(std::move(remover)), clock_(std::move(clock)) {}

WarmPool::~WarmPool() {
    std::lock_guard lock(mutex_);
    drop_if_locked([](const Entry&) { return true; });
}

bool WarmPool::idle_too_long(const Entry& e, std::chrono::steady_clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.returned_at) >= WARM_IDLE_LIMIT;
}

template <class Pred>
void WarmPool::drop_if_locked(Pred drop) {
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (auto& e : entries_) {
        if (drop(e)) {
            remover_(e.container);
        } else {
            kept.push_back(std::move(e));
        }
    }
    entries_ = std::move(kept);
}

std::optional<RieContainer> WarmPool::take(const std::string& arn, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    drop_if_locked([&](const Entry& e) { return idle_too_long(e, now) || (e.arn == arn && e.key != key); });
    auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.arn == arn && e.key == key; });
    if (it == entries_.end()) return std::nullopt;
    RieContainer out = std::move(it->container);
    entries_.erase(it);
    return out;
}

void WarmPool::put(const std::string& arn, const std::string& key, RieContainer container) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        remover_(container);
        return;
    }
    if (entries_.size() >= WARM_POOL_CAPACITY) {
        remover_(entries_.front().container);
        entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{arn, key, std::move(container), clock_()});
}

void WarmPool::remove_function(const std::optional<std::string>& arn) {
    std::lock_guard lock(mutex_);
    drop_if_locked([&](const Entry& e) { return !arn || e.arn == *arn; });
}

void WarmPool::reap_idle() {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    drop_if_locked([&](const Entry& e) { return idle_too_long(e, now); });
}

void WarmPool::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    drop_if_locked([](const Entry&) { return true; });
}

std::size_t WarmPool::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace velk::lambda::executor
