#include "server/trace.h"

#include "core/clock.h"
#include "core/platform.h"
#include "core/sigv4.h"
#include "protocol/json.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velk::server::trace {

namespace {

void put_key(std::string& out, std::string_view key) {
    if (out.back() != '{') out.push_back(',');
    protocol::json::write_string(out, key);
    out.push_back(':');
}

void put_string(std::string& out, std::string_view key, std::string_view value) {
    put_key(out, key);
    protocol::json::write_string(out, value);
}

void put_optional(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    put_key(out, key);
    if (value)
        protocol::json::write_string(out, *value);
    else
        out += "null";
}

void put_number(std::string& out, std::string_view key, std::int64_t value) {
    put_key(out, key);
    out += std::to_string(value);
}


}  // namespace

std::string TraceEntry::to_json() const {
    std::string out = "{";
    put_string(out, "account_id", account_id);
    put_number(out, "duration_ms", static_cast<std::int64_t>(duration_ms));
    put_optional(out, "error_code", error_code);
    put_string(out, "method", method);
    put_optional(out, "operation", operation);
    put_string(out, "outcome", outcome);
    put_string(out, "path", path);
    put_string(out, "region", region);
    put_string(out, "request_id", request_id);
    put_optional(out, "service", service);
    put_number(out, "status", status);
    put_number(out, "timestamp_ms", timestamp_ms);
    put_optional(out, "trace_id", trace_id);
    out.push_back('}');
    return out;
}

namespace {

// The first `n` UTF-8 characters of `s` (all of it when shorter).
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        i += len;
        ++count;
    }
    return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

std::optional<std::string> trace_id_of(const core::Request& request,
                                       const std::optional<core::CredentialScope>& scope) {
    if (auto h = request.header("x-velk-trace-id"); h && !h->empty()) return first_chars(*h, max_trace_id_chars);
    if (scope && scope->access_key_id.starts_with("VELK")) return first_chars(scope->access_key_id, max_trace_id_chars);
    return std::nullopt;
}

std::optional<std::string> trace_id_of(const core::Request& request) {
    return trace_id_of(request, core::sigv4::request_scope(request));
}

TraceEntry record_request(const core::Request& request, const core::RequestContext& context,
                          std::optional<std::string> service, std::optional<std::string> operation,
                          std::uint16_t status, std::string_view outcome, std::optional<std::string> error_code,
                          std::uint64_t duration_ms, std::optional<std::string> trace_id) {
    TraceEntry e;
    e.timestamp_ms = core::clock::now_ms();
    e.duration_ms = duration_ms;
    e.request_id = context.request_id;
    e.account_id = context.account_id;
    e.region = context.region;
    e.method = request.method;
    e.path = request.path;
    e.service = std::move(service);
    e.operation = std::move(operation);
    e.error_code = std::move(error_code);
    e.status = status;
    e.outcome = std::string(outcome);
    e.trace_id = std::move(trace_id);
    return e;
}

TraceLog::TraceLog() : listing_line_(std::make_shared<ListingTicket::Line>()) {}

TraceLog::~TraceLog() {
    if (out_) std::fclose(out_);
}

std::expected<void, std::string> TraceLog::open_file(const std::filesystem::path& path) {
    // Owner-only: the trace names every operation and resource used.
    std::error_code ec;
    std::FILE* f = core::platform::open_private_for_writing(path, ec);
    if (!f) return std::unexpected(std::string(std::strerror(ec.value())));
    // Each entry is handed to the system as one whole line and flushed at
    // once, so the stream keeps no buffer in which half a line could linger.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::lock_guard lock(mu_);
    if (out_) std::fclose(out_);
    out_ = f;
    to_file_.store(true, std::memory_order_relaxed);
    out_path_ = path;
    out_size_ = 0;
    out_dirty_ = false;
    return {};
}

// A failed write may leave part of a line in the file. The file is cut back
// to its last whole line so that the next entry starts a line of its own;
// where cutting is impossible (a device, a pipe) the next entry starts with a
// line break instead.
void TraceLog::write_line_locked(const std::string& line) {
    std::string buf;
    const std::string* data = &line;
    if (out_dirty_) {
        buf.reserve(line.size() + 1);
        buf.push_back('\n');
        buf += line;
        data = &buf;
    }
    std::size_t written = std::fwrite(data->data(), 1, data->size(), out_);
    if (written != data->size()) {
        int err = errno;
        std::clearerr(out_);
        spdlog::error("Could not write request trace entry error=\"{}\"", std::strerror(err ? err : EIO));
        if (written > 0 || out_dirty_) {
            std::error_code ec;
            std::filesystem::resize_file(out_path_, out_size_, ec);
            if (!ec && std::fseek(out_, static_cast<long>(out_size_), SEEK_SET) == 0)
                out_dirty_ = false;
            else
                out_dirty_ = true;
        }
        return;
    }
    out_size_ += data->size();
    out_dirty_ = false;
    if (std::fflush(out_) != 0) {
        int err = errno;
        std::clearerr(out_);
        spdlog::error("Could not flush request trace entry error=\"{}\"", std::strerror(err ? err : EIO));
    }
}

namespace {

void bound(std::string& s) {
    if (s.size() > max_field_chars) s = first_chars(s, max_field_chars);
}

void bound(std::optional<std::string>& s) {
    if (s) bound(*s);
}

}  // namespace

// Entries in runs of a fixed size, so that a listing copies one pointer per
// run rather than one per entry.
inline constexpr std::size_t block_entries = 256;

struct TraceLine {
    std::optional<std::string> trace_id;
    std::string json;
};

struct TraceBlock {
    std::array<TraceLine, block_entries> lines;
};

void TraceLog::append(TraceEntry entry) {
    for (auto* field : {&entry.account_id, &entry.method, &entry.outcome, &entry.path, &entry.region,
                        &entry.request_id})
        bound(*field);
    for (auto* field : {&entry.error_code, &entry.operation, &entry.service, &entry.trace_id}) bound(*field);
    std::string json = entry.to_json();
    TraceLine line{std::move(entry.trace_id), std::move(json)};
    std::lock_guard lock(mu_);
    if (out_) {
        std::string file_line;
        file_line.reserve(line.json.size() + 1);
        file_line += line.json;
        file_line.push_back('\n');
        write_line_locked(file_line);
    }
    if (size_ >= max_recent_entries) {
        if (++first_ == block_entries) {
            blocks_.pop_front();
            first_ = 0;
        }
        ++dropped_entries_;
    } else {
        ++size_;
    }
    if (blocks_.empty() || last_count_ == block_entries) {
        blocks_.push_back(std::make_shared<TraceBlock>());
        last_count_ = 0;
    }
    blocks_.back()->lines[last_count_++] = std::move(line);
}

std::shared_ptr<const TraceListing> TraceLog::snapshot(const std::optional<std::string>& trace_id,
                                                       std::shared_ptr<const ListingTicket> turn) const {
    auto out = std::make_shared<TraceListing>();
    out->turn_ = std::move(turn);
    std::size_t first = 0, last_count = 0, size = 0;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        out->blocks_.assign(blocks_.begin(), blocks_.end());
        first = first_;
        last_count = last_count_;
        size = size_;
        dropped = dropped_entries_;
    }
    out->head_ = "{\"dropped_entries\":" + std::to_string(dropped) + ",\"entries\":[";
    if (!trace_id) {
        out->entries_.reserve(size);
        out->ends_.reserve(size);
    }
    std::uint64_t end = 0;
    const auto& blocks = out->blocks_;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::size_t from = b == 0 ? first : 0;
        std::size_t to = b + 1 == blocks.size() ? last_count : block_entries;
        for (std::size_t i = from; i < to; ++i) {
            const TraceLine& line = blocks[b]->lines[i];
            if (trace_id && (!line.trace_id || *line.trace_id != *trace_id)) continue;
            end += line.json.size() + (out->entries_.empty() ? 0 : 1);
            out->entries_.emplace_back(line.json);
            out->ends_.push_back(end);
        }
    }
    return out;
}

std::string TraceLog::listing(const std::optional<std::string>& trace_id) const { return snapshot(trace_id)->text(); }

struct ListingTicket::Line {
    std::mutex mu;
    std::size_t granted = 0;
    std::list<ListingTicket*> waiting;  // oldest first

    // Under `mu`.
    static void grant(ListingTicket& t) {
        t.granted_ = true;
        if (t.wake_) t.wake_();
    }
};

std::shared_ptr<ListingTicket> TraceLog::line_up_for_listing() const {
    auto ticket = std::make_shared<ListingTicket>(listing_line_);
    auto& line = *listing_line_;
    std::lock_guard lock(line.mu);
    if (line.granted < max_listings_at_once) {
        ++line.granted;
        ticket->granted_ = true;
    } else {
        ticket->place_ = line.waiting.insert(line.waiting.end(), ticket.get());
    }
    return ticket;
}

ListingTicket::~ListingTicket() {
    std::lock_guard lock(line_->mu);
    if (!granted_) {
        line_->waiting.erase(place_);
    } else if (line_->waiting.empty()) {
        --line_->granted;
    } else {
        ListingTicket* next = line_->waiting.front();
        line_->waiting.pop_front();
        Line::grant(*next);
    }
}

bool ListingTicket::granted() const {
    std::lock_guard lock(line_->mu);
    return granted_;
}

void ListingTicket::subscribe(std::function<void()> wake) {
    std::lock_guard lock(line_->mu);
    if (granted_)
        wake();
    else
        wake_ = std::move(wake);
}

void ListingTicket::unsubscribe() {
    std::lock_guard lock(line_->mu);
    wake_ = nullptr;
}

std::size_t TraceLog::size() const {
    std::lock_guard lock(mu_);
    return size_;
}

std::string_view TraceListing::tail() {
    static const std::string text = "],\"max_recent_entries\":" + std::to_string(max_recent_entries) + "}";
    return text;
}

std::size_t TraceListing::read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const {
    ec.clear();
    const std::uint64_t body_start = head_.size(), body_end = body_start + body_size();
    std::size_t done = 0;
    auto put = [&](std::string_view from, std::uint64_t at) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(from.size() - at, n - done));
        std::memcpy(into + done, from.data() + at, k);
        done += k;
        offset += k;
    };
    if (done < n && offset < body_start) put(head_, offset);
    if (done < n && offset >= body_start && offset < body_end) {
        // The entry the offset falls in, then the ones after it in turn.
        std::size_t i = static_cast<std::size_t>(
            std::upper_bound(ends_.begin(), ends_.end(), offset - body_start) - ends_.begin());
        while (done < n && i < entries_.size()) {
            std::uint64_t start = i == 0 ? 0 : ends_[i - 1];
            std::uint64_t at = offset - body_start - start;
            if (i > 0 && at == 0) {
                into[done++] = ',';
                ++offset;
                continue;
            }
            put(entries_[i], i > 0 ? at - 1 : at);
            if (offset - body_start == ends_[i]) ++i;
        }
    }
    if (done < n && offset >= body_end) {
        std::string_view t = tail();
        if (offset - body_end < t.size()) put(t, offset - body_end);
    }
    return done;
}

std::string TraceListing::text() const {
    std::string out(static_cast<std::size_t>(size()), '\0');
    std::error_code ec;
    std::size_t have = 0;
    while (have < out.size()) {
        std::size_t n = read_at(have, out.data() + have, out.size() - have, ec);
        if (n == 0) break;
        have += n;
    }
    return out;
}

}  // namespace velk::server::trace
