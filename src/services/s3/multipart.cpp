// Multipart uploads: create, upload a part (or copy one), list, complete and
// abort.
#include "services/s3/acl.h"
#include "services/s3/objects.h"
#include "services/s3/notifications.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/wire.h"

#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

#include <fmt/format.h>

namespace velk::s3::service {

namespace {

core::Result<std::string> required_query(const Call& call, std::string_view name) {
    auto v = wire::query(call, name);
    if (!v) return core::fail(core::error::missing_parameter(name));
    return *v;
}

core::Result<std::int32_t> part_number_of(const Call& call) {
    auto n = wire::query_i32(call, "partNumber");
    if (!n) return core::fail(std::move(n.error()));
    if (!*n) return core::fail(core::error::missing_parameter("partNumber"));
    return multipart::parse_part_number(**n);
}

core::Result<UploadRow> find_upload(core::sqlite::Connection& db, Call& call, const std::string& upload_id) {
    auto bucket = wire::load_bucket(db, call, call.labels.bucket);
    if (!bucket) return core::fail(std::move(bucket.error()));
    auto u = store::find_upload(db, bucket->name, upload_id);
    if (!u) return core::fail(std::move(u.error()));
    if (!*u || (call.labels.key && (*u)->key != *call.labels.key)) return core::fail(errors::no_such_upload(upload_id));
    return std::move(**u);
}

void write_owner(protocol::xml::XmlWriter& w, std::string_view element) {
    w.start(element);
    w.element("ID", kOwnerId);
    w.element("DisplayName", kOwnerDisplayName);
    w.end(element);
}

// Stores a part's bytes (before the transaction) and records it.
core::Result<PartRow> save_part(State& state, Call& call, const std::string& upload_id, std::int32_t number,
                                std::string_view data, NamedValues checksums) {
    PartRow part;
    part.part_number = number;
    part.etag = quoted_etag(md5_hex(data));
    part.size = static_cast<std::int64_t>(data.size());
    part.last_modified = wire::now_seconds();
    part.checksums = std::move(checksums);
    if (part.size <= kInlineLimit) {
        part.data = std::string(data);
    } else {
        auto name = state.blobs->write(data);
        if (!name) return core::fail(std::move(name.error()));
        part.blob = std::move(*name);
    }
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
        auto upload = find_upload(db, call, upload_id);
        if (!upload) return core::fail(std::move(upload.error()));
        return store::put_part(db, upload_id, part, freed);
    });
    if (!r) {
        if (part.blob) state.blobs->remove(*part.blob);
        return core::fail(std::move(r.error()));
    }
    return part;
}

}  // namespace

}  // namespace velk::s3::service
namespace velk::s3::multipart {
core::Result<std::int32_t> parse_part_number(std::int32_t n) {
    if (n >= 1 && n <= 10000) return n;
    auto e = errors::invalid_argument("Part number must be an integer between 1 and 10000, inclusive");
    e.extra.emplace_back("ArgumentName", "partNumber");
    e.extra.emplace_back("ArgumentValue", std::to_string(n));
    return core::fail(std::move(e));
}
}  // namespace velk::s3::multipart
namespace velk::s3::service {

core::Result<core::Response> create_multipart_upload(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    auto acl = acl::resolve_acl(call.req);
    if (!acl) return core::fail(std::move(acl.error()));
    UploadRow u;
    if (auto t = call.req.header("x-amz-tagging")) {
        auto parsed = parse_tagging_header(*t);
        if (!parsed) return core::fail(std::move(parsed.error()));
        if (auto c = check_tags(*parsed, 10); !c) return core::fail(std::move(c.error()));
        u.tags = std::move(*parsed);
    }
    u.upload_id = random_hex(32);
    u.bucket = call.labels.bucket;
    u.key = *key;
    u.initiated = wire::now_seconds();
    u.headers = object_headers_of(call);
    u.metadata = metadata_of(call);
    if (auto sc = call.req.header("x-amz-storage-class")) u.storage_class = std::string(*sc);
    if (*acl) u.acl = model::write_AccessControlPolicy(**acl, "AccessControlPolicy", false);
    if (auto a = call.req.header("x-amz-checksum-algorithm")) u.checksum_algorithm = std::string(*a);
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        auto bucket = wire::load_bucket(db, call, u.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return store::insert_upload(db, u);
    });
    if (!r) return core::fail(std::move(r.error()));
    protocol::xml::XmlWriter w;
    wire::start_root(w, "InitiateMultipartUploadResult");
    w.element("Bucket", u.bucket);
    w.element("Key", u.key);
    w.element("UploadId", u.upload_id);
    w.end("InitiateMultipartUploadResult");
    auto out = wire::xml_answer(w.take());
    if (!u.checksum_algorithm.empty()) out.headers.emplace_back("x-amz-checksum-algorithm", u.checksum_algorithm);
    for (const auto& [n, v] : u.headers)
        if (n.starts_with("x-amz-server-side-encryption")) out.headers.emplace_back(n, v);
    return out;
}

core::Result<core::Response> upload_part(State& state, Call& call) {
    auto number = part_number_of(call);
    if (!number) return core::fail(std::move(number.error()));
    auto upload_id = required_query(call, "uploadId");
    if (!upload_id) return core::fail(std::move(upload_id.error()));
    std::string md5 = md5_hex(call.body);
    if (auto r = check_integrity(call, md5); !r) return core::fail(std::move(r.error()));
    auto checksums = checksums_of(call, call.body);
    if (!checksums) return core::fail(std::move(checksums.error()));
    auto part = save_part(state, call, *upload_id, *number, call.body, *checksums);
    if (!part) return core::fail(std::move(part.error()));
    core::Response out;
    out.headers.emplace_back("ETag", part->etag);
    for (const auto& [a, v] : part->checksums) out.headers.emplace_back("x-amz-checksum-" + a, v);
    return out;
}

core::Result<core::Response> upload_part_copy(State& state, Call& call) {
    auto number = part_number_of(call);
    if (!number) return core::fail(std::move(number.error()));
    auto upload_id = required_query(call, "uploadId");
    if (!upload_id) return core::fail(std::move(upload_id.error()));
    // The same source rules and copy conditions as CopyObject.
    auto src = read_copy_source(state, call);
    if (!src) return core::fail(std::move(src.error()));
    ByteRange range{0, src->row.size - 1};
    if (auto h = call.req.header("x-amz-copy-source-range")) {
        auto r = resolve_copy_range(*h, src->row.size);
        if (!r) return core::fail(std::move(r.error()));
        range = *r;
    }
    std::string bytes;
    if (src->row.size > 0) {
        auto read = read_copy_source_bytes(state, call, *src, range.first, range.length());
        if (!read) return core::fail(std::move(read.error()));
        bytes = std::move(*read);
    }
    auto part = save_part(state, call, *upload_id, *number, bytes, {});
    if (!part) return core::fail(std::move(part.error()));
    protocol::xml::XmlWriter w;
    w.start("CopyPartResult");
    w.element("ETag", part->etag);
    w.element("LastModified", wire::xml_time(part->last_modified));
    w.end("CopyPartResult");
    auto out = wire::xml_answer(w.take());
    if (src->row.version_id != "null") out.headers.emplace_back("x-amz-copy-source-version-id", src->row.version_id);
    return out;
}

core::Result<core::Response> complete_multipart_upload(State& state, Call& call) {
    auto key = wire::required_key(call);
    if (!key) return core::fail(std::move(key.error()));
    struct Listed {
        std::int32_t number;
        std::string etag;
    };
    std::vector<Listed> listed;
    if (!call.body.empty()) {
        auto doc = protocol::xml::parse_document(call.body);
        if (!doc) return core::fail(std::move(doc.error()));
        for (const auto& p : protocol::xml::children_named(doc->document_element(), "Part")) {
            auto n = protocol::xml::read_i32(protocol::xml::first_child_named(p, "PartNumber"));
            if (!n) return core::fail(std::move(n.error()));
            listed.push_back({*n, protocol::xml::node_text(protocol::xml::first_child_named(p, "ETag"))});
        }
    }
    auto upload_id = required_query(call, "uploadId");
    if (!upload_id) return core::fail(std::move(upload_id.error()));
    if (listed.empty()) return core::fail(errors::malformed_xml());

    struct Plan {
        UploadRow upload;
        std::vector<PartRow> parts;
    };
    auto plan = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<Plan> {
        auto upload = find_upload(db, call, *upload_id);
        if (!upload) return core::fail(std::move(upload.error()));
        auto stored = store::list_parts(db, *upload_id, 0, 10001, true);
        if (!stored) return core::fail(std::move(stored.error()));
        Plan p{std::move(*upload), {}};
        std::int32_t previous = 0;
        for (const auto& l : listed) {
            if (l.number <= previous)
                return core::fail(core::AwsError::sender_error(
                    400, "InvalidPartOrder",
                    "The list of parts was not in ascending order. The parts list must be specified in order by part "
                    "number."));
            previous = l.number;
        }
        for (std::size_t i = 0; i < listed.size(); ++i) {
            auto it = std::find_if(stored->begin(), stored->end(),
                                   [&](const PartRow& r) { return r.part_number == listed[i].number; });
            if (it == stored->end() || unquote_etag(it->etag) != unquote_etag(listed[i].etag)) {
                auto e = core::AwsError::sender_error(
                    400, "InvalidPart",
                    "One or more of the specified parts could not be found.  The part may not have been uploaded, or "
                    "the specified entity tag may not match the part's entity tag.");
                e.extra.emplace_back("UploadId", *upload_id);
                e.extra.emplace_back("PartNumber", std::to_string(listed[i].number));
                e.extra.emplace_back("ETag", listed[i].etag);
                return core::fail(std::move(e));
            }
            if (i + 1 < listed.size() && it->size < kMinPartSize) {
                auto e = core::AwsError::sender_error(400, "EntityTooSmall",
                                                      "Your proposed upload is smaller than the minimum allowed object size.");
                e.extra.emplace_back("ProposedSize", std::to_string(it->size));
                e.extra.emplace_back("MinSizeAllowed", std::to_string(kMinPartSize));
                return core::fail(std::move(e));
            }
            p.parts.push_back(*it);
        }
        return p;
    });
    if (!plan) return core::fail(std::move(plan.error()));

    // Assembled outside the locks: one new object file from the parts' bytes.
    std::vector<std::string> held;
    held.reserve(plan->parts.size());
    std::vector<std::string> md5s;
    ObjectRow row;
    std::int64_t total = 0;
    for (auto& part : plan->parts) {
        md5s.emplace_back(unquote_etag(part.etag));
        row.parts.push_back(part.size);
        total += part.size;
        if (part.data) {
            held.push_back(std::move(*part.data));
        } else if (part.blob) {
            auto bytes = state.blobs->read(*part.blob, 0, part.size);
            if (!bytes) return core::fail(std::move(bytes.error()));
            held.push_back(std::move(*bytes));
        } else {
            held.emplace_back();
        }
    }
    row.bucket = call.labels.bucket;
    row.key = *key;
    row.etag = multipart_etag(md5s);
    row.last_modified = wire::now_seconds();
    row.headers = plan->upload.headers;
    row.metadata = plan->upload.metadata;
    row.tags = plan->upload.tags;
    row.storage_class = plan->upload.storage_class;
    row.acl = plan->upload.acl;
    row.size = total;
    if (total <= kInlineLimit) {
        std::string all;
        for (const auto& h : held) all += h;
        row.data = std::move(all);
    } else {
        std::vector<std::string_view> pieces(held.begin(), held.end());
        auto name = state.blobs->write(pieces);
        if (!name) return core::fail(std::move(name.error()));
        row.blob = std::move(*name);
    }
    held.clear();
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
        auto bucket = wire::load_bucket(db, call, row.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        auto still = store::find_upload(db, bucket->name, *upload_id);
        if (!still) return core::fail(std::move(still.error()));
        if (!*still) return core::fail(errors::no_such_upload(*upload_id));
        auto version = new_version_id(*bucket);
        if (!version) return core::fail(std::move(version.error()));
        row.version_id = *version;
        if (auto ins = store::insert_object(db, row, freed); !ins) return ins;
        if (auto q = notifications::queue_events(db, *bucket, "ObjectCreated:CompleteMultipartUpload", row); !q) return q;
        return store::delete_upload(db, *upload_id, freed);
    });
    if (!r) {
        if (row.blob) state.blobs->remove(*row.blob);
        return core::fail(std::move(r.error()));
    }
    protocol::xml::XmlWriter w;
    wire::start_root(w, "CompleteMultipartUploadResult");
    w.element("Location", fmt::format("{}/{}/{}", call.ctx.endpoint, row.bucket, url_encode_key(row.key)));
    w.element("Bucket", row.bucket);
    w.element("Key", row.key);
    w.element("ETag", row.etag);
    w.end("CompleteMultipartUploadResult");
    auto out = wire::xml_answer(w.take());
    if (row.version_id != "null") out.headers.emplace_back("x-amz-version-id", row.version_id);
    for (const auto& [n, v] : row.headers)
        if (n.starts_with("x-amz-server-side-encryption")) out.headers.emplace_back(n, v);
    return out;
}

core::Result<core::Response> abort_multipart_upload(State& state, Call& call) {
    auto upload_id = required_query(call, "uploadId");
    if (!upload_id) return core::fail(std::move(upload_id.error()));
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
        auto upload = find_upload(db, call, *upload_id);
        if (!upload) return core::fail(std::move(upload.error()));
        return store::delete_upload(db, *upload_id, freed);
    });
    if (!r) return core::fail(std::move(r.error()));
    return core::Response{};
}

core::Result<core::Response> list_parts(State& state, Call& call) {
    auto upload_id = required_query(call, "uploadId");
    if (!upload_id) return core::fail(std::move(upload_id.error()));
    auto max_parts = wire::query_i32(call, "max-parts");
    if (!max_parts) return core::fail(std::move(max_parts.error()));
    auto marker = wire::query_i32(call, "part-number-marker");
    if (!marker) return core::fail(std::move(marker.error()));
    std::int32_t max = std::clamp(max_parts->value_or(1000), 0, 1000);
    std::int32_t after = std::max(marker->value_or(0), 0);
    struct Found {
        UploadRow upload;
        std::vector<PartRow> parts;
    };
    auto found = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<Found> {
        auto upload = find_upload(db, call, *upload_id);
        if (!upload) return core::fail(std::move(upload.error()));
        auto parts = store::list_parts(db, *upload_id, after, max + 1, false);
        if (!parts) return core::fail(std::move(parts.error()));
        return Found{std::move(*upload), std::move(*parts)};
    });
    if (!found) return core::fail(std::move(found.error()));
    bool truncated = found->parts.size() > static_cast<std::size_t>(max);
    if (truncated) found->parts.resize(static_cast<std::size_t>(max));
    protocol::xml::XmlWriter w;
    wire::start_root(w, "ListPartsResult");
    w.element("Bucket", found->upload.bucket);
    w.element("Key", found->upload.key);
    w.element("UploadId", *upload_id);
    w.element("PartNumberMarker", std::to_string(after));
    if (!found->parts.empty()) w.element("NextPartNumberMarker", std::to_string(found->parts.back().part_number));
    w.element("MaxParts", std::to_string(max));
    w.element("IsTruncated", truncated ? "true" : "false");
    for (const auto& p : found->parts) {
        w.start("Part");
        w.element("PartNumber", std::to_string(p.part_number));
        w.element("LastModified", wire::xml_time(p.last_modified));
        w.element("ETag", p.etag);
        w.element("Size", std::to_string(p.size));
        w.end("Part");
    }
    write_owner(w, "Initiator");
    write_owner(w, "Owner");
    w.element("StorageClass", found->upload.storage_class);
    w.end("ListPartsResult");
    return wire::xml_answer(w.take());
}

core::Result<core::Response> list_multipart_uploads(State& state, Call& call) {
    auto max_uploads = wire::query_i32(call, "max-uploads");
    if (!max_uploads) return core::fail(std::move(max_uploads.error()));
    std::int32_t max = std::clamp(max_uploads->value_or(1000), 0, 1000);
    std::string prefix = wire::query(call, "prefix").value_or("");
    auto delimiter = wire::query(call, "delimiter");
    std::string key_marker = wire::query(call, "key-marker").value_or("");
    std::string id_marker = wire::query(call, "upload-id-marker").value_or("");
    bool url = wire::query(call, "encoding-type") == "url";
    auto enc = [&](const std::string& s) { return url ? url_encode_key(s) : s; };
    auto uploads = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&)
                                             -> core::Result<std::vector<UploadRow>> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return store::list_uploads(db, bucket->name);
    });
    if (!uploads) return core::fail(std::move(uploads.error()));
    protocol::xml::XmlWriter body;
    std::vector<std::string> prefixes;
    int count = 0;
    bool truncated = false;
    std::string next_key, next_id;
    for (const auto& u : *uploads) {
        if (!u.key.starts_with(prefix)) continue;
        if (!key_marker.empty() && (u.key < key_marker || (u.key == key_marker && (id_marker.empty() || u.upload_id <= id_marker))))
            continue;
        std::optional<std::string> cp;
        if (delimiter && !delimiter->empty()) {
            auto at = u.key.find(*delimiter, prefix.size());
            if (at != std::string::npos) cp = u.key.substr(0, at + delimiter->size());
        }
        if (cp && !prefixes.empty() && prefixes.back() == *cp) continue;
        if (count == max) {
            truncated = true;
            break;
        }
        ++count;
        if (cp) {
            prefixes.push_back(*cp);
            next_key = *cp;
            next_id.clear();
            continue;
        }
        next_key = u.key;
        next_id = u.upload_id;
        body.start("Upload");
        body.element("Key", enc(u.key));
        body.element("UploadId", u.upload_id);
        write_owner(body, "Initiator");
        write_owner(body, "Owner");
        body.element("StorageClass", u.storage_class);
        body.element("Initiated", wire::xml_time(u.initiated));
        body.end("Upload");
    }
    protocol::xml::XmlWriter w;
    wire::start_root(w, "ListMultipartUploadsResult");
    w.element("Bucket", call.labels.bucket);
    w.element("KeyMarker", enc(key_marker));
    w.element("UploadIdMarker", id_marker);
    if (truncated) {
        w.element("NextKeyMarker", enc(next_key));
        w.element("NextUploadIdMarker", next_id);
    }
    if (!prefix.empty()) w.element("Prefix", enc(prefix));
    if (delimiter) w.element("Delimiter", enc(*delimiter));
    w.element("MaxUploads", std::to_string(max));
    w.element("IsTruncated", truncated ? "true" : "false");
    w.raw(body.str());
    for (const auto& p : prefixes) {
        w.start("CommonPrefixes");
        w.element("Prefix", enc(p));
        w.end("CommonPrefixes");
    }
    if (url) w.element("EncodingType", "url");
    w.end("ListMultipartUploadsResult");
    return wire::xml_answer(w.take());
}

}  // namespace velk::s3::service
