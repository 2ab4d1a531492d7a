// Per-tree locks of the stack operations.
#include "services/cloudformation/stack_locks.h"

#include <utility>

namespace velk::cloudformation {

StackLocks::Held::Held(StackLocks& owner, std::string key)
    : owner_(&owner), key_(std::move(key)), all_(owner.all_) {}

StackLocks::Held::Held(Held&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), all_(std::move(other.all_)) {}

StackLocks::Held::~Held() {
    if (owner_) owner_->release(key_);
}

std::string StackLocks::key(const core::RequestContext& ctx, std::string_view root) {
    std::string k;
    k.reserve(ctx.account_id.size() + ctx.region.size() + root.size() + 2);
    k.append(ctx.account_id).push_back('\n');
    k.append(ctx.region).push_back('\n');
    k.append(root);
    return k;
}

StackLocks::Held StackLocks::hold(std::string key) {
    // The shared hold first, so that a reset waiting for every tree is not
    // kept waiting by an operation that waits for one.
    Held held(*this, std::string());
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !held_.contains(key); });
    held_.insert(key);
    held.key_ = std::move(key);
    return held;
}

void StackLocks::release(const std::string& key) {
    {
        std::lock_guard lock(mu_);
        held_.erase(key);
    }
    freed_.notify_all();
}

std::string stack_name_of_key(std::string_view key) {
    if (!key.starts_with("arn:")) return std::string(key);
    auto at = key.find(":stack/");
    if (at == std::string_view::npos) return std::string(key);
    auto rest = key.substr(at + 7);
    auto slash = rest.find('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash));
}

std::string root_stack_name(std::string_view name, const std::optional<std::string>& root_id) {
    if (!root_id || !root_id->starts_with("arn:")) return std::string(name);
    return stack_name_of_key(*root_id);
}

}  // namespace velk::cloudformation
