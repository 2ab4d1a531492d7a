#include "services/logs/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <algorithm>
#include <tuple>

namespace velk::logs::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE log_groups (
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    log_group_name TEXT NOT NULL,
    creation_time INTEGER NOT NULL,
    retention_in_days INTEGER,
    tags TEXT NOT NULL DEFAULT '{}',
    stored_bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account_id, region, log_group_name)
);
CREATE TABLE log_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    log_group_name TEXT NOT NULL,
    log_stream_name TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    ingestion_time INTEGER NOT NULL,
    message TEXT NOT NULL,
    FOREIGN KEY (account_id, region, log_group_name)
        REFERENCES log_groups (account_id, region, log_group_name) ON DELETE CASCADE
);
CREATE INDEX log_events_ordered ON log_events (account_id, region, log_group_name, timestamp, id);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}};

constexpr std::string_view kGroupColumns =
    "log_group_name, creation_time, retention_in_days, tags, stored_bytes";
#define LOGS_KEY "account_id = ?1 AND region = ?2 AND log_group_name = ?3"

// The prefix test: the column's first characters, as many as the prefix has,
// equal the prefix (byte for byte, so case-sensitive; no LIKE wildcards).
std::string prefix_term(std::string_view column, int first_param) {
    auto p = [](int i) { return "?" + std::to_string(i); };
    return "substr(" + std::string(column) + ", " + p(first_param) + ", length(" + p(first_param + 1) + ")) = " +
           p(first_param + 2);
}

GroupRow group_row(const core::sqlite::Statement& st) {
    GroupRow r;
    r.log_group_name = st.column_text(0);
    r.creation_time = st.column_int64(1);
    if (!st.is_null(2)) r.retention_in_days = static_cast<std::int32_t>(st.column_int64(2));
    r.tags = st.column_text(3);
    r.stored_bytes = st.column_int64(4);
    return r;
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<GroupRow>> select_log_group(Db& db, const GroupKey& key) {
    static const std::string sql = "SELECT " + std::string(kGroupColumns) + " FROM log_groups WHERE " LOGS_KEY " LIMIT ?4";
    auto st = VELK_TRY(db.prepare(sql));
    st.bind_all(key.account_id, key.region, key.name, std::int64_t{1});
    auto has = VELK_TRY(st.step());
    if (!has) return std::optional<GroupRow>();
    return std::optional<GroupRow>(group_row(st));
}

core::Result<std::int64_t> count_log_group(Db& db, const GroupKey& key) {
    auto n = VELK_TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM log_groups WHERE " LOGS_KEY, key.account_id,
                                                 key.region, key.name));
    return n.value_or(0);
}

core::Result<void> insert_log_group(Db& db, const GroupKey& key, std::int64_t creation_time, std::string_view tags) {
    VELK_TRY(
        db.execute("INSERT INTO log_groups (account_id, region, log_group_name, creation_time, tags, stored_bytes) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   key.account_id, key.region, key.name, creation_time, tags, std::int64_t{0}));
    return {};
}

core::Result<void> insert_log_group_if_absent(Db& db, const GroupKey& key, std::int64_t creation_time) {
    VELK_TRY(
        db.execute("INSERT INTO log_groups (account_id, region, log_group_name, creation_time, tags, stored_bytes) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING",
                   key.account_id, key.region, key.name, creation_time, std::string_view("{}"), std::int64_t{0}));
    return {};
}

core::Result<std::int64_t> set_retention(Db& db, const GroupKey& key, std::optional<std::int32_t> days) {
    return db.execute("UPDATE log_groups SET retention_in_days = ?4 WHERE " LOGS_KEY, key.account_id, key.region,
                      key.name, days);
}

core::Result<void> set_tags(Db& db, const GroupKey& key, std::string_view tags) {
    VELK_TRY(db.execute("UPDATE log_groups SET tags = ?4 WHERE " LOGS_KEY, key.account_id, key.region, key.name, tags));
    return {};
}

core::Result<std::int64_t> read_stored_bytes(Db& db, const GroupKey& key) {
    auto n = VELK_TRY(db.query_one<std::int64_t>("SELECT stored_bytes FROM log_groups WHERE " LOGS_KEY " LIMIT ?4",
                                                 key.account_id, key.region, key.name, std::int64_t{1}));
    if (!n) return core::fail(core::error::storage_error("log group row missing"));
    return *n;
}

core::Result<void> set_stored_bytes(Db& db, const GroupKey& key, std::int64_t bytes) {
    VELK_TRY(db.execute("UPDATE log_groups SET stored_bytes = ?4 WHERE " LOGS_KEY, key.account_id, key.region, key.name,
                        bytes));
    return {};
}

core::Result<std::int64_t> delete_log_group(Db& db, const GroupKey& key) {
    return db.execute("DELETE FROM log_groups WHERE " LOGS_KEY, key.account_id, key.region, key.name);
}

core::Result<std::vector<GroupRow>> list_log_groups(Db& db, std::string_view account_id, std::string_view region,
                                                    const std::optional<std::string>& prefix) {
    std::string sql = "SELECT " + std::string(kGroupColumns) + " FROM log_groups WHERE account_id = ?1 AND region = ?2";
    if (prefix) sql += " AND " + prefix_term("log_group_name", 3);
    sql += " ORDER BY log_group_name ASC";
    auto st = VELK_TRY(db.prepare(sql));
    st.bind_all(account_id, region);
    if (prefix) st.bind(3, std::int32_t{1}).bind(4, *prefix).bind(5, *prefix);
    std::vector<GroupRow> out;
    for (;;) {
        auto has = VELK_TRY(st.step());
        if (!has) break;
        out.push_back(group_row(st));
    }
    return out;
}

core::Result<void> insert_log_event(Db& db, const GroupKey& key, std::string_view stream, std::int64_t timestamp,
                                    std::int64_t ingestion_time, std::string_view message) {
    VELK_TRY(db.execute(
        "INSERT INTO log_events (account_id, region, log_group_name, log_stream_name, timestamp, ingestion_time, "
        "message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        key.account_id, key.region, key.name, stream, timestamp, ingestion_time, message));
    return {};
}

core::Result<std::vector<EventRow>> search_events(Db& db, const GroupKey& key, const EventFilter& filter) {
    std::string sql =
        "SELECT id, log_stream_name, timestamp, ingestion_time, message FROM log_events WHERE " LOGS_KEY;
    int next = 4;
    auto param = [&] { return "?" + std::to_string(next++); };
    if (filter.start_time) sql += " AND timestamp >= " + param();
    if (filter.end_time) sql += " AND timestamp < " + param();
    if (!filter.stream_names.empty()) {
        sql += " AND log_stream_name IN (";
        for (std::size_t i = 0; i < filter.stream_names.size(); ++i) sql += (i ? ", " : "") + param();
        sql += ")";
    } else if (filter.stream_prefix) {
        sql += " AND " + prefix_term("log_stream_name", next);
        next += 3;
    }
    if (filter.message_contains) sql += " AND instr(message, " + param() + ") > 0";
    sql += " ORDER BY timestamp ASC, id ASC";
    const int limit_param = next;
    sql += " LIMIT ?" + std::to_string(limit_param) + " OFFSET ?" + std::to_string(limit_param + 1);

    auto st = VELK_TRY(db.prepare(sql));
    st.bind_all(key.account_id, key.region, key.name);
    int i = 4;
    if (filter.start_time) st.bind(i++, *filter.start_time);
    if (filter.end_time) st.bind(i++, *filter.end_time);
    if (!filter.stream_names.empty()) {
        for (const auto& name : filter.stream_names) st.bind(i++, name);
    } else if (filter.stream_prefix) {
        st.bind(i, std::int32_t{1});
        st.bind(i + 1, *filter.stream_prefix);
        st.bind(i + 2, *filter.stream_prefix);
        i += 3;
    }
    if (filter.message_contains) st.bind(i++, *filter.message_contains);
    st.bind(limit_param, filter.count).bind(limit_param + 1, filter.skip);
    std::vector<EventRow> out;
    if (filter.count > 0) out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(filter.count, 10001)));
    for (;;) {
        auto has = VELK_TRY(st.step());
        if (!has) break;
        out.push_back(
            EventRow{st.column_int64(0), st.column_text(1), st.column_int64(2), st.column_int64(3), st.column_text(4)});
    }
    return out;
}

core::Result<void> delete_all(Db& db) {
    VELK_TRY(db.execute("DELETE FROM log_events"));
    VELK_TRY(db.execute("DELETE FROM log_groups"));
    return {};
}

#undef LOGS_KEY

}  // namespace velk::logs::storage
