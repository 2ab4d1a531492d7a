#include "server/http_h2_guard.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velk::server::h2 {

namespace {

constexpr std::size_t preface_size = 24;
constexpr std::uint8_t type_headers = 0x1;
constexpr std::uint8_t type_continuation = 0x9;
constexpr std::uint8_t flag_end_stream = 0x1;
constexpr std::uint8_t flag_end_headers = 0x4;
constexpr std::uint8_t flag_padded = 0x8;
constexpr std::uint8_t flag_priority = 0x20;
constexpr std::size_t priority_size = 5;
// What a shortened string becomes: longer than the decoder's table can
// hold (4,096 bytes, the protocol's default, which we never raise), so that
// as an indexed field it empties the table as the long one would have.
constexpr std::size_t stand_in_size = 4097;
// A block held past this keeps its room for the next one no longer.
constexpr std::size_t kept_room = 64 * 1024;

struct FrameHead {
    std::size_t length;
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
};

FrameHead read_head(const std::uint8_t* h) {
    return {(std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2], h[3], h[4],
            static_cast<std::int32_t>(((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                                      (std::uint32_t{h[7]} << 8) | h[8])};
}

void put_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags, std::int32_t stream) {
    const auto id = static_cast<std::uint32_t>(stream);
    const char h[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                       static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
                       static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
    out.append(h, sizeof h);
}

// An HPACK integer of `prefix` bits at `i`; false when it does not end
// within the fragment or does not fit 32 bits.
inline bool read_int(std::string_view in, std::size_t& i, int prefix, std::uint64_t& value) {
    if (i >= in.size()) return false;
    const std::uint64_t mask = (1u << prefix) - 1;
    value = static_cast<std::uint8_t>(in[i++]) & mask;
    if (value < mask) [[likely]]
        return true;
    for (int shift = 0; shift <= 28; shift += 7) {
        if (i >= in.size()) return false;
        auto b = static_cast<std::uint8_t>(in[i++]);
        value += std::uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) return value <= 0xffffffffu;
    }
    return false;
}

void put_int(std::string& out, std::uint8_t first, int prefix, std::uint64_t value) {
    const std::uint64_t mask = (1u << prefix) - 1;
    if (value < mask) {
        out.push_back(static_cast<char>(first | value));
        return;
    }
    out.push_back(static_cast<char>(first | mask));
    value -= mask;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The block's fragment and the HEADERS frame's priority fields, from its
// frames as they came; false when a frame's padding does not fit it.
bool read_block(const std::uint8_t* frames, std::size_t n, std::string& fragment, std::string& priority) {
    std::size_t at = 0;
    bool first = true;
    while (at + 9 <= n) {
        FrameHead h = read_head(frames + at);
        const auto* payload = frames + at + 9;
        std::size_t begin = 0, end = h.length;
        if (first) {
            if (h.flags & flag_padded) {
                if (h.length < 1) return false;
                std::size_t pad = payload[0];
                begin = 1;
                if (pad > end - begin) return false;
                end -= pad;
            }
            if (h.flags & flag_priority) {
                if (end - begin < priority_size) return false;
                priority.assign(reinterpret_cast<const char*>(payload + begin), priority_size);
                begin += priority_size;
            }
        }
        fragment.append(reinterpret_cast<const char*>(payload + begin), end - begin);
        at += 9 + h.length;
        first = false;
    }
    return at == n;
}

}  // namespace

HeaderBlockGuard::HeaderBlockGuard(std::size_t longest_string, std::size_t most_fields)
    : longest_string_(longest_string), most_fields_(most_fields), preface_left_(preface_size) {}

bool HeaderBlockGuard::shorten(std::string_view in, std::size_t longest, std::size_t most_fields, std::string& out) {
    out.clear();
    std::size_t i = 0, copied = 0, fields = 0;
    bool changed = false;
    // The representation from `start` to `i` goes.
    auto drop = [&](std::size_t start) {
        if (start > copied) out.append(in.data() + copied, start - copied);
        copied = i;
        changed = true;
    };
    while (i < in.size()) {
        const std::size_t start = i;
        const auto b = static_cast<std::uint8_t>(in[i]);
        std::uint64_t index = 0;
        if (b & 0x80) {  // indexed field
            // A run of them in a byte each (an index below 127) at once.
            std::size_t run = i;
            while (run < in.size() && static_cast<std::uint8_t>(in[run]) > 0x80 &&
                   static_cast<std::uint8_t>(in[run]) < 0xff)
                ++run;
            if (run > i) {
                const std::size_t kept = fields >= most_fields ? 0 : std::min(run - i, most_fields - fields);
                fields += run - i;
                i += kept;
                const std::size_t gone = i;
                i = run;
                if (gone < run) drop(gone);
                continue;
            }
            if (!read_int(in, i, 7, index)) return false;
            if (++fields > most_fields) drop(start);
            continue;
        }
        if ((b & 0xe0) == 0x20) {  // table size update
            if (!read_int(in, i, 5, index)) return false;
            continue;
        }
        // A literal: with indexing (01), without or never indexed (0000,
        // 0001); its name is a string of its own when its index is 0. Past
        // the most fields, one that adds nothing to the table goes.
        const bool indexing = b & 0x40;
        const bool goes = ++fields > most_fields && !indexing;
        if (!read_int(in, i, indexing ? 6 : 4, index)) return false;
        for (int strings = index == 0 ? 2 : 1; strings > 0; --strings) {
            const std::size_t string_start = i;
            std::uint64_t length = 0;
            if (!read_int(in, i, 7, length) || length > in.size() - i) return false;
            if (length > longest && !goes) {
                out.append(in.substr(copied, string_start - copied));
                put_int(out, 0x00, 7, stand_in_size);
                out.append(stand_in_size, 'x');
                copied = i + length;
                changed = true;
            }
            i += length;
        }
        if (goes) drop(start);
    }
    if (!changed) return false;
    out.append(in.substr(copied));
    return true;
}

// The block has ended: on it goes, shortened if it has to be.
bool HeaderBlockGuard::end_block(const Pass& pass) {
    std::string fragment, priority, shortened;
    bool ok;
    if (held_.size() > most_fields_ && read_block(held_.data(), held_.size(), fragment, priority) &&
        shorten(fragment, longest_string_, most_fields_, shortened)) {
        // The block again, in as many frames as it needs (no more than it
        // came in: it is shorter), without its padding.
        std::string out;
        std::size_t at = 0;
        bool first = true;
        do {
            std::size_t room = guard_frame_limit - (first ? priority.size() : 0);
            std::size_t n = std::min(room, shortened.size() - at);
            bool last = at + n == shortened.size();
            std::uint8_t flags = last ? flag_end_headers : 0;
            if (first) flags |= block_flags_ & (flag_end_stream | flag_priority);
            put_head(out, n + (first ? priority.size() : 0), first ? type_headers : type_continuation, flags,
                     block_stream_);
            if (first) out += priority;
            out.append(shortened, at, n);
            at += n;
            first = false;
        } while (at < shortened.size());
        oversized_stream_ = block_stream_;
        ok = pass(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
        oversized_stream_ = 0;
    } else {
        ok = pass(held_.data(), held_.size());
    }
    in_block_ = false;
    held_.clear();
    if (held_.capacity() > kept_room) std::vector<std::uint8_t>().swap(held_);
    return ok;
}

// The held block goes on as it came: it did not go as a block should, and
// nghttp2 answers it as the protocol says.
bool HeaderBlockGuard::flush_block(const Pass& pass) {
    bool ok = held_.empty() || pass(held_.data(), held_.size());
    in_block_ = false;
    held_.clear();
    return ok;
}

bool HeaderBlockGuard::frame_done(const Pass& pass) {
    return (head_[4] & flag_end_headers) ? end_block(pass) : true;
}

bool HeaderBlockGuard::feed(const std::uint8_t* data, std::size_t n, const Pass& pass) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + n;
    // The bytes that go on as they came, not yet passed.
    const std::uint8_t* run = p;
    auto flush = [&](const std::uint8_t* upto) {
        bool ok = upto == run || pass(run, static_cast<std::size_t>(upto - run));
        run = upto;
        return ok;
    };
    if (preface_left_ > 0) {
        std::size_t k = std::min(preface_left_, n);
        preface_left_ -= k;
        p += k;
    }
    while (p < end) {
        if (payload_left_ > 0) {
            std::size_t k = std::min<std::size_t>(payload_left_, end - p);
            if (!passing_) {
                held_.insert(held_.end(), p, p + k);
                run = p + k;
            }
            p += k;
            payload_left_ -= k;
            if (payload_left_ == 0 && !passing_ && !frame_done(pass)) return false;
            continue;
        }
        // A frame's header: read in place when it is whole here, else
        // gathered (and passed on only once its frame's kind is known).
        const std::uint8_t* head = nullptr;
        const std::uint8_t* head_at = p;
        if (head_have_ == 0 && end - p >= 9) {
            std::memcpy(head_, p, 9);
            head = p;
            p += 9;
        } else {
            if (head_have_ == 0 && !flush(p)) return false;
            std::size_t k = std::min<std::size_t>(9 - head_have_, end - p);
            std::memcpy(head_ + head_have_, p, k);
            head_have_ += k;
            p += k;
            run = p;
            if (head_have_ < 9) break;
        }
        head_have_ = 0;
        const FrameHead h = read_head(head_);
        const bool continues = h.type == type_continuation && in_block_ && h.stream == block_stream_;
        const bool holds = (h.type == type_headers && !in_block_) || continues;
        const bool fits = h.length <= guard_frame_limit && (!continues || block_frames_ <= guard_max_continuations);
        if (holds && fits) {
            header_bytes_ += h.length;
            if (h.type == type_headers) {
                in_block_ = true;
                ++blocks_begun_;
                block_stream_ = h.stream;
                block_flags_ = h.flags;
                block_frames_ = 0;
                // A block of one frame, here whole, goes on in place when it
                // has nothing to shorten (as most have too few bytes to).
                if (head && (h.flags & flag_end_headers) && static_cast<std::size_t>(end - p) >= h.length) {
                    std::string fragment, priority, shortened;
                    if (h.length <= most_fields_ || !read_block(head, 9 + h.length, fragment, priority) ||
                        !shorten(fragment, longest_string_, most_fields_, shortened)) {
                        in_block_ = false;
                        p += h.length;
                        continue;
                    }
                }
            }
            ++block_frames_;
            if (head && !flush(head_at)) return false;
            held_.insert(held_.end(), head_, head_ + 9);
            run = p;
            passing_ = false;
            payload_left_ = h.length;
            if (h.length == 0 && !frame_done(pass)) return false;
            continue;
        }
        // Any other frame goes on as it comes, after a block it cut short.
        if (in_block_) {
            if (head && !flush(head_at)) return false;
            if (!flush_block(pass)) return false;
            run = head ? head_at : p;
        }
        if (!head && !pass(head_, 9)) return false;
        passing_ = true;
        payload_left_ = h.length;
    }
    return flush(p);
}

}  // namespace velk::server::h2
