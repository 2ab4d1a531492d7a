#include "core/sqlite.h"

#include "core/space_reserve.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cctype>

namespace velk::core::sqlite {

namespace {
// Statements are cached by their SQL text. Services use a fixed set of
// texts; the cap only guards against a caller that builds texts on the fly.
constexpr std::size_t kMaxCachedStatements = 512;

bool blank_or_empty(std::string_view s) {
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), entry_(other.entry_), bind_error_(std::move(other.bind_error_)) {
    other.stmt_ = nullptr;
    other.entry_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = other.conn_;
        stmt_ = other.stmt_;
        entry_ = other.entry_;
        bind_error_ = std::move(other.bind_error_);
        other.stmt_ = nullptr;
        other.entry_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (entry_)
        entry_->in_use = false;
    else
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    entry_ = nullptr;
    bind_error_.reset();
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

void Statement::check_bind(int rc, int index) {
    if (rc != SQLITE_OK && !bind_error_) {
        conn_->last_error_code_ = rc;
        bind_error_ = std::string(sqlite3_errmsg(conn_->db_)) + " (parameter " + std::to_string(index) + ")";
    }
}

void Statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index), index); }
void Statement::bind_int64(int index, std::int64_t v) { check_bind(sqlite3_bind_int64(stmt_, index, v), index); }
void Statement::bind_double(int index, double v) { check_bind(sqlite3_bind_double(stmt_, index, v), index); }
void Statement::bind_text(int index, std::string_view v) {
    check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                   SQLITE_UTF8),
               index);
}
void Statement::bind_blob(int index, std::string_view v) {
    // A null pointer would bind NULL; an empty blob must stay a blob.
    static const char empty = 0;
    check_bind(sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(),
                                   borrow_ ? SQLITE_STATIC : SQLITE_TRANSIENT),
               index);
}

Result<bool> Statement::step() {
    if (bind_error_) {
        auto msg = std::move(*bind_error_);
        bind_error_.reset();
        return fail(error::storage_error(msg));
    }
    if (conn_->lost_) return fail(*conn_->lost_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    auto err = conn_->error_here();
    // A failed statement must not keep its table locks.
    sqlite3_reset(stmt_);
    conn_->note_failure(err);
    return fail(std::move(err));
}

Result<void> Statement::run() {
    for (;;) {
        auto has = step();
        if (!has) return fail(std::move(has.error()));
        if (!*has) return {};
    }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    const void* p;
    if (sqlite3_column_type(stmt_, column) == SQLITE_BLOB)
        p = sqlite3_column_blob(stmt_, column);
    else
        p = sqlite3_column_text(stmt_, column);
    // The byte count is taken after the pointer, as SQLite asks.
    int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0) return {};
    return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Statement::column_name(int column) const {
    const char* n = sqlite3_column_name(stmt_, column);
    return n ? std::string(n) : std::string();
}

// ---- Connection -------------------------------------------------------------

void configure_library() {
    // Its allocation statistics would take a process-wide mutex on every
    // allocation of every database. Nor does a connection's page cache
    // start with a block of twenty pages written through at once: most
    // databases hold a few pages until used, and every service's
    // connections are opened at start.
    // Nor is a database file ever mapped: only the shared-memory index of
    // a log is, which the store's file layer gives its blocks first
    // (core/log_vfs.h).
    [[maybe_unused]] static const int configured =
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) | sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) |
        sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{0}, sqlite3_int64{0});
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& location) {
    configure_library();
    sqlite3* db = nullptr;
    // No SQLite mutex: every use of a connection is serialised by the store.
    // Never through a symbolic link: the store has made the file it means to
    // open owner-only, and a link put in its place must not redirect writes.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(location.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(msg));
    }
    return std::unique_ptr<Connection>(new Connection(db, location));
}

Connection::~Connection() {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    sqlite3_close_v2(db_);
}

namespace {

// What a failure says in its storage error, which reaches the service's
// callers: SQLite's own description, except where that quotes the statement
// or names the schema (an SQL error, a constraint that failed). Those say
// only what kind of failure it was; the whole text goes to the log, for the
// developer who has to find the fault.
std::string described(int code, std::string_view message) {
    const int primary = code & 0xff;
    if (primary == SQLITE_CONSTRAINT) {
        // "UNIQUE constraint failed: table.column, ...": the kind, without the columns.
        std::string_view kind = message.substr(0, message.find(": "));
        spdlog::debug("storage constraint failed: {}", message);
        return std::string(kind.empty() ? std::string_view(sqlite3_errstr(code)) : kind);
    }
    if (primary == SQLITE_ERROR) {
        spdlog::warn("storage statement failed: {}", message);
        return sqlite3_errstr(code);
    }
    return std::string(message);
}

}  // namespace

bool means_full_disk(int code, int system_errno) {
    const int primary = code & 0xff;
    return primary == SQLITE_FULL || (primary == SQLITE_IOERR && code != SQLITE_IOERR_NOMEM &&
                                      store::is_no_space(system_errno));
}

AwsError Connection::error_here() {
    last_error_code_ = sqlite3_extended_errcode(db_);
    return error::storage_error(described(last_error_code_, sqlite3_errmsg(db_)));
}

Result<void> Connection::exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        last_error_code_ = sqlite3_extended_errcode(db_);
        std::string msg = described(last_error_code_, err ? err : sqlite3_errmsg(db_));
        sqlite3_free(err);
        auto error = error::storage_error(msg);
        note_failure(error);
        return fail(std::move(error));
    }
    return {};
}

void Connection::note_failure(const AwsError& error) {
    // SQLite rolls a whole transaction back by itself after some failures (a
    // full disk, an I/O error, no memory). The transactions opened through
    // `transaction` are then gone, though their callers still stand in them:
    // what they would run next would run outside any transaction, each
    // statement committed on its own, and their commit would find nothing to
    // commit. Until the outermost one ends, everything fails with the error
    // that ended them.
    if (depth_ > 0 && !lost_ && !in_transaction()) lost_ = error;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Statement(this, it->second.stmt, &it->second);
    }

    const bool cache = it == cache_.end() && cache_.size() < kMaxCachedStatements;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                                &stmt, &tail);
    if (rc != SQLITE_OK) {
        auto err = error_here();
        sqlite3_finalize(stmt);
        return fail(std::move(err));
    }
    if (!stmt) return fail(error::storage_error("empty statement"));

    // A second statement in the text would be silently ignored by SQLite;
    // refuse it (comments and blanks are fine).
    std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
    if (!blank_or_empty(rest)) {
        sqlite3_stmt* next = nullptr;
        int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
        bool extra = rc2 != SQLITE_OK || next != nullptr;
        sqlite3_finalize(next);
        if (extra) {
            sqlite3_finalize(stmt);
            return fail(error::storage_error("more than one statement in one prepared statement"));
        }
    }

    if (!cache) return Statement(this, stmt, nullptr);
    auto [pos, inserted] = cache_.emplace(std::string(sql), detail::CacheEntry{stmt, true});
    (void)inserted;
    return Statement(this, stmt, &pos->second);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::last_error_was_constraint() const { return (last_error_code_ & 0xff) == SQLITE_CONSTRAINT; }

Result<void> Connection::run_control(const std::string& sql) {
    auto st = prepare(sql);
    if (!st) return fail(std::move(st.error()));
    return st->run();
}

namespace {
std::string savepoint_name(int level) { return "velk_sp_" + std::to_string(level); }
}  // namespace

Result<int> Connection::begin_level() {
    if (lost_) {
        if (depth_ > 0) return fail(*lost_);
        lost_.reset();
    }
    if (depth_ == 0) {
        if (in_transaction()) {
            // Someone left a transaction open outside `transaction` (a raw
            // "BEGIN" without its end). Nothing may build on it or commit it.
            spdlog::warn("rolling back a transaction left open on database {}", location_);
            (void)run_control("ROLLBACK");
        }
        if (auto r = run_control(begin_sql_); !r) return fail(std::move(r.error()));
        depth_ = 1;
        return 1;
    }
    int level = depth_ + 1;
    if (auto r = run_control("SAVEPOINT " + savepoint_name(level)); !r) return fail(std::move(r.error()));
    depth_ = level;
    return level;
}

Result<void> Connection::commit_level(int level) {
    depth_ = level - 1;
    if (lost_) {
        AwsError error = *lost_;
        if (level == 1) lost_.reset();
        return fail(std::move(error));
    }
    if (level == 1) {
        auto r = run_control("COMMIT");
        if (!r) {
            // COMMIT can fail and leave the transaction open (a busy database,
            // a deferred constraint); it must not stay open.
            if (in_transaction()) (void)run_control("ROLLBACK");
            return r;
        }
        return {};
    }
    auto name = savepoint_name(level);
    auto r = run_control("RELEASE SAVEPOINT " + name);
    if (!r && in_transaction()) {
        (void)run_control("ROLLBACK TO SAVEPOINT " + name);
        (void)run_control("RELEASE SAVEPOINT " + name);
    }
    return r;
}

Result<void> Connection::rollback_level(int level) {
    depth_ = level - 1;
    if (lost_) {
        if (level == 1) lost_.reset();
        return {};
    }
    // SQLite rolls a whole transaction back by itself after some failures
    // (a full disk, an I/O error); then there is nothing left to undo.
    if (!in_transaction()) return {};
    if (level == 1) return run_control("ROLLBACK");
    auto name = savepoint_name(level);
    if (auto r = run_control("ROLLBACK TO SAVEPOINT " + name); !r) return r;
    // ROLLBACK TO keeps the savepoint on the stack; pop it.
    return run_control("RELEASE SAVEPOINT " + name);
}

void Connection::abandon_level(int level) noexcept {
    try {
        if (auto r = rollback_level(level); !r)
            spdlog::error("rollback after an aborted transaction failed on {}: {}", location_, r.error().message);
    } catch (...) {
        depth_ = level - 1;
    }
}

namespace detail {
LevelGuard::~LevelGuard() {
    if (armed) conn->abandon_level(level);
}
}  // namespace detail

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

}  // namespace velk::core::sqlite
