#include "core/pending.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace velk::core {

Result<Response> wait_out(Result<Response> answer) {
    while (answer && answer->pending) {
        std::shared_ptr<PendingAnswer> pending = std::move(answer->pending);
        {
            std::mutex mu;
            std::condition_variable cv;
            bool woken = false;
            // `unsubscribe` returns only once `wake` is not running, so the
            // locals it names outlive every call of it.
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
        }
        answer = pending->resume(false);
    }
    return answer;
}

}  // namespace velk::core
