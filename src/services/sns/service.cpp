// The SNS service object: construction over the store and the SQS service,
// the entry and the reset.
#include "services/sns/service.h"
#include "services/sqs/service.h"

#include "core/store.h"
#include "services/sns/dispatch.h"
#include "services/sns/operations.h"

namespace velk::sns {

core::Result<std::shared_ptr<server::Service>> make_service(const server::ServiceDeps& deps) {
    auto sqs = std::dynamic_pointer_cast<sqs::SqsService>(deps.built.find("sqs"));
    if (!sqs) return core::fail(core::AwsError::receiver(500, "InternalFailure", "sns needs the sqs service"));
    auto sns = SnsService::create(deps.store, std::move(sqs));
    if (!sns) return core::fail(std::move(sns.error()));
    return std::shared_ptr<server::Service>(std::move(*sns));
}

core::Result<std::shared_ptr<SnsService>> SnsService::create(core::store::Store& store,
                                                             std::shared_ptr<sqs::SqsService> sqs) {
    auto db = store.db("sns", storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(*db);
    state->sqs = std::move(sqs);
    return std::make_shared<SnsService>(std::move(state));
}

core::Result<core::Response> SnsService::handle(const core::RequestContext& ctx, const core::Request& req) {
    return handle_request(ctx, req);
}

core::Response SnsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return service::handle_query(*state_, ctx, req);
}

core::Result<void> SnsService::reset() {
    return service::transact(*state_, [](storage::Db& db) { return storage::delete_everything(db); });
}

}  // namespace velk::sns
