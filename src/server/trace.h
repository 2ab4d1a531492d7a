// The request trace: one entry per AWS request the dispatcher answers, kept
// in memory (the 10,000 most recent) and, with `--trace`, written to a file
// as one line of JSON each. Request bodies and credentials are never part of
// an entry.
//
// TraceLog is thread-safe: one mutex serialises appends and listings, and the
// file is written while holding it so that lines appear whole and in append
// order. A listing holds the mutex only to copy a few pointers: entries are
// kept as their JSON text, made once when they are appended and never
// changed, so that a listing of the whole ring (megabytes) is written out
// while calls go on appending.
#pragma once

#include "core/file_body.h"
#include "core/request.h"
#include "core/sigv4.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server::trace {

inline constexpr std::size_t max_recent_entries = 10000;
inline constexpr std::size_t max_trace_id_chars = 256;
// Every text of an entry (path, operation, error code, ...) is cut to this
// many characters when it is appended, so that the ring of recent entries
// stays small whatever targets and headers the requests carried.
inline constexpr std::size_t max_field_chars = 256;

struct TraceEntry {
    std::string account_id;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error_code;
    std::string method;
    std::optional<std::string> operation;
    std::string outcome;
    std::string path;
    std::string region;
    std::string request_id;
    std::optional<std::string> service;
    std::uint16_t status = 0;
    std::int64_t timestamp_ms = 0;
    std::optional<std::string> trace_id;

    // Compact JSON, members in ascending key order (the order above).
    std::string to_json() const;
};

// The trace id a request asks for: its "x-velk-trace-id" header when not
// empty, else its SigV4 access key id when that begins with "VELK"; each cut
// to 256 characters. The dispatcher passes the credential scope it has
// already read; the short form reads it.
std::optional<std::string> trace_id_of(const core::Request& request,
                                       const std::optional<core::CredentialScope>& scope);
std::optional<std::string> trace_id_of(const core::Request& request);

TraceEntry record_request(const core::Request& request, const core::RequestContext& context,
                          std::optional<std::string> service, std::optional<std::string> operation,
                          std::uint16_t status, std::string_view outcome, std::optional<std::string> error_code,
                          std::uint64_t duration_ms, std::optional<std::string> trace_id);

// Listings sent at once. A listing of the whole ring is megabytes, which
// the kernel takes in as fast as the I/O threads can copy them: a few at a
// time leave those threads to the calls, and the others wait their turn
// holding no thread. A listing waits at most `listing_wait_bound`, so that
// clients which stop reading cannot keep the others from their listings.
inline constexpr std::size_t max_listings_at_once = 4;
inline constexpr std::chrono::seconds listing_wait_bound{20};

// A listing's place in the line for a turn to be sent. Once given, the
// ticket holds the turn until it is destroyed, which gives the turn to the
// next in line; a ticket destroyed before its turn leaves the line.
// Thread-safe.
class ListingTicket {
public:
    ~ListingTicket();
    ListingTicket(const ListingTicket&) = delete;
    ListingTicket& operator=(const ListingTicket&) = delete;

    bool granted() const;
    // Calls `wake` once the turn is given: at once when it already is, else
    // from the thread that gives it, under the line's lock (`wake` must not
    // block nor come back to the ticket).
    void subscribe(std::function<void()> wake);
    // Once this returns, `wake` is not running and is not called any more.
    void unsubscribe();

    struct Line;  // in trace.cpp
    explicit ListingTicket(std::shared_ptr<Line> line) : line_(std::move(line)) {}

private:
    std::shared_ptr<Line> line_;
    // Under the line's lock.
    bool granted_ = false;
    std::function<void()> wake_;
    std::list<ListingTicket*>::iterator place_;
    friend struct Line;
    friend class TraceLog;
};

struct TraceBlock;  // a run of appended entries, in trace.cpp

// One listing as the log stood when it was taken: its text,
// {"dropped_entries":n,"entries":[...],"max_recent_entries":10000}, is read
// in pieces at offsets (as an answer's body is sent) and made from the
// entries as they are read. It keeps the entries it lists alive, whatever
// the log appends or drops meanwhile.
class TraceListing final : public core::ByteSource {
public:
    std::uint64_t size() const { return head_.size() + body_size() + tail().size(); }
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const override;
    // The whole text.
    std::string text() const;

private:
    friend class TraceLog;
    static std::string_view tail();
    std::uint64_t body_size() const { return ends_.empty() ? 0 : ends_.back(); }

    std::vector<std::shared_ptr<const TraceBlock>> blocks_;
    std::shared_ptr<const ListingTicket> turn_;  // given back once the answer is done with the listing
    std::string head_;
    // The entries listed, oldest first, and where each ends in the text
    // after the head (each but the first preceded by its comma).
    std::vector<std::string_view> entries_;
    std::vector<std::uint64_t> ends_;
};

class TraceLog {
public:
    TraceLog();
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Creates or empties `path` and writes every later entry to it. The error
    // is the system's text.
    std::expected<void, std::string> open_file(const std::filesystem::path& path);

    void append(TraceEntry entry);

    // {"dropped_entries":n,"entries":[...],"max_recent_entries":10000}, the
    // entries oldest first; with a filter only those whose trace id equals it.
    // The listing keeps `turn` until its last holder lets go.
    std::shared_ptr<const TraceListing> snapshot(const std::optional<std::string>& trace_id,
                                                 std::shared_ptr<const ListingTicket> turn = nullptr) const;
    // The same listing's whole text.
    std::string listing(const std::optional<std::string>& trace_id) const;

    // A place in the line of listings to be sent, given its turn at once
    // when fewer than `max_listings_at_once` hold one.
    std::shared_ptr<ListingTicket> line_up_for_listing() const;

    std::size_t size() const;

    // Whether entries also go to a file: an append then writes to the disk.
    bool writes_file() const { return to_file_.load(std::memory_order_relaxed); }

private:
    void write_line_locked(const std::string& line);

    mutable std::mutex mu_;
    std::shared_ptr<ListingTicket::Line> listing_line_;
    std::FILE* out_ = nullptr;
    std::filesystem::path out_path_;
    std::uint64_t out_size_ = 0;   // bytes of whole lines written so far
    bool out_dirty_ = false;       // a failed write may have left a partial line
    // The recent entries, oldest first: from `first_` in the front block to
    // `last_count_` in the back one. A block's entries are written once, at
    // a place no listing reads yet, and never changed.
    std::deque<std::shared_ptr<TraceBlock>> blocks_;
    std::size_t first_ = 0;
    std::size_t last_count_ = 0;
    std::size_t size_ = 0;
    std::uint64_t dropped_entries_ = 0;
    std::atomic<bool> to_file_{false};  // out_ was set
};

}  // namespace velk::server::trace
