// The CloudFormation service object: the awsQuery entry over the stack
// actions (operations.cpp), the "cloudformation" database and the way into
// the other services provisioning takes (DoorwayCaller).
//
// The operations' state is a `Backend`: the database handle, the caller
// and the lock the changing actions hold (handlers.h).
#pragma once

#include "core/error.h"
#include "kit/service_base.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/row.h"

#include <memory>
#include <thread>

namespace velk::cloudformation {

class CloudFormationService final : public kit::ServiceBase<CloudFormationService, Backend>,
                                    public kit::ShutdownListener {
public:
    // Opens the "cloudformation" database through the store, migrating it
    // when needed; provisioning goes through `caller`.
    static core::Result<std::shared_ptr<CloudFormationService>> create(core::store::Store& store,
                                                                      std::shared_ptr<ServiceCaller> caller);
    CloudFormationService(std::shared_ptr<core::store::ServiceDb> db, std::shared_ptr<ServiceCaller> caller);

    // Finishes every stack an earlier run left in progress (recover_stack):
    // run once at construction, before any request.
    void recover();

    // Waits for the operations running on every stack, then empties the table.
    core::Result<void> reset() override;
    // Running operations end before their next call into another service;
    // the next start finishes their stacks.
    void shutdown_signalled() override { state().stopping = true; }

    // The finisher: a thread that takes on the stacks an operation had to
    // leave in progress (finish_stranded) as soon as one is, and again every
    // kFinisherRetry while one remains.
    void start_background() override;
    void stop_background() override;

private:
    // What the store runs when a write of any service is refused for room
    // (give_back_room); dropped first, while the backend still lives.
    std::shared_ptr<void> reclaimer_;
    std::thread finisher_;
    bool finisher_stops_ = false;  // guarded by the backend's stranded_lock
};

// The awsQuery entry over the operation table (operations.cpp).
const kit::Entry<Backend>& entry();

}  // namespace velk::cloudformation
