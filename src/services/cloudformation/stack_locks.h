// Which stacks are being changed. Every action that changes a stack holds
// its tree (the top-level stack and every stack nested under it) for the
// whole operation, the calls into other services included; actions on
// other trees, and on other accounts, run beside it. The service reset holds
// every tree.
//
// A nested stack is held through its top-level stack, so that an operation
// never holds two trees and two operations can never wait for each other.
//
//   auto held = locks.hold(StackLocks::key(ctx, "root-stack"));
//   ... load, provision, save ...
#pragma once

#include "core/request.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velk::cloudformation {

class StackLocks {
public:
    // What an operation holds until it ends.
    class Held {
    public:
        Held(Held&& other) noexcept;
        Held& operator=(Held&&) = delete;
        Held(const Held&) = delete;
        ~Held();

    private:
        friend class StackLocks;
        Held(StackLocks& owner, std::string key);
        StackLocks* owner_;
        std::string key_;
        std::shared_lock<std::shared_mutex> all_;
    };

    // The key of the tree whose top-level stack is named `root` in the
    // context's account and region.
    static std::string key(const core::RequestContext& ctx, std::string_view root);

    // Waits until no other operation holds `key`.
    Held hold(std::string key);

    // Every tree at once: waits for the operations running now and keeps new
    // ones waiting while it lives.
    std::unique_lock<std::shared_mutex> hold_all() { return std::unique_lock(all_); }

private:
    void release(const std::string& key);

    std::shared_mutex all_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::set<std::string, std::less<>> held_;  // guarded by mu_
};

// The name of the top-level stack of a stack's tree: the stack named in its
// root id ("arn:...:stack/{name}/{uuid}"), else its own name.
std::string root_stack_name(std::string_view name, const std::optional<std::string>& root_id);
// The stack name a request's StackName member stands for: the name inside a
// stack id, else the text itself.
std::string stack_name_of_key(std::string_view key);

}  // namespace velk::cloudformation
