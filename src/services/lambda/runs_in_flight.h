// The runs a Lambda service has in progress, each on its caller's thread
// (a synchronous Invoke, a queue worker, the SQS poller), and the stop of
// them all at once when the server stops: every run still going is logged
// by function and request id and ended as its executor kind allows (a
// command sent SIGTERM, then SIGKILL; an HTTP request aborted; a container
// removed; an inline handler no longer waited for, and stopped by the
// scripting layer on its side); its outcome is a
// failure, recorded as any other (a queued run is retried as after a failed
// attempt).
//
// Thread-safe.
#pragma once

#include "services/lambda/child_process.h"
#include "services/lambda/executor.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace velk::lambda::service {

class RunsInFlight {
public:
    // Runs `job` with its function's timeout (`executor::with_timeout`),
    // as one of the runs `stop_all` ends.
    executor::ExecutorOutcome run(const Job& job, executor::WarmPool* pool);
    // Ends every run in progress, and every one begun later, at once.
    void stop_all();

private:
    // Says what the stop does to `job`'s run.
    static void log_stop(const Job& job);

    process::Cutoff cutoff_;
    std::mutex mu_;
    bool stopped_ = false;                    // guarded by mu_
    std::map<std::uint64_t, const Job*> runs_;  // guarded by mu_
    std::uint64_t next_ = 0;                  // guarded by mu_
};

}  // namespace velk::lambda::service
