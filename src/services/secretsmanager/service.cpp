// The Secrets Manager entry (awsJson 1.1), construction and reset.
#include "services/secretsmanager/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/secretsmanager/operations.h"
#include "services/secretsmanager/storage.h"

namespace velk::secretsmanager {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto sm = SecretsManagerService::create(deps.store);
    if (!sm) return core::fail(std::move(sm.error()));
    return std::shared_ptr<kit::Service>(std::move(*sm));
}

core::Result<std::shared_ptr<SecretsManagerService>> SecretsManagerService::create(core::store::Store& store) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<SecretsManagerService>(std::move(*db));
}

kit::Call SecretsManagerService::resolve(const core::Request& req) const { return model::resolve(req); }

core::Result<core::Response> SecretsManagerService::handle(const core::RequestContext& ctx, const core::Request&,
                                                           const kit::Call& call) {
    return model::answer(*this, ctx, call);
}

core::Response SecretsManagerService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return model::answer(*this, ctx, model::resolve(req));
}

core::Result<void> SecretsManagerService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::secretsmanager
