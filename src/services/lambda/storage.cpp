#include "services/lambda/storage.h"

#include "core/sqlite.h"
#include "core/store.h"

#include <tuple>

namespace velk::lambda::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE functions (
    arn TEXT PRIMARY KEY,
    config TEXT NOT NULL,
    code TEXT NOT NULL,
    tags TEXT NOT NULL,
    policy TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE invocations (
    id TEXT PRIMARY KEY,
    arn TEXT NOT NULL,
    job TEXT NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    due INTEGER NOT NULL DEFAULT 0,
    result TEXT,
    logs TEXT,
    created INTEGER NOT NULL
);
CREATE INDEX invocation_queue ON invocations(state, due, created);
)sql";

constexpr std::string_view kMigration2 = R"sql(ALTER TABLE invocations ADD COLUMN origin TEXT NOT NULL DEFAULT 'async';
CREATE TABLE event_source_mappings (
    uuid TEXT PRIMARY KEY,
    account TEXT NOT NULL,
    region TEXT NOT NULL,
    source TEXT NOT NULL,
    function TEXT NOT NULL,
    config TEXT NOT NULL,
    UNIQUE(account, region, source, function)
);
)sql";

// The newest invocations first, as the console lists them; and what keeps
// the table bounded finds the oldest row it must keep by it.
constexpr std::string_view kMigration3 = R"sql(CREATE INDEX invocation_newest ON invocations(created);
)sql";

// The worker's claim walks the queued rows in creation order and stops at
// the first one due whose function is free. With `invocation_queue` alone
// (ordered by due first) SQLite read and sorted every queued row for each
// claim, so draining a backlog took time in the square of its length.
constexpr std::string_view kMigration4 = R"sql(CREATE INDEX invocation_claims ON invocations(state, created);
)sql";

// What keeps the table bounded asks, after every finished run, for the
// 100th newest row of the run's account and region, and the console lists
// them. By `invocation_newest` alone each walked every row of the table from
// the newest, reading it to see its ARN; this index holds the account and
// region (the ARN up to the function's name, as the queries spell it) in
// creation order, so they seek to theirs and walk the index alone.
#define VELK_INVOCATION_SCOPE "substr(arn, 1, instr(arn, ':function:') + 9)"
constexpr std::string_view kMigration5 =
    "CREATE INDEX invocation_scope_newest ON invocations(" VELK_INVOCATION_SCOPE ", created);\n";

constexpr core::store::Migration kMigrations[] = {
    {1, kMigration1}, {2, kMigration2}, {3, kMigration3}, {4, kMigration4}, {5, kMigration5}};

// Finished invocations kept per account and region: as many as the console
// lists.
constexpr std::int64_t kKeptInvocations = 100;

// The first text that sorts after every text beginning with `prefix`: the
// prefix with its last byte raised by one. ARN prefixes end in ':', so the
// last byte never overflows.
std::string after_prefix(std::string_view prefix) {
    std::string out(prefix);
    if (!out.empty()) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
    return out;
}

core::Result<std::optional<std::string>> select_text(Db& db, std::string_view sql, std::string_view arn) {
    return db.query_one<std::string>(sql, arn, std::int64_t{1});
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::int64_t> count_function(Db& db, std::string_view arn) {
    auto n = VELK_TRY(
        db.query_one<std::int64_t>("SELECT COUNT(*) FROM functions WHERE arn = ?1 LIMIT ?2", arn, std::int64_t{1}));
    return n.value_or(0);
}

core::Result<void> insert_function(Db& db, std::string_view arn, std::string_view config, std::string_view code,
                                   std::string_view tags) {
    VELK_TRY(
        db.execute("INSERT INTO functions (arn, config, code, tags) VALUES (?1, ?2, ?3, ?4)", arn, config, code, tags));
    return {};
}

core::Result<std::optional<std::string>> select_function_config(Db& db, std::string_view arn) {
    return select_text(db, "SELECT config FROM functions WHERE arn = ?1 LIMIT ?2", arn);
}

core::Result<std::optional<std::string>> select_function_tags(Db& db, std::string_view arn) {
    return select_text(db, "SELECT tags FROM functions WHERE arn = ?1 LIMIT ?2", arn);
}

core::Result<std::optional<std::string>> select_function_policy(Db& db, std::string_view arn) {
    return select_text(db, "SELECT policy FROM functions WHERE arn = ?1 LIMIT ?2", arn);
}

core::Result<std::optional<FunctionRow>> select_function(Db& db, std::string_view arn) {
    auto row = VELK_TRY(db.query_one<std::tuple<std::string, std::string, std::string>>(
        "SELECT config, tags, policy FROM functions WHERE arn = ?1 LIMIT ?2", arn, std::int64_t{1}));
    if (!row) return std::optional<FunctionRow>();
    auto& [config, tags, policy] = *row;
    return std::optional<FunctionRow>(FunctionRow{std::move(config), std::move(tags), std::move(policy)});
}

core::Result<std::vector<std::string>> select_function_page(Db& db, std::string_view prefix, std::string_view marker,
                                                            std::int64_t limit) {
    // Every ARN of the prefix sorts after the prefix itself (a name is never
    // empty), so the larger of the two is the lower bound.
    std::string_view lower = marker > prefix ? marker : prefix;
    return db.query_all<std::string>(
        "SELECT config FROM functions WHERE arn > ?1 AND arn < ?2 ORDER BY arn LIMIT ?3", lower, after_prefix(prefix),
        limit);
}

core::Result<std::int64_t> set_function_config(Db& db, std::string_view arn, std::string_view config) {
    return db.execute("UPDATE functions SET config = ?1 WHERE arn = ?2", config, arn);
}

core::Result<std::int64_t> set_function_config_code(Db& db, std::string_view arn, std::string_view config,
                                                    std::string_view code) {
    return db.execute("UPDATE functions SET config = ?1, code = ?2 WHERE arn = ?3", config, code, arn);
}

core::Result<std::int64_t> set_function_tags(Db& db, std::string_view arn, std::string_view tags) {
    return db.execute("UPDATE functions SET tags = ?1 WHERE arn = ?2", tags, arn);
}

core::Result<std::int64_t> set_function_policy(Db& db, std::string_view arn, std::string_view policy) {
    return db.execute("UPDATE functions SET policy = ?1 WHERE arn = ?2", policy, arn);
}

core::Result<std::int64_t> delete_function(Db& db, std::string_view arn) {
    auto n = db.execute("DELETE FROM functions WHERE arn = ?1", arn);
    if (!n || *n == 0) return n;
    // Runs still queued for the function are discarded with it; a running
    // one finishes and is recorded as usual.
    VELK_TRY(db.execute("DELETE FROM invocations WHERE arn = ?1 AND state = ?2", arn, std::string_view("queued")));
    return n;
}

core::Result<void> insert_invocation_row(Db& db, std::string_view id, std::string_view arn, std::string_view job,
                                         std::string_view state, std::int64_t created, std::string_view origin) {
    VELK_TRY(
        db.execute("INSERT INTO invocations (id, arn, job, state, created, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", id,
                   arn, job, state, created, origin));
    return {};
}

core::Result<std::int64_t> set_invocation_outcome(Db& db, std::string_view id, std::string_view state,
                                                  std::int32_t attempts, std::int64_t due, std::string_view result,
                                                  std::string_view logs) {
    if (state == "queued")
        return db.execute(
            "UPDATE invocations SET state = ?2, attempts = ?3, due = ?4, result = ?5, logs = ?6 WHERE id = ?1", id,
            state, std::int64_t{attempts}, due, result, logs);
    // A finished run is never run again: its job (the event, the
    // environment) is dropped, and so are the finished rows the console no
    // longer lists.
    auto arn = VELK_TRY(db.query_one<std::string>("SELECT arn FROM invocations WHERE id = ?1", id));
    auto n = db.execute(
        "UPDATE invocations SET state = ?2, attempts = ?3, due = ?4, result = ?5, logs = ?6, job = '' WHERE id = ?1",
        id, state, std::int64_t{attempts}, due, result, logs);
    if (!n || !arn) return n;
    VELK_TRY(prune_finished_invocations(db, *arn));
    return n;
}

core::Result<void> insert_finished_invocation(Db& db, std::string_view id, std::string_view arn,
                                              std::string_view state, std::int32_t attempts, std::int64_t due,
                                              std::string_view result, std::string_view logs, std::int64_t created) {
    VELK_TRY(
        db.execute("INSERT INTO invocations (id, arn, job, state, attempts, due, result, logs, created, origin) "
                   "VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   id, arn, state, std::int64_t{attempts}, due, result, logs, created, std::string_view("direct")));
    return prune_finished_invocations(db, arn);
}

core::Result<void> prune_finished_invocations(Db& db, std::string_view arn) {
    auto cut = arn.find(":function:");
    if (cut == std::string_view::npos) return {};
    std::string_view prefix = arn.substr(0, cut + 10);
    using Row = std::tuple<std::int64_t, std::int64_t>;
    auto oldest_kept =
        VELK_TRY(db.query_one<Row>("SELECT created, rowid FROM invocations WHERE " VELK_INVOCATION_SCOPE " = ?1 "
                                   "ORDER BY created DESC, rowid DESC LIMIT 1 OFFSET ?2",
                                   prefix, kKeptInvocations - 1));
    if (!oldest_kept) return {};
    auto [created, rowid] = *oldest_kept;
    VELK_TRY(db.execute("DELETE FROM invocations WHERE " VELK_INVOCATION_SCOPE " = ?1 "
                        "AND (created < ?2 OR (created = ?2 AND rowid < ?3)) AND state IN ('succeeded', 'failed')",
                        prefix, created, rowid));
    return {};
}

core::Result<void> set_invocation_state(Db& db, std::string_view id, std::string_view state) {
    VELK_TRY(db.execute("UPDATE invocations SET state = ?2 WHERE id = ?1", id, state));
    return {};
}

core::Result<std::optional<DueInvocation>> select_due_invocation(Db& db, std::int64_t now, std::string_view busy_arns) {
    auto row = VELK_TRY(db.query_one<std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>>(
        "SELECT id, arn, job, attempts, rowid FROM invocations INDEXED BY invocation_claims WHERE state = ?1 AND "
        "due <= ?2 AND arn NOT IN (SELECT value FROM json_each(?3)) ORDER BY created, rowid LIMIT 1",
        std::string_view("queued"), now, busy_arns));
    if (!row) return std::optional<DueInvocation>();
    auto& [id, arn, job, attempts, rowid] = *row;
    return std::optional<DueInvocation>(
        DueInvocation{std::move(id), std::move(arn), std::move(job), static_cast<std::int32_t>(attempts), rowid});
}

core::Result<std::int64_t> last_invocation_rowid(Db& db) {
    auto last = VELK_TRY(db.query_one<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM invocations"));
    return last.value_or(0);
}

core::Result<std::vector<RunningInvocation>> select_running_invocations(Db& db) {
    return db.query_map(
        "SELECT id, arn, origin FROM invocations WHERE state = ?1 ORDER BY created, rowid",
        [](const core::sqlite::Statement& st) {
            return RunningInvocation{st.column_text(0), st.column_text(1), st.column_text(2)};
        },
        std::string_view("running"));
}

core::Result<void> requeue_running_invocations(Db& db) {
    VELK_TRY(db.execute("UPDATE invocations SET state = ?1 WHERE state = ?2 AND origin = ?3",
                        std::string_view("queued"), std::string_view("running"), std::string_view("async")));
    return {};
}

core::Result<void> fail_running_invocations(Db& db) {
    VELK_TRY(db.execute("UPDATE invocations SET state = ?1, logs = ?2, job = '', attempts = MAX(attempts, 1) "
                        "WHERE state = ?3 AND origin = ?4",
                        std::string_view("failed"), kRestartLogs, std::string_view("running"),
                        std::string_view("direct")));
    return {};
}

core::Result<std::vector<InvocationRow>> select_recent_invocations(Db& db, std::string_view prefix, std::int64_t limit) {
    return db.query_map(
        "SELECT id, arn, state, attempts, result, logs, created FROM invocations WHERE " VELK_INVOCATION_SCOPE " = ?1 "
        "ORDER BY created DESC, rowid DESC LIMIT ?2",
        [](const core::sqlite::Statement& st) {
            InvocationRow r;
            r.id = st.column_text(0);
            r.arn = st.column_text(1);
            r.state = st.column_text(2);
            r.attempts = static_cast<std::int32_t>(st.column_int64(3));
            if (!st.is_null(4)) r.result = st.column_text(4);
            if (!st.is_null(5)) r.logs = st.column_text(5);
            r.created = st.column_int64(6);
            return r;
        },
        prefix, limit);
}

core::Result<void> delete_all(Db& db) {
    for (std::string_view sql :
         {"DELETE FROM event_source_mappings", "DELETE FROM functions", "DELETE FROM invocations"}) {
        VELK_TRY(db.execute(sql));
    }
    return {};
}

}  // namespace velk::lambda::storage
