// The SNS service object: construction over the store and SQS's queue
// delivery, the entry and the reset.
#include "services/sns/service.h"

#include "core/store.h"
#include "services/sns/dispatch.h"
#include "services/sns/operations.h"

namespace velk::sns {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto sqs = kit::find_implementation<sqs::QueueDelivery>(deps.built);
    if (!sqs) return core::fail(core::AwsError::receiver(500, "InternalFailure", "sns needs the sqs service"));
    auto sns = SnsService::create(deps.store, std::move(sqs));
    if (!sns) return core::fail(std::move(sns.error()));
    return std::shared_ptr<kit::Service>(std::move(*sns));
}

core::Result<std::shared_ptr<SnsService>> SnsService::create(core::store::Store& store,
                                                             std::shared_ptr<sqs::QueueDelivery> sqs) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(*db);
    state->sqs = std::move(sqs);
    return std::make_shared<SnsService>(std::move(state));
}

kit::Call SnsService::resolve(const core::Request& req) const { return service::resolve_query(req); }

core::Result<core::Response> SnsService::handle(const core::RequestContext& ctx, const core::Request&,
                                                const kit::Call& call) {
    return service::answer_query(*state_, ctx, call);
}

core::Response SnsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return service::answer_query(*state_, ctx, resolve(req));
}

core::Result<void> SnsService::reset() {
    return service::transact(*state_, [](storage::Db& db) { return storage::delete_everything(db); });
}

}  // namespace velk::sns
