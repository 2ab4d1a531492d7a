#include "services/kms/key_cache.h"

#include <openssl/crypto.h>

namespace velk::kms {

KeyCache::Key::~Key() {
    if (!material.empty()) OPENSSL_cleanse(material.data(), material.size());
}

std::string KeyCache::slot(std::string_view account, std::string_view region, std::string_view reference) {
    std::string s;
    s.reserve(account.size() + region.size() + reference.size() + 2);
    s.append(account).push_back('\n');
    s.append(region).push_back('\n');
    s.append(reference);
    return s;
}

KeyCache::Held KeyCache::find(std::string_view account, std::string_view region, std::string_view reference) const {
    std::string name = slot(account, region, reference);
    std::shared_lock lock(mu_);
    auto it = keys_.find(name);
    return it == keys_.end() ? nullptr : it->second;
}

std::uint64_t KeyCache::generation() const {
    std::shared_lock lock(mu_);
    return generation_;
}

void KeyCache::keep(std::uint64_t generation, std::string_view account, std::string_view region,
                    std::string_view reference, Held key) {
    std::string name = slot(account, region, reference);
    Held dropped;
    std::unique_lock lock(mu_);
    if (generation != generation_) return;
    if (keys_.size() >= kMaxEntries) keys_.clear();
    auto& place = keys_[std::move(name)];
    dropped = std::move(place);
    place = std::move(key);
}

void KeyCache::changed() {
    std::unordered_map<std::string, Held> dropped;
    std::unique_lock lock(mu_);
    ++generation_;
    dropped.swap(keys_);
    lock.unlock();
    // The entries' secret bytes are zeroed here, outside the lock, unless a
    // request still holds them.
}

}  // namespace velk::kms
