// Group commit for services whose short write transactions arrive
// concurrently (SQS sends, receive passes, deletes, visibility changes).
//
// On disk each commit writes the log, and in memory as on disk one holder of
// the database lock serving many waiting writers beats handing the lock from
// thread to thread for every small transaction.
//
// Concurrent callers hand their transaction bodies to one CommitGroup; the
// first caller that finds no leader becomes the leader, takes the database
// lock once and runs every waiting body in order, each inside a savepoint of
// its own, then commits them together. A body that fails is rolled back to its
// savepoint alone, so every caller gets exactly the answer a transaction of
// its own would have given it; only the commit, and with it the write to the
// write-ahead log, is shared. Should the shared commit fail, every body of the
// group fails with that error and none of their writes remain.
//
// Once the leader's own body is committed it does not stay to lead the
// bodies that arrived meanwhile (its caller would wait for them), nor hand
// them to one of their callers: waking a sleeping thread for every group left
// the database idle between groups, and each new leader met the database's
// pages cold in its processor's cache. It hands them to the group's relay, a
// thread of its own, started at the first such hand-off, that leads groups
// for as long as bodies keep arriving and sleeps when none wait. A caller
// alone never waits for another thread.
//
// Inside a NoWaitScope a caller that would wait (for a group being committed,
// for the database lock, or on a full disk's work) gives up instead, before
// its body runs; except that a caller which may be suspended
// (core/suspension.h) and finds a group being committed while the relay runs
// leaves its body to the relay and is suspended until that body's group has
// committed.
//
// Thread-safe. A body must not call into the service's own database again
// (the database lock is held while it runs).
#pragma once

#include "core/error.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::core::store {

class ServiceDb;

class CommitGroup {
public:
    CommitGroup() = default;
    // Stops the relay. No caller may still be inside `run`.
    ~CommitGroup();
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    // Runs `body` (which returns a core::Result<T>) in the group and gives its
    // result once the group holding it has committed. In a FreeingScope that
    // claims `db` it shares commits as usual while there is room; on a full
    // disk it runs alone as a freeing transaction, where it may take the
    // space reserve.
    template <class T, class F>
    core::Result<T> run(ServiceDb& db, F&& body);

    // The same for a body that writes at most once, as its last statement:
    // when it fails nothing of it was written (SQLite undoes a failed
    // statement by itself), so it needs no savepoint of its own. A single
    // message send is such a body.
    template <class T, class F>
    core::Result<T> run_single_write(ServiceDb& db, F&& body);

    // How many bodies wait for a group; for tests and diagnostics.
    std::size_t waiting() const;

private:
    struct Item {
        // Runs the body in a savepoint and keeps its result.
        std::function<void(core::sqlite::Connection&)> run;
        // Replaces the kept result with an error of the whole group.
        std::function<void(const core::AwsError&)> fail;
        // Each waiting caller sleeps on its own condition, so that the end of
        // a group wakes exactly its members and the next leader rather than
        // every waiter.
        // A caller suspended rather than waiting (core/suspension.h): what
        // resumes it once its body's group has committed.
        std::function<void()> resume;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;  // guarded by m: the body ran and its group committed
        bool lead = false;  // guarded by m: the leadership passed to this caller
    };

    // Runs `body(connection)` in the next group; the body opens its own
    // savepoint when it needs one.
    template <class T, class F>
    core::Result<T> run_plain(ServiceDb& db, F&& body);
    // Under a freeing row: in the group while the disk has room (then the
    // freed space is given back if the disk is nearly full), else, or when
    // the group's commit finds the disk full, as a freeing transaction.
    template <class T, class G, class F>
    core::Result<T> run_freeing(ServiceDb& db, G& grouped, F& body);
    void submit(ServiceDb& db, Item& item);
    // Takes the oldest waiting bodies (with `mu_` held by `lock`), runs and
    // commits them together with `mu_` released, and gives them; `mu_` is
    // left released.
    std::vector<Item*> run_group(std::unique_lock<std::mutex>& lock, ServiceDb& db);
    // A leader whose own body is committed, with `mu_` held: ends the
    // leadership when nothing waits, else hands it on.
    void pass_on(ServiceDb& db);
    void relay_loop();
    // Tells the members of a committed group but `self` (the caller leading
    // it, if any) that their bodies are done.
    static void wake(const std::vector<Item*>& group, const Item* self);

    // Enough to share one commit among many writers without making any of
    // them wait long behind the others.
    static constexpr std::size_t kMaxGroup = 64;

    mutable std::mutex mu_;
    std::vector<Item*> pending_;  // guarded by mu_, oldest first
    bool leading_ = false;        // guarded by mu_: some caller, or the relay, is running groups
    ServiceDb* relay_db_ = nullptr;  // guarded by mu_: the leadership handed to the relay, with its database
    bool stopping_ = false;          // guarded by mu_
    std::condition_variable relay_cv_;
    std::thread relay_;  // started by the first hand-off, under mu_
};

}  // namespace velk::core::store

#include "core/store.h"

namespace velk::core::store {

template <class T, class F>
core::Result<T> CommitGroup::run(ServiceDb& db, F&& body) {
    auto grouped = [&](core::sqlite::Connection& conn) { return conn.transaction(body); };
    if (FreeingScope::claims(db)) return run_freeing<T>(db, grouped, body);
    return run_plain<T>(db, grouped);
}

template <class T, class F>
core::Result<T> CommitGroup::run_single_write(ServiceDb& db, F&& body) {
    if (FreeingScope::claims(db)) return run_freeing<T>(db, body, body);
    return run_plain<T>(db, body);
}

template <class T, class G, class F>
core::Result<T> CommitGroup::run_freeing(ServiceDb& db, G& grouped, F& body) {
    if (!db.short_of_space()) {
        core::Result<T> r = run_plain<T>(db, grouped);
        if (r) db.give_back_space();
        if (r || !(is_disk_full(r.error()) || is_log_held(r.error()))) return r;
    }
    return db.with_freeing_transaction(body);
}

template <class T, class F>
core::Result<T> CommitGroup::run_plain(ServiceDb& db, F&& body) {
    std::optional<core::Result<T>> result;
    Item item;
    item.run = [&](core::sqlite::Connection& conn) { result.emplace(body(conn)); };
    item.fail = [&](const core::AwsError& e) { result.emplace(core::fail(e)); };
    submit(db, item);
    return std::move(*result);
}

}  // namespace velk::core::store
