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
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    auto service = std::make_shared<SsmService>(db);
    // Read when the database opens, before any call can use it: a database
    // still migrating in memory is not waited for here.
    auto keyed = db->when_open(
        [weak = std::weak_ptr<SsmService>(service)](core::store::ServiceDb& opened) -> core::Result<void> {
            auto key = opened.with_transaction([](storage::Db& c) { return storage::digest_key(c); });
            if (!key) return core::fail(std::move(key.error()));
            if (auto s = weak.lock()) s->digest_key_ = std::move(*key);
            return {};
        });
    if (!keyed) return core::fail(std::move(keyed.error()));
    return service;
}

SsmService::SsmService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

const std::string& SsmService::digest_key() const {
    // Set by the database's opening; the opening is waited for (its flag
    // read, once open) so that the key is there and seen.
    (void)db().open();
    return digest_key_;
}

}  // namespace velk::ssm
