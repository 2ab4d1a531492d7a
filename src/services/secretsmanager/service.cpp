// The Secrets Manager entry (awsJson 1.1), construction and reset.
#include "services/secretsmanager/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/secretsmanager/operations.h"
#include "services/secretsmanager/storage.h"

namespace velk::secretsmanager {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(SecretsManagerService::create(deps.store));
}

core::Result<std::shared_ptr<SecretsManagerService>> SecretsManagerService::create(core::store::Store& store) {
    return kit::open_service<SecretsManagerService>(store, kRow, kStorage);
}

SecretsManagerService::SecretsManagerService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

}  // namespace velk::secretsmanager
