// A request answered by a service's two steps as the server answers it, on
// the calling thread: for tests that drive a service without HTTP.
#pragma once

#include "core/request.h"
#include "kit/service.h"

namespace velk::test_support {

// `svc.resolve`, then `svc.handle`; a pending answer (an SQS long poll) is
// waited out here, each pass run when it is due or as soon as it is woken
// (kit::call_request).
inline core::Response answer(kit::Service& svc, const core::RequestContext& ctx, const core::Request& req) {
    return kit::call_request(svc, ctx, req).value();
}

}  // namespace velk::test_support
