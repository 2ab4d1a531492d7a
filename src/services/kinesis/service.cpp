// The Kinesis entry (awsJson 1.1), construction and reset.
#include "services/kinesis/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/operations.h"
#include "services/kinesis/storage.h"
#include "services/kinesis/stream.h"

namespace velk::kinesis {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(KinesisService::create(deps.store));
}

core::Result<std::shared_ptr<KinesisService>> KinesisService::create(core::store::Store& store) {
    auto service = VELK_TRY(kit::open_service<KinesisService>(store, kRow, kStorage));
    VELK_TRY(service->db().when_open(&service::finish_cut_deletions));
    return service;
}

KinesisService::KinesisService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

core::Result<void> KinesisService::reset() {
    return db().with_transaction([&](core::sqlite::Connection& c) {
        put_targets.changed();
        return storage::delete_all(c);
    });
}

std::shared_ptr<const service::PutTarget> PutTargets::find(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = targets_.find(key);
    return it == targets_.end() ? nullptr : it->second;
}

void PutTargets::keep(std::string key, std::shared_ptr<const service::PutTarget> target) {
    std::lock_guard lock(mu_);
    if (targets_.size() >= kMaxTargets) targets_.clear();
    targets_[std::move(key)] = std::move(target);
}

void PutTargets::changed() {
    std::lock_guard lock(mu_);
    targets_.clear();
}

}  // namespace velk::kinesis
