#include "services/lambda/runs_in_flight.h"

#include "services/lambda/invoke.h"

#include <spdlog/spdlog.h>

#include <string_view>
#include <variant>

namespace velk::lambda::service {

namespace {

// What ending a run of the executor's kind comes to.
std::string_view stop_of(const Executor& executor) {
    struct Says {
        std::string_view operator()(const CommandExecutor&) const { return "its command is sent SIGTERM"; }
        std::string_view operator()(const HttpExecutor&) const { return "its HTTP request is aborted"; }
        std::string_view operator()(const InlineExecutor&) const { return "its handler is stopped"; }
        std::string_view operator()(const ContainerExecutor&) const { return "its container is removed"; }
    };
    return std::visit(Says{}, executor.kind);
}

}  // namespace

void RunsInFlight::log_stop(const Job& job) {
    spdlog::warn("function still running at the end of the stop grace; {} function={} request_id={}",
                 stop_of(job.executor), function_name_of(job.arn), job.request_id);
}

executor::ExecutorOutcome RunsInFlight::run(const Job& job, executor::WarmPool* pool) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mu_);
        id = ++next_;
        runs_.emplace(id, &job);
        if (stopped_) log_stop(job);
    }
    struct Leave {
        RunsInFlight& runs;
        std::uint64_t id;
        ~Leave() {
            std::lock_guard lock(runs.mu_);
            runs.runs_.erase(id);
        }
    } leave{*this, id};
    return executor::with_timeout(job, pool, &cutoff_);
}

void RunsInFlight::stop_all() {
    {
        std::lock_guard lock(mu_);
        if (std::exchange(stopped_, true)) return;
        for (const auto& [id, job] : runs_) log_stop(*job);
    }
    cutoff_.cut();
}

}  // namespace velk::lambda::service
