#include "kit/worker.h"

#include "kit/thread_name.h"

#include <stdexcept>
#include <system_error>

namespace velk::kit {

PeriodicWorker::~PeriodicWorker() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        {
            std::lock_guard lock(control_->mu);
            control_->stopping = true;
        }
        thread_.detach();
        return;
    }
    stop();
}

void PeriodicWorker::start(std::string_view name, std::chrono::milliseconds pause, std::function<bool()> pass) {
    std::lock_guard lock(control_->mu);
    if (thread_.joinable()) return;
    control_->stopping = false;
    auto body = [control = control_, pause, pass = std::move(pass), name = std::string(name)] {
        set_current_thread_name(name);
        for (;;) {
            {
                std::lock_guard lock(control->mu);
                if (control->stopping) return;
            }
            if (!pass()) return;
            std::unique_lock lock(control->mu);
            if (control->cv.wait_for(lock, pause, [&] { return control->stopping; })) return;
        }
    };
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& ex) {
        throw std::runtime_error(std::string(name) + " worker could not start: " + ex.what());
    }
}

void PeriodicWorker::stop() {
    {
        std::lock_guard lock(control_->mu);
        control_->stopping = true;
    }
    control_->cv.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace velk::kit
