#include "services/sqs/storage.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/sqs/rules.h"

#include <cstdint>
#include <limits>
#include <tuple>

namespace velk::sqs::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE queues (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    attributes TEXT NOT NULL DEFAULT '{}',
    tags TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    modified_at INTEGER NOT NULL,
    UNIQUE (account_id, region, name)
);
CREATE TABLE messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
    message_id TEXT NOT NULL,
    body TEXT NOT NULL,
    md5 TEXT NOT NULL,
    attrs TEXT NOT NULL DEFAULT '{}',
    md5_attrs TEXT,
    sent_at INTEGER NOT NULL,
    visible_at INTEGER NOT NULL,
    receive_count INTEGER NOT NULL DEFAULT 0,
    first_received_at INTEGER,
    receipt_handle TEXT,
    group_id TEXT,
    dedup_id TEXT,
    sender_id TEXT NOT NULL
);
CREATE INDEX messages_visible ON messages (queue_id, visible_at);
CREATE INDEX messages_receipt ON messages (queue_id, receipt_handle);
)sql";

constexpr std::string_view kMigration2 = R"sql(ALTER TABLE messages ADD COLUMN trace_header TEXT;
-- Every receipt handle ever issued, so old handles keep working and deleted messages stay 'known'.
CREATE TABLE receipts (
    handle TEXT PRIMARY KEY,
    queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
    seq INTEGER REFERENCES messages(seq) ON DELETE SET NULL
);
CREATE INDEX receipts_seq ON receipts (seq);
)sql";

// A queue deleted or purged on a tight disk is emptied in pieces: it is
// marked first, so that a start finishes what a stop or a kill cut. A
// deleted queue leaves its name (and so every lookup and listing) at once;
// a purge records the last message it takes.
constexpr std::string_view kMigration3 = R"sql(ALTER TABLE queues ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE queues ADD COLUMN purged_through INTEGER;
)sql";

// A FIFO queue's deduplication ids of the last five minutes, kept whatever
// becomes of their messages (received, deleted, moved, purged, expired), so
// that a producer's retry is absorbed also after its message was handled.
// One row per id and group: a queue deduplicating per group keeps the same
// id once in each. A queue's rows go with it. The ids of the FIFO messages a
// database already holds are carried over, so an upgrade forgets no retry.
constexpr std::string_view kMigration4 = R"sql(CREATE TABLE dedup_ids (
    queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,
    dedup_id TEXT NOT NULL,
    group_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    sent_at INTEGER NOT NULL,
    PRIMARY KEY (queue_id, dedup_id, group_id)
) WITHOUT ROWID;
CREATE INDEX dedup_ids_sent ON dedup_ids (sent_at);
INSERT OR REPLACE INTO dedup_ids (queue_id, dedup_id, group_id, message_id, seq, sent_at)
    SELECT m.queue_id, m.dedup_id, m.group_id, m.message_id, m.seq, m.sent_at
    FROM messages AS m JOIN queues AS q ON q.id = m.queue_id
    WHERE q.deleted = 0 AND substr(q.name, -5) = '.fifo' AND m.dedup_id IS NOT NULL AND m.group_id IS NOT NULL
    ORDER BY m.seq;
)sql";

// A message's body and attributes past a few KiB live in a row of their
// own. SQLite writes a row whole whenever one of its columns changes, so a
// receive (its handle and visibility), a visibility change or a redrive
// would otherwise write the whole message again: on a full disk, where they
// must run, ten 200 KB messages received took 2 MB of log. With the body
// apart they write one small row, whatever the message's size. A body row
// goes with the last message row that names it.
constexpr std::string_view kMigration5 = R"sql(CREATE TABLE message_bodies (
    id INTEGER PRIMARY KEY,
    body TEXT NOT NULL,
    attrs TEXT NOT NULL
);
ALTER TABLE messages ADD COLUMN body_id INTEGER;
CREATE TRIGGER messages_drop_body AFTER DELETE ON messages WHEN OLD.body_id IS NOT NULL
BEGIN DELETE FROM message_bodies WHERE id = OLD.body_id; END;
)sql";

// What the inspection console pages through: the queues no call finds (those
// being deleted) and the messages none sees (a deleted queue's, a purge's)
// are left out while the background removes them from the disk. SQLite
// reads a view's "*" when it uses the view, so later columns show.
constexpr std::string_view kMigration6 = R"sql(CREATE VIEW IF NOT EXISTS console_queues AS
SELECT * FROM queues WHERE deleted = 0;
CREATE VIEW IF NOT EXISTS console_messages AS
SELECT m.* FROM messages AS m JOIN queues AS q ON q.id = m.queue_id
WHERE q.deleted = 0 AND m.seq > COALESCE(q.purged_through, 0);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}, {3, kMigration3},
                                                  {4, kMigration4}, {5, kMigration5}, {6, kMigration6}};

// Bodies and attributes up to this many bytes together stay in the message's
// row: such a row shares its page with others, which a receive writes in any
// case; a larger one would spill into pages of its own.
constexpr std::size_t kInlineBodyBytes = 2048;

// Derived data, not part of the schema's versions: made whenever missing, so
// any SQS database gets them, whichever build created it. The first two
// indexes keep a receive independent of the queue's length: it walks one
// queue's messages in seq order and stops after 200 candidates (without
// messages_queue_seq SQLite sorts every visible message of the queue), and its
// retention delete finds the expired messages directly (without
// messages_queue_sent it reads every message of the queue).
constexpr std::string_view kLookupIndexes[] = {
    "CREATE INDEX IF NOT EXISTS messages_queue_seq ON messages (queue_id, seq)",
    "CREATE INDEX IF NOT EXISTS messages_queue_sent ON messages (queue_id, sent_at)",
    // A message is sent without a receipt handle and gets one when it is
    // received: indexing only received messages spares every send one
    // index. It replaces the schema's index of every message's handle.
    "CREATE INDEX IF NOT EXISTS messages_received ON messages (queue_id, receipt_handle) "
    "WHERE receipt_handle IS NOT NULL",
    "DROP INDEX IF EXISTS messages_receipt",
    // A message's receipt rows go with it, whichever way it goes (delete,
    // purge, retention, redrive, its queue's deletion), instead of staying
    // behind for ever; rows left by messages gone before are dropped. The
    // trigger runs before the delete, while the rows still name the message.
    "CREATE TRIGGER IF NOT EXISTS messages_drop_receipts BEFORE DELETE ON messages "
    "BEGIN DELETE FROM receipts WHERE seq = OLD.seq; END",
    "DELETE FROM receipts WHERE seq IS NULL",
};

// Each queue's number of messages, kept by triggers on every insert and
// delete of a message, whichever statement makes it (sends, deletes,
// purges, retention, redrive, a queue's deletion), so that the counts of
// GetQueueAttributes read the queue's messages that are not visible and
// none of those that are. Made with the counts of the messages a database
// already holds, whichever build wrote it; the triggers live in the
// database, so every build that writes it afterwards keeps them.
constexpr std::string_view kMessageCounts = R"sql(CREATE TABLE queue_counts (
    queue_id INTEGER PRIMARY KEY,
    messages INTEGER NOT NULL
);
INSERT INTO queue_counts (queue_id, messages) SELECT queue_id, COUNT(*) FROM messages GROUP BY queue_id;
CREATE TRIGGER messages_count_insert AFTER INSERT ON messages BEGIN
    INSERT INTO queue_counts (queue_id, messages) VALUES (NEW.queue_id, 1)
        ON CONFLICT (queue_id) DO UPDATE SET messages = messages + 1;
END;
CREATE TRIGGER messages_count_delete AFTER DELETE ON messages BEGIN
    UPDATE queue_counts SET messages = messages - 1 WHERE queue_id = OLD.queue_id;
END;
CREATE TRIGGER queues_count_delete AFTER DELETE ON queues BEGIN
    DELETE FROM queue_counts WHERE queue_id = OLD.id;
END;
)sql";

// How many messages a purge took are still on disk, kept as those counts
// are: the purge records the figure with its floor (all the queue's
// messages then), and every delete of a message at or below that floor,
// whichever statement makes it, takes one off. A count then reads the
// figure, not the rows. The delete trigger is replaced, as the one above
// is the shape earlier builds made; a figure whose floor is not the
// queue's (a purge recorded by such a build) is not used.
constexpr std::string_view kPurgedCounts = R"sql(ALTER TABLE queue_counts ADD COLUMN purged INTEGER NOT NULL DEFAULT 0;
ALTER TABLE queue_counts ADD COLUMN purged_floor INTEGER;
DROP TRIGGER IF EXISTS messages_count_delete;
CREATE TRIGGER messages_count_delete AFTER DELETE ON messages BEGIN
    UPDATE queue_counts SET messages = messages - 1,
        purged = CASE WHEN OLD.seq <= purged_floor THEN purged - 1 ELSE purged END
    WHERE queue_id = OLD.queue_id;
END;
)sql";

template <class T>
core::Result<void> done(core::Result<T> r) {
    if (!r) return core::fail(std::move(r.error()));
    return {};
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<void> ensure_lookup_indexes(Db& db) {
    for (auto sql : kLookupIndexes) VELK_TRY(db.execute(sql));
    auto counted = VELK_TRY(
        db.query_one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'queue_counts'"));
    if (!counted) VELK_TRY(db.exec(kMessageCounts));
    auto figured = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT 1 FROM pragma_table_info('queue_counts') WHERE name = 'purged_floor'"));
    if (!figured) VELK_TRY(db.exec(kPurgedCounts));
    return {};
}

core::Result<std::optional<QueueRow>> find_queue(Db& db, const std::string& account_id, const std::string& region,
                                                 const std::string& name) {
    using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t>;
    auto row =
        VELK_TRY(db.query_one<Row>("SELECT id, attributes, tags, created_at, modified_at FROM queues "
                                   "WHERE account_id = ?1 AND region = ?2 AND name = ?3 AND deleted = 0 LIMIT ?4",
                                   account_id, region, name, 1));
    if (!row) return std::optional<QueueRow>();
    auto& [id, attributes, tags, created_at, modified_at] = *row;
    QueueRow q;
    q.account_id = account_id;
    q.region = region;
    q.name = name;
    q.id = id;
    q.attributes = service::string_map_from_json(attributes);
    q.tags = service::string_map_from_json(tags);
    q.created_at = created_at;
    q.modified_at = modified_at;
    return std::optional<QueueRow>(std::move(q));
}

core::Result<std::vector<std::string>> list_queue_names(Db& db, const std::string& account_id, const std::string& region,
                                                        const std::string& token, const std::string& prefix,
                                                        std::int64_t limit) {
    return db.query_all<std::string>(
        "SELECT name FROM queues WHERE account_id = ?1 AND region = ?2 AND name > ?3 AND deleted = 0 "
        "AND substr(name, ?4, length(?5)) = ?6 ORDER BY name LIMIT ?7",
        account_id, region, token, std::int32_t{1}, prefix, prefix, limit);
}

core::Result<void> insert_queue(Db& db, const std::string& account_id, const std::string& region,
                                const std::string& name, const std::string& attributes_json,
                                const std::string& tags_json, std::int64_t now_s) {
    return done(db.execute(
        "INSERT INTO queues (account_id, region, name, attributes, tags, created_at, modified_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        account_id, region, name, attributes_json, tags_json, now_s, now_s));
}

core::Result<void> delete_queue(Db& db, std::int64_t queue_id) {
    return done(db.execute("DELETE FROM queues WHERE id = ?1", queue_id));
}

core::Result<void> mark_queue_deleted(Db& db, std::int64_t queue_id) {
    // "/" is in no queue name: the queue's name is free at once.
    return done(db.execute("UPDATE queues SET deleted = 1, name = name || ?1 WHERE id = ?2",
                           "/deleted-" + std::to_string(queue_id), queue_id));
}

core::Result<std::int64_t> delete_queue_some(Db& db, std::int64_t queue_id, std::int64_t limit) {
    auto n = VELK_TRY(purge_some(db, queue_id, std::numeric_limits<std::int64_t>::max(), limit));
    if (n > 0) return n;
    // The ids by their own keys rather than by the cascade of the queue's
    // delete, which would take them all in one statement.
    n = VELK_TRY(delete_some_dedup_ids(db, queue_id, limit));
    if (n > 0) return n;
    VELK_TRY(db.execute("DELETE FROM queues WHERE id = ?1 AND deleted = 1", queue_id));
    return 0;
}

core::Result<std::optional<std::int64_t>> mark_queue_purged(Db& db, std::int64_t queue_id) {
    auto last = VELK_TRY(db.query_one<std::optional<std::int64_t>>(
        "SELECT MAX(seq) FROM messages WHERE queue_id = ?1", queue_id));
    if (!last || !*last) return std::optional<std::int64_t>();
    VELK_TRY(db.execute("UPDATE queues SET purged_through = MAX(COALESCE(purged_through, 0), ?1) WHERE id = ?2",
                        **last, queue_id));
    // Every message of the queue is at or below the new floor, those a
    // purge before took too.
    VELK_TRY(db.execute("UPDATE queue_counts SET purged = messages, purged_floor = ?1 WHERE queue_id = ?2", **last,
                        queue_id));
    return std::optional<std::int64_t>(**last);
}

core::Result<void> purge_done(Db& db, std::int64_t queue_id, std::int64_t through) {
    auto cleared = VELK_TRY(db.execute(
        "UPDATE queues SET purged_through = NULL WHERE id = ?1 AND purged_through <= ?2", queue_id, through));
    if (cleared == 0) return {};
    return done(db.execute("UPDATE queue_counts SET purged = 0, purged_floor = NULL WHERE queue_id = ?1", queue_id));
}

core::Result<std::vector<CutEmptying>> cut_emptyings(Db& db) {
    auto rows = VELK_TRY(db.query_all<std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>>(
        "SELECT id, deleted, purged_through FROM queues WHERE deleted = 1 OR purged_through IS NOT NULL "
        "ORDER BY id"));
    std::vector<CutEmptying> out;
    for (auto& [id, deleted, through] : rows) out.push_back(CutEmptying{id, deleted != 0, through});
    return out;
}

core::Result<void> delete_all_queues(Db& db) { return done(db.execute("DELETE FROM queues")); }

core::Result<void> write_attributes(Db& db, std::int64_t queue_id, const std::string& attributes_json) {
    return done(db.execute("UPDATE queues SET attributes = ?1 WHERE id = ?2", attributes_json, queue_id));
}

core::Result<void> write_attributes_and_time(Db& db, std::int64_t queue_id, const std::string& attributes_json,
                                             std::int64_t now_s) {
    return done(db.execute("UPDATE queues SET attributes = ?1, modified_at = ?2 WHERE id = ?3", attributes_json, now_s,
                           queue_id));
}

core::Result<void> write_tags(Db& db, std::int64_t queue_id, const std::string& tags_json) {
    return done(db.execute("UPDATE queues SET tags = ?1 WHERE id = ?2", tags_json, queue_id));
}

namespace {

// The message row of `m`, its body in the row or, with `body_id`, in that
// body row.
core::Result<std::int64_t> insert_message_row(Db& db, const MessageInsert& m, std::optional<std::int64_t> body_id,
                                              bool with_dedup_id) {
    static const std::string kNoBody, kNoAttrs = "{}";
    const std::string& body = body_id ? kNoBody : m.body;
    const std::string& attrs = body_id ? kNoAttrs : m.attrs;
    const std::optional<std::string> no_dedup_id;
    // The new seq is the rowid; reading it back through RETURNING would make
    // SQLite collect the row in a temporary table on every send.
    return db.insert(
        "INSERT INTO messages (queue_id, message_id, body, md5, attrs, md5_attrs, sent_at, visible_at, group_id, "
        "dedup_id, sender_id, trace_header, body_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        m.queue_id, m.message_id, body, m.md5, attrs, m.md5_attrs, m.sent_at, m.visible_at, m.group_id,
        with_dedup_id ? m.dedup_id : no_dedup_id, m.sender_id, m.trace_header, body_id);
}

core::Result<std::int64_t> insert_with_body(Db& db, const MessageInsert& m, bool with_dedup_id) {
    if (m.body.size() + m.attrs.size() <= kInlineBodyBytes) return insert_message_row(db, m, std::nullopt, with_dedup_id);
    // Both rows or neither, as one statement would be: a send's caller may
    // rely on a failed send having written nothing.
    return db.transaction([&](Db& c) -> core::Result<std::int64_t> {
        auto body_id = VELK_TRY(c.insert("INSERT INTO message_bodies (body, attrs) VALUES (?1, ?2)", m.body, m.attrs));
        return insert_message_row(c, m, body_id, with_dedup_id);
    });
}

}  // namespace

core::Result<std::int64_t> insert_message(Db& db, const MessageInsert& m) { return insert_with_body(db, m, true); }

core::Result<void> redrive(Db& db, const MessageInsert& copy, const MessageRow& from) {
    if (!from.body_id) {
        // A message stored whole in its row (by a build before bodies had
        // rows of their own, or a small one) is copied whole.
        VELK_TRY(insert_with_body(db, copy, false));
    } else {
        // The copy takes over the body row; the message it leaves no longer
        // names it, so deleting that one leaves the body where it is.
        VELK_TRY(insert_message_row(db, copy, from.body_id, false));
        VELK_TRY(db.execute("UPDATE messages SET body_id = NULL WHERE seq = ?1", from.seq));
    }
    return delete_message(db, from.seq);
}

// The last message a purge of queue ?1 took, 0 when none is going on: the
// messages up to it are gone for every reader at once, and leave the disk
// in pieces after the purge has answered.
#define PURGE_FLOOR "(SELECT COALESCE(purged_through, 0) FROM queues WHERE id = ?1)"

std::string_view receive_candidates_sql() {
    return "SELECT m.seq, m.message_id, COALESCE(b.body, m.body), m.md5, COALESCE(b.attrs, m.attrs), m.md5_attrs, "
        "m.sent_at, m.receive_count, m.first_received_at, m.group_id, m.dedup_id, m.sender_id, m.trace_header, "
        "m.body_id FROM messages AS m LEFT JOIN message_bodies AS b ON b.id = m.body_id "
        "WHERE m.queue_id = ?1 AND m.seq > " PURGE_FLOOR " AND +m.visible_at <= ?2 AND (m.group_id IS NULL OR NOT EXISTS ("
        "SELECT 1 FROM messages AS other WHERE other.queue_id = m.queue_id AND other.seq > " PURGE_FLOOR " "
        "AND other.group_id = m.group_id AND other.visible_at > ?3 AND other.receive_count > ?4)) "
        "ORDER BY m.seq LIMIT ?5";
}

namespace {

MessageRow candidate_row(const core::sqlite::Statement& s) {
    MessageRow r;
    r.seq = s.get<std::int64_t>(0);
    r.message_id = s.get<std::string>(1);
    r.body = s.get<std::string>(2);
    r.md5 = s.get<std::string>(3);
    r.attrs = s.get<std::string>(4);
    r.md5_attrs = s.get<std::optional<std::string>>(5);
    r.sent_at = s.get<std::int64_t>(6);
    r.receive_count = s.get<std::int64_t>(7);
    r.first_received_at = s.get<std::optional<std::int64_t>>(8);
    r.group_id = s.get<std::optional<std::string>>(9);
    r.dedup_id = s.get<std::optional<std::string>>(10);
    r.sender_id = s.get<std::string>(11);
    r.trace_header = s.get<std::optional<std::string>>(12);
    r.body_id = s.get<std::optional<std::int64_t>>(13);
    return r;
}

}  // namespace

core::Result<std::vector<MessageRow>> receive_candidates(Db& db, std::int64_t queue_id, std::int64_t now_ms) {
    return receive_candidates(db, queue_id, now_ms, SIZE_MAX, [](const MessageRow&) { return false; });
}

core::Result<std::vector<MessageRow>> receive_candidates(Db& db, std::int64_t queue_id, std::int64_t now_ms,
                                                         std::size_t needed,
                                                         const std::function<bool(const MessageRow&)>& counts) {
    std::vector<MessageRow> out;
    if (needed == 0) return out;
    auto st = VELK_TRY(db.prepare(receive_candidates_sql()));
    st.bind_all(queue_id, now_ms, now_ms, 0, 200);
    std::size_t counted = 0;
    for (;;) {
        auto has = VELK_TRY(st.step());
        if (!has) break;
        out.push_back(candidate_row(st));
        if (counts(out.back()) && ++counted >= needed) break;
    }
    return out;
}

core::Result<std::optional<Duplicate>> find_dedup_id(Db& db, std::int64_t queue_id, const std::string& dedup_id,
                                                     const std::optional<std::string>& group_id,
                                                     std::int64_t sent_after_ms) {
    using Row = std::tuple<std::string, std::int64_t>;
    std::optional<Row> row;
    if (group_id)
        row = VELK_TRY(db.query_one<Row>("SELECT message_id, seq FROM dedup_ids WHERE queue_id = ?1 AND dedup_id = ?2 "
                                         "AND group_id = ?3 AND sent_at > ?4 LIMIT ?5",
                                         queue_id, dedup_id, *group_id, sent_after_ms, 1));
    else
        row = VELK_TRY(db.query_one<Row>("SELECT message_id, seq FROM dedup_ids WHERE queue_id = ?1 AND dedup_id = ?2 "
                                         "AND sent_at > ?3 LIMIT ?4",
                                         queue_id, dedup_id, sent_after_ms, 1));
    if (!row) return std::optional<Duplicate>();
    return std::optional<Duplicate>(Duplicate{std::get<0>(*row), std::get<1>(*row)});
}

core::Result<void> record_dedup_id(Db& db, const DedupRecord& r) {
    // A row of the same key still there is past its window (the lookup
    // found none inside it): the new send takes its place.
    return done(db.execute(
        "INSERT OR REPLACE INTO dedup_ids (queue_id, dedup_id, group_id, message_id, seq, sent_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        r.queue_id, r.dedup_id, r.group_id, r.message_id, r.seq, r.sent_at));
}

core::Result<bool> has_old_dedup_ids(Db& db, std::int64_t sent_until_ms) {
    auto row = VELK_TRY(
        db.query_one<std::int64_t>("SELECT 1 FROM dedup_ids WHERE sent_at <= ?1 LIMIT ?2", sent_until_ms, 1));
    return row.has_value();
}

namespace {
// Deletes the ids by their whole keys, one seek each. The same delete
// spelt `(queue_id, dedup_id, group_id) IN (SELECT ...)` seeks on queue_id
// alone and reads every id of the queue for each piece: a sweep after a
// burst of sends then held the database for tens of milliseconds a piece.
using DedupKey = std::tuple<std::int64_t, std::string, std::string>;
core::Result<std::int64_t> delete_dedup_keys(Db& db, const std::vector<DedupKey>& keys) {
    for (const auto& [queue_id, dedup_id, group_id] : keys) {
        VELK_TRY(db.execute("DELETE FROM dedup_ids WHERE queue_id = ?1 AND dedup_id = ?2 AND group_id = ?3", queue_id,
                            dedup_id, group_id));
    }
    return static_cast<std::int64_t>(keys.size());
}
}  // namespace

core::Result<std::int64_t> delete_old_dedup_ids(Db& db, std::int64_t sent_until_ms, std::int64_t limit) {
    auto keys = VELK_TRY(db.query_all<DedupKey>(
        "SELECT queue_id, dedup_id, group_id FROM dedup_ids WHERE sent_at <= ?1 LIMIT ?2", sent_until_ms, limit));
    return delete_dedup_keys(db, keys);
}

core::Result<std::int64_t> delete_some_dedup_ids(Db& db, std::int64_t queue_id, std::int64_t limit) {
    auto keys = VELK_TRY(db.query_all<DedupKey>(
        "SELECT queue_id, dedup_id, group_id FROM dedup_ids WHERE queue_id = ?1 LIMIT ?2", queue_id, limit));
    return delete_dedup_keys(db, keys);
}

core::Result<std::optional<std::int64_t>> sent_at(Db& db, std::int64_t seq) {
    return db.query_one<std::int64_t>("SELECT sent_at FROM messages WHERE seq = ?1 LIMIT ?2", seq, 1);
}

core::Result<MessageCounts> count_messages(Db& db, std::int64_t queue_id, std::int64_t now_ms,
                                           std::int64_t sent_from_ms) {
    MessageCounts c;
    // The visible messages are all but those that are not: only these are
    // read, on the visibility index, however long the queue.
    auto kept = VELK_TRY(
        db.query_one<std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::int64_t>,
                                std::optional<std::int64_t>>>(
            "SELECT c.messages, c.purged, c.purged_floor, q.purged_through FROM queues AS q "
            "LEFT JOIN queue_counts AS c ON c.queue_id = q.id WHERE q.id = ?1",
            queue_id));
    std::optional<std::int64_t> total, purged;
    if (kept) {
        const auto& [messages, figure, figure_floor, floor] = *kept;
        total = messages;
        // Messages a purge took and has not deleted yet count nowhere: the
        // figure kept for its floor, or, for a purge a build before
        // recorded without one, the rows.
        if (!floor) purged = 0;
        else if (figure_floor == floor) purged = figure;
        else
            purged = VELK_TRY(db.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM messages WHERE queue_id = ?1 AND seq <= ?2", queue_id, *floor));
    }
    // The unary + keeps SQLite on the visibility index: on the seq index it
    // would read every message of the queue.
    auto hidden = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM messages WHERE queue_id = ?1 AND visible_at > ?2 AND +seq > " PURGE_FLOOR, queue_id,
        now_ms));
    auto delayed = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM messages WHERE queue_id = ?1 AND visible_at > ?2 AND receive_count = ?3 AND +seq > "
        PURGE_FLOOR, queue_id, now_ms, 0));
    c.visible = total.value_or(0) - purged.value_or(0) - hidden.value_or(0);
    c.delayed = delayed.value_or(0);
    c.in_flight = hidden.value_or(0) - c.delayed;
    // The counts above read the visibility index alone; the expired messages,
    // usually none, are found through the send-time index and taken off.
    auto expired = VELK_TRY(db.query_all<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
        "SELECT visible_at <= ?3, receive_count > 0, COUNT(*) FROM messages WHERE queue_id = ?1 AND sent_at < ?2 "
        "AND +seq > " PURGE_FLOOR " GROUP BY 1, 2",
        queue_id, sent_from_ms, now_ms));
    for (const auto& [visible_now, received, n] : expired) {
        c.expired += n;
        if (visible_now) c.visible -= n;
        else if (received) c.in_flight -= n;
        else c.delayed -= n;
    }
    return c;
}

core::Result<void> delete_expired(Db& db, std::int64_t queue_id, std::int64_t sent_before_ms) {
    return done(db.execute("DELETE FROM messages WHERE queue_id = ?1 AND sent_at < ?2", queue_id, sent_before_ms));
}

core::Result<std::int64_t> delete_some_expired(Db& db, std::int64_t queue_id, std::int64_t sent_before_ms,
                                               std::int64_t limit) {
    return db.execute(
        "DELETE FROM messages WHERE seq IN "
        "(SELECT seq FROM messages WHERE queue_id = ?1 AND sent_at < ?2 LIMIT ?3)",
        queue_id, sent_before_ms, limit);
}

core::Result<bool> has_expired(Db& db, std::int64_t queue_id, std::int64_t sent_before_ms) {
    auto row = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT 1 FROM messages WHERE queue_id = ?1 AND sent_at < ?2 LIMIT ?3", queue_id, sent_before_ms, 1));
    return row.has_value();
}

core::Result<std::vector<std::pair<std::int64_t, std::string>>> all_queue_attributes(Db& db) {
    auto rows = VELK_TRY(
        db.query_all<std::tuple<std::int64_t, std::string>>("SELECT id, attributes FROM queues WHERE deleted = 0"));
    std::vector<std::pair<std::int64_t, std::string>> out;
    out.reserve(rows.size());
    for (auto& [id, attributes] : rows) out.emplace_back(id, std::move(attributes));
    return out;
}

core::Result<void> purge(Db& db, std::int64_t queue_id) {
    return done(db.execute("DELETE FROM messages WHERE queue_id = ?1", queue_id));
}

core::Result<void> delete_message(Db& db, std::int64_t seq) {
    return done(db.execute("DELETE FROM messages WHERE seq = ?1", seq));
}

std::string_view delete_by_current_handle_sql() {
    return "DELETE FROM messages WHERE queue_id = ?1 AND receipt_handle = ?2";
}

core::Result<std::int64_t> delete_by_current_handle(Db& db, std::int64_t queue_id, const std::string& handle) {
    return db.execute(delete_by_current_handle_sql(), queue_id, handle);
}

core::Result<void> set_visible_at(Db& db, std::int64_t seq, std::int64_t visible_at_ms) {
    return done(db.execute("UPDATE messages SET visible_at = ?1 WHERE seq = ?2", visible_at_ms, seq));
}

core::Result<void> record_receive(Db& db, std::int64_t seq, const std::string& handle, std::int64_t visible_at_ms,
                                  std::int64_t receive_count, std::int64_t first_received_at_ms) {
    return done(db.execute(
        "UPDATE messages SET receipt_handle = ?1, visible_at = ?2, receive_count = ?3, first_received_at = ?4 "
        "WHERE seq = ?5",
        handle, visible_at_ms, receive_count, first_received_at_ms, seq));
}

core::Result<void> insert_receipt(Db& db, const std::string& handle, std::int64_t queue_id, std::int64_t seq) {
    return done(db.execute("INSERT INTO receipts (handle, queue_id, seq) VALUES (?1, ?2, ?3)", handle, queue_id, seq));
}

core::Result<void> drop_receipts(Db& db, std::int64_t seq) {
    return done(db.execute("DELETE FROM receipts WHERE seq = ?1", seq));
}

core::Result<std::int64_t> purge_some(Db& db, std::int64_t queue_id, std::int64_t through, std::int64_t limit) {
    // The receipts of the queue's first `limit` messages, then those
    // messages, on the seq indexes of both tables (the receipts table has no
    // index of the queue). Only the first messages are looked at: a join of
    // all the queue's messages would read every message left on each piece,
    // looking for receipts that most never had.
    auto receipts = VELK_TRY(db.execute(
        "DELETE FROM receipts WHERE rowid IN (SELECT receipts.rowid FROM (SELECT seq FROM messages "
        "WHERE queue_id = ?1 AND seq <= ?2 ORDER BY seq LIMIT ?3) AS first JOIN receipts ON receipts.seq = first.seq "
        "LIMIT ?3)",
        queue_id, through, limit));
    if (receipts > 0) return receipts;
    return db.execute(
        "DELETE FROM messages WHERE seq IN (SELECT seq FROM messages WHERE queue_id = ?1 AND seq <= ?2 ORDER BY seq "
        "LIMIT ?3)",
        queue_id, through, limit);
}

core::Result<Receipt> find_receipt(Db& db, std::int64_t queue_id, const std::string& handle) {
    auto row = VELK_TRY(db.query_one<std::optional<std::int64_t>>(
        "SELECT seq FROM receipts WHERE queue_id = ?1 AND handle = ?2 LIMIT ?3", queue_id, handle, 1));
    if (row) return Receipt{true, *row};
    auto current = VELK_TRY(db.query_one<std::int64_t>(
        "SELECT seq FROM messages WHERE queue_id = ?1 AND receipt_handle = ?2 LIMIT ?3", queue_id, handle, 1));
    if (current) return Receipt{true, *current};
    return Receipt{};
}

}  // namespace velk::sqs::storage
