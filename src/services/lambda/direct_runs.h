// Direct runs in flight (a synchronous Invoke, a batch of the SQS poller):
// their invocation row is written once, with the outcome. A run still going
// after `kRowDelay` has its "running" row written first, by the thread
// "velk-lambda-rows", so that a restart finds it and fails it as
// interrupted; the outcome then updates that row. A run cut short before
// its row was written was never answered, and leaves no row.
//
// Thread-safe.
#pragma once

#include "core/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::lambda::service {

class DirectRuns {
public:
    static constexpr auto kRowDelay = std::chrono::milliseconds(100);

    // A run's "running" row: the request id, the function ARN, the stored
    // job and the run's start (Unix milliseconds).
    struct Row {
        std::string id;
        std::string arn;
        std::string job;
        std::int64_t created = 0;
    };
    // Writes "running" rows in one transaction; on an error they are tried
    // again after another delay.
    using Writer = std::function<core::Result<void>(const std::vector<Row>&)>;

    DirectRuns() = default;
    DirectRuns(const DirectRuns&) = delete;
    DirectRuns& operator=(const DirectRuns&) = delete;
    ~DirectRuns() { stop(); }

    // A run begins.
    void begin(Row row);
    // How its row is to be written at the end.
    enum class Ending {
        insert,  // no row yet: the outcome is the first and only write
        update,  // its "running" row is stored: the outcome updates it
        drop,    // a reset came between: nothing is written
    };
    // The run has ended; waits while its "running" row is being written.
    Ending end(std::string_view id);

    // The runs whose rows are not written yet (for the console's listing).
    std::vector<Row> unwritten() const;
    // A reset: the runs now in flight leave no row.
    void forget_all();

    // Starts and stops the thread that writes the rows of long runs.
    void start(Writer writer);
    void stop();

private:
    enum class Stage { pending, writing, written };
    struct Run {
        Row row;
        std::chrono::steady_clock::time_point started;
        Stage stage = Stage::pending;
        bool forgotten = false;
    };
    void loop();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Run, std::less<>> runs_;  // guarded by mu_
    std::size_t pending_ = 0;                       // guarded by mu_: runs in Stage::pending
    bool stopping_ = false;                         // guarded by mu_
    Writer writer_;
    std::thread thread_;
};

}  // namespace velk::lambda::service
