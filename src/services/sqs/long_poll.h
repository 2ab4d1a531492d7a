// The long poll without a thread: a ReceiveMessage that finds nothing and
// still has time to wait answers a core::PendingAnswer instead of blocking.
// The server parks the request on a timer and the queue's wake-up, and runs
// each further receive pass as one blocking-pool job.
//
// Each pass is a whole answer of the entry (the request's record run again,
// one receive transaction, the answer written), with the pass's circumstances in
// a PollPass that the entry installs on its thread for the call. Callers that
// install none (in-process callers, unit tests of the operations) get the
// blocking long poll, which waits on the wake-up's condition instead.
#pragma once

#include "core/pending.h"
#include "core/request.h"
#include "kit/call.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velk::sqs {

struct ServiceState;

namespace long_poll {

// What a receive that found nothing asks for: another pass once the queue's
// wake-up moves past `seen`, or at `next_pass` at the latest.
struct Park {
    std::int64_t queue_id = 0;
    std::uint64_t seen = 0;
    std::chrono::steady_clock::time_point next_pass;
};

struct PollPass {
    std::chrono::steady_clock::time_point started;  // when the request arrived
    bool last = false;                               // answer with what there is
    std::optional<Park> park;                        // set by a receive that waits on
};

// The pass installed on this thread; null outside one.
PollPass* current();

// Runs `entry(ctx, req, call)` as the first pass of a request resolved as
// `call`; when the receive parks, the answer is a pending one that keeps the
// request and its record and runs the later passes through `entry` the same
// way.
using Entry = std::function<core::Response(const core::RequestContext&, const core::Request&, const kit::Call&)>;
core::Response first_pass(std::shared_ptr<ServiceState> state, Entry entry, const core::RequestContext& ctx,
                          const core::Request& req, const kit::Call& call);

}  // namespace long_poll
}  // namespace velk::sqs
