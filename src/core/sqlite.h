// A thin layer over the SQLite C API: one connection, its prepared-statement
// cache, typed binding and column reading, and nested transactions.
//
//   sqlite::Connection& c = ...;          // from ServiceDb::with_transaction
//   auto id = c.insert("INSERT INTO queues (name, created_at) VALUES (?1, ?2)", name, now);
//   auto row = c.query_one<std::tuple<std::int64_t, std::string>>(
//       "SELECT id, attributes FROM queues WHERE name = ?1", name);
//   if (!row) return core::fail(row.error());   // storage error
//   if (!*row) return core::fail(queue_missing());
//   auto [qid, attrs] = **row;
//
// Values are always bound as parameters, never pasted into SQL text. Every
// failure comes back as a `core::Result` holding the shared storage error
// ("storage error: " and SQLite's own message, captured right after the call
// that failed).
//
// Types a statement binds: every integer type, bool (0/1), double, text
// (std::string, std::string_view, const char*), `Blob` (bytes as a BLOB),
// std::nullopt / nullptr (NULL) and std::optional of any of these (NULL when
// empty). Types a column reads into: the same scalars, `std::string` for TEXT
// and BLOB alike, `std::optional<T>` for nullable columns (a NULL read into a
// non-optional type gives 0 or the empty text) and, for whole rows,
// `std::tuple<...>` with one element per column in order.
//
// Thread safety: none. A connection is used by one thread at a time; the
// store's mutexes guarantee that (see core/store.h). The SQLite handle is
// opened without SQLite's own mutex for that reason.
//
// Statements: `prepare` hands out a `Statement`, a lease on a cached prepared
// statement. The lease resets the statement and clears its bindings when it
// ends. That matters beyond tidiness: in a shared-cache in-memory database a
// statement left half-stepped keeps a table lock that makes the other
// connection of that database fail with SQLITE_LOCKED. Never keep a lease
// beyond the work that needs it.
#pragma once

#include "core/error.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velk::core::sqlite {

// Bytes to be bound as a BLOB rather than as TEXT.
struct Blob {
    std::string_view bytes;
};
inline Blob blob(std::string_view bytes) { return Blob{bytes}; }

// Whether a failure with SQLite's extended result code `code` is a disk
// without room: SQLITE_FULL, or an I/O error whose operating-system error
// number (`system_errno`, what sqlite3_system_errno gives) says the file
// system has no room or the quota is used up. SQLite words only a failed
// write so; a sync or a cut that finds no room is its "disk I/O error",
// and on a file system that writes back later (FUSE with a write-back
// cache: fuse-overlayfs) a write that needs room fails at its sync.
bool means_full_disk(int code, int system_errno);

// SQLite's process-wide settings. They can be made only before SQLite's
// first use, which any call into it may be, so every first use here calls
// this before it; the first call makes them, later ones do nothing.
void configure_library();

class Connection;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, AwsError>> : std::true_type {};
struct LevelGuard;
// A cached prepared statement and whether a lease on it is out.
struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
};
}  // namespace detail

// One use of a prepared statement: bind, step, read columns. Move-only; when
// it ends, the statement is reset and its bindings cleared (and returned to
// the connection's cache, or finalized when it was not cached).
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds one value to the parameter `index` (1-based, as in "?1"). Text
    // and blobs are copied, so temporaries are fine.
    template <class T>
    Statement& bind(int index, const T& value);

    // Binds the arguments to the parameters 1, 2, ... in order.
    template <class... A>
    Statement& bind_all(const A&... values) {
        int i = 1;
        (bind(i++, values), ...);
        return *this;
    }

    // Steps once: true when a row is ready to be read, false when the
    // statement has run to its end.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Result<void> run();

    int column_count() const;
    bool is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    // TEXT or BLOB bytes of the column (empty for NULL).
    std::string column_text(int column) const;
    std::string column_name(int column) const;
    // SQLite's type code of the column's value in the current row
    // (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL).
    int column_type(int column) const;

    // Reads the column as T (see the types listed at the top of this file).
    template <class T>
    T get(int column) const;
    // Reads the whole current row: a tuple reads one column per element, any
    // other T reads column 0.
    template <class T>
    T row() const;

    // Ends this use early (reset and clear bindings); the lease stays valid
    // and may be bound and stepped again.
    void reset();

private:
    friend class Connection;
    // `bind_all` for the connection's one-call helpers, which step the
    // statement and let it go before they return, while their arguments
    // still live: text and blobs are bound without SQLite's own copy, so a
    // large document is not held twice while it is written.
    template <class... A>
    Statement& bind_all_borrowed(const A&... values) {
        borrow_ = true;
        bind_all(values...);
        borrow_ = false;
        return *this;
    }
    // `entry` is the cache slot the statement came from, or null for a
    // private statement that is finalized when the lease ends.
    Statement(Connection* conn, sqlite3_stmt* stmt, detail::CacheEntry* entry) : conn_(conn), stmt_(stmt), entry_(entry) {}
    void release() noexcept;

    void bind_null(int index);
    void bind_int64(int index, std::int64_t v);
    void bind_double(int index, double v);
    void bind_text(int index, std::string_view v);
    void bind_blob(int index, std::string_view v);
    void check_bind(int rc, int index);

    template <class Tuple, std::size_t... I>
    Tuple read_tuple(std::index_sequence<I...>) const {
        return Tuple{get<std::tuple_element_t<I, Tuple>>(static_cast<int>(I))...};
    }

    Connection* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    detail::CacheEntry* entry_ = nullptr;
    // A bind failure (wrong index, out of memory) is reported by the next step.
    std::optional<std::string> bind_error_;
    // Text and blobs bound now are the caller's to keep until the statement
    // is let go (`bind_all_borrowed`); otherwise SQLite copies them.
    bool borrow_ = false;
};

// One SQLite connection with its statement cache and transaction depth.
// Not movable: statements point back at it. Held by the store in a
// unique_ptr.
class Connection {
public:
    // Opens (creating if missing) the database at `location`, a file path or
    // a "file:" URI. The error is SQLite's message.
    static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& location);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without parameters as one batch.
    Result<void> exec(std::string_view sql);

    // A lease on the cached prepared statement of `sql` (exactly one
    // statement). Preparing the same text again reuses it; when the cached
    // one is in use (a nested query of the same text) a private one is made.
    Result<Statement> prepare(std::string_view sql);

    // Runs a statement to its end; the number of rows it changed.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind_all_borrowed(args...);
        if (auto r = st->run(); !r) return fail(std::move(r.error()));
        return changes();
    }

    // Runs an INSERT (or any statement); the rowid of the last inserted row.
    template <class... A>
    Result<std::int64_t> insert(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind_all_borrowed(args...);
        if (auto r = st->run(); !r) return fail(std::move(r.error()));
        return last_insert_rowid();
    }

    // The first row of a query, or nothing when there is none. Only the
    // first row is stepped; the statement is reset afterwards.
    template <class T, class... A>
    Result<std::optional<T>> query_one(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind_all_borrowed(args...);
        auto has = st->step();
        if (!has) return fail(std::move(has.error()));
        if (!*has) return std::optional<T>();
        return std::optional<T>(st->template row<T>());
    }

    // Every row of a query.
    template <class T, class... A>
    Result<std::vector<T>> query_all(std::string_view sql, const A&... args) {
        return query_map(sql, [](const Statement& s) { return s.template row<T>(); }, args...);
    }

    // Every row of a query, each turned into a value by `map(const Statement&)`.
    template <class F, class... A>
    auto query_map(std::string_view sql, F&& map, const A&... args)
        -> Result<std::vector<std::invoke_result_t<F&, const Statement&>>> {
        std::vector<std::invoke_result_t<F&, const Statement&>> out;
        auto st = prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind_all_borrowed(args...);
        for (;;) {
            auto has = st->step();
            if (!has) return fail(std::move(has.error()));
            if (!*has) break;
            out.push_back(map(static_cast<const Statement&>(*st)));
        }
        return out;
    }

    // Runs a statement with a RETURNING clause (or any query) to its end and
    // gives its first row, or nothing when it gave none.
    template <class T, class... A>
    Result<std::optional<T>> insert_returning(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return fail(std::move(st.error()));
        st->bind_all_borrowed(args...);
        std::optional<T> first;
        for (;;) {
            auto has = st->step();
            if (!has) return fail(std::move(has.error()));
            if (!*has) break;
            if (!first) first.emplace(st->template row<T>());
        }
        return first;
    }

    // Runs `body(Connection&)`, which returns a `Result<T>`, in a transaction:
    // "BEGIN" when none is open on this connection, otherwise a savepoint, so
    // transactions nest. A successful body is committed (the savepoint
    // released); a body that returns an error, or throws, is rolled back, so
    // it leaves no writes behind and the connection is ready for the next
    // transaction. A failure to begin, commit or roll back is a storage error;
    // a failed commit is rolled back and its error replaces the body's value.
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F&, Connection&>;

    // How many transactions (outermost plus savepoints) are open through
    // `transaction`.
    int depth() const { return depth_; }
    // Whether SQLite has a transaction open on this connection.
    bool in_transaction() const;
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    // True when the last failure was a constraint violation (UNIQUE, NOT
    // NULL, FOREIGN KEY, CHECK, PRIMARY KEY).
    bool last_error_was_constraint() const;

    // Rows changed by every statement since the connection opened.
    std::int64_t total_changes() const;

    sqlite3* handle() const { return db_; }
    const std::string& location() const { return location_; }

    // The text that begins an outermost transaction ("BEGIN" by default).
    void set_begin_statement(std::string sql) { begin_sql_ = std::move(sql); }

private:
    friend class Statement;
    friend struct detail::LevelGuard;
    explicit Connection(sqlite3* db, std::string location) : db_(db), location_(std::move(location)) {}

    // The begin, commit and rollback steps of `transaction`.
    Result<int> begin_level();
    Result<void> commit_level(int level);
    Result<void> rollback_level(int level);
    void abandon_level(int level) noexcept;
    Result<void> run_control(const std::string& sql);
    AwsError error_here();
    // After a failed statement: whether SQLite ended the transaction itself.
    void note_failure(const AwsError& error);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    sqlite3* db_ = nullptr;
    std::string location_;
    std::string begin_sql_ = "BEGIN";
    int depth_ = 0;
    int last_error_code_ = 0;
    // The failure with which SQLite rolled back the transactions still open
    // through `transaction` (note_failure).
    std::optional<AwsError> lost_;
    std::unordered_map<std::string, detail::CacheEntry, Hash, std::equal_to<>> cache_;
};

// The outcome of `execute` where the caller needs no row count.
inline Result<void> without_count(Result<std::int64_t> changed) {
    if (!changed) return fail(std::move(changed.error()));
    return {};
}

// ---- templates ------------------------------------------------------------

template <class T>
Statement& Statement::bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
        bind_null(index);
    } else if constexpr (detail::is_optional<V>::value) {
        if (value)
            bind(index, *value);
        else
            bind_null(index);
    } else if constexpr (std::is_same_v<V, bool>) {
        bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
        bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
        bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, Blob>) {
        bind_blob(index, value.bytes);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        bind_text(index, std::string_view(value));
    } else {
        static_assert(sizeof(V) == 0, "no SQLite binding for this type");
    }
    return *this;
}

template <class T>
T Statement::get(int column) const {
    if constexpr (detail::is_optional<T>::value) {
        if (is_null(column)) return T();
        return T(get<typename T::value_type>(column));
    } else if constexpr (std::is_same_v<T, bool>) {
        return column_int64(column) != 0;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return static_cast<T>(column_int64(column));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(column_double(column));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return column_text(column);
    } else {
        static_assert(sizeof(T) == 0, "no SQLite column reader for this type");
    }
}

template <class T>
T Statement::row() const {
    if constexpr (detail::is_tuple<T>::value)
        return read_tuple<T>(std::make_index_sequence<std::tuple_size_v<T>>{});
    else
        return get<T>(0);
}

namespace detail {
// Rolls back a transaction level that was not finished by a value: the body
// threw. Keeps the connection usable for the next caller.
struct LevelGuard {
    Connection* conn;
    int level;
    bool armed = true;
    ~LevelGuard();
};
}  // namespace detail

template <class F>
auto Connection::transaction(F&& body) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "a transaction body returns core::Result<T>");
    auto level = begin_level();
    if (!level) return fail(std::move(level.error()));
    detail::LevelGuard guard{this, *level};
    R result = std::invoke(body, *this);
    guard.armed = false;
    if (result) {
        if (auto c = commit_level(*level); !c) return fail(std::move(c.error()));
        return result;
    }
    if (auto r = rollback_level(*level); !r) return fail(std::move(r.error()));
    return result;
}

}  // namespace velk::core::sqlite
