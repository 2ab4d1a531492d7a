// The Kinesis entry (awsJson 1.1), construction and reset.
#include "services/kinesis/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/operations.h"
#include "services/kinesis/storage.h"

namespace velk::kinesis {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto kinesis = KinesisService::create(deps.store);
    if (!kinesis) return core::fail(std::move(kinesis.error()));
    return std::shared_ptr<kit::Service>(std::move(*kinesis));
}

core::Result<std::shared_ptr<KinesisService>> KinesisService::create(core::store::Store& store) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<KinesisService>(std::move(*db));
}

kit::Call KinesisService::resolve(const core::Request& req) const { return model::resolve(req); }

core::Result<core::Response> KinesisService::handle(const core::RequestContext& ctx, const core::Request&,
                                                    const kit::Call& call) {
    return model::answer(*this, ctx, call);
}

core::Response KinesisService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return model::answer(*this, ctx, model::resolve(req));
}

core::Result<void> KinesisService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::kinesis
