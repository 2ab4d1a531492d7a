#include "server/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace velk::server::trace {
namespace {

core::RequestContext ctx() { return {"123456789012", "us-east-1", "rid", "http://x", std::nullopt}; }

core::Request req(core::HeaderList headers = {}) {
    core::Request r;
    r.method = "POST";
    r.path = "/";
    r.headers = std::move(headers);
    return r;
}

std::string auth(const std::string& key) {
    return "AWS4-HMAC-SHA256 Credential=" + key + "/20240101/us-east-1/sqs/aws4_request, SignedHeaders=host, Signature=0";
}

TEST(Trace, TraceIdFromHeaderOrVelkKey) {
    EXPECT_EQ(trace_id_of(req({{"x-velk-trace-id", "run-1"}})), "run-1");
    EXPECT_EQ(trace_id_of(req({{"authorization", auth("VELKTEST01")}})), "VELKTEST01");
    EXPECT_EQ(trace_id_of(req({{"authorization", auth("velktest")}})), std::nullopt);
    EXPECT_EQ(trace_id_of(req({{"x-velk-trace-id", ""}, {"authorization", auth("VELKX")}})), "VELKX");
    EXPECT_EQ(trace_id_of(req({{"x-velk-trace-id", std::string(300, 'a')}})), std::string(256, 'a'));
    EXPECT_EQ(trace_id_of(req()), std::nullopt);
}

TEST(Trace, EntryIsCompactJsonInKeyOrder) {
    auto e = record_request(req(), ctx(), "sqs", std::nullopt, 200, "success", std::nullopt, 3, std::nullopt);
    e.timestamp_ms = 42;
    EXPECT_EQ(e.to_json(),
              R"({"account_id":"123456789012","duration_ms":3,"error_code":null,"method":"POST","operation":null,)"
              R"("outcome":"success","path":"/","region":"us-east-1","request_id":"rid","service":"sqs","status":200,)"
              R"("timestamp_ms":42,"trace_id":null})");
}

TEST(Trace, ListingFiltersAndCaps) {
    TraceLog log;
    log.append(record_request(req(), ctx(), "a", {}, 200, "success", {}, 0, "run-1"));
    log.append(record_request(req(), ctx(), "b", {}, 200, "success", {}, 0, std::nullopt));
    log.append(record_request(req(), ctx(), "c", {}, 200, "success", {}, 0, "run-1"));
    auto only = log.listing("run-1");
    EXPECT_NE(only.find(R"("service":"a")"), std::string::npos);
    EXPECT_EQ(only.find(R"("service":"b")"), std::string::npos);
    EXPECT_LT(only.find(R"("service":"a")"), only.find(R"("service":"c")"));
    EXPECT_EQ(log.listing(std::string()), R"({"dropped_entries":0,"entries":[],"max_recent_entries":10000})");

    TraceLog big;
    for (int i = 0; i < 10001; ++i)
        big.append(record_request(req(), ctx(), std::to_string(i), {}, 200, "success", {}, 0, std::nullopt));
    EXPECT_EQ(big.size(), 10000u);
    auto text = big.listing(std::nullopt);
    EXPECT_TRUE(text.starts_with(R"({"dropped_entries":1,"entries":[{)")) << text.substr(0, 80);
    EXPECT_NE(text.find(R"("service":"1")"), std::string::npos);
    EXPECT_EQ(text.find(R"("service":"0")"), std::string::npos);
}

// A ring of 10,000 entries from requests with huge targets and names stays
// small: each text is cut when it is appended.
TEST(Trace, EntryFieldsAreBounded) {
    std::string huge(100000, 'p');
    core::Request r = req({{"x-velk-trace-id", huge}});
    r.method = huge;
    r.path = "/" + huge;
    core::RequestContext c{huge, huge, huge, "http://x", std::nullopt};
    TraceLog log;
    log.append(record_request(r, c, huge, huge, 400, huge, huge, 0, trace_id_of(r)));
    auto text = log.listing(std::nullopt);
    EXPECT_LT(text.size(), 12 * (max_field_chars + 32)) << text.size();
    for (const char* key : {"account_id", "error_code", "method", "operation", "outcome", "path", "region",
                            "request_id", "service", "trace_id"}) {
        auto at = text.find(std::string("\"") + key + "\":\"");
        ASSERT_NE(at, std::string::npos) << key;
        auto start = text.find(":\"", at) + 2;
        EXPECT_EQ(text.find('"', start) - start, max_field_chars) << key;
    }
    // Cuts fall between UTF-8 characters, never inside one.
    TraceLog utf8;
    std::string euros;
    for (int i = 0; i < 300; ++i) euros += "\u20ac";
    r = req();
    r.path = euros;
    utf8.append(record_request(r, ctx(), "sqs", {}, 200, "success", {}, 0, std::nullopt));
    EXPECT_NE(utf8.listing(std::nullopt).find("\"path\":\"" + euros.substr(0, 3 * max_field_chars) + "\""),
              std::string::npos);
}

// Entry `i` of a run: its service names its place, every third has the
// trace id "third".
TraceEntry numbered(int i) {
    auto e = record_request(req(), ctx(), std::to_string(i), "Op", 200, "success", {}, 0,
                            i % 3 == 0 ? std::optional<std::string>("third") : std::nullopt);
    e.timestamp_ms = i;
    return e;
}

std::string listing_of(std::uint64_t dropped, const std::vector<std::string>& entries) {
    std::string out = "{\"dropped_entries\":" + std::to_string(dropped) + ",\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "],\"max_recent_entries\":10000}";
}

// The listing is the ring's entries whole and in order, wherever the runs the
// ring is kept in begin and end: full, partly dropped, and filtered.
TEST(Trace, ListingIsTheRingOldestFirst) {
    TraceLog log;
    std::vector<std::string> all;
    for (int total : {1, 255, 256, 257, 10000, 10001, 10255, 10256, 10300, 20512}) {
        SCOPED_TRACE(total);
        while (static_cast<int>(all.size()) < total) {
            auto e = numbered(static_cast<int>(all.size()));
            all.push_back(e.to_json());
            log.append(std::move(e));
        }
        std::size_t kept = std::min<std::size_t>(all.size(), max_recent_entries);
        std::vector<std::string> recent(all.end() - static_cast<std::ptrdiff_t>(kept), all.end());
        EXPECT_EQ(log.size(), kept);
        EXPECT_EQ(log.listing(std::nullopt), listing_of(all.size() - kept, recent));
        std::vector<std::string> thirds;
        for (std::size_t i = all.size() - kept; i < all.size(); ++i)
            if (i % 3 == 0) thirds.push_back(all[i]);
        EXPECT_EQ(log.listing("third"), listing_of(all.size() - kept, thirds));
        EXPECT_EQ(log.listing("none"), listing_of(all.size() - kept, {}));
    }
}

// An answer reads the listing in pieces of the size its connection takes:
// any piece at any offset is the same bytes as the whole text there.
TEST(Trace, ListingReadsInPiecesAtAnyOffset) {
    TraceLog log;
    for (int i = 0; i < 600; ++i) log.append(numbered(i));
    auto listing = log.snapshot(std::nullopt);
    std::string whole = listing->text();
    ASSERT_EQ(whole.size(), listing->size());
    for (std::size_t piece : {1u, 2u, 7u, 300u, 4096u, 1u << 20}) {
        SCOPED_TRACE(piece);
        std::string got, buffer(piece, '\0');
        std::error_code ec;
        while (std::size_t n = listing->read_at(got.size(), buffer.data(), piece, ec)) got.append(buffer, 0, n);
        EXPECT_FALSE(ec);
        EXPECT_EQ(got, whole);
    }
    std::string buffer(64, '\0');
    std::error_code ec;
    for (std::uint64_t at = 0; at < whole.size(); at += 37) {
        std::size_t n = listing->read_at(at, buffer.data(), buffer.size(), ec);
        ASSERT_EQ(std::string_view(buffer.data(), n), std::string_view(whole).substr(at, 64)) << at;
    }
    EXPECT_EQ(listing->read_at(whole.size(), buffer.data(), buffer.size(), ec), 0u);
    EXPECT_EQ(listing->read_at(whole.size() + 5, buffer.data(), buffer.size(), ec), 0u);

    TraceLog empty;
    EXPECT_EQ(empty.snapshot(std::nullopt)->text(), R"({"dropped_entries":0,"entries":[],"max_recent_entries":10000})");
}

// A listing is the log as it stood when it was taken, whatever is appended
// and dropped while its answer is still being sent.
TEST(Trace, ListingKeepsWhatItShowsWhileTheRingMovesOn) {
    TraceLog log;
    std::vector<std::string> first;
    for (int i = 0; i < 10000; ++i) {
        auto e = numbered(i);
        first.push_back(e.to_json());
        log.append(std::move(e));
    }
    auto listing = log.snapshot(std::nullopt);
    auto thirds = log.snapshot("third");
    for (int i = 10000; i < 30000; ++i) log.append(numbered(i));
    EXPECT_EQ(listing->text(), listing_of(0, first));
    std::vector<std::string> first_thirds;
    for (std::size_t i = 0; i < first.size(); i += 3) first_thirds.push_back(first[i]);
    EXPECT_EQ(thirds->text(), listing_of(0, first_thirds));
    EXPECT_TRUE(log.listing(std::nullopt).starts_with(R"({"dropped_entries":20000,"entries":[{)"));
}

// The number at the start of `text`, if it starts with one.
std::optional<std::uint64_t> number_at(std::string_view text) {
    std::uint64_t n = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc()) return std::nullopt;
    return n;
}

// Listings taken and read while other threads append: each is whole JSON
// text listing consecutive entries, as many as the ring held, the first
// being the one after those dropped. The numbers are read in place: a copy
// of the rest of the text for each entry would make every check quadratic in
// the ring, seconds a listing under a sanitizer.
TEST(Trace, ListingsBesideAppendsAreConsistent) {
    TraceLog log;
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex order;  // entries are numbered in the order they enter the ring
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            while (!stop.load()) {
                std::lock_guard lock(order);
                log.append(numbered(next++));
            }
        });
    int checked = 0;
    while (checked < 40 || next.load() < 25000) {
        auto text = log.snapshot(std::nullopt)->text();
        ASSERT_TRUE(text.ends_with(R"(],"max_recent_entries":10000})"));
        const std::string_view view = text;
        auto head = number_at(view.substr(view.find(':') + 1));
        ASSERT_TRUE(head);
        std::uint64_t dropped = *head;
        std::size_t at = 0, count = 0;
        std::uint64_t expect = dropped;
        while ((at = view.find(R"("service":")", at)) != std::string_view::npos) {
            at += 11;
            ASSERT_EQ(number_at(view.substr(at)), expect) << "entry " << count;
            ++expect;
            ++count;
        }
        ASSERT_LE(count, max_recent_entries);
        if (dropped > 0) {
            ASSERT_EQ(count, max_recent_entries);
        }
        ++checked;
    }
    stop = true;
    for (auto& t : writers) t.join();
}

// Listings are sent a few at a time; the others wait their turn in the
// order they came, and a listing that gives up waiting leaves the line.
TEST(Trace, ListingTurnsGoInOrder) {
    TraceLog log;
    std::vector<std::shared_ptr<ListingTicket>> sending;
    for (std::size_t i = 0; i < max_listings_at_once; ++i) {
        sending.push_back(log.line_up_for_listing());
        EXPECT_TRUE(sending.back()->granted()) << i;
    }
    auto second = log.line_up_for_listing(), third = log.line_up_for_listing(), fourth = log.line_up_for_listing();
    int second_woken = 0, fourth_woken = 0;
    second->subscribe([&] { ++second_woken; });
    third->subscribe([] { ADD_FAILURE() << "a ticket that left the line got a turn"; });
    fourth->subscribe([&] { ++fourth_woken; });
    EXPECT_FALSE(second->granted());
    third->unsubscribe();
    third.reset();

    // A listing holds its turn until the last holder of it lets go.
    auto listing = log.snapshot(std::nullopt, sending.front());
    sending.erase(sending.begin());
    EXPECT_FALSE(second->granted());
    listing.reset();
    EXPECT_TRUE(second->granted());
    EXPECT_EQ(second_woken, 1);
    EXPECT_FALSE(fourth->granted());

    sending.pop_back();
    EXPECT_TRUE(fourth->granted());
    EXPECT_EQ(fourth_woken, 1);
    int at_once = 0;
    auto late = log.line_up_for_listing();
    late->subscribe([&] { ++at_once; });
    EXPECT_FALSE(late->granted());
    fourth.reset();
    EXPECT_TRUE(late->granted());
    EXPECT_EQ(at_once, 1);

    // With every turn given back, the next listing goes at once again.
    sending.clear();
    second.reset();
    late.reset();
    for (std::size_t i = 0; i < max_listings_at_once; ++i) sending.push_back(log.line_up_for_listing());
    for (const auto& t : sending) EXPECT_TRUE(t->granted());
    int woken_now = 0;
    sending.front()->subscribe([&] { ++woken_now; });
    EXPECT_EQ(woken_now, 1);
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> out;
    std::size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
        out.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < all.size()) out.push_back(all.substr(start) + "<unterminated>");
    return out;
}

class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = std::filesystem::temp_directory_path() /
               ("velk-trace-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                core::new_uuid_string());
    }
    void TearDown() override { std::filesystem::remove(path); }
    std::filesystem::path path;
};

TEST_F(TraceFile, CreatesOrEmptiesAndWritesOneLinePerEntry) {
    { std::ofstream(path) << "old content\n"; }
    TraceLog log;
    ASSERT_TRUE(log.open_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    log.append(record_request(req(), ctx(), "sqs", "A", 200, "success", {}, 0, std::nullopt));
    log.append(record_request(req(), ctx(), "sqs", "B", 400, "error", "X", 0, "t"));
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(R"({"account_id":)"));
    EXPECT_TRUE(lines[0].ends_with(R"("trace_id":null})"));
    EXPECT_TRUE(lines[1].ends_with(R"("trace_id":"t"})"));
}

#if !defined(_WIN32)
TEST_F(TraceFile, IsOwnerOnly) {
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        std::filesystem::remove(path);
        if (existed) {
            std::ofstream(path) << "old\n";
            std::filesystem::permissions(path, std::filesystem::perms::all);
        }
        TraceLog log;
        ASSERT_TRUE(log.open_file(path));
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
}
#endif

TEST_F(TraceFile, OpenFailureIsTheSystemText) {
    TraceLog log;
    auto r = log.open_file("/nonexistent-dir-velk/trace.jsonl");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

#if defined(__linux__)
// A write that fails half-way (here: the file-size limit) must not leave a
// half line for the next entry to join.
TEST_F(TraceFile, FailedWriteLeavesOnlyWholeLines) {
    TraceLog log;
    ASSERT_TRUE(log.open_file(path));
    auto entry = record_request(req(), ctx(), "sqs", "A", 200, "success", {}, 0, std::nullopt);
    std::size_t line = entry.to_json().size() + 1;

    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = line + line / 2;  // room for one and a half lines
    setrlimit(RLIMIT_FSIZE, &lim);
    log.append(entry);
    log.append(entry);  // fails part-way
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    log.append(entry);

    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_EQ(l, entry.to_json());
    EXPECT_EQ(log.size(), 3u);  // the memory queue keeps every entry
}
#endif

}  // namespace
}  // namespace velk::server::trace
