// The sealing keys Encrypt, Decrypt, ReEncrypt and the data-key operations
// use, kept in memory once read: each of those calls would otherwise take a
// read transaction (under the database lock, in memory) for the same few
// rows.
//
// An entry is what a reference (key id, key ARN, alias name or alias ARN)
// named in an account and region when it was read: the key's ARN, whether
// it was enabled and its secret bytes. Every write to keys or aliases (any
// change of a key: state, rotation, deletion schedule, policy, tags,
// aliases) and every reset drops all entries; an entry read while such a
// write ran is not kept (`generation`). The secret bytes are zeroed when the
// last holder drops them, and never leave the process but as a cipher key.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::kms {

class KeyCache {
public:
    struct Key {
        Key(std::string arn, bool enabled, std::string material)
            : arn(std::move(arn)), enabled(enabled), material(std::move(material)) {}
        ~Key();
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;

        std::string arn;
        bool enabled = false;
        std::string material;
    };
    using Held = std::shared_ptr<const Key>;

    // The entry of `reference`, or null.
    Held find(std::string_view account, std::string_view region, std::string_view reference) const;

    // Taken before the read whose result `keep` is given.
    std::uint64_t generation() const;
    // Keeps `key` unless something changed since `generation` was taken.
    void keep(std::uint64_t generation, std::string_view account, std::string_view region,
              std::string_view reference, Held key);

    // Drops every entry. A writer calls it before its transaction and once
    // more after it, so that a reader that overlapped the write keeps nothing.
    void changed();

private:
    static std::string slot(std::string_view account, std::string_view region, std::string_view reference);

    // More names than this in use at once is not the case the cache serves;
    // it starts over rather than grow.
    static constexpr std::size_t kMaxEntries = 4096;

    mutable std::shared_mutex mu_;
    std::uint64_t generation_ = 0;                  // guarded by mu_
    std::unordered_map<std::string, Held> keys_;    // guarded by mu_
};

}  // namespace velk::kms
