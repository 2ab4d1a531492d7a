// Construction and reset of the CloudFormation service.
#include "services/cloudformation/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "kit/thread_name.h"
#include "services/cloudformation/doorway_caller.h"
#include "services/cloudformation/resource_types.h"
#include "services/cloudformation/stack_store.h"

#include <spdlog/spdlog.h>

#include <chrono>

namespace velk::cloudformation {

namespace {

// Every stack of every account and region, with its events, outputs and
// exports. What the stacks made in other services is left to those
// services' own reset.
core::Result<void> clear(core::sqlite::Connection& db) { return stack_store::clear_tables(db); }

constexpr kit::Storage kStorage{&stack_store::migrations, &clear};

// How soon a stranded stack is tried again: a full disk gets room back as
// other operations delete what they made.
constexpr auto kFinisherRetry = std::chrono::milliseconds(250);

}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(CloudFormationService::create(deps.store, std::make_shared<DoorwayCaller>(deps.built)));
}

core::Result<std::shared_ptr<CloudFormationService>> CloudFormationService::create(core::store::Store& store,
                                                                                  std::shared_ptr<ServiceCaller> caller) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    auto service = std::make_shared<CloudFormationService>(std::move(db), std::move(caller));
    service->recover();
    Backend& b = service->state();
    service->reclaimer_ = b.db->add_reclaimer("cloudformation", [&b] { return give_back_room(b); });
    return service;
}

void CloudFormationService::recover() {
    Backend& b = state();
    // Before anything reads the exports index: whatever wrote the stored
    // stacks (a version without the index, a hand-edited database), the
    // index then says what their documents say.
    if (auto checked = stack_store::check_links(*b.db); !checked)
        spdlog::error("cloudformation: the exports index could not be checked against the stored stacks error={}",
                      checked.error().message);
    // A disk left nearly full gets back what deleted stacks hold first.
    give_back_deleted_stacks(b);
    auto unfinished = stack_store::read_unfinished(*b.db);
    if (!unfinished) {
        spdlog::error("cloudformation: the stacks left in progress cannot be read error={}", unfinished.error().message);
        return;
    }
    for (auto& found : *unfinished) {
        core::RequestContext ctx;
        ctx.account_id = found.account_id;
        ctx.region = found.region;
        ctx.request_id = core::new_uuid_string();
        // Read again: finishing a parent first may have finished its child.
        auto current = find_stack(*b.db, ctx, found.stack.id);
        if (!current || !*current || (*current)->id != found.stack.id) continue;
        StackState& stack = **current;
        if (!stack.status.ends_with("_IN_PROGRESS") || stack.status == "REVIEW_IN_PROGRESS") continue;
        const std::string was = stack.status;
        auto held = hold_tree(b, ctx, stack);
        Engine engine = engine_of(b);
        auto done = recover_stack(engine, ctx, stack);
        if (!done)
            spdlog::warn("cloudformation: a stack left in progress could not be finished stack={} status={} error={}",
                         stack.id, stack.status, done.error().message);
        else
            spdlog::info("cloudformation: a stack left in progress was finished stack={} from={} to={}", stack.id, was,
                         stack.status);
    }
}

void CloudFormationService::start_background() {
    finisher_ = std::thread([this] {
        kit::set_current_thread_name("cfn-finisher");
        Backend& b = state();
        std::unique_lock lock(b.stranded_lock);
        while (!finisher_stops_) {
            if (b.stranded.empty()) {
                b.stranded_wake.wait(lock);
                continue;
            }
            lock.unlock();
            const bool all = finish_stranded(b);
            lock.lock();
            if (!all && !finisher_stops_) b.stranded_wake.wait_for(lock, kFinisherRetry);
        }
    });
}

void CloudFormationService::stop_background() {
    Backend& b = state();
    {
        std::lock_guard lock(b.stranded_lock);
        finisher_stops_ = true;
    }
    b.stranded_wake.notify_all();
    if (finisher_.joinable()) finisher_.join();
}

core::Result<void> CloudFormationService::reset() {
    auto every_stack = state().stacks.hold_all();
    return ServiceBase::reset();
}

namespace {
std::shared_ptr<Backend> make_backend(std::shared_ptr<core::store::ServiceDb> db, std::shared_ptr<ServiceCaller> caller) {
    auto backend = std::make_shared<Backend>();
    backend->db = std::move(db);
    backend->caller = std::move(caller);
    backend->spec = std::make_shared<spec::Cell>();
    return backend;
}
}  // namespace

CloudFormationService::CloudFormationService(std::shared_ptr<core::store::ServiceDb> db,
                                             std::shared_ptr<ServiceCaller> caller)
    : ServiceBase(kRow, kStorage, entry(), db, make_backend(db, std::move(caller))) {}

}  // namespace velk::cloudformation
