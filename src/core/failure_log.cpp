#include "core/failure_log.h"

#include <fmt/format.h>

#include <cstdio>

namespace velk::core {

FailureLog::FailureLog(std::string what, std::chrono::milliseconds interval, Sink sink, Clock clock)
    : what_(std::move(what)), interval_(interval), sink_(std::move(sink)), clock_(std::move(clock)) {
    if (!sink_) sink_ = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void FailureLog::failed(std::string_view message) {
    std::string line;
    {
        std::lock_guard lock(mu_);
        auto now = clock_();
        if (last_line_ && now - *last_line_ < interval_) {
            ++unlogged_;
            return;
        }
        line = unlogged_ == 0 ? fmt::format("{}: {}", what_, message)
                              : fmt::format("{}: {} ({} more failures since the last line)", what_, message, unlogged_);
        last_line_ = now;
        unlogged_ = 0;
    }
    sink_(line);
}

void FailureLog::succeeded() {
    std::string line;
    {
        std::lock_guard lock(mu_);
        if (!last_line_) return;
        if (unlogged_ > 0) line = fmt::format("{}: {} more failures, then success", what_, unlogged_);
        last_line_.reset();
        unlogged_ = 0;
    }
    if (!line.empty()) sink_(line);
}

}  // namespace velk::core
