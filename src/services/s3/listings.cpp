// Object listings: ListObjects, ListObjectsV2 and ListObjectVersions, with
// prefix, delimiter, paging and encoding-type=url.
#include "services/s3/acl.h"
#include "services/s3/objects.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/wire.h"

#include "protocol/scalars.h"
#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

#include <limits>

namespace velk::s3::service {

namespace {

constexpr std::int64_t kBatch = 1000;
// Above every byte a UTF-8 key can hold: the upper bound of "starts with p".
constexpr std::string_view kPastPrefix = "\xff";

struct ListParams {
    std::string prefix;
    std::optional<std::string> delimiter;
    std::int32_t max_keys = 1000;
    bool url = false;
};

core::Result<ListParams> list_params(const Call& call, std::string_view max_name) {
    ListParams p;
    p.prefix = wire::query(call, "prefix").value_or("");
    p.delimiter = wire::query(call, "delimiter");
    if (p.delimiter && p.delimiter->empty()) p.delimiter.reset();
    auto max = wire::query_i32(call, max_name);
    if (!max) return core::fail(std::move(max.error()));
    if (*max && **max < 0) return core::fail(errors::invalid_argument("max-keys cannot be negative"));
    p.max_keys = std::min(max->value_or(1000), 1000);
    auto enc = wire::query(call, "encoding-type");
    if (enc && *enc != "url") return core::fail(errors::invalid_argument("Invalid Encoding Method specified in Request"));
    p.url = enc.has_value();
    return p;
}

// The common prefix a key rolls up into, if any.
std::optional<std::string> common_prefix(const ListParams& p, const std::string& key) {
    if (!p.delimiter) return std::nullopt;
    auto at = key.find(*p.delimiter, p.prefix.size());
    if (at == std::string::npos) return std::nullopt;
    return key.substr(0, at + p.delimiter->size());
}

struct Page {
    std::vector<ObjectRow> contents;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string last;  // the last key or common prefix returned
};

// Walks the latest versions from after `start_after` in key order.
core::Result<Page> walk_latest(core::sqlite::Connection& db, const std::string& bucket, const ListParams& p,
                               std::optional<std::string> after) {
    Page page;
    if (p.max_keys == 0) return page;
    std::int32_t count = 0;
    const std::optional<std::string> marker = after;
    for (;;) {
        auto rows = store::list_latest(db, bucket, p.prefix, after, kBatch);
        if (!rows) return core::fail(std::move(rows.error()));
        if (rows->empty()) return page;
        for (auto& row : *rows) {
            after = row.key;
            if (!row.key.starts_with(p.prefix)) return page;  // past the prefix: nothing further matches
            auto cp = common_prefix(p, row.key);
            if (cp && marker && marker->starts_with(*cp)) {
                // The marker is inside this rolled-up prefix: it was answered already.
                after = *cp + std::string(kPastPrefix);
                break;
            }
            if (count == p.max_keys) {
                page.truncated = true;
                return page;
            }
            ++count;
            if (cp) {
                page.prefixes.push_back(*cp);
                page.last = *cp;
                after = *cp + std::string(kPastPrefix);
                break;  // continue the walk after the whole rolled-up prefix
            }
            page.last = row.key;
            page.contents.push_back(std::move(row));
        }
    }
}

void write_contents(protocol::xml::XmlWriter& w, const ObjectRow& row, bool url, bool owner) {
    w.start("Contents");
    w.element("Key", url ? url_encode_key(row.key) : row.key);
    w.element("LastModified", wire::xml_time(row.last_modified));
    w.element("ETag", row.etag);
    for (const auto& [a, v] : row.checksums) {
        (void)v;
        std::string upper = a;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        w.element("ChecksumAlgorithm", upper);
    }
    w.element("Size", std::to_string(row.size));
    w.element("StorageClass", row.storage_class);
    if (owner) {
        w.start("Owner");
        w.element("DisplayName", kOwnerDisplayName);
        w.element("ID", kOwnerId);
        w.end("Owner");
    }
    w.end("Contents");
}

void write_prefixes(protocol::xml::XmlWriter& w, const std::vector<std::string>& prefixes, bool url) {
    for (const auto& p : prefixes) {
        w.start("CommonPrefixes");
        w.element("Prefix", url ? url_encode_key(p) : p);
        w.end("CommonPrefixes");
    }
}

template <class F>
core::Result<Page> read_page(State& state, Call& call, F&& walk) {
    return in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<Page> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return walk(db, bucket->name);
    });
}

}  // namespace

core::Result<core::Response> list_objects(State& state, Call& call) {
    auto p = list_params(call, "max-keys");
    if (!p) return core::fail(std::move(p.error()));
    auto marker = wire::query(call, "marker");
    auto page = read_page(state, call, [&](core::sqlite::Connection& db, const std::string& bucket) {
        return walk_latest(db, bucket, *p, marker);
    });
    if (!page) return core::fail(std::move(page.error()));
    auto enc = [&](const std::string& s) { return p->url ? url_encode_key(s) : s; };
    protocol::xml::XmlWriter w;
    wire::start_root(w, "ListBucketResult");
    w.element("Name", call.labels.bucket);
    w.element("Prefix", enc(p->prefix));
    w.element("Marker", enc(marker.value_or("")));
    if (page->truncated && p->delimiter) w.element("NextMarker", enc(page->last));
    w.element("MaxKeys", std::to_string(p->max_keys));
    if (p->delimiter) w.element("Delimiter", enc(*p->delimiter));
    w.element("IsTruncated", page->truncated ? "true" : "false");
    for (const auto& row : page->contents) write_contents(w, row, p->url, true);
    write_prefixes(w, page->prefixes, p->url);
    if (p->url) w.element("EncodingType", "url");
    w.end("ListBucketResult");
    return wire::xml_answer(w.take());
}

core::Result<core::Response> list_objects_v2(State& state, Call& call) {
    auto p = list_params(call, "max-keys");
    if (!p) return core::fail(std::move(p.error()));
    auto fetch_owner = wire::query_bool(call, "fetch-owner");
    if (!fetch_owner) return core::fail(std::move(fetch_owner.error()));
    auto token = wire::query(call, "continuation-token");
    auto start_after = wire::query(call, "start-after");
    std::optional<std::string> after = start_after;
    if (token) {
        auto decoded = protocol::base64::decode(*token);
        if (!decoded || decoded->empty() || !decoded->starts_with("k:"))
            return core::fail(errors::invalid_argument("The continuation token provided is incorrect"));
        after = decoded->substr(2);
    }
    auto page = read_page(state, call, [&](core::sqlite::Connection& db, const std::string& bucket) {
        return walk_latest(db, bucket, *p, after);
    });
    if (!page) return core::fail(std::move(page.error()));
    auto enc = [&](const std::string& s) { return p->url ? url_encode_key(s) : s; };
    protocol::xml::XmlWriter w;
    wire::start_root(w, "ListBucketResult");
    w.element("Name", call.labels.bucket);
    w.element("Prefix", enc(p->prefix));
    w.element("MaxKeys", std::to_string(p->max_keys));
    w.element("KeyCount", std::to_string(page->contents.size() + page->prefixes.size()));
    if (p->delimiter) w.element("Delimiter", enc(*p->delimiter));
    w.element("IsTruncated", page->truncated ? "true" : "false");
    if (token) w.element("ContinuationToken", *token);
    if (page->truncated) {
        // A rolled-up prefix continues past everything under it.
        std::string resume = page->last;
        if (!page->prefixes.empty() && page->prefixes.back() == page->last) resume += std::string(kPastPrefix);
        w.element("NextContinuationToken", protocol::base64::encode("k:" + resume));
    }
    if (start_after) w.element("StartAfter", enc(*start_after));
    for (const auto& row : page->contents) write_contents(w, row, p->url, fetch_owner->value_or(false));
    write_prefixes(w, page->prefixes, p->url);
    if (p->url) w.element("EncodingType", "url");
    w.end("ListBucketResult");
    return wire::xml_answer(w.take());
}

core::Result<core::Response> list_object_versions(State& state, Call& call) {
    auto p = list_params(call, "max-keys");
    if (!p) return core::fail(std::move(p.error()));
    std::string key_marker = wire::query(call, "key-marker").value_or("");
    std::string version_marker = wire::query(call, "version-id-marker").value_or("");
    struct VersionPage {
        std::vector<ObjectRow> rows;
        std::vector<std::string> prefixes;
        bool truncated = false;
        std::string next_key, next_version;
    };
    auto page = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&)
                                          -> core::Result<VersionPage> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        VersionPage out;
        std::string from = key_marker;
        std::int64_t max_seq = -1;  // after the key marker: nothing of that key
        if (key_marker.empty()) {
            from = p->prefix;
            max_seq = std::numeric_limits<std::int64_t>::max();
        } else if (!version_marker.empty()) {
            auto v = store::find_object(db, bucket->name, key_marker, version_marker, false);
            if (!v) return core::fail(std::move(v.error()));
            if (*v) max_seq = (*v)->seq;
        }
        if (p->max_keys == 0) return out;
        std::int32_t count = 0;
        for (;;) {
            auto rows = store::list_versions(db, bucket->name, from, max_seq, kBatch);
            if (!rows) return core::fail(std::move(rows.error()));
            if (rows->empty()) return out;
            bool jumped = false;
            for (auto& row : *rows) {
                from = row.key;
                max_seq = row.seq;
                if (!row.key.starts_with(p->prefix)) {
                    if (row.key > p->prefix) return out;
                    continue;
                }
                auto cp = common_prefix(*p, row.key);
                if (cp && !key_marker.empty() && key_marker.starts_with(*cp)) {
                    from = *cp + std::string(kPastPrefix);
                    max_seq = -1;
                    break;
                }
                if (count == p->max_keys) {
                    out.truncated = true;
                    return out;
                }
                ++count;
                if (cp) {
                    out.prefixes.push_back(*cp);
                    out.next_key = *cp;
                    out.next_version.clear();
                    from = *cp + std::string(kPastPrefix);
                    max_seq = -1;
                    jumped = true;
                    break;
                }
                out.next_key = row.key;
                out.next_version = row.version_id;
                out.rows.push_back(std::move(row));
            }
            (void)jumped;
        }
    });
    if (!page) return core::fail(std::move(page.error()));
    auto enc = [&](const std::string& s) { return p->url ? url_encode_key(s) : s; };
    protocol::xml::XmlWriter w;
    wire::start_root(w, "ListVersionsResult");
    w.element("Name", call.labels.bucket);
    w.element("Prefix", enc(p->prefix));
    w.element("KeyMarker", enc(key_marker));
    w.element("VersionIdMarker", version_marker);
    if (page->truncated) {
        w.element("NextKeyMarker", enc(page->next_key));
        if (!page->next_version.empty()) w.element("NextVersionIdMarker", page->next_version);
    }
    w.element("MaxKeys", std::to_string(p->max_keys));
    if (p->delimiter) w.element("Delimiter", enc(*p->delimiter));
    w.element("IsTruncated", page->truncated ? "true" : "false");
    for (const auto& row : page->rows) {
        std::string_view element = row.delete_marker ? "DeleteMarker" : "Version";
        w.start(element);
        w.element("Key", enc(row.key));
        w.element("VersionId", row.version_id);
        w.element("IsLatest", row.is_latest ? "true" : "false");
        w.element("LastModified", wire::xml_time(row.last_modified));
        if (!row.delete_marker) {
            w.element("ETag", row.etag);
            w.element("Size", std::to_string(row.size));
            w.element("StorageClass", row.storage_class);
        }
        w.start("Owner");
        w.element("DisplayName", kOwnerDisplayName);
        w.element("ID", kOwnerId);
        w.end("Owner");
        w.end(element);
    }
    write_prefixes(w, page->prefixes, p->url);
    if (p->url) w.element("EncodingType", "url");
    w.end("ListVersionsResult");
    return wire::xml_answer(w.take());
}

}  // namespace velk::s3::service
