// A request answered by a service's two steps as the server answers it, on
// the calling thread: for tests that drive a service without HTTP.
#pragma once

#include "core/pending.h"
#include "core/request.h"
#include "kit/call_record.h"
#include "kit/service.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace velk::test_support {

// `svc.resolve`, then `svc.handle`; a pending answer (an SQS long poll) is
// waited out here, each pass run when it is due or as soon as it is woken.
inline core::Response answer(kit::Service& svc, const core::RequestContext& ctx, const core::Request& req) {
    core::Response r = svc.handle(ctx, req, svc.resolve(req)).value();
    while (auto pending = r.pending) {
        std::mutex mu;
        std::condition_variable cv;
        bool woken = false;
        pending->subscribe([&] {
            std::lock_guard lock(mu);
            woken = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            cv.wait_until(lock, pending->due(), [&] { return woken; });
        }
        pending->unsubscribe();
        r = pending->resume(false).value();
    }
    return r;
}

}  // namespace velk::test_support
