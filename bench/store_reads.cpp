// Reads beside writers at the store itself, without HTTP: W threads run write
// transactions (move one unit between two rows and append a row), R threads
// run read transactions (sum the two rows, count the appended ones) through
// ServiceDb::with_read. It reports the rate and latency of both, and any read
// that saw a transfer half done.
//
//   bench_store_reads --writers 16 --readers 4 --seconds 3 [--disk DIR]
//   bench_store_reads --writers 16 --readers 4 --seconds 3 --memdb
//
// Without --disk the store is ephemeral (reads share the writer's
// connection); --disk DIR uses a fresh data directory (reads on write-ahead
// log readers). --memdb measures the layout the ephemeral store does not use:
// an in-memory database of SQLite's "memdb" file system shared by a writer
// connection and read connections (rollback journal: a read waits for a
// whole write transaction, a commit for the reads under way).
#include "flags.h"

#include "core/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kTotal = 1000000;

constexpr core::store::Migration kSchema[] = {
    {1,
     "CREATE TABLE acct (k INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
     "CREATE TABLE log (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
     "INSERT INTO acct VALUES (1, 1000000), (2, 0);"},
};

struct Timings {
    std::vector<double> ms;
    long torn = 0;
    long errors = 0;
    void add(const Timings& o) {
        ms.insert(ms.end(), o.ms.begin(), o.ms.end());
        torn += o.torn;
        errors += o.errors;
    }
    double pct(double p) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
};

double since_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

core::Result<void> write_once(core::sqlite::Connection& c, const std::string& body) {
    if (auto r = c.execute("UPDATE acct SET v = v - 1 WHERE k = 1"); !r) return core::fail(r.error());
    if (auto r = c.execute("INSERT INTO log (body) VALUES (?1)", body); !r) return core::fail(r.error());
    if (auto r = c.execute("UPDATE acct SET v = v + 1 WHERE k = 2"); !r) return core::fail(r.error());
    return {};
}

core::Result<bool> read_once(core::sqlite::Connection& c) {
    auto sum = c.query_one<std::int64_t>("SELECT SUM(v) FROM acct");
    if (!sum) return core::fail(sum.error());
    auto moved = c.query_one<std::int64_t>("SELECT v FROM acct WHERE k = 2");
    if (!moved) return core::fail(moved.error());
    auto logged = c.query_one<std::int64_t>("SELECT COUNT(*) FROM log");
    if (!logged) return core::fail(logged.error());
    return sum->value_or(0) == kTotal && moved->value_or(0) == logged->value_or(0);
}

// The layout --memdb measures: one writer connection behind a mutex, one
// connection per reader.
struct MemDb {
    std::mutex write_mu;
    std::unique_ptr<core::sqlite::Connection> writer;
    static std::unique_ptr<core::sqlite::Connection> open() {
        auto c = core::sqlite::Connection::open("file:/velk-bench-reads?vfs=memdb");
        if (!c) {
            std::fprintf(stderr, "memdb: %s\n", c.error().c_str());
            std::exit(1);
        }
        (void)(*c)->exec("PRAGMA busy_timeout=5000");
        return std::move(*c);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int writers = 16, readers = 4;
    double seconds = 3;
    std::string disk;
    bool memdb = false;
    bench::parse_flags(argc, argv,
                       {bench::flag("--writers", writers), bench::flag("--readers", readers),
                        bench::flag("--seconds", seconds), bench::flag("--disk", disk),
                        bench::switch_flag("--memdb", memdb)},
                       [] {
                           std::fprintf(stderr, "usage: bench_store_reads [--writers W] [--readers R] [--seconds S] "
                                                "[--disk DIR | --memdb]\n");
                       });

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<core::store::ServiceDb> db;
    MemDb mem;
    if (memdb) {
        mem.writer = MemDb::open();
        if (auto r = mem.writer->exec(kSchema[0].sql); !r) {
            std::fprintf(stderr, "%s\n", r.error().display().c_str());
            return 1;
        }
    } else {
        using Opened = core::Result<std::shared_ptr<core::store::Store>>;
        Opened opened = disk.empty() ? Opened(core::store::Store::new_ephemeral()) : core::store::Store::open(disk, false);
        auto made = opened ? (*opened)->db("bench-reads", kSchema) : core::fail(opened.error());
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().display().c_str());
            return 1;
        }
        store = *opened;
        db = *made;
    }

    std::atomic<bool> stop{false};
    std::mutex merge_mu;
    Timings reads, writes;
    std::vector<std::thread> pool;
    const std::string body(200, 'x');
    for (int t = 0; t < writers; ++t)
        pool.emplace_back([&] {
            Timings mine;
            while (!stop.load(std::memory_order_relaxed)) {
                auto start = Clock::now();
                core::Result<void> r;
                if (memdb) {
                    std::lock_guard lock(mem.write_mu);
                    r = mem.writer->transaction([&](core::sqlite::Connection& c) { return write_once(c, body); });
                } else {
                    r = db->with_transaction([&](core::sqlite::Connection& c) { return write_once(c, body); });
                }
                if (!r) ++mine.errors;
                mine.ms.push_back(since_ms(start));
            }
            std::lock_guard lock(merge_mu);
            writes.add(mine);
        });
    for (int t = 0; t < readers; ++t)
        pool.emplace_back([&] {
            Timings mine;
            auto own = memdb ? MemDb::open() : nullptr;
            if (own) (void)own->exec("PRAGMA query_only=1");
            while (!stop.load(std::memory_order_relaxed)) {
                auto start = Clock::now();
                auto whole = own ? own->transaction([](core::sqlite::Connection& c) { return read_once(c); })
                                 : db->with_read([](core::sqlite::Connection& c) { return read_once(c); });
                if (!whole) ++mine.errors;
                else if (!*whole) ++mine.torn;
                mine.ms.push_back(since_ms(start));
            }
            std::lock_guard lock(merge_mu);
            reads.add(mine);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();

    const char* layout = memdb ? "memdb" : disk.empty() ? "ephemeral" : "disk";
    for (auto [what, timings] : {std::pair<const char*, Timings*>{"reads", &reads}, {"writes", &writes}}) {
        std::printf("%-9s %-6s n=%zu rate=%.0f/s p50=%.3fms p99=%.3fms max=%.3fms errors=%ld", layout, what,
                    timings->ms.size(), static_cast<double>(timings->ms.size()) / seconds, timings->pct(0.50),
                    timings->pct(0.99), timings->pct(1.0), timings->errors);
        if (timings == &reads) std::printf(" torn=%ld", timings->torn);
        std::printf("\n");
    }
    return reads.torn == 0 && reads.errors == 0 && writes.errors == 0 ? 0 : 1;
}
