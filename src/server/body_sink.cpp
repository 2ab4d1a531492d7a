#include "server/body_sink.h"

#include <utility>

namespace velk::server {

bool BodySink::reserve(std::uint64_t length, std::function<void()> wake) {
    if (admitted()) return true;
    if (length > charged_) {
        if (!account_.take(length - charged_, std::move(wake), &place_)) return false;
        charged_ = length;
    }
    reserved_ = true;
    return true;
}

void BodySink::charge_to(std::uint64_t size) {
    if (size <= charged_) return;
    account_.force(size - charged_);
    charged_ = size;
}

bool BodySink::to_file() {
    if (file_) return true;
    if (!spool_dir_) {
        ec_ = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    return spool();
}

// The file starts with what was held; the memory it held goes back.
bool BodySink::spool() {
    file_ = core::SpooledBody::create(*spool_dir_, digest_, ec_);
    if (file_ && !held_.empty()) file_->append(held_, ec_);
    std::string().swap(held_);
    release();
    if (ec_) file_.reset();
    return !ec_;
}

bool BodySink::append(std::string_view data) {
    if (ec_) return false;
    if (!file_) {
        if (!spool_dir_ || held_.size() + data.size() <= spool_threshold) {
            if (reserved_ || !declared_) charge_to(held_.size() + data.size());
            held_.append(data);
            return true;
        }
        if (!spool()) return false;
    }
    if (!file_->append(data, ec_)) {
        file_.reset();
        return false;
    }
    return true;
}

std::string& BodySink::held_for(std::uint64_t length) {
    charge_to(length);
    return held_;
}

void BodySink::release() {
    place_.reset();
    if (charged_ > 0) account_.give(charged_);
    charged_ = 0;
    reserved_ = false;
}

}  // namespace velk::server
