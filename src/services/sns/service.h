// The SNS service object: the awsQuery entry, the action dispatcher, and the
// state the operations share.
//
// All topic, subscription and SMS state lives in the "sns" database; the
// object holds only that database handle and the queue delivery (SQS's,
// services/sqs/delivery.h) that topic publishes deliver into. Copies of the shared handle share that state; any
// method may be called from any thread. Each operation body runs under the
// database's locks in one transaction; a publish delivers into SQS from
// inside it, so the lock order is always SNS, then SQS (SQS never calls SNS).
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/commit_group.h"
#include "kit/service_base.h"
#include "services/sns/row.h"
#include "services/sqs/delivery.h"

#include <memory>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::sns {

struct ServiceState {
    std::shared_ptr<core::store::ServiceDb> db;
    std::shared_ptr<sqs::QueueDelivery> sqs;
    // Topic publishes share their turns at the database: one caller holds the
    // locks and runs every waiting publish, each in a savepoint of its own, so
    // concurrent publishers do not hand the locks from thread to thread for
    // every message. Each still gets the answer a transaction of its own gives.
    core::store::CommitGroup publishes;
};

class SnsService final : public kit::ServiceBase<SnsService, ServiceState> {
public:
    // Opens the "sns" database through the store (running the migrations it
    // has not applied yet).
    static core::Result<std::shared_ptr<SnsService>> create(core::store::Store& store,
                                                            std::shared_ptr<sqs::QueueDelivery> sqs);
    explicit SnsService(std::shared_ptr<ServiceState> state);
};

}  // namespace velk::sns
