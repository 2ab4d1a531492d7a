#include "core/write_back_room.h"

#include "core/platform.h"

#include <sys/stat.h>

#include <map>

namespace velk::core::store {

std::shared_ptr<WriteBackRoom> WriteBackRoom::of(const std::filesystem::path& dir) {
    if (!platform::on_fuse(dir)) return nullptr;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return nullptr;
    static std::mutex mu;
    static auto* rooms = new std::map<dev_t, std::weak_ptr<WriteBackRoom>>;  // outlives every writer
    std::lock_guard lock(mu);
    std::erase_if(*rooms, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = (*rooms)[st.st_dev];
    auto room = slot.lock();
    if (!room) {
        room = std::make_shared<WriteBackRoom>([dir] { return platform::free_space(dir); },
                                               [dir] { platform::settle_file_system(dir); },
                                               platform::block_bytes(dir));
        slot = room;
    }
    return room;
}

std::int64_t WriteBackRoom::cost_of(std::uint64_t size, std::uint64_t end) const {
    const auto blocks = [&](std::uint64_t bytes) {
        return (static_cast<std::int64_t>(bytes) + block_ - 1) / block_;
    };
    return end > size ? (blocks(end) - blocks(size)) * block_ : 0;
}

bool WriteBackRoom::take(std::uint64_t size, std::uint64_t end) {
    const std::int64_t need = cost_of(size, end);
    if (need == 0) return true;  // within the block the file ends in
    std::lock_guard lock(mu_);
    if (untold_) return true;
    if (left_ - need < kTight && !fits_locked(need)) return false;
    left_ -= need;
    unsettled_ += need;
    return true;
}

bool WriteBackRoom::fits_locked(std::int64_t need) {
    const std::int64_t slack = kSlackBlocks * block_;
    for (bool settled = false;; settled = true) {
        const std::optional<std::uint64_t> free = free_();
        if (!free) {
            untold_ = true;
            return true;
        }
        left_ = static_cast<std::int64_t>(*free) - unsettled_;
        if (left_ - slack >= need) return true;
        // Nothing written since the last write-back: the disk has no room.
        if (settled || unsettled_ == 0) return false;
        settle_();
        unsettled_ = 0;
    }
}

}  // namespace velk::core::store
