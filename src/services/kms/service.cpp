// The KMS entry (awsJson 1.1), construction and reset.
#include "services/kms/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/kms/operations.h"
#include "services/kms/storage.h"

namespace velk::kms {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto kms = KmsService::create(deps.store);
    if (!kms) return core::fail(std::move(kms.error()));
    return std::shared_ptr<kit::Service>(std::move(*kms));
}

core::Result<std::shared_ptr<KmsService>> KmsService::create(core::store::Store& store) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<KmsService>(std::move(*db));
}

kit::Call KmsService::resolve(const core::Request& req) const { return model::resolve(req); }

core::Result<core::Response> KmsService::handle(const core::RequestContext& ctx, const core::Request&,
                                                const kit::Call& call) {
    return model::answer(*this, ctx, call);
}

core::Response KmsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return model::answer(*this, ctx, model::resolve(req));
}

core::Result<void> KmsService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::kms
