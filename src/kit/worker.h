// A service's background thread: one pass now and then, from
// `Service::start_background` to `stop_background`, which wakes it and joins
// it. The thread holds nothing of the service between passes (the pass
// function locks a weak handle itself), so it never keeps a service alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velk::kit {

class PeriodicWorker {
public:
    PeriodicWorker() = default;
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;
    // Stops and joins; on the worker's own thread (the last handle of its
    // service released by a pass) the thread is left to end by itself.
    ~PeriodicWorker();

    // Runs `pass` on a thread named `name`, at once and then `pause` after
    // each pass ends, until stopped or until `pass` answers false. A second
    // start while running does nothing. Throws std::runtime_error when no
    // thread can be started (start-up cannot go on without it).
    void start(std::string_view name, std::chrono::milliseconds pause, std::function<bool()> pass);
    // Ends the waits and joins the thread (not from the thread itself).
    void stop();

private:
    struct Control {
        std::mutex mu;
        std::condition_variable cv;
        bool stopping = false;
    };
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::thread thread_;
};

}  // namespace velk::kit
