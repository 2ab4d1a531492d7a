// PendingAnswer: an answer that is not ready yet and must not hold a thread
// while it waits (an SQS long poll that found nothing so far).
//
// A service returns it in `Response::pending` from `handle`. The HTTP layer
// then parks the request: it waits on a timer until `due()`, or until the
// callback given to `subscribe` is called, whichever comes first, and then
// runs `resume` as one blocking-pool job. `resume` answers either the final
// response or another pending one, and so on. Nothing of this runs on the
// I/O threads but `due`, `subscribe` and `unsubscribe`, which must not block.
//
// `wait_out` does the same on the calling thread, for in-process callers.
//
// Thread-safety: one request drives its pending answer, one call at a time;
// the `wake` callback may be called from any thread.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <chrono>
#include <functional>

namespace velk::core {

class PendingAnswer {
public:
    virtual ~PendingAnswer() = default;

    // When the next pass is due at the latest.
    virtual std::chrono::steady_clock::time_point due() const = 0;

    // Arranges for `wake` to be called once, from any thread, should the next
    // pass be wanted before `due()`; it may be called before this returns.
    virtual void subscribe(std::function<void()> wake) = 0;
    // Ends the subscription: once this returns, `wake` is not running and is
    // not called any more.
    virtual void unsubscribe() = 0;

    // The next pass, on a blocking-pool thread: the final answer, or another
    // pending one. With `last` (the server is shutting down) the answer is
    // final, made of what there is now.
    virtual Result<Response> resume(bool last) = 0;
};

// `answer` to its end on the calling thread, for callers that may simply
// wait (the setup script's in-process requests): each pending answer is
// waited out, until due or woken, and its next pass run here, as the HTTP
// layer would run it on the pool. Any other answer is given back as it is.
Result<Response> wait_out(Result<Response> answer);

}  // namespace velk::core
