#include "services/s3/storage.h"

#include "protocol/json.h"
#include "protocol/query.h"

#include <limits>

namespace velk::s3::store {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE buckets (
    name TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    versioning TEXT NOT NULL DEFAULT '',
    object_lock INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE bucket_configs (
    bucket TEXT NOT NULL,
    kind TEXT NOT NULL,
    body TEXT NOT NULL,
    PRIMARY KEY (bucket, kind)
);
CREATE TABLE objects (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    bucket TEXT NOT NULL,
    key TEXT NOT NULL,
    version_id TEXT NOT NULL,
    is_latest INTEGER NOT NULL,
    delete_marker INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    etag TEXT NOT NULL DEFAULT '',
    last_modified INTEGER NOT NULL,
    headers TEXT NOT NULL DEFAULT '',
    metadata TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '',
    storage_class TEXT NOT NULL DEFAULT 'STANDARD',
    acl TEXT,
    checksums TEXT NOT NULL DEFAULT '',
    parts TEXT NOT NULL DEFAULT '',
    data BLOB,
    blob TEXT
);
CREATE UNIQUE INDEX objects_version ON objects (bucket, key, version_id);
CREATE INDEX objects_key_seq ON objects (bucket, key, seq);
CREATE INDEX objects_latest ON objects (bucket, is_latest, key);
CREATE TABLE uploads (
    upload_id TEXT PRIMARY KEY,
    bucket TEXT NOT NULL,
    key TEXT NOT NULL,
    initiated INTEGER NOT NULL,
    headers TEXT NOT NULL DEFAULT '',
    metadata TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '',
    storage_class TEXT NOT NULL DEFAULT 'STANDARD',
    acl TEXT,
    checksum_algorithm TEXT NOT NULL DEFAULT ''
);
CREATE INDEX uploads_bucket ON uploads (bucket, key, initiated);
CREATE TABLE parts (
    upload_id TEXT NOT NULL,
    part_number INTEGER NOT NULL,
    etag TEXT NOT NULL,
    size INTEGER NOT NULL,
    last_modified INTEGER NOT NULL,
    checksums TEXT NOT NULL DEFAULT '',
    data BLOB,
    blob TEXT,
    PRIMARY KEY (upload_id, part_number)
);
)sql";

// Object events waiting for their Lambda or EventBridge target.
constexpr std::string_view kMigration2 = R"sql(CREATE TABLE notification_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bucket TEXT NOT NULL,
    target_kind TEXT NOT NULL,
    target TEXT NOT NULL,
    region TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    next_attempt_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX notification_outbox_bucket ON notification_outbox (bucket);
CREATE INDEX notification_outbox_due ON notification_outbox (next_attempt_ms, id);
)sql";

// What the inspection console shows of a bucket: its row (whatever columns
// it has by then: SQLite reads a view's "*" when it uses the view), and
// whether it has a website to open (a bucket without one has no page of its
// own).
constexpr std::string_view kMigration3 = R"sql(CREATE VIEW console_buckets AS
SELECT b.*, EXISTS (SELECT 1 FROM bucket_configs AS c WHERE c.bucket = b.name AND c.kind = 'website') AS website
FROM buckets AS b;
)sql";

// An upload's checksum type, and what each completed upload made: an SDK
// that lost the answer of a completion sends it again, and is answered as
// the first time (completed_uploads, bounded: see `record_completion`).
constexpr std::string_view kMigration4 = R"sql(ALTER TABLE uploads ADD COLUMN checksum_type TEXT NOT NULL DEFAULT '';
CREATE TABLE completed_uploads (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    upload_id TEXT NOT NULL UNIQUE,
    bucket TEXT NOT NULL,
    key TEXT NOT NULL,
    version_id TEXT NOT NULL,
    etag TEXT NOT NULL,
    checksums TEXT NOT NULL DEFAULT '',
    headers TEXT NOT NULL DEFAULT ''
);
CREATE INDEX completed_uploads_bucket ON completed_uploads (bucket);
)sql";

// A key's versions newest first in the index's own order, so that a page of
// ListObjectVersions is read from its marker on and stops with the page,
// however many versions one key holds (the ascending index made SQLite sort
// each key's versions whole).
constexpr std::string_view kMigration5 = R"sql(DROP INDEX objects_key_seq;
CREATE INDEX objects_key_newest ON objects (bucket, key, seq DESC);
)sql";

constexpr core::store::Migration kMigrations[] = {
    {1, kMigration1}, {2, kMigration2}, {3, kMigration3}, {4, kMigration4}, {5, kMigration5}};

// The stored checksums of an object: (algorithm, value) pairs, and its
// checksum type under the name "type", which no algorithm has.
constexpr std::string_view kChecksumTypeKey = "type";

std::string encode_checksums(const NamedValues& checksums, const std::string& type) {
    if (type.empty()) return encode_pairs(checksums);
    NamedValues all = checksums;
    all.emplace_back(std::string(kChecksumTypeKey), type);
    return encode_pairs(all);
}

NamedValues decode_checksums(std::string_view text, std::string& type) {
    NamedValues all = decode_pairs(text);
    std::erase_if(all, [&](const auto& p) {
        if (p.first != kChecksumTypeKey) return false;
        type = p.second;
        return true;
    });
    return all;
}

template <class T>
core::Result<void> done(core::Result<T> r) {
    if (!r) return core::fail(std::move(r.error()));
    return {};
}

std::string encode_sizes(const std::vector<std::int64_t>& sizes) {
    std::string s;
    for (auto v : sizes) {
        if (!s.empty()) s.push_back(',');
        s += std::to_string(v);
    }
    return s;
}

std::vector<std::int64_t> decode_sizes(std::string_view s) {
    std::vector<std::int64_t> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto comma = s.find(',', pos);
        auto piece = s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        out.push_back(std::stoll(std::string(piece)));
        pos = comma == std::string_view::npos ? s.size() : comma + 1;
    }
    return out;
}

std::optional<std::string> opt_text(const core::sqlite::Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return s.column_text(col);
}

constexpr std::string_view kObjectColumns =
    "seq, bucket, key, version_id, is_latest, delete_marker, size, etag, last_modified, headers, metadata, tags, "
    "storage_class, acl, checksums, parts, blob";

ObjectRow object_from(const core::sqlite::Statement& s, bool with_data) {
    ObjectRow r;
    r.seq = s.column_int64(0);
    r.bucket = s.column_text(1);
    r.key = s.column_text(2);
    r.version_id = s.column_text(3);
    r.is_latest = s.column_int64(4) != 0;
    r.delete_marker = s.column_int64(5) != 0;
    r.size = s.column_int64(6);
    r.etag = s.column_text(7);
    r.last_modified = s.column_int64(8);
    r.headers = decode_fields(s.column_text(9));
    r.metadata = decode_fields(s.column_text(10));
    r.tags = decode_fields(s.column_text(11));
    r.storage_class = s.column_text(12);
    r.acl = opt_text(s, 13);
    r.checksums = decode_checksums(s.column_text(14), r.checksum_type);
    r.parts = decode_sizes(s.column_text(15));
    r.blob = opt_text(s, 16);
    if (with_data && s.column_count() > 17 && !s.is_null(17)) r.data = s.column_text(17);
    return r;
}

std::string object_select(std::string_view where, bool with_data) {
    std::string sql = "SELECT ";
    sql += kObjectColumns;
    if (with_data) sql += ", data";
    sql += " FROM objects ";
    sql += where;
    return sql;
}

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

std::string encode_pairs(const NamedValues& pairs) {
    std::string s;
    for (const auto& [k, v] : pairs) {
        if (!s.empty()) s.push_back('&');
        s += url_encode_key(k);
        s.push_back('=');
        s += url_encode_key(v);
    }
    return s;
}

NamedValues decode_pairs(std::string_view text) {
    NamedValues out;
    for (auto& [k, v] : protocol::query::parse_pairs(text)) out.emplace_back(std::move(k), std::move(v));
    return out;
}

std::string encode_fields(const NamedValues& pairs) {
    std::string s = "{";
    for (const auto& [k, v] : pairs) {
        if (s.size() > 1) s.push_back(',');
        protocol::json::write_string(s, k);
        s.push_back(':');
        protocol::json::write_string(s, v);
    }
    s.push_back('}');
    return s;
}

NamedValues decode_fields(std::string_view text) {
    // The form text earlier versions wrote never starts with "{" (it is
    // percent-encoded), so one column holds either form.
    if (!text.starts_with('{')) return decode_pairs(text);
    NamedValues out;
    auto parsed = protocol::json::parse(text);
    if (!parsed || !parsed->is_object()) return out;
    for (const auto& [k, v] : parsed->as_object())
        if (v.is_string()) out.emplace_back(std::string(k), std::string(v.as_string()));
    return out;
}

core::Result<std::optional<BucketRow>> find_bucket(Db& db, const std::string& name) {
    using Row = std::tuple<std::string, std::string, std::int64_t, std::string, std::int64_t>;
    auto row = VELK_TRY(db.query_one<Row>(
        "SELECT account_id, region, created_at, versioning, object_lock FROM buckets WHERE name = ?1", name));
    if (!row) return std::optional<BucketRow>();
    auto& [account, region, created, versioning, lock] = *row;
    return std::optional<BucketRow>(BucketRow{name, account, region, created, versioning, lock != 0});
}

core::Result<std::vector<BucketRow>> list_buckets(Db& db) {
    return db.query_map(
        "SELECT name, account_id, region, created_at, versioning, object_lock FROM buckets ORDER BY name",
        [](const core::sqlite::Statement& s) {
            return BucketRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_int64(3),
                             s.column_text(4), s.column_int64(5) != 0};
        });
}

core::Result<void> insert_bucket(Db& db, const BucketRow& b) {
    return done(db.execute(
        "INSERT INTO buckets (name, account_id, region, created_at, versioning, object_lock) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6)",
        b.name, b.account_id, b.region, b.created_at, b.versioning, b.object_lock));
}

core::Result<void> delete_bucket(Db& db, const std::string& name) {
    VELK_TRY(db.execute("DELETE FROM bucket_configs WHERE bucket = ?1", name));
    VELK_TRY(db.execute("DELETE FROM notification_outbox WHERE bucket = ?1", name));
    VELK_TRY(db.execute("DELETE FROM completed_uploads WHERE bucket = ?1", name));
    return done(db.execute("DELETE FROM buckets WHERE name = ?1", name));
}

core::Result<void> set_versioning(Db& db, const std::string& name, const std::string& status) {
    return done(db.execute("UPDATE buckets SET versioning = ?1 WHERE name = ?2", status, name));
}

core::Result<bool> bucket_has_content(Db& db, const std::string& name) {
    auto o = VELK_TRY(db.query_one<std::int64_t>("SELECT 1 FROM objects WHERE bucket = ?1 LIMIT 1", name));
    if (o) return true;
    auto u = VELK_TRY(db.query_one<std::int64_t>("SELECT 1 FROM uploads WHERE bucket = ?1 LIMIT 1", name));
    return u.has_value();
}

core::Result<std::optional<std::string>> load_bucket_config(Db& db, const std::string& bucket, std::string_view kind) {
    return db.query_one<std::string>("SELECT body FROM bucket_configs WHERE bucket = ?1 AND kind = ?2", bucket, kind);
}

core::Result<void> save_bucket_config(Db& db, const std::string& bucket, std::string_view kind, const std::string& body) {
    return done(db.execute(
        "INSERT INTO bucket_configs (bucket, kind, body) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (bucket, kind) DO UPDATE SET body = excluded.body",
        bucket, kind, body));
}

core::Result<void> delete_bucket_config(Db& db, const std::string& bucket, std::string_view kind) {
    return done(db.execute("DELETE FROM bucket_configs WHERE bucket = ?1 AND kind = ?2", bucket, kind));
}

core::Result<std::optional<ObjectRow>> find_object(Db& db, const std::string& bucket, const std::string& key,
                                                   const std::optional<std::string>& version_id, bool with_data) {
    auto map = [with_data](const core::sqlite::Statement& s) { return object_from(s, with_data); };
    core::Result<std::vector<ObjectRow>> rows =
        version_id ? db.query_map(object_select("WHERE bucket = ?1 AND key = ?2 AND version_id = ?3", with_data), map,
                                  bucket, key, *version_id)
                   : db.query_map(object_select("WHERE bucket = ?1 AND key = ?2 AND is_latest = 1", with_data), map,
                                  bucket, key);
    if (!rows) return core::fail(std::move(rows.error()));
    if (rows->empty()) return std::optional<ObjectRow>();
    return std::optional<ObjectRow>(std::move(rows->front()));
}

core::Result<void> insert_object(Db& db, const ObjectRow& row, std::vector<std::string>& freed) {
    if (row.version_id == "null") {
        auto old = VELK_TRY(db.query_one<std::tuple<std::int64_t, std::optional<std::string>>>(
            "SELECT seq, blob FROM objects WHERE bucket = ?1 AND key = ?2 AND version_id = 'null'", row.bucket,
            row.key));
        if (old) {
            if (auto& blob = std::get<1>(*old)) freed.push_back(*blob);
            VELK_TRY(db.execute("DELETE FROM objects WHERE seq = ?1", std::get<0>(*old)));
        }
    }
    VELK_TRY(db.execute("UPDATE objects SET is_latest = 0 WHERE bucket = ?1 AND key = ?2 AND is_latest = 1", row.bucket,
                        row.key));
    std::optional<core::sqlite::Blob> data;
    if (row.data) data = core::sqlite::blob(*row.data);
    return done(db.execute(
        "INSERT INTO objects (bucket, key, version_id, is_latest, delete_marker, size, etag, last_modified, headers, "
        "metadata, tags, storage_class, acl, checksums, parts, data, blob) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        row.bucket, row.key, row.version_id, row.delete_marker, row.size, row.etag, row.last_modified,
        encode_fields(row.headers), encode_fields(row.metadata), encode_fields(row.tags), row.storage_class, row.acl,
        encode_checksums(row.checksums, row.checksum_type), encode_sizes(row.parts), data, row.blob));
}

core::Result<void> delete_object_version(Db& db, const ObjectRow& row, std::vector<std::string>& freed) {
    VELK_TRY(db.execute("DELETE FROM objects WHERE seq = ?1", row.seq));
    if (row.blob) freed.push_back(*row.blob);
    if (!row.is_latest) return {};
    return done(db.execute(
        "UPDATE objects SET is_latest = 1 WHERE seq = (SELECT seq FROM objects WHERE bucket = ?1 AND key = ?2 "
        "ORDER BY seq DESC LIMIT 1)",
        row.bucket, row.key));
}

core::Result<void> update_object_tags(Db& db, std::int64_t seq, const TagSet& tags) {
    return done(db.execute("UPDATE objects SET tags = ?1 WHERE seq = ?2", encode_fields(tags), seq));
}

core::Result<void> update_object_acl(Db& db, std::int64_t seq, const std::string& acl) {
    return done(db.execute("UPDATE objects SET acl = ?1 WHERE seq = ?2", acl, seq));
}

core::Result<std::vector<ObjectRow>> list_latest(Db& db, const std::string& bucket, const std::string& from,
                                                 const std::optional<std::string>& after, std::int64_t limit) {
    auto map = [](const core::sqlite::Statement& s) { return object_from(s, false); };
    if (after && *after >= from)
        return db.query_map(object_select("WHERE bucket = ?1 AND is_latest = 1 AND key > ?2 AND delete_marker = 0 "
                                          "ORDER BY key LIMIT ?3",
                                          false),
                            map, bucket, *after, limit);
    return db.query_map(object_select("WHERE bucket = ?1 AND is_latest = 1 AND key >= ?2 AND delete_marker = 0 "
                                      "ORDER BY key LIMIT ?3",
                                      false),
                        map, bucket, from, limit);
}

core::Result<std::vector<ObjectRow>> list_versions(Db& db, const std::string& bucket, const std::string& from_key,
                                                   std::int64_t max_seq_of_first_key, std::int64_t limit) {
    auto map = [](const core::sqlite::Statement& s) { return object_from(s, false); };
    return db.query_map(object_select("WHERE bucket = ?1 AND (key > ?2 OR (key = ?2 AND seq < ?3)) "
                                      "ORDER BY key, seq DESC LIMIT ?4",
                                      false),
                        map, bucket, from_key, max_seq_of_first_key, limit);
}

core::Result<void> insert_upload(Db& db, const UploadRow& u) {
    return done(db.execute(
        "INSERT INTO uploads (upload_id, bucket, key, initiated, headers, metadata, tags, storage_class, acl, "
        "checksum_algorithm, checksum_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        u.upload_id, u.bucket, u.key, u.initiated, encode_fields(u.headers), encode_fields(u.metadata),
        encode_fields(u.tags), u.storage_class, u.acl, u.checksum_algorithm, u.checksum_type));
}

namespace {
UploadRow upload_from(const core::sqlite::Statement& s) {
    UploadRow u;
    u.upload_id = s.column_text(0);
    u.bucket = s.column_text(1);
    u.key = s.column_text(2);
    u.initiated = s.column_int64(3);
    u.headers = decode_fields(s.column_text(4));
    u.metadata = decode_fields(s.column_text(5));
    u.tags = decode_fields(s.column_text(6));
    u.storage_class = s.column_text(7);
    u.acl = opt_text(s, 8);
    u.checksum_algorithm = s.column_text(9);
    u.checksum_type = s.column_text(10);
    // An upload begun before its type was kept has the type its algorithm
    // defaults to.
    if (u.checksum_type.empty() && !u.checksum_algorithm.empty())
        if (auto t = upload_checksum_type(u.checksum_algorithm, std::nullopt)) u.checksum_type = std::move(*t);
    return u;
}
constexpr std::string_view kUploadSelect =
    "SELECT upload_id, bucket, key, initiated, headers, metadata, tags, storage_class, acl, checksum_algorithm, "
    "checksum_type FROM uploads ";
}  // namespace

core::Result<std::optional<UploadRow>> find_upload(Db& db, const std::string& bucket, const std::string& upload_id) {
    auto rows = VELK_TRY(db.query_map(std::string(kUploadSelect) + "WHERE upload_id = ?1 AND bucket = ?2", upload_from,
                                      upload_id, bucket));
    if (rows.empty()) return std::optional<UploadRow>();
    return std::optional<UploadRow>(std::move(rows.front()));
}

core::Result<void> delete_upload(Db& db, const std::string& upload_id, std::vector<std::string>& freed) {
    auto blobs = VELK_TRY(
        db.query_all<std::string>("SELECT blob FROM parts WHERE upload_id = ?1 AND blob IS NOT NULL", upload_id));
    freed.insert(freed.end(), blobs.begin(), blobs.end());
    VELK_TRY(db.execute("DELETE FROM parts WHERE upload_id = ?1", upload_id));
    return done(db.execute("DELETE FROM uploads WHERE upload_id = ?1", upload_id));
}

core::Result<void> put_part(Db& db, const std::string& upload_id, const PartRow& p, std::vector<std::string>& freed) {
    auto old = VELK_TRY(db.query_one<std::optional<std::string>>(
        "SELECT blob FROM parts WHERE upload_id = ?1 AND part_number = ?2", upload_id, p.part_number));
    if (old && *old) freed.push_back(**old);
    std::optional<core::sqlite::Blob> data;
    if (p.data) data = core::sqlite::blob(*p.data);
    return done(db.execute(
        "INSERT OR REPLACE INTO parts (upload_id, part_number, etag, size, last_modified, checksums, data, blob) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        upload_id, p.part_number, p.etag, p.size, p.last_modified, encode_pairs(p.checksums), data, p.blob));
}

core::Result<std::vector<PartRow>> list_parts(Db& db, const std::string& upload_id, std::int32_t after, std::int64_t limit,
                                              bool with_data) {
    std::string sql = "SELECT part_number, etag, size, last_modified, checksums, blob";
    if (with_data) sql += ", data";
    sql += " FROM parts WHERE upload_id = ?1 AND part_number > ?2 ORDER BY part_number LIMIT ?3";
    return db.query_map(
        sql,
        [with_data](const core::sqlite::Statement& s) {
            PartRow p;
            p.part_number = static_cast<std::int32_t>(s.column_int64(0));
            p.etag = s.column_text(1);
            p.size = s.column_int64(2);
            p.last_modified = s.column_int64(3);
            p.checksums = decode_pairs(s.column_text(4));
            p.blob = opt_text(s, 5);
            if (with_data && !s.is_null(6)) p.data = s.column_text(6);
            return p;
        },
        upload_id, after, limit);
}

core::Result<void> record_completion(Db& db, const CompletedUpload& c) {
    VELK_TRY(db.execute(
        "INSERT OR REPLACE INTO completed_uploads (upload_id, bucket, key, version_id, etag, checksums, headers) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        c.upload_id, c.bucket, c.key, c.version_id, c.etag, encode_checksums(c.checksums, c.checksum_type),
        encode_fields(c.headers)));
    return done(db.execute(
        "DELETE FROM completed_uploads WHERE seq <= (SELECT MAX(seq) FROM completed_uploads) - ?1",
        kCompletedUploadsKept));
}

core::Result<std::optional<CompletedUpload>> find_completion(Db& db, const std::string& bucket,
                                                             const std::string& upload_id) {
    auto rows = VELK_TRY(db.query_map(
        "SELECT upload_id, bucket, key, version_id, etag, checksums, headers FROM completed_uploads "
        "WHERE upload_id = ?1 AND bucket = ?2",
        [](const core::sqlite::Statement& s) {
            CompletedUpload c;
            c.upload_id = s.column_text(0);
            c.bucket = s.column_text(1);
            c.key = s.column_text(2);
            c.version_id = s.column_text(3);
            c.etag = s.column_text(4);
            c.checksums = decode_checksums(s.column_text(5), c.checksum_type);
            c.headers = decode_fields(s.column_text(6));
            return c;
        },
        upload_id, bucket));
    if (rows.empty()) return std::optional<CompletedUpload>();
    return std::optional<CompletedUpload>(std::move(rows.front()));
}

core::Result<std::vector<UploadRow>> list_uploads(Db& db, const std::string& bucket) {
    return db.query_map(std::string(kUploadSelect) + "WHERE bucket = ?1 ORDER BY key, initiated, upload_id", upload_from,
                        bucket);
}

core::Result<std::vector<std::string>> referenced_blobs(Db& db) {
    return db.query_all<std::string>(
        "SELECT blob FROM objects WHERE blob IS NOT NULL UNION SELECT blob FROM parts WHERE blob IS NOT NULL");
}

core::Result<void> delete_everything(Db& db, std::vector<std::string>& freed) {
    auto blobs = VELK_TRY(referenced_blobs(db));
    freed.insert(freed.end(), blobs.begin(), blobs.end());
    for (std::string_view t : {"parts", "uploads", "completed_uploads", "objects", "bucket_configs", "notification_outbox", "buckets"})
        VELK_TRY(db.execute("DELETE FROM " + std::string(t)));
    return {};
}

}  // namespace velk::s3::store
