// The SSM entry (awsJson 1.1), construction and reset.
#include "services/ssm/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/ssm/operations.h"
#include "services/ssm/storage.h"

namespace velk::ssm {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto ssm = SsmService::create(deps.store);
    if (!ssm) return core::fail(std::move(ssm.error()));
    return std::shared_ptr<kit::Service>(std::move(*ssm));
}

core::Result<std::shared_ptr<SsmService>> SsmService::create(core::store::Store& store) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    auto key = (*db)->with_transaction([](storage::Db& c) { return storage::digest_key(c); });
    if (!key) return core::fail(std::move(key.error()));
    return std::make_shared<SsmService>(std::move(*db), std::move(*key));
}

kit::Call SsmService::resolve(const core::Request& req) const { return model::resolve(req); }

core::Result<core::Response> SsmService::handle(const core::RequestContext& ctx, const core::Request&,
                                                const kit::Call& call) {
    return model::answer(*this, ctx, call);
}

core::Response SsmService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return model::answer(*this, ctx, model::resolve(req));
}

core::Result<void> SsmService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::ssm
