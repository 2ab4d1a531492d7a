// Object operations: put, get, head, delete (one and many), copy, tagging,
// ACL and attributes.
#include "services/s3/acl.h"
#include "services/s3/objects.h"
#include "services/s3/notifications.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/tagging.h"
#include "services/s3/wire.h"

#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::s3::service {

namespace {

core::Response empty_answer() {
    core::Response r;
    r.status = 200;
    return r;
}

void add_version_header(core::Response& out, const std::string& version_id) {
    if (version_id != "null") out.headers.emplace_back("x-amz-version-id", version_id);
}

// The answer headers an object keeps from the request that wrote it.
constexpr std::pair<std::string_view, std::string_view> kStoredHeaders[] = {
    {"cache-control", "Cache-Control"},
    {"content-disposition", "Content-Disposition"},
    {"content-encoding", "Content-Encoding"},
    {"content-language", "Content-Language"},
    {"content-type", "Content-Type"},
    {"expires", "Expires"},
    {"x-amz-website-redirect-location", "x-amz-website-redirect-location"},
    {"x-amz-server-side-encryption", "x-amz-server-side-encryption"},
    {"x-amz-server-side-encryption-aws-kms-key-id", "x-amz-server-side-encryption-aws-kms-key-id"},
    {"x-amz-server-side-encryption-bucket-key-enabled", "x-amz-server-side-encryption-bucket-key-enabled"},
    {"x-amz-server-side-encryption-customer-algorithm", "x-amz-server-side-encryption-customer-algorithm"},
    // The customer key itself is never kept: only its MD5, which clients send beside it.
    {"x-amz-server-side-encryption-customer-key-md5", "x-amz-server-side-encryption-customer-key-MD5"},
};

std::optional<std::string> stored_header(const NamedValues& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

}  // namespace

NamedValues object_headers_of(const Call& call) {
    NamedValues out;
    for (auto [lower, wire_name] : kStoredHeaders) {
        auto v = call.req.header(lower);
        if (!v) continue;
        std::string value(*v);
        if (lower == "content-encoding") {
            // aws-chunked describes the upload, not the object.
            std::string kept;
            std::size_t pos = 0;
            while (pos <= value.size()) {
                auto comma = value.find(',', pos);
                std::string item = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                item.erase(0, item.find_first_not_of(' '));
                item.erase(item.find_last_not_of(' ') + 1);
                if (!item.empty() && item != "aws-chunked") {
                    if (!kept.empty()) kept += ",";
                    kept += item;
                }
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
            if (kept.empty()) continue;
            value = kept;
        }
        out.emplace_back(wire_name, std::move(value));
    }
    if (!stored_header(out, "Content-Type")) out.emplace_back("Content-Type", "binary/octet-stream");
    return out;
}

NamedValues metadata_of(const Call& call) {
    NamedValues out;
    for (const auto& [name, value] : call.req.headers)
        if (name.starts_with("x-amz-meta-") && name.size() > 11) out.emplace_back(name.substr(11), value);
    std::sort(out.begin(), out.end());
    return out;
}

core::Result<NamedValues> checksums_of(const Call& call, std::string_view data) {
    NamedValues out;
    for (std::string_view a : kChecksumAlgorithms) {
        if (auto v = call.req.header(fmt::format("x-amz-checksum-{}", a))) out.emplace_back(std::string(a), std::string(*v));
    }
    for (const auto& [a, v] : call.trailer_checksums) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == a; });
        if (it == out.end()) out.emplace_back(a, v);
    }
    if (auto r = check_checksums(out, data); !r) return core::fail(std::move(r.error()));
    return out;
}

core::Result<void> check_integrity(const Call& call, std::string_view md5_hex) {
    if (auto md5 = call.req.header("content-md5")) return check_content_md5(*md5, md5_hex);
    return {};
}

core::Result<Conditions> read_conditions(const Call& call, std::string_view prefix, std::string_view wire_prefix) {
    Conditions c;
    auto name = [&](std::string_view n) { return fmt::format("{}{}", prefix, n); };
    auto wire_name = [&](std::string_view n) { return fmt::format("{}{}", wire_prefix, n); };
    if (auto v = call.req.header(name("if-match"))) c.if_match = std::string(*v);
    if (auto v = call.req.header(name("if-none-match"))) c.if_none_match = std::string(*v);
    auto ims = wire::header_time(call, name("if-modified-since"), wire_name("If-Modified-Since"));
    if (!ims) return core::fail(std::move(ims.error()));
    c.if_modified_since = *ims;
    auto ius = wire::header_time(call, name("if-unmodified-since"), wire_name("If-Unmodified-Since"));
    if (!ius) return core::fail(std::move(ius.error()));
    c.if_unmodified_since = *ius;
    return c;
}

core::Result<std::string> read_object_bytes(State& state, const ObjectRow& row, std::int64_t offset, std::int64_t length) {
    if (row.data) return row.data->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (!row.blob) return std::string();
    return state.blobs->read(*row.blob, offset, length);
}

core::Result<std::string> new_version_id(const BucketRow& bucket) {
    if (bucket.versioning == "Enabled") return random_hex(32);
    return std::string("null");
}

core::Result<void> store_object(State& state, ObjectRow& row, std::string_view data) {
    row.size = static_cast<std::int64_t>(data.size());
    if (row.size <= kInlineLimit) {
        row.data = std::string(data);
        return {};
    }
    auto name = state.blobs->write(data);
    if (!name) return core::fail(std::move(name.error()));
    row.blob = std::move(*name);
    return {};
}

core::Result<DeleteOutcome> delete_one(core::sqlite::Connection& db, const BucketRow& bucket, const std::string& key,
                                       const std::optional<std::string>& version_id, std::vector<std::string>& freed) {
    DeleteOutcome out;
    if (version_id) {
        auto found = store::find_object(db, bucket.name, key, version_id, false);
        if (!found) return core::fail(std::move(found.error()));
        out.version_id = *version_id;
        if (!*found) return out;
        out.delete_marker = (*found)->delete_marker;
        if (auto r = store::delete_object_version(db, **found, freed); !r) return core::fail(std::move(r.error()));
        if (auto r = notifications::queue_events(db, bucket, "ObjectRemoved:Delete", **found); !r)
            return core::fail(std::move(r.error()));
        return out;
    }
    if (bucket.versioning.empty()) {
        auto found = store::find_object(db, bucket.name, key, std::nullopt, false);
        if (!found) return core::fail(std::move(found.error()));
        if (*found) {
            if (auto r = store::delete_object_version(db, **found, freed); !r) return core::fail(std::move(r.error()));
            if (auto r = notifications::queue_events(db, bucket, "ObjectRemoved:Delete", **found); !r)
                return core::fail(std::move(r.error()));
        }
        return out;
    }
    ObjectRow marker;
    marker.bucket = bucket.name;
    marker.key = key;
    marker.version_id = bucket.versioning == "Enabled" ? random_hex(32) : "null";
    marker.delete_marker = true;
    marker.last_modified = wire::now_seconds();
    if (auto r = store::insert_object(db, marker, freed); !r) return core::fail(std::move(r.error()));
    if (auto r = notifications::queue_events(db, bucket, "ObjectRemoved:DeleteMarkerCreated", marker); !r)
        return core::fail(std::move(r.error()));
    out.delete_marker = true;
    out.version_id = marker.version_id;
    return out;
}

// --- PutObject --------------------------------------------------------------

core::Result<core::Response> put_object(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    if (auto len = wire::header_i64(call, "content-length", "Content-Length"); !len) return core::fail(std::move(len.error()));
    std::string_view data = call.body;
    std::string md5 = md5_hex(data);
    if (auto r = check_integrity(call, md5); !r) return core::fail(std::move(r.error()));
    auto checksums = checksums_of(call, data);
    if (!checksums) return core::fail(std::move(checksums.error()));
    auto acl = acl::resolve_acl(call.req);
    if (!acl) return core::fail(std::move(acl.error()));
    TagSet tags;
    if (auto t = call.req.header("x-amz-tagging")) {
        auto parsed = parse_tagging_header(*t);
        if (!parsed) return core::fail(std::move(parsed.error()));
        if (auto c = check_tags(*parsed, 10); !c) return core::fail(std::move(c.error()));
        tags = std::move(*parsed);
    }
    std::optional<std::string> if_match, if_none_match;
    if (auto v = call.req.header("if-match")) if_match = std::string(*v);
    if (auto v = call.req.header("if-none-match")) if_none_match = std::string(*v);

    ObjectRow row;
    row.bucket = call.labels.bucket;
    row.key = *key;
    row.etag = quoted_etag(md5);
    row.last_modified = wire::now_seconds();
    row.headers = object_headers_of(call);
    row.metadata = metadata_of(call);
    row.tags = std::move(tags);
    if (auto sc = call.req.header("x-amz-storage-class")) row.storage_class = std::string(*sc);
    if (*acl) row.acl = model::write_AccessControlPolicy(**acl, "AccessControlPolicy", false);
    row.checksums = std::move(*checksums);
    if (auto r = store_object(state, row, data); !r) return core::fail(std::move(r.error()));

    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed)
                                       -> core::Result<void> {
        auto bucket = wire::load_bucket(db, call, row.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        if (if_match || if_none_match) {
            auto existing = store::find_object(db, row.bucket, row.key, std::nullopt, false);
            if (!existing) return core::fail(std::move(existing.error()));
            bool live = *existing && !(*existing)->delete_marker;
            if (if_none_match && live) return core::fail(errors::precondition_failed("If-None-Match"));
            if (if_match) {
                if (!live) return core::fail(errors::no_such_key(row.key));
                if (unquote_etag(*if_match) != "*" && unquote_etag(*if_match) != unquote_etag((*existing)->etag))
                    return core::fail(errors::precondition_failed("If-Match"));
            }
        }
        auto version = new_version_id(*bucket);
        if (!version) return core::fail(std::move(version.error()));
        row.version_id = *version;
        if (auto ins = store::insert_object(db, row, freed); !ins) return ins;
        return notifications::queue_events(db, *bucket, "ObjectCreated:Put", row);
    });
    if (!r) {
        if (row.blob) state.blobs->remove(*row.blob);
        return core::fail(std::move(r.error()));
    }
    auto out = empty_answer();
    out.headers.emplace_back("ETag", row.etag);
    for (const auto& [a, v] : row.checksums) out.headers.emplace_back("x-amz-checksum-" + a, v);
    for (const auto& [n, v] : row.headers)
        if (n.starts_with("x-amz-server-side-encryption")) out.headers.emplace_back(n, v);
    add_version_header(out, row.version_id);
    return out;
}

// --- GetObject / HeadObject --------------------------------------------------

namespace {

core::Result<core::Response> read_object_once(State& state, Call& call, bool with_body, bool& blob_gone) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto conditions = read_conditions(call, "", "");
    if (!conditions) return core::fail(std::move(conditions.error()));
    auto part_number = wire::query_i32(call, "partNumber");
    if (!part_number) return core::fail(std::move(part_number.error()));
    auto version_id = wire::query(call, "versionId");
    static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
        {"response-cache-control", "Cache-Control"},
        {"response-content-disposition", "Content-Disposition"},
        {"response-content-encoding", "Content-Encoding"},
        {"response-content-language", "Content-Language"},
        {"response-content-type", "Content-Type"},
        {"response-expires", "Expires"},
    };
    if (auto e = wire::query(call, "response-expires"); e && !protocol::timestamp::parse_timestamp(*e))
        return core::fail(protocol::xml::invalid_argument("response-expires", *e));

    auto found = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&)
                                           -> core::Result<ObjectRow> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        auto row = store::find_object(db, bucket->name, *key, version_id, with_body);
        if (!row) return core::fail(std::move(row.error()));
        if (!*row) {
            if (version_id) return core::fail(errors::no_such_version(*key, *version_id));
            return core::fail(errors::no_such_key(*key));
        }
        if ((*row)->delete_marker) {
            if (version_id)
                return core::fail(core::AwsError::sender_error(405, "MethodNotAllowed",
                                                               "The specified method is not allowed against this resource."));
            return core::fail(errors::no_such_key(*key));
        }
        return std::move(**row);
    });
    if (!found) return core::fail(std::move(found.error()));
    ObjectRow& row = *found;
    if (auto c = check_read_conditions(*conditions, row.etag, row.last_modified); !c) return core::fail(std::move(c.error()));

    std::optional<ByteRange> range;
    if (*part_number) {
        std::int32_t n = **part_number;
        std::int32_t count = row.parts.empty() ? 1 : static_cast<std::int32_t>(row.parts.size());
        if (n < 1 || n > count)
            return core::fail(core::AwsError::sender_error(416, "InvalidPartNumber", "The requested partnumber is not satisfiable"));
        if (!row.parts.empty()) {
            std::int64_t first = 0;
            for (std::int32_t i = 0; i + 1 < n; ++i) first += row.parts[static_cast<std::size_t>(i)];
            range = ByteRange{first, first + row.parts[static_cast<std::size_t>(n - 1)] - 1};
        }
    } else if (auto h = call.req.header("range")) {
        auto r = resolve_range(*h, row.size);
        if (!r) return core::fail(std::move(r.error()));
        range = *r;
    }

    core::Response out = empty_answer();
    out.headers.emplace_back("accept-ranges", "bytes");
    std::int64_t length = range ? range->length() : row.size;
    NamedValues headers = row.headers;
    for (auto [param, wire_name] : kOverrides) {
        if (auto v = wire::query(call, param)) {
            auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& p) { return p.first == wire_name; });
            if (it != headers.end())
                it->second = *v;
            else
                headers.emplace_back(wire_name, *v);
        }
    }
    for (const auto& [n, v] : headers)
        if (n == "Cache-Control" || n == "Content-Disposition" || n == "Content-Encoding" || n == "Content-Language")
            out.headers.emplace_back(n, v);
    out.headers.emplace_back("Content-Length", std::to_string(length));
    if (range) out.headers.emplace_back("Content-Range", content_range(*range, row.size));
    if (auto ct = stored_header(headers, "Content-Type")) out.headers.emplace_back("Content-Type", *ct);
    out.headers.emplace_back("ETag", row.etag);
    if (auto ex = stored_header(headers, "Expires")) out.headers.emplace_back("Expires", *ex);
    out.headers.emplace_back("Last-Modified", protocol::timestamp::format_http_date(row.last_modified));
    for (const auto& [n, v] : row.metadata) out.headers.emplace_back("x-amz-meta-" + n, v);
    if (!row.parts.empty()) out.headers.emplace_back("x-amz-mp-parts-count", std::to_string(row.parts.size()));
    for (const auto& [n, v] : headers)
        if (n.starts_with("x-amz-server-side-encryption") || n == "x-amz-website-redirect-location")
            out.headers.emplace_back(n, v);
    if (row.storage_class != "STANDARD") out.headers.emplace_back("x-amz-storage-class", row.storage_class);
    if (!row.tags.empty()) out.headers.emplace_back("x-amz-tagging-count", std::to_string(row.tags.size()));
    add_version_header(out, row.version_id);
    // A checksum covers the whole object: echoed only when the whole object is answered.
    auto mode = call.req.header("x-amz-checksum-mode");
    if (!range && mode && protocol::ascii_iequals(*mode, "ENABLED"))
        for (const auto& [a, v] : row.checksums) out.headers.emplace_back("x-amz-checksum-" + a, v);

    if (with_body) {
        auto bytes = read_object_bytes(state, row, range ? range->first : 0, length);
        if (!bytes) {
            blob_gone = row.blob.has_value();
            return core::fail(std::move(bytes.error()));
        }
        out.body = std::move(*bytes);
    }
    return out;
}

// The blob is read after the row's transaction: a write that replaced or
// deleted the object meanwhile may have removed the file, so the lookup runs
// again and answers what is there now.
core::Result<core::Response> read_object(State& state, Call& call, bool with_body) {
    for (int attempt = 0;; ++attempt) {
        bool blob_gone = false;
        auto r = read_object_once(state, call, with_body, blob_gone);
        if (r || !blob_gone || attempt == 3) return r;
    }
}

}  // namespace

core::Result<core::Response> get_object(State& state, Call& call) { return read_object(state, call, true); }
core::Result<core::Response> head_object(State& state, Call& call) { return read_object(state, call, false); }

// --- DeleteObject / DeleteObjects ---------------------------------------------

core::Result<core::Response> delete_object(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    auto outcome = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed)
                                             -> core::Result<DeleteOutcome> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return delete_one(db, *bucket, *key, version_id, freed);
    });
    if (!outcome) return core::fail(std::move(outcome.error()));
    auto out = empty_answer();
    if (outcome->delete_marker) out.headers.emplace_back("x-amz-delete-marker", "true");
    if (outcome->version_id) add_version_header(out, *outcome->version_id);
    return out;
}

core::Result<core::Response> delete_objects(State& state, Call& call) {
    if (call.body.empty()) return core::fail(core::error::missing_parameter("Delete"));
    auto doc = protocol::xml::parse_document(call.body);
    if (!doc) return core::fail(std::move(doc.error()));
    if (auto md5 = call.req.header("content-md5"))
        if (auto r = check_content_md5(*md5, md5_hex(call.body)); !r) return core::fail(std::move(r.error()));
    auto root = doc->document_element();
    bool quiet = false;
    if (auto q = protocol::xml::first_child_named(root, "Quiet")) {
        auto b = protocol::xml::read_bool(q);
        if (!b) return core::fail(std::move(b.error()));
        quiet = *b;
    }
    struct Item {
        std::string key;
        std::optional<std::string> version_id;
    };
    std::vector<Item> items;
    for (const auto& o : protocol::xml::children_named(root, "Object")) {
        auto k = protocol::xml::first_child_named(o, "Key");
        if (!k) return core::fail(core::error::missing_parameter("Key"));
        Item it{protocol::xml::node_text(k), std::nullopt};
        if (auto v = protocol::xml::first_child_named(o, "VersionId")) it.version_id = protocol::xml::node_text(v);
        items.push_back(std::move(it));
    }
    if (items.empty() || items.size() > static_cast<std::size_t>(kMaxDeleteKeys)) return core::fail(errors::malformed_xml());

    auto outcomes = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed)
                                              -> core::Result<std::vector<DeleteOutcome>> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        std::vector<DeleteOutcome> out;
        for (const auto& it : items) {
            auto o = delete_one(db, *bucket, it.key, it.version_id, freed);
            if (!o) return core::fail(std::move(o.error()));
            out.push_back(std::move(*o));
        }
        return out;
    });
    if (!outcomes) return core::fail(std::move(outcomes.error()));
    protocol::xml::XmlWriter w;
    wire::start_root(w, "DeleteResult");
    if (!quiet) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& o = (*outcomes)[i];
            w.start("Deleted");
            w.element("Key", items[i].key);
            if (items[i].version_id) w.element("VersionId", *items[i].version_id);
            if (o.delete_marker) {
                w.element("DeleteMarker", "true");
                if (!items[i].version_id && o.version_id) w.element("DeleteMarkerVersionId", *o.version_id);
            }
            w.end("Deleted");
        }
    }
    w.end("DeleteResult");
    return wire::xml_answer(w.take());
}

// --- CopyObject ------------------------------------------------------------------

core::Result<CopiedSource> read_copy_source(State& state, Call& call) {
    auto raw = call.req.header("x-amz-copy-source");
    if (!raw) return core::fail(core::error::missing_parameter("x-amz-copy-source"));
    auto source = parse_copy_source(*raw);
    if (!source) return core::fail(std::move(source.error()));
    auto conditions = read_conditions(call, "x-amz-copy-source-", "x-amz-copy-source-");
    if (!conditions) return core::fail(std::move(conditions.error()));
    auto found = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&)
                                           -> core::Result<ObjectRow> {
        auto bucket = wire::load_bucket(db, call, source->bucket, "x-amz-source-expected-bucket-owner");
        if (!bucket) return core::fail(std::move(bucket.error()));
        auto row = store::find_object(db, source->bucket, source->key, source->version_id, true);
        if (!row) return core::fail(std::move(row.error()));
        if (!*row || (*row)->delete_marker) {
            if (source->version_id && !*row) return core::fail(errors::no_such_version(source->key, *source->version_id));
            return core::fail(errors::no_such_key(source->key));
        }
        if (auto c = check_copy_conditions(*conditions, (*row)->etag, (*row)->last_modified); !c)
            return core::fail(std::move(c.error()));
        return std::move(**row);
    });
    if (!found) return core::fail(std::move(found.error()));
    return CopiedSource{std::move(*source), std::move(*found)};
}

core::Result<std::string> read_copy_source_bytes(State& state, Call& call, CopiedSource& src, std::int64_t offset,
                                                 std::int64_t length) {
    for (int attempt = 0;; ++attempt) {
        auto bytes = read_object_bytes(state, src.row, offset, length);
        if (bytes || !src.row.blob || attempt == 3) return bytes;
        auto again = read_copy_source(state, call);
        if (!again) return core::fail(std::move(again.error()));
        src = std::move(*again);
    }
}

core::Result<core::Response> copy_object(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto raw = call.req.header("x-amz-copy-source");
    if (!raw) return core::fail(core::error::missing_parameter("x-amz-copy-source"));
    if (auto s = parse_copy_source(*raw); !s) return core::fail(std::move(s.error()));
    auto metadata_directive = std::string(call.req.header("x-amz-metadata-directive").value_or("COPY"));
    auto tagging_directive = std::string(call.req.header("x-amz-tagging-directive").value_or("COPY"));
    auto acl = acl::resolve_acl(call.req);
    if (!acl) return core::fail(std::move(acl.error()));
    std::optional<TagSet> new_tags;
    if (tagging_directive == "REPLACE") {
        auto parsed = parse_tagging_header(call.req.header("x-amz-tagging").value_or(""));
        if (!parsed) return core::fail(std::move(parsed.error()));
        if (auto c = check_tags(*parsed, 10); !c) return core::fail(std::move(c.error()));
        new_tags = std::move(*parsed);
    }
    auto src = read_copy_source(state, call);
    if (!src) return core::fail(std::move(src.error()));
    const ObjectRow& from = src->row;
    bool same = src->source.bucket == call.labels.bucket && src->source.key == *key &&
                (!src->source.version_id || *src->source.version_id == from.version_id || from.is_latest);
    bool changes = metadata_directive == "REPLACE" || call.req.header("x-amz-storage-class") ||
                   call.req.header("x-amz-website-redirect-location") ||
                   call.req.header("x-amz-server-side-encryption") ||
                   call.req.header("x-amz-server-side-encryption-customer-algorithm");
    if (same && !changes)
        return core::fail(errors::invalid_request(
            "This copy request is illegal because it is trying to copy an object to itself without changing the "
            "object's metadata, storage class, website redirect location or encryption attributes."));

    ObjectRow row;
    row.bucket = call.labels.bucket;
    row.key = *key;
    row.etag = from.etag;
    row.last_modified = wire::now_seconds();
    row.parts = from.parts;
    row.checksums = from.checksums;
    if (metadata_directive == "REPLACE") {
        row.headers = object_headers_of(call);
        row.metadata = metadata_of(call);
    } else {
        row.headers = from.headers;
        row.metadata = from.metadata;
        // Encryption headers of the request still apply to the copy.
        for (const auto& [n, v] : object_headers_of(call))
            if (n.starts_with("x-amz-server-side-encryption") || n == "x-amz-website-redirect-location") {
                std::erase_if(row.headers, [&](const auto& p) { return p.first == n; });
                row.headers.emplace_back(n, v);
            }
    }
    row.tags = new_tags ? *new_tags : from.tags;
    row.storage_class = std::string(call.req.header("x-amz-storage-class").value_or("STANDARD"));
    if (*acl) row.acl = model::write_AccessControlPolicy(**acl, "AccessControlPolicy", false);
    if (from.data) {
        row.size = from.size;
        row.data = from.data;
    } else {
        auto bytes = read_copy_source_bytes(state, call, *src, 0, from.size);
        if (!bytes) return core::fail(std::move(bytes.error()));
        row.etag = src->row.etag;
        row.parts = src->row.parts;
        row.checksums = src->row.checksums;
        if (auto r = store_object(state, row, *bytes); !r) return core::fail(std::move(r.error()));
    }
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed)
                                       -> core::Result<void> {
        auto bucket = wire::load_bucket(db, call, row.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        auto version = new_version_id(*bucket);
        if (!version) return core::fail(std::move(version.error()));
        row.version_id = *version;
        if (auto ins = store::insert_object(db, row, freed); !ins) return ins;
        return notifications::queue_events(db, *bucket, "ObjectCreated:Copy", row);
    });
    if (!r) {
        if (row.blob) state.blobs->remove(*row.blob);
        return core::fail(std::move(r.error()));
    }
    protocol::xml::XmlWriter w;
    w.start("CopyObjectResult");
    w.element("ETag", row.etag);
    w.element("LastModified", wire::xml_time(row.last_modified));
    w.end("CopyObjectResult");
    auto out = wire::xml_answer(w.take());
    if (from.version_id != "null") out.headers.emplace_back("x-amz-copy-source-version-id", from.version_id);
    add_version_header(out, row.version_id);
    for (const auto& [n, v] : row.headers)
        if (n.starts_with("x-amz-server-side-encryption")) out.headers.emplace_back(n, v);
    return out;
}

// --- Tagging, ACL, attributes ---------------------------------------------------

namespace {

// The version a sub-resource call names, inside the caller's transaction.
core::Result<ObjectRow> find_version(core::sqlite::Connection& db, Call& call, const std::string& key,
                                     const std::optional<std::string>& version_id) {
    auto bucket = wire::load_bucket(db, call, call.labels.bucket);
    if (!bucket) return core::fail(std::move(bucket.error()));
    auto row = store::find_object(db, bucket->name, key, version_id, false);
    if (!row) return core::fail(std::move(row.error()));
    if (!*row || (*row)->delete_marker) {
        if (version_id && !*row) return core::fail(errors::no_such_version(key, *version_id));
        return core::fail(errors::no_such_key(key));
    }
    return std::move(**row);
}

}  // namespace

core::Result<core::Response> get_object_tagging(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    auto row = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) {
        return find_version(db, call, *key, version_id);
    });
    if (!row) return core::fail(std::move(row.error()));
    auto out = wire::xml_answer(write_tagging("Tagging", row->tags));
    add_version_header(out, row->version_id);
    return out;
}

core::Result<core::Response> put_object_tagging(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    auto tags = read_tagging(call.body);
    if (!tags) return core::fail(std::move(tags.error()));
    if (auto c = check_tags(*tags, 10); !c) return core::fail(std::move(c.error()));
    auto row = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
        auto found = find_version(db, call, *key, version_id);
        if (!found) return found;
        if (auto r = store::update_object_tags(db, found->seq, *tags); !r) return core::fail(std::move(r.error()));
        return found;
    });
    if (!row) return core::fail(std::move(row.error()));
    auto out = empty_answer();
    add_version_header(out, row->version_id);
    return out;
}

core::Result<core::Response> delete_object_tagging(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    auto row = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
        auto found = find_version(db, call, *key, version_id);
        if (!found) return found;
        if (auto r = store::update_object_tags(db, found->seq, {}); !r) return core::fail(std::move(r.error()));
        return found;
    });
    if (!row) return core::fail(std::move(row.error()));
    auto out = empty_answer();
    add_version_header(out, row->version_id);
    return out;
}

core::Result<core::Response> get_object_acl(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    auto row = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) {
        return find_version(db, call, *key, version_id);
    });
    if (!row) return core::fail(std::move(row.error()));
    auto policy = row->acl ? acl::parse_stored_AccessControlPolicy(*row->acl) : acl::default_acl();
    auto out = wire::xml_answer(model::write_AccessControlPolicy(policy, "AccessControlPolicy", true));
    add_version_header(out, row->version_id);
    return out;
}

core::Result<core::Response> put_object_acl(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    auto from_headers = acl::resolve_acl(call.req);
    if (!from_headers) return core::fail(std::move(from_headers.error()));
    model::AccessControlPolicy policy;
    if (*from_headers) {
        policy = std::move(**from_headers);
    } else {
        auto doc = protocol::xml::parse_document(call.body);
        if (!doc) return core::fail(std::move(doc.error()));
        auto read = model::read_AccessControlPolicy(doc->document_element());
        if (!read) return core::fail(std::move(read.error()));
        policy = std::move(*read);
    }
    std::string text = model::write_AccessControlPolicy(policy, "AccessControlPolicy", false);
    auto row = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
        auto found = find_version(db, call, *key, version_id);
        if (!found) return found;
        if (auto r = store::update_object_acl(db, found->seq, text); !r) return core::fail(std::move(r.error()));
        return found;
    });
    if (!row) return core::fail(std::move(row.error()));
    return empty_answer();
}

core::Result<core::Response> get_object_attributes(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto version_id = wire::query(call, "versionId");
    std::vector<std::string> wanted;
    for (const auto& [n, v] : call.req.headers) {
        if (n != "x-amz-object-attributes") continue;
        std::size_t pos = 0;
        while (pos <= v.size()) {
            auto comma = v.find(',', pos);
            std::string item = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            item.erase(0, item.find_first_not_of(' '));
            item.erase(item.find_last_not_of(' ') + 1);
            if (!item.empty()) wanted.push_back(item);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    if (wanted.empty()) return core::fail(errors::invalid_argument("Argument x-amz-object-attributes must be provided"));
    auto max_parts = wire::header_i64(call, "x-amz-max-parts", "x-amz-max-parts");
    if (!max_parts) return core::fail(std::move(max_parts.error()));
    auto marker = wire::header_i64(call, "x-amz-part-number-marker", "x-amz-part-number-marker");
    if (!marker) return core::fail(std::move(marker.error()));
    auto row = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) {
        return find_version(db, call, *key, version_id);
    });
    if (!row) return core::fail(std::move(row.error()));
    auto has = [&](std::string_view a) { return std::find(wanted.begin(), wanted.end(), a) != wanted.end(); };
    protocol::xml::XmlWriter w;
    wire::start_root(w, "GetObjectAttributesResponse");
    if (has("ETag")) w.element("ETag", unquote_etag(row->etag));
    if (has("Checksum") && !row->checksums.empty()) {
        w.start("Checksum");
        for (const auto& [a, v] : row->checksums) {
            std::string name = "Checksum" + (a == "crc64nvme" ? std::string("CRC64NVME") : a == "crc32c" ? "CRC32C"
                                                                                      : a == "crc32"   ? "CRC32"
                                                                                      : a == "sha1"    ? "SHA1"
                                                                                                       : "SHA256");
            w.element(name, v);
        }
        w.end("Checksum");
    }
    if (has("ObjectParts") && !row->parts.empty()) {
        w.start("ObjectParts");
        std::int64_t after = marker->value_or(0), max = max_parts->value_or(1000);
        std::int64_t count = 0;
        std::int64_t last = after;
        bool truncated = false;
        w.element("PartNumberMarker", std::to_string(after));
        std::string parts_xml;
        for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(after, 0)); i < row->parts.size(); ++i) {
            if (count == max) {
                truncated = true;
                break;
            }
            protocol::xml::XmlWriter p;
            p.start("Part");
            p.element("PartNumber", std::to_string(i + 1));
            p.element("Size", std::to_string(row->parts[i]));
            p.end("Part");
            parts_xml += p.take();
            last = static_cast<std::int64_t>(i + 1);
            ++count;
        }
        w.element("NextPartNumberMarker", std::to_string(last));
        w.element("MaxParts", std::to_string(max));
        w.element("IsTruncated", truncated ? "true" : "false");
        w.element("TotalPartsCount", std::to_string(row->parts.size()));
        w.raw(parts_xml);
        w.end("ObjectParts");
    }
    if (has("StorageClass")) w.element("StorageClass", row->storage_class);
    if (has("ObjectSize")) w.element("ObjectSize", std::to_string(row->size));
    w.end("GetObjectAttributesResponse");
    auto out = wire::xml_answer(w.take());
    out.headers.emplace_back("Last-Modified", protocol::timestamp::format_http_date(row->last_modified));
    add_version_header(out, row->version_id);
    return out;
}

}  // namespace velk::s3::service
