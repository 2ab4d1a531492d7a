// The SSM service: construction over the "ssm" database; the entry and the
// reset come from the service base.
#include "services/ssm/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/ssm/operations.h"
#include "services/ssm/storage.h"

namespace velk::ssm {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(SsmService::create(deps.store));
}

core::Result<std::shared_ptr<SsmService>> SsmService::create(core::store::Store& store) {
    auto db = kit::open_database(store, kRow, kStorage);
    if (!db) return core::fail(std::move(db.error()));
    auto key = (*db)->with_transaction([](storage::Db& c) { return storage::digest_key(c); });
    if (!key) return core::fail(std::move(key.error()));
    return std::make_shared<SsmService>(std::move(*db), std::move(*key));
}

SsmService::SsmService(std::shared_ptr<core::store::ServiceDb> db, std::string digest_key)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)), digest_key_(std::move(digest_key)) {}

}  // namespace velk::ssm
