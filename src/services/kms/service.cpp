// The KMS entry (awsJson 1.1), construction and reset.
#include "services/kms/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/kms/operations.h"
#include "services/kms/storage.h"

namespace velk::kms {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(KmsService::create(deps.store));
}

core::Result<std::shared_ptr<KmsService>> KmsService::create(core::store::Store& store) {
    return kit::open_service<KmsService>(store, kRow, kStorage);
}

KmsService::KmsService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

core::Result<void> KmsService::reset() {
    keys.changed();
    auto r = ServiceBase::reset();
    keys.changed();
    return r;
}

}  // namespace velk::kms
