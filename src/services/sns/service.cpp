// The SNS service object: construction over the store and SQS's queue
// delivery, the entry and the reset.
#include "services/sns/service.h"

#include "core/store.h"
#include "services/sns/dispatch.h"
#include "services/sns/operations.h"

namespace velk::sns {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_everything};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto sqs = kit::find_implementation<sqs::QueueDelivery>(deps.built);
    if (!sqs) return core::fail(core::AwsError::receiver(500, "InternalFailure", "sns needs the sqs service"));
    return kit::built(SnsService::create(deps.store, std::move(sqs)));
}

core::Result<std::shared_ptr<SnsService>> SnsService::create(core::store::Store& store,
                                                             std::shared_ptr<sqs::QueueDelivery> sqs) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(db);
    state->sqs = std::move(sqs);
    return std::make_shared<SnsService>(std::move(state));
}

SnsService::SnsService(std::shared_ptr<ServiceState> state)
    : ServiceBase(kRow, kStorage, service::entry(), state->db, state) {}

}  // namespace velk::sns
