#include "services/kinesis/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <tuple>

namespace velk::kinesis::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE streams (
    arn TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    metadata TEXT NOT NULL,
    UNIQUE (account_id, region, name)
);
CREATE TABLE records (
    stream_arn TEXT NOT NULL REFERENCES streams (arn) ON DELETE CASCADE,
    shard_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    data BLOB NOT NULL,
    partition_key TEXT NOT NULL,
    arrived REAL NOT NULL,
    PRIMARY KEY (stream_arn, shard_id, sequence)
);
CREATE TABLE shard_sequences (
    stream_arn TEXT NOT NULL REFERENCES streams (arn) ON DELETE CASCADE,
    shard_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    PRIMARY KEY (stream_arn, shard_id)
);
CREATE TABLE tokens (
    token TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    expires REAL NOT NULL
);
)sql";

// Every token issued deletes the expired ones first: without an index on the
// expiry that delete reads the whole table.
constexpr std::string_view kMigration2 = R"sql(CREATE INDEX tokens_expires ON tokens (expires);
)sql";

// A stream being deleted on a tight disk is marked first, so that nothing
// finds it while its records go in pieces, and a start finishes the work.
constexpr std::string_view kMigration3 = R"sql(ALTER TABLE streams ADD COLUMN deleting INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}, {3, kMigration3}};

using core::sqlite::without_count;

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<bool> stream_exists(Db& db, std::string_view arn) {
    auto n = VELK_TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM streams WHERE arn = ?1 LIMIT 1", arn));
    return n.value_or(0) > 0;
}

core::Result<void> insert_stream(Db& db, std::string_view arn, std::string_view account_id, std::string_view region,
                                 std::string_view name, std::string_view metadata) {
    return without_count(db.execute("INSERT INTO streams (arn, account_id, region, name, metadata) VALUES (?1, ?2, ?3, ?4, ?5)",
                           arn, account_id, region, name, metadata));
}

core::Result<std::optional<std::string>> select_stream(Db& db, std::string_view arn, std::string_view account_id,
                                                       std::string_view region, bool deleting_too) {
    return db.query_one<std::string>(
        "SELECT metadata FROM streams WHERE arn = ?1 AND account_id = ?2 AND region = ?3 AND deleting <= ?4 LIMIT 1",
        arn, account_id, region, std::int64_t{deleting_too ? 1 : 0});
}

core::Result<void> mark_stream_deleting(Db& db, std::string_view arn) {
    return without_count(db.execute("UPDATE streams SET deleting = 1 WHERE arn = ?1", arn));
}

core::Result<std::vector<std::string>> deleting_streams(Db& db) {
    return db.query_all<std::string>("SELECT arn FROM streams WHERE deleting = 1");
}

core::Result<std::vector<std::string>> list_streams(Db& db, std::string_view account_id, std::string_view region,
                                                    std::string_view after) {
    return db.query_all<std::string>(
        "SELECT metadata FROM streams WHERE account_id = ?1 AND region = ?2 AND name > ?3 AND deleting = 0 "
        "ORDER BY name",
        account_id,
        region, after);
}

core::Result<std::optional<double>> stream_created(Db& db, std::string_view arn, std::string_view account_id,
                                                   std::string_view region) {
    auto row = VELK_TRY(db.query_one<std::optional<double>>(
        "SELECT json_extract(metadata, ?1) FROM streams WHERE arn = ?2 AND account_id = ?3 AND region = ?4 "
        "AND deleting = 0 LIMIT 1",
        std::string_view("$.StreamCreationTimestamp"), arn, account_id, region));
    if (!row) return std::optional<double>();
    return std::optional<double>(row->value_or(0.0));
}

core::Result<void> update_stream(Db& db, std::string_view arn, std::string_view metadata) {
    return without_count(db.execute("UPDATE streams SET metadata = ?1 WHERE arn = ?2", metadata, arn));
}

core::Result<std::int64_t> delete_some_records(Db& db, std::string_view arn, std::int64_t limit) {
    return db.execute("DELETE FROM records WHERE rowid IN (SELECT rowid FROM records WHERE stream_arn = ?1 LIMIT ?2)",
                      arn, limit);
}

core::Result<void> delete_stream(Db& db, std::string_view arn) {
    return without_count(db.execute("DELETE FROM streams WHERE arn = ?1", arn));
}

core::Result<void> insert_record(Db& db, std::string_view stream_arn, std::string_view shard_id, std::int64_t sequence,
                                 std::string_view data, std::string_view partition_key, double arrived) {
    return without_count(db.execute(
        "INSERT INTO records (stream_arn, shard_id, sequence, data, partition_key, arrived) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        stream_arn, shard_id, sequence, core::sqlite::blob(data), partition_key, arrived));
}

core::Result<std::vector<RecordRow>> read_records(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                                  std::int64_t sequence, double cutoff, double not_before,
                                                  std::int64_t limit, std::size_t max_bytes) {
    // Stepped row by row: a page ends at its byte bound, so the records
    // after it are never loaded (a shard of large records would otherwise
    // be read whole up to the record limit). length() reads a blob's size
    // without its bytes.
    auto st = VELK_TRY(db.prepare(
        "SELECT sequence, length(data), data, partition_key, arrived FROM records WHERE stream_arn = ?1 "
        "AND shard_id = ?2 AND sequence >= ?3 AND arrived >= ?4 AND arrived >= ?5 ORDER BY sequence LIMIT ?6"));
    st.bind_all(stream_arn, shard_id, sequence, cutoff, not_before, limit);
    std::vector<RecordRow> out;
    std::size_t bytes = 0;
    for (;;) {
        auto has = VELK_TRY(st.step());
        if (!has) break;
        const auto size = static_cast<std::size_t>(st.column_int64(1));
        if (bytes + size > max_bytes) break;
        bytes += size;
        out.push_back(RecordRow{st.column_int64(0), st.column_text(2), st.column_text(3), st.column_double(4)});
    }
    return out;
}

core::Result<bool> any_record_from(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                   std::int64_t sequence, double cutoff, double not_before) {
    auto one = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT 1 FROM records WHERE stream_arn = ?1 AND shard_id = ?2 AND sequence >= ?3 AND arrived >= ?4 "
        "AND arrived >= ?5 LIMIT 1",
        stream_arn, shard_id, sequence, cutoff, not_before));
    return one.has_value();
}

core::Result<std::optional<double>> latest_arrival(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                                   double cutoff) {
    auto last = db.query_one<double>(
        "SELECT arrived FROM records WHERE stream_arn = ?1 AND shard_id = ?2 ORDER BY sequence DESC LIMIT 1",
        stream_arn, shard_id);
    if (!last) return core::fail(std::move(last.error()));
    if (*last && **last < cutoff) return std::optional<double>();
    return *last;
}

core::Result<void> trim_shard(Db& db, std::string_view stream_arn, std::string_view shard_id, double cutoff) {
    auto oldest = VELK_TRY(db.query_one<double>(
        "SELECT arrived FROM records WHERE stream_arn = ?1 AND shard_id = ?2 ORDER BY sequence LIMIT 1", stream_arn,
        shard_id));
    if (!oldest || *oldest >= cutoff) return {};
    return without_count(db.execute("DELETE FROM records WHERE stream_arn = ?1 AND shard_id = ?2 AND arrived < ?3", stream_arn,
                           shard_id, cutoff));
}

core::Result<std::int64_t> next_sequence(Db& db, std::string_view stream_arn, std::string_view shard_id) {
    auto n = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT sequence + ?1 FROM shard_sequences WHERE stream_arn = ?2 AND shard_id = ?3 LIMIT 1", std::int64_t{1},
        stream_arn, shard_id));
    return n.value_or(1);
}

core::Result<void> set_last_sequence(Db& db, std::string_view stream_arn, std::string_view shard_id,
                                     std::int64_t sequence) {
    return without_count(db.execute(
        "INSERT INTO shard_sequences (stream_arn, shard_id, sequence) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (stream_arn, shard_id) DO UPDATE SET sequence = excluded.sequence",
        stream_arn, shard_id, sequence));
}

core::Result<void> insert_token(Db& db, std::string_view token, std::string_view account_id, std::string_view region,
                                std::string_view kind, std::string_view payload, double now, double expires) {
    if (auto r = without_count(db.execute("DELETE FROM tokens WHERE expires < ?1", now)); !r) return r;
    return without_count(db.execute(
        "INSERT INTO tokens (token, account_id, region, kind, payload, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", token,
        account_id, region, kind, payload, expires));
}

core::Result<std::optional<TokenRow>> select_token(Db& db, std::string_view token, std::string_view account_id,
                                                   std::string_view region, std::string_view kind) {
    auto row = VELK_TRY(
        db.query_one<std::tuple<std::string, double>>("SELECT payload, expires FROM tokens WHERE token = ?1 AND "
                                                      "account_id = ?2 AND region = ?3 AND kind = ?4 LIMIT 1",
                                                      token, account_id, region, kind));
    if (!row) return std::optional<TokenRow>();
    return std::optional<TokenRow>(TokenRow{std::get<0>(*row), std::get<1>(*row)});
}

core::Result<void> delete_stream_tokens(Db& db, std::string_view stream_arn) {
    return without_count(db.execute(
        "DELETE FROM tokens WHERE json_extract(payload, ?1) = ?2 OR json_extract(payload, ?3) = ?4",
        std::string_view("$.stream"), stream_arn, std::string_view("$.StreamARN"), stream_arn));
}

core::Result<void> delete_all(Db& db) {
    if (auto r = without_count(db.execute("DELETE FROM streams")); !r) return r;
    return without_count(db.execute("DELETE FROM tokens"));
}

}  // namespace velk::kinesis::storage
