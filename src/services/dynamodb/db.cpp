#include "services/dynamodb/db.h"

#include "core/sqlite.h"
#include "protocol/json.h"
#include "services/dynamodb/settings_json.h"

namespace velk::dynamodb::db {

namespace {

// The columns of a table of item rows, keyed by their `owner` (the table id
// or the backup's arn) and the order-preserving key bytes.
#define ITEM_ROW_COLUMNS(owner)    \
    "  " owner " TEXT NOT NULL,\n" \
    "  hk BLOB NOT NULL,\n"        \
    "  rk BLOB NOT NULL,\n"        \
    "  item TEXT NOT NULL,\n"      \
    "  PRIMARY KEY (" owner ", hk, rk)\n"

constexpr std::string_view kMigration1 =
    "CREATE TABLE tables (\n"
    "  account_id TEXT NOT NULL,\n"
    "  region TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  table_id TEXT NOT NULL UNIQUE,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  key_schema TEXT NOT NULL,\n"
    "  attr_defs TEXT NOT NULL,\n"
    "  gsis TEXT NOT NULL DEFAULT '[]',\n"
    "  lsis TEXT NOT NULL DEFAULT '[]',\n"
    "  billing_mode TEXT NOT NULL,\n"
    "  throughput TEXT,\n"
    "  stream_spec TEXT,\n"
    "  tags TEXT NOT NULL DEFAULT '[]',\n"
    "  ttl_attr TEXT,\n"
    "  ttl_enabled INTEGER NOT NULL DEFAULT 0,\n"
    "  deletion_protection INTEGER NOT NULL DEFAULT 0,\n"
    "  sse TEXT,\n"
    "  table_class TEXT,\n"
    "  PRIMARY KEY (account_id, region, name)\n"
    ");\n"
    "-- hk/rk are order-preserving encodings of the key attributes (see keys).\n"
    "CREATE TABLE items (\n" ITEM_ROW_COLUMNS("table_id") ") WITHOUT ROWID;\n";

constexpr std::string_view kMigration2 = "ALTER TABLE tables ADD COLUMN pitr INTEGER NOT NULL DEFAULT 0;";

constexpr std::string_view kMigration3 =
    "CREATE TABLE backups (\n"
    "  arn TEXT NOT NULL PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  table_name TEXT NOT NULL,\n"
    "  table_id TEXT NOT NULL,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  meta TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE backup_items (\n" ITEM_ROW_COLUMNS("arn") ") WITHOUT ROWID;\n";

// Item rows keep their key in a unique index and the item text in a rowid
// table. Stored in the key's own b-tree (WITHOUT ROWID), a row holds at most
// about a quarter of a page before the rest moves to overflow pages, so every
// item of 1 KiB and more cost an extra page on each read and write, and its
// overflow page stood mostly empty; a rowid table keeps rows of up to nearly
// a whole page in place. Copies are made in key order, so the new tables
// start out laid out as they are read.
#define ROWID_COPY_OF(table, owner)                                                       \
    "ALTER TABLE " table " RENAME TO " table "_keyed;\n"                                  \
    "CREATE TABLE " table " (\n" ITEM_ROW_COLUMNS(owner) ");\n"                           \
    "INSERT INTO " table " (" owner ", hk, rk, item)\n"                                   \
    "  SELECT " owner ", hk, rk, item FROM " table "_keyed ORDER BY " owner ", hk, rk;\n" \
    "DROP TABLE " table "_keyed;\n"
constexpr std::string_view kMigration4 = ROWID_COPY_OF("items", "table_id") ROWID_COPY_OF("backup_items", "arn");
#undef ROWID_COPY_OF
#undef ITEM_ROW_COLUMNS

// A table deleted on a tight disk is marked first: it answers DELETING and
// nothing else finds it while its items go in pieces, and a start finishes
// the work.
constexpr std::string_view kMigration5 = "ALTER TABLE tables ADD COLUMN deleting INTEGER NOT NULL DEFAULT 0;";

// Secondary indexes stored as their tables are: one entry per item an index
// holds, keyed by the index's key bytes and then the table's, so that a
// Query on an index reads its page and no more. An index listed in
// `index_builds` is not complete yet (a store written before, a restore, an
// index added to a table holding items): a background pass fills it in key
// order from `after_hk`/`after_rk`, and reads of it look at the table
// meanwhile. Item counts and sizes are kept by triggers on every write of
// `items`, whatever statement makes it; sizes count characters, as SQLite's
// length() of the item text does.
constexpr std::string_view kMigration6 =
    "CREATE TABLE index_entries (\n"
    "  table_id TEXT NOT NULL,\n"
    "  index_name TEXT NOT NULL,\n"
    "  ihk BLOB NOT NULL,\n"
    "  irk BLOB NOT NULL,\n"
    "  hk BLOB NOT NULL,\n"
    "  rk BLOB NOT NULL,\n"
    "  PRIMARY KEY (table_id, index_name, ihk, irk, hk, rk)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE index_builds (\n"
    "  table_id TEXT NOT NULL,\n"
    "  index_name TEXT NOT NULL,\n"
    "  after_hk BLOB,\n"
    "  after_rk BLOB,\n"
    "  PRIMARY KEY (table_id, index_name)\n"
    ");\n"
    "INSERT INTO index_builds (table_id, index_name)\n"
    "  SELECT tables.table_id, json_extract(j.value, '$.IndexName') FROM tables, json_each(tables.gsis) AS j\n"
    "  UNION SELECT tables.table_id, json_extract(j.value, '$.IndexName') FROM tables, json_each(tables.lsis) AS j;\n"
    "CREATE TABLE table_stats (\n"
    "  table_id TEXT NOT NULL PRIMARY KEY,\n"
    "  item_count INTEGER NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL\n"
    ");\n"
    "INSERT INTO table_stats (table_id, item_count, size_bytes)\n"
    "  SELECT table_id, COUNT(*), sum(length(item)) FROM items GROUP BY table_id;\n"
    "CREATE TRIGGER items_stats_insert AFTER INSERT ON items BEGIN\n"
    "  INSERT INTO table_stats (table_id, item_count, size_bytes) VALUES (NEW.table_id, 1, length(NEW.item))\n"
    "    ON CONFLICT (table_id) DO UPDATE SET item_count = item_count + 1, size_bytes = size_bytes + "
    "excluded.size_bytes;\n"
    "END;\n"
    "CREATE TRIGGER items_stats_delete AFTER DELETE ON items BEGIN\n"
    "  UPDATE table_stats SET item_count = item_count - 1, size_bytes = size_bytes - length(OLD.item)\n"
    "    WHERE table_id = OLD.table_id;\n"
    "END;\n"
    "CREATE TRIGGER items_stats_update AFTER UPDATE OF item ON items BEGIN\n"
    "  UPDATE table_stats SET size_bytes = size_bytes + length(NEW.item) - length(OLD.item)\n"
    "    WHERE table_id = NEW.table_id;\n"
    "END;\n";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}, {3, kMigration3},
                                                  {4, kMigration4}, {5, kMigration5}, {6, kMigration6}};

constexpr std::string_view kTableColumns =
    "account_id, region, name, table_id, created_at, key_schema, attr_defs, gsis, lsis, billing_mode, throughput, "
    "stream_spec, tags, ttl_attr, ttl_enabled, deletion_protection, sse, table_class, pitr";

std::string text_of(const boost::json::value& v) { return protocol::json::write(v); }

template <class T>
std::optional<std::string> object_text(const std::optional<T>& v, boost::json::value (*write)(const T&)) {
    if (!v) return std::nullopt;
    return text_of(write(*v));
}

// The twelve setting columns, encoded.
struct SettingColumns {
    std::string attr_defs, gsis, billing_mode;
    std::optional<std::string> throughput, stream_spec;
    std::string tags;
    std::optional<std::string> ttl_attr;
    std::int64_t ttl_enabled, deletion_protection;
    std::optional<std::string> sse, table_class;
    std::int64_t pitr;
};

SettingColumns encode_settings(const TableRecord& r) {
    return SettingColumns{
        text_of(model::write_list(r.attr_defs, model::write_AttributeDefinition)),
        text_of(model::write_list(r.gsis, model::write_GlobalSecondaryIndex)),
        r.billing_mode,
        object_text(r.throughput, model::write_ProvisionedThroughput),
        object_text(r.stream_spec, model::write_StreamSpecification),
        text_of(model::write_list(r.tags, model::write_Tag)),
        r.ttl_attr,
        r.ttl_enabled ? 1 : 0,
        r.deletion_protection ? 1 : 0,
        object_text(r.sse, model::write_SSESpecification),
        r.table_class,
        r.pitr ? 1 : 0,
    };
}

TableRecord decode_table_row(const core::sqlite::Statement& s) {
    TableRecord r;
    r.account_id = s.get<std::string>(0);
    r.region = s.get<std::string>(1);
    r.name = s.get<std::string>(2);
    r.table_id = s.get<std::string>(3);
    r.created_at = s.get<std::int64_t>(4);
    r.key_schema = model::read_stored_list(s.get<std::string>(5), model::read_KeySchemaElement);
    r.attr_defs = model::read_stored_list(s.get<std::string>(6), model::read_AttributeDefinition);
    r.gsis = model::read_stored_list(s.get<std::string>(7), model::read_GlobalSecondaryIndex);
    r.lsis = model::read_stored_list(s.get<std::string>(8), model::read_LocalSecondaryIndex);
    r.billing_mode = s.get<std::string>(9);
    r.throughput = model::read_stored_object(s.get<std::optional<std::string>>(10), model::read_ProvisionedThroughput);
    r.stream_spec = model::read_stored_object(s.get<std::optional<std::string>>(11), model::read_StreamSpecification);
    r.tags = model::read_stored_list(s.get<std::string>(12), model::read_Tag);
    r.ttl_attr = s.get<std::optional<std::string>>(13);
    r.ttl_enabled = s.get<std::int64_t>(14) != 0;
    r.deletion_protection = s.get<std::int64_t>(15) != 0;
    r.sse = model::read_stored_object(s.get<std::optional<std::string>>(16), model::read_SSESpecification);
    r.table_class = s.get<std::optional<std::string>>(17);
    r.pitr = s.get<std::int64_t>(18) != 0;
    r.deleting = s.get<std::int64_t>(19) != 0;
    return r;
}

core::Result<void> done(const core::Result<std::int64_t>& r) {
    if (!r) return core::fail(r.error());
    return {};
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<TableRecord>> find_table_row(Connection& c, std::string_view account_id,
                                                        std::string_view region, std::string_view name) {
    static const std::string sql = "SELECT " + std::string(kTableColumns) +
                                   ", deleting FROM tables WHERE account_id = ?1 AND region = ?2 AND name = ?3 LIMIT ?4";
    auto rows = VELK_TRY(c.query_map(sql, decode_table_row, account_id, region, name, 1));
    if (rows.empty()) return std::optional<TableRecord>();
    return std::optional<TableRecord>(std::move(rows.front()));
}

core::Result<std::vector<std::string>> list_table_names(Connection& c, std::string_view account_id,
                                                        std::string_view region, std::string_view after,
                                                        std::int64_t limit) {
    return c.query_all<std::string>(
        "SELECT tables.name FROM tables WHERE account_id = ?1 AND region = ?2 AND name > ?3 AND deleting = 0 "
        "ORDER BY tables.name "
        "LIMIT ?4",
        account_id, region, after, limit);
}

core::Result<void> insert_table_row(Connection& c, const TableRecord& r) {
    static const std::string sql = "INSERT INTO tables (" + std::string(kTableColumns) +
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                   "?17, ?18, ?19)";
    SettingColumns s = encode_settings(r);
    return done(c.execute(sql, r.account_id, r.region, r.name, r.table_id, r.created_at,
                          text_of(model::write_list(r.key_schema, model::write_KeySchemaElement)), s.attr_defs, s.gsis,
                          text_of(model::write_list(r.lsis, model::write_LocalSecondaryIndex)), s.billing_mode,
                          s.throughput, s.stream_spec, s.tags, s.ttl_attr, s.ttl_enabled, s.deletion_protection, s.sse,
                          s.table_class, s.pitr));
}

core::Result<void> update_table_row(Connection& c, const TableRecord& r) {
    SettingColumns s = encode_settings(r);
    return done(c.execute(
        "UPDATE tables SET attr_defs = ?1, gsis = ?2, billing_mode = ?3, throughput = ?4, stream_spec = ?5, "
        "tags = ?6, ttl_attr = ?7, ttl_enabled = ?8, deletion_protection = ?9, sse = ?10, table_class = ?11, "
        "pitr = ?12 WHERE table_id = ?13",
        s.attr_defs, s.gsis, s.billing_mode, s.throughput, s.stream_spec, s.tags, s.ttl_attr, s.ttl_enabled,
        s.deletion_protection, s.sse, s.table_class, s.pitr, r.table_id));
}

core::Result<void> mark_table_deleting(Connection& c, std::string_view table_id) {
    return done(c.execute("UPDATE tables SET deleting = 1 WHERE table_id = ?1", table_id));
}

core::Result<std::vector<std::string>> deleting_table_ids(Connection& c) {
    return c.query_all<std::string>("SELECT table_id FROM tables WHERE deleting = 1");
}

core::Result<void> delete_table_row(Connection& c, std::string_view table_id) {
    return done(c.execute("DELETE FROM tables WHERE table_id = ?1", table_id));
}

core::Result<TableItemStats> table_item_stats(Connection& c, std::string_view table_id) {
    auto row = VELK_TRY(c.query_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT item_count, size_bytes FROM table_stats WHERE table_id = ?1", table_id));
    TableItemStats out;
    if (row) {
        out.count = std::get<0>(*row);
        out.size = std::get<1>(*row);
    }
    return out;
}

core::Result<std::optional<std::string>> find_item_row(Connection& c, std::string_view table_id, std::string_view hk,
                                                       std::string_view rk) {
    return c.query_one<std::string>(
        "SELECT items.item FROM items WHERE table_id = ?1 AND hk = ?2 AND rk = ?3 LIMIT ?4", table_id,
        core::sqlite::blob(hk), core::sqlite::blob(rk), 1);
}

core::Result<void> upsert_item(Connection& c, std::string_view table_id, std::string_view hk, std::string_view rk,
                               std::string_view item_text) {
    return done(c.execute(
        "INSERT INTO items (table_id, hk, rk, item) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (table_id, hk, rk) DO UPDATE "
        "SET item = excluded.item",
        table_id, core::sqlite::blob(hk), core::sqlite::blob(rk), item_text));
}

core::Result<void> delete_item_row(Connection& c, std::string_view table_id, std::string_view hk, std::string_view rk) {
    return done(c.execute("DELETE FROM items WHERE table_id = ?1 AND hk = ?2 AND rk = ?3", table_id,
                          core::sqlite::blob(hk), core::sqlite::blob(rk)));
}

core::Result<void> delete_table_items(Connection& c, std::string_view table_id) {
    VELK_TRY(c.execute("DELETE FROM items WHERE items.table_id = ?1", table_id));
    VELK_TRY(c.execute("DELETE FROM index_entries WHERE table_id = ?1", table_id));
    VELK_TRY(c.execute("DELETE FROM index_builds WHERE table_id = ?1", table_id));
    return done(c.execute("DELETE FROM table_stats WHERE table_id = ?1", table_id));
}

core::Result<std::int64_t> delete_some_table_items(Connection& c, std::string_view table_id, std::int64_t limit) {
    auto items = VELK_TRY(c.execute(
        "DELETE FROM items WHERE table_id = ?1 AND (hk, rk) IN "
        "(SELECT hk, rk FROM items WHERE table_id = ?2 LIMIT ?3)",
        table_id, table_id, limit));
    if (items > 0) return items;
    return c.execute(
        "DELETE FROM index_entries WHERE table_id = ?1 AND (index_name, ihk, irk, hk, rk) IN "
        "(SELECT index_name, ihk, irk, hk, rk FROM index_entries WHERE table_id = ?2 LIMIT ?3)",
        table_id, table_id, limit);
}

core::Result<std::vector<std::tuple<std::string, std::string, std::string>>> items_after(
    Connection& c, std::string_view table_id, const std::optional<std::pair<std::string, std::string>>& after,
    std::int64_t limit) {
    using Row = std::tuple<std::string, std::string, std::string>;
    if (!after) {
        return c.query_all<Row>("SELECT hk, rk, item FROM items WHERE table_id = ?1 ORDER BY hk, rk LIMIT ?2",
                                table_id, limit);
    }
    return c.query_all<Row>(
        "SELECT hk, rk, item FROM items WHERE table_id = ?1 AND (hk, rk) > (?2, ?3) ORDER BY hk, rk LIMIT ?4",
        table_id, core::sqlite::blob(after->first), core::sqlite::blob(after->second), limit);
}

core::Result<void> put_index_entry(Connection& c, std::string_view table_id, std::string_view index_name,
                                   const KeyBytes& index_key, const KeyBytes& item_key) {
    return done(c.execute(
        "INSERT OR IGNORE INTO index_entries (table_id, index_name, ihk, irk, hk, rk) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        table_id, index_name, core::sqlite::blob(index_key.hk), core::sqlite::blob(index_key.rk),
        core::sqlite::blob(item_key.hk), core::sqlite::blob(item_key.rk)));
}

core::Result<void> delete_index_entry(Connection& c, std::string_view table_id, std::string_view index_name,
                                      const KeyBytes& index_key, const KeyBytes& item_key) {
    return done(c.execute(
        "DELETE FROM index_entries WHERE table_id = ?1 AND index_name = ?2 AND ihk = ?3 AND irk = ?4 AND hk = ?5 AND "
        "rk = ?6",
        table_id, index_name, core::sqlite::blob(index_key.hk), core::sqlite::blob(index_key.rk),
        core::sqlite::blob(item_key.hk), core::sqlite::blob(item_key.rk)));
}

core::Result<void> drop_index(Connection& c, std::string_view table_id, std::string_view index_name) {
    VELK_TRY(c.execute("DELETE FROM index_entries WHERE table_id = ?1 AND index_name = ?2", table_id, index_name));
    return done(c.execute("DELETE FROM index_builds WHERE table_id = ?1 AND index_name = ?2", table_id, index_name));
}

core::Result<void> begin_index_build(Connection& c, std::string_view table_id, std::string_view index_name) {
    VELK_TRY(drop_index(c, table_id, index_name));
    return done(c.execute("INSERT INTO index_builds (table_id, index_name) VALUES (?1, ?2)", table_id, index_name));
}

core::Result<bool> index_complete(Connection& c, std::string_view table_id, std::string_view index_name) {
    auto building = VELK_TRY(c.query_one<std::int64_t>(
        "SELECT 1 FROM index_builds WHERE table_id = ?1 AND index_name = ?2", table_id, index_name));
    return !building.has_value();
}

core::Result<std::vector<IndexBuild>> index_builds(Connection& c) {
    auto rows = VELK_TRY(
        (c.query_all<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>>(
            "SELECT table_id, index_name, after_hk, after_rk FROM index_builds ORDER BY table_id, index_name")));
    std::vector<IndexBuild> out;
    for (auto& [table_id, index_name, hk, rk] : rows) {
        IndexBuild b{std::move(table_id), std::move(index_name), std::nullopt};
        if (hk && rk) b.after = std::pair{std::move(*hk), std::move(*rk)};
        out.push_back(std::move(b));
    }
    return out;
}

core::Result<void> advance_index_build(Connection& c, std::string_view table_id, std::string_view index_name,
                                       std::string_view hk, std::string_view rk) {
    return done(c.execute("UPDATE index_builds SET after_hk = ?1, after_rk = ?2 WHERE table_id = ?3 AND index_name = ?4",
                          core::sqlite::blob(hk), core::sqlite::blob(rk), table_id, index_name));
}

core::Result<void> end_index_build(Connection& c, std::string_view table_id, std::string_view index_name) {
    return done(c.execute("DELETE FROM index_builds WHERE table_id = ?1 AND index_name = ?2", table_id, index_name));
}

core::Result<std::optional<TableRecord>> find_table_by_id(Connection& c, std::string_view table_id) {
    static const std::string sql = "SELECT " + std::string(kTableColumns) + ", deleting FROM tables WHERE table_id = ?1";
    auto rows = VELK_TRY(c.query_map(sql, decode_table_row, table_id));
    if (rows.empty()) return std::optional<TableRecord>();
    return std::optional<TableRecord>(std::move(rows.front()));
}

core::Result<void> delete_all_rows(Connection& c) {
    for (std::string_view sql : {"DELETE FROM items", "DELETE FROM index_entries", "DELETE FROM index_builds",
                                 "DELETE FROM table_stats", "DELETE FROM tables", "DELETE FROM backup_items",
                                 "DELETE FROM backups"}) {
        VELK_TRY(c.execute(sql));
    }
    return {};
}

}  // namespace velk::dynamodb::db
