// The Kinesis entry (awsJson 1.1), construction and reset.
#include "services/kinesis/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/operations.h"
#include "services/kinesis/storage.h"

namespace velk::kinesis {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(KinesisService::create(deps.store));
}

core::Result<std::shared_ptr<KinesisService>> KinesisService::create(core::store::Store& store) {
    return kit::open_service<KinesisService>(store, kRow, kStorage);
}

KinesisService::KinesisService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

}  // namespace velk::kinesis
