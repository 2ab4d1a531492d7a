#include "services/lambda/direct_runs.h"

#include "core/failure_log.h"
#include "kit/thread_name.h"

#include <algorithm>

namespace velk::lambda::service {

namespace {

core::FailureLog& rows_log() {
    static core::FailureLog log("Lambda running rows");
    return log;
}

}  // namespace

void DirectRuns::begin(Row row) {
    bool first;
    {
        std::lock_guard lock(mu_);
        std::string id = row.id;
        runs_.insert_or_assign(std::move(id), Run{std::move(row), std::chrono::steady_clock::now()});
        first = pending_++ == 0;
    }
    // The writer sleeps until the oldest pending run is due; a run that
    // comes after it is due later, so only the first wakes it.
    if (first) cv_.notify_one();
}

DirectRuns::Ending DirectRuns::end(std::string_view id) {
    std::unique_lock lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return Ending::drop;
    cv_.wait(lock, [&] { return it->second.stage != Stage::writing; });
    Ending ending = it->second.stage == Stage::written ? Ending::update
                    : it->second.forgotten            ? Ending::drop
                                                      : Ending::insert;
    if (it->second.stage == Stage::pending && !it->second.forgotten) --pending_;
    runs_.erase(it);
    return ending;
}

std::vector<DirectRuns::Row> DirectRuns::unwritten() const {
    std::lock_guard lock(mu_);
    std::vector<Row> out;
    for (const auto& [id, run] : runs_)
        if (run.stage != Stage::written && !run.forgotten) out.push_back(run.row);
    return out;
}

void DirectRuns::forget_all() {
    std::lock_guard lock(mu_);
    for (auto& [id, run] : runs_) {
        if (run.forgotten) continue;
        run.forgotten = true;
        if (run.stage == Stage::pending) --pending_;
    }
}

void DirectRuns::start(Writer writer) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    stopping_ = false;
    writer_ = std::move(writer);
    thread_ = std::thread([this] {
        kit::set_current_thread_name("velk-lambda-rows");
        loop();
    });
}

void DirectRuns::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();
}

void DirectRuns::loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (pending_ == 0) {
            cv_.wait(lock, [&] { return stopping_ || pending_ > 0; });
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<Row> rows;
        for (auto& [id, run] : runs_) {
            if (run.stage != Stage::pending || run.forgotten) continue;
            if (run.started + kRowDelay <= now) {
                run.stage = Stage::writing;
                --pending_;
                rows.push_back(run.row);
            } else {
                next = std::min(next, run.started + kRowDelay);
            }
        }
        if (rows.empty()) {
            cv_.wait_until(lock, next);
            continue;
        }
        lock.unlock();
        auto written = writer_(rows);
        if (written) rows_log().succeeded();
        else rows_log().failed(written.error().code + ": " + written.error().message);
        lock.lock();
        for (const Row& row : rows) {
            auto it = runs_.find(row.id);
            if (it == runs_.end()) continue;
            if (written) {
                it->second.stage = Stage::written;
            } else {
                // Tried again one delay later.
                it->second.stage = Stage::pending;
                it->second.started = std::chrono::steady_clock::now();
                if (!it->second.forgotten) ++pending_;
            }
        }
        cv_.notify_all();
    }
}

}  // namespace velk::lambda::service
