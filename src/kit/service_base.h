// One service base: what every service over one database with one protocol
// entry shares, so that such a service is its row, its storage (its
// migrations and how reset empties it) and its handlers.
//
//      class ThingsService final : public kit::ServiceBase<ThingsService> {
//      public:
//          static core::Result<std::shared_ptr<ThingsService>> create(core::store::Store& store);
//          explicit ThingsService(std::shared_ptr<core::store::ServiceDb> db);
//      };
//      // service.cpp
//      constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
//      ThingsService::ThingsService(std::shared_ptr<core::store::ServiceDb> db)
//          : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}
//      core::Result<std::shared_ptr<ThingsService>> ThingsService::create(core::store::Store& store) {
//          return kit::open_service<ThingsService>(store, kRow, kStorage);
//      }
//      core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
//          return kit::built(ThingsService::create(deps.store));
//      }
//      // operations.cpp, beside the table (kit/entry.h)
//      const kit::Entry<ThingsService>& entry() { static constexpr auto e = kit::json_entry<kTable, kJson>(); return e; }
//
// The base answers `resolve`, `handle` and the in-process `call` through the
// entry, `reset` through the storage, and keeps the database handle. The
// operations take the service itself as their state (`State` = the service
// class) or a state object the service holds (`State` given, held by
// `state_`), for services whose state is more than the database.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/call.h"
#include "kit/row.h"
#include "kit/service.h"
#include "kit/worker.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}
namespace velk::core::store {
class Store;
class ServiceDb;
struct Migration;
}  // namespace velk::core::store

namespace velk::kit {

// A service's storage: its schema steps and what `reset` runs, in one
// transaction, to empty it.
struct Storage {
    std::span<const core::store::Migration> (*migrations)() = nullptr;
    core::Result<void> (*clear)(core::sqlite::Connection& db) = nullptr;
};

// The protocol entry over a service's operation table, made beside the
// table (kit/entry.h) so that only that source compiles the table's
// templates: the two HTTP steps and the in-process call.
template <class State>
struct Entry {
    Call (*resolve)(const core::Request& request) = nullptr;
    core::Result<core::Response> (*answer)(State& state, const core::RequestContext& ctx,
                                           const core::Request& request, const Call& call) = nullptr;
    core::Result<boost::json::value> (*call)(State& state, const core::RequestContext& ctx,
                                             std::string_view operation, const boost::json::value& input) = nullptr;
    // The table's rows that answer at once (`Service::quick_operations`).
    std::vector<std::string_view> (*quick)() = nullptr;
};

// The row's database through the store, migrated.
core::Result<std::shared_ptr<core::store::ServiceDb>> open_database(core::store::Store& store, const ServiceRow& row,
                                                                   const Storage& storage);
// `storage.clear` in one transaction of `db`.
core::Result<void> clear_database(core::store::ServiceDb& db, const Storage& storage);

// A service built on its opened database: `S(db)`.
template <class S>
core::Result<std::shared_ptr<S>> open_service(core::store::Store& store, const ServiceRow& row,
                                              const Storage& storage) {
    auto db = open_database(store, row, storage);
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<S>(std::move(*db));
}

// A service made by its `create`, as the catalogue's factory gives it.
template <class S>
core::Result<std::shared_ptr<Service>> built(core::Result<std::shared_ptr<S>> service) {
    if (!service) return core::fail(std::move(service.error()));
    return std::shared_ptr<Service>(std::move(*service));
}

template <class Self, class State = Self>
class ServiceBase : public Service, public std::enable_shared_from_this<Self> {
public:
    std::string_view name() const override { return row_->name; }
    Call resolve(const core::Request& req) const override { return entry_->resolve(req); }
    using Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const Call& call) override {
        return entry_->answer(state(), ctx, req, call);
    }
    core::Result<boost::json::value> call(const core::RequestContext& ctx, std::string_view operation,
                                          const boost::json::value& input) override {
        auto out = entry_->call(state(), ctx, operation, input);
        if (!out) return core::fail(service_error(*row_, std::move(out.error())));
        return out;
    }
    std::vector<std::string_view> quick_operations() const override {
        return entry_->quick ? entry_->quick() : std::vector<std::string_view>{};
    }
    core::Result<void> reset() override { return clear_database(*db_, *storage_); }

    // The background pass the service declared (`run_in_background`), on a
    // thread of its own from the listener's start to shutdown; the thread
    // holds the service only during a pass.
    void start_background() override {
        if (!background_.pass) return;
        worker_.start(background_.thread, background_.pause, [weak = this->weak_from_this(), pass = background_.pass] {
            auto self = weak.lock();
            if (!self) return false;
            ((*self).*pass)();
            return true;
        });
    }
    void stop_background() override { worker_.stop(); }

    core::store::ServiceDb& db() const { return *db_; }
    const std::shared_ptr<core::store::ServiceDb>& db_handle() const { return db_; }

    State& state() {
        if constexpr (std::is_same_v<State, Self>) return static_cast<Self&>(*this);
        else return *state_;
    }

protected:
    ServiceBase(const ServiceRow& row, const Storage& storage, const Entry<State>& entry,
                std::shared_ptr<core::store::ServiceDb> db, std::shared_ptr<State> state = nullptr)
        : row_(&row), storage_(&storage), entry_(&entry), db_(std::move(db)), state_(std::move(state)) {}

    // Declares the pass `start_background` runs now and then: at once, then
    // `pause` after each pass ends, on a thread named `thread`.
    void run_in_background(std::string_view thread, std::chrono::milliseconds pause, void (Self::*pass)()) {
        background_ = {thread, pause, pass};
    }

    const ServiceRow* row_;
    const Storage* storage_;
    const Entry<State>* entry_;
    std::shared_ptr<core::store::ServiceDb> db_;
    // Held when the operations' state is not the service itself.
    std::shared_ptr<State> state_;

private:
    struct Background {
        std::string_view thread;
        std::chrono::milliseconds pause{};
        void (Self::*pass)() = nullptr;
    };
    Background background_;
    PeriodicWorker worker_;
};

}  // namespace velk::kit
