#include "core/write_back_room.h"

namespace velk::core::store {

std::int64_t WriteBackRoom::cost_of(std::uint64_t bytes) {
    const auto b = static_cast<std::int64_t>(bytes);
    return (b + kPage - 1) / kPage * kPage + kPage;
}

bool WriteBackRoom::take(std::uint64_t bytes) {
    const std::int64_t need = cost_of(bytes);
    std::lock_guard lock(mu_);
    if (untold_) return true;
    if (!(measured_ && left_ - need >= kTight) && !fits_locked(need)) return false;
    left_ -= need;
    unsettled_ += need;
    return true;
}

bool WriteBackRoom::fits_locked(std::int64_t need) {
    for (bool settled = false;; settled = true) {
        const std::optional<std::uint64_t> free = free_();
        if (!free) {
            untold_ = true;
            return true;
        }
        measured_ = true;
        left_ = static_cast<std::int64_t>(*free) - unsettled_;
        if (left_ >= need) return true;
        // Nothing written since the last write-back: the disk has no room.
        if (settled || unsettled_ == 0) return false;
        settle_();
        unsettled_ = 0;
    }
}

}  // namespace velk::core::store
