// Construction and reset of the CloudFormation service.
#include "services/cloudformation/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/cloudformation/doorway_caller.h"
#include "services/cloudformation/resource_types.h"
#include "services/cloudformation/stack_store.h"

namespace velk::cloudformation {

namespace {

// Every stack of every account and region, with its events, outputs and
// exports (all held in the stack's document). What the stacks made in other
// services is left to those services' own reset.
core::Result<void> clear(core::sqlite::Connection& db) {
    auto r = db.execute("DELETE FROM stacks");
    if (!r) return core::fail(std::move(r.error()));
    return {};
}

constexpr kit::Storage kStorage{&stack_store::migrations, &clear};

}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(CloudFormationService::create(deps.store, std::make_shared<DoorwayCaller>(deps.built)));
}

core::Result<std::shared_ptr<CloudFormationService>> CloudFormationService::create(core::store::Store& store,
                                                                                  std::shared_ptr<ServiceCaller> caller) {
    auto db = kit::open_database(store, kRow, kStorage);
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<CloudFormationService>(std::move(*db), std::move(caller));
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
