// Object operations: put, get, head, delete (one and many), copy, tagging,
// ACL and attributes.
#include "services/s3/acl.h"
#include "services/s3/generated_tables.h"
#include "services/s3/objects.h"
#include "services/s3/notifications.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/wire.h"

#include "core/clock.h"
#include "core/md5.h"
#include "kit/runner.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"

#include <algorithm>

namespace velk::s3::service {

namespace {

std::optional<std::string> stored_header(const NamedValues& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// A Content-Encoding without "aws-chunked", which describes the upload, not
// the object; none when nothing else is left.
std::optional<std::string> object_content_encoding(std::string_view value) {
    std::string kept;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        auto comma = value.find(',', pos);
        std::string item(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty() && item != "aws-chunked") {
            if (!kept.empty()) kept += ",";
            kept += item;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace

NamedValues stored_object_headers(std::span<const std::pair<std::string_view, std::optional<std::string>>> values) {
    NamedValues out;
    for (const auto& [name, value] : values) {
        if (!value) continue;
        std::string text = header_text(*value);
        if (name == "Content-Encoding") {
            if (auto kept = object_content_encoding(text)) out.emplace_back(std::string(name), std::move(*kept));
            continue;
        }
        out.emplace_back(std::string(name), std::move(text));
    }
    if (!stored_header(out, "Content-Type")) out.emplace_back("Content-Type", "binary/octet-stream");
    return out;
}

NamedValues metadata_from(const std::map<std::string, std::string>& metadata) {
    NamedValues out;
    out.reserve(metadata.size());
    for (const auto& [name, value] : metadata) out.emplace_back(name, header_text(value));
    return out;
}

core::Result<std::string> read_object_bytes(State& state, const ObjectRow& row, std::int64_t offset, std::int64_t length) {
    if (row.data) return row.data->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (!row.blob) return std::string();
    return state.blobs->read(*row.blob, offset, length);
}

core::Result<void> insert_new_version(core::sqlite::Connection& db, const BucketRow& bucket, ObjectRow& row,
                                      std::vector<std::string>& freed, std::string_view event) {
    row.version_id = bucket.versioning == "Enabled" ? random_hex(32) : "null";
    if (auto ins = store::insert_object(db, row, freed); !ins) return ins;
    return notifications::queue_events(db, bucket, event, row);
}

core::Result<void> write_conditions_hold(core::sqlite::Connection& db, const std::string& bucket,
                                         const std::string& key, const std::optional<std::string>& if_match,
                                         const std::optional<std::string>& if_none_match) {
    if (!if_match && !if_none_match) return {};
    auto current = VELK_TRY(store::find_object(db, bucket, key, std::nullopt, false));
    std::optional<std::string_view> etag;
    if (current && !current->delete_marker) etag = current->etag;
    return check_write_conditions(if_match, if_none_match, etag, key);
}

core::Result<UploadDigest> digest_upload(const Upload& data, const NamedValues& checksums, std::string_view also) {
    if (!data.file)
        return UploadDigest{md5_hex(data.bytes), check_checksums(checksums, data.bytes),
                            also.empty() ? std::string() : compute_checksum(also, data.bytes).value_or("")};
    ChecksumCheck check(checksums);
    std::optional<ChecksumStream> extra;
    if (!also.empty()) extra.emplace(also);
    auto md5 = data.file->md5();
    std::optional<core::md5::Md5> hasher;
    if (!md5) hasher.emplace();
    if (hasher || check.any() || extra) {
        std::error_code ec;
        bool read = data.file->read_pieces(
            [&](std::string_view piece) {
                if (hasher) hasher->update(piece);
                check.update(piece);
                if (extra) extra->update(piece);
            },
            ec);
        if (!read) return core::fail(core::error::storage_error("cannot read the request body: " + ec.message()));
        if (hasher) md5 = hasher->finish();
    }
    return UploadDigest{core::md5::to_hex(*md5), check.verify(), extra ? extra->finish() : std::string()};
}

core::Result<PlacedBytes> place_upload(State& state, const Upload& data) {
    PlacedBytes out;
    out.size = data.size();
    if (out.size <= kInlineLimit) {
        if (!data.file) {
            out.data = std::string(data.bytes);
            return out;
        }
        std::string bytes;
        std::error_code ec;
        if (!data.file->read_pieces([&](std::string_view piece) { bytes.append(piece); }, ec))
            return core::fail(core::error::storage_error("cannot read the request body: " + ec.message()));
        out.data = std::move(bytes);
        return out;
    }
    auto name = VELK_TRY(data.file ? state.blobs->adopt(*data.file) : state.blobs->write(data.bytes));
    out.blob = std::move(name);
    return out;
}

core::Result<void> store_object(State& state, ObjectRow& row, std::string_view data) {
    auto placed = VELK_TRY(place_upload(state, Upload{data, nullptr}));
    row.size = placed.size;
    row.data = std::move(placed.data);
    row.blob = std::move(placed.blob);
    return {};
}

core::Result<DeleteOutcome> delete_one(core::sqlite::Connection& db, const BucketRow& bucket, const std::string& key,
                                       const std::optional<std::string>& version_id, std::vector<std::string>& freed) {
    DeleteOutcome out;
    if (version_id) {
        auto found = VELK_TRY(store::find_object(db, bucket.name, key, version_id, false));
        out.version_id = *version_id;
        if (!found) return out;
        out.delete_marker = found->delete_marker;
        VELK_TRY(store::delete_object_version(db, *found, freed));
        VELK_TRY(notifications::queue_events(db, bucket, "ObjectRemoved:Delete", *found));
        return out;
    }
    if (bucket.versioning.empty()) {
        auto found = VELK_TRY(store::find_object(db, bucket.name, key, std::nullopt, false));
        if (found) {
            VELK_TRY(store::delete_object_version(db, *found, freed));
            VELK_TRY(notifications::queue_events(db, bucket, "ObjectRemoved:Delete", *found));
        }
        return out;
    }
    ObjectRow marker;
    marker.bucket = bucket.name;
    marker.key = key;
    marker.version_id = bucket.versioning == "Enabled" ? random_hex(32) : "null";
    marker.delete_marker = true;
    marker.last_modified = core::clock::now_seconds();
    VELK_TRY(store::insert_object(db, marker, freed));
    VELK_TRY(notifications::queue_events(db, bucket, "ObjectRemoved:DeleteMarkerCreated", marker));
    out.delete_marker = true;
    out.version_id = marker.version_id;
    return out;
}

// --- Copy sources ------------------------------------------------------------------

core::Result<CopiedSource> read_copy_source(State& state, const CopySourceRequest& in) {
    auto source = VELK_TRY(parse_copy_source(in.copy_source));
    auto found =
        in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
            VELK_TRY(wire::load_bucket(db, source.bucket, in.expected_owner));
            auto row = VELK_TRY(store::find_object(db, source.bucket, source.key, source.version_id, true));
            if (!row || row->delete_marker) {
                if (source.version_id && !row)
                    return core::fail(errors::no_such_version(source.key, *source.version_id));
                return core::fail(errors::no_such_key(source.key));
            }
            VELK_TRY(check_copy_conditions(in.conditions, row->etag, row->last_modified));
            return std::move(*row);
        });
    if (!found) return core::fail(std::move(found.error()));
    return CopiedSource{std::move(source), std::move(*found)};
}

core::Result<std::string> read_copy_source_bytes(State& state, const CopySourceRequest& in, CopiedSource& src,
                                                 std::int64_t offset, std::int64_t length) {
    for (int attempt = 0;; ++attempt) {
        auto bytes = read_object_bytes(state, src.row, offset, length);
        if (bytes || !src.row.blob || attempt == 3) return bytes;
        auto again = VELK_TRY(read_copy_source(state, in));
        src = std::move(again);
    }
}

}  // namespace velk::s3::service

namespace velk::s3 {

using namespace service;

namespace {

core::Result<TagSet> tags_of_header(const std::optional<std::string>& header) {
    if (!header) return TagSet{};
    auto parsed = parse_tagging_header(*header);
    if (!parsed) return core::fail(std::move(parsed.error()));
    VELK_TRY(check_tags(*parsed, 10));
    return parsed;
}

TagSet tags_of(const std::vector<model::Tag>& tags) {
    TagSet out;
    out.reserve(tags.size());
    for (const auto& t : tags) out.emplace_back(t.key, t.value);
    return out;
}

}  // namespace

// --- PutObject --------------------------------------------------------------

core::Result<model::PutObjectOutput> put_object(State& state, const core::RequestContext&, model::PutObjectRequest in,
                                                const velk::kit::RestRequest& call) {
    VELK_TRY(check_website_redirect_location(in.website_redirect_location));
    VELK_TRY(check_storage_class(in.storage_class));
    // The object size is what arrived (after aws-chunked decoding), never the
    // declared Content-Length.
    Upload data = upload_of(call);
    NamedValues checksums = requested_checksums(in);
    VELK_TRY(check_checksum_request(checksums, in.checksum_algorithm));
    auto digest = VELK_TRY(digest_upload(data, checksums));
    const std::string& md5 = digest.md5_hex;
    if (in.content_md5) VELK_TRY(check_content_md5(*in.content_md5, md5));
    if (!digest.checksums) return core::fail(std::move(digest.checksums.error()));
    auto acl = VELK_TRY(acl::resolve_acl(acl::acl_headers_of(in)));
    auto tags = VELK_TRY(tags_of_header(in.tagging));

    ObjectRow row;
    row.bucket = in.bucket;
    row.key = in.key;
    row.etag = quoted_etag(md5);
    row.last_modified = core::clock::now_seconds();
    row.headers = object_headers_from(in);
    row.metadata = metadata_from(in.metadata);
    row.tags = std::move(tags);
    if (in.storage_class) row.storage_class = *in.storage_class;
    if (acl) row.acl = model::write_AccessControlPolicy(*acl, "AccessControlPolicy", false);
    row.checksums = std::move(checksums);
    // One request's checksum covers the whole object.
    if (!row.checksums.empty()) row.checksum_type = kFullObject;
    auto placed = VELK_TRY(place_upload(state, data));
    row.size = placed.size;
    row.data = std::move(placed.data);
    row.blob = std::move(placed.blob);

    auto r =
        in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
            auto bucket = VELK_TRY(wire::load_bucket(db, row.bucket, in.expected_bucket_owner));
            VELK_TRY(write_conditions_hold(db, bucket.name, row.key, in.if_match, in.if_none_match));
            return insert_new_version(db, bucket, row, freed, "ObjectCreated:Put");
        });
    if (!r) {
        if (row.blob) state.blobs->remove(*row.blob);
        return core::fail(std::move(r.error()));
    }
    model::PutObjectOutput out;
    out.e_tag = row.etag;
    set_checksums(out, row.checksums, row.checksum_type);
    set_encryption(out, row.headers);
    out.version_id = answered_version(row.version_id);
    return out;
}

// --- GetObject / HeadObject --------------------------------------------------

namespace {

// A read that found a delete marker: 404 NoSuchKey for the current version,
// 405 MethodNotAllowed for a version asked by id; both say so in headers.
core::AwsError delete_marker_error(const ObjectRow& marker, bool by_version, std::string_view method) {
    core::AwsError e;
    if (by_version) {
        e = core::AwsError::sender_error(405, "MethodNotAllowed",
                                         "The specified method is not allowed against this resource.");
        e.extra.emplace_back("Method", std::string(method));
        e.extra.emplace_back("ResourceType", "DeleteMarker");
    } else {
        e = errors::no_such_key(marker.key);
    }
    e.headers.emplace_back("x-amz-delete-marker", "true");
    if (auto v = answered_version(marker.version_id)) e.headers.emplace_back("x-amz-version-id", *v);
    if (by_version)
        e.headers.emplace_back("Last-Modified", protocol::timestamp::format_http_date(marker.last_modified));
    return e;
}

// What a 304 carries of the version it stands for (RFC 9110: the ETag and
// the caching headers a 200 to the same request would have sent, its
// response-* overrides included; Date is the entry's).
template <class Req>
void not_modified_headers(core::AwsError& e, const ObjectRow& row, const Req& in) {
    e.headers.emplace_back("ETag", row.etag);
    e.headers.emplace_back("Last-Modified", protocol::timestamp::format_http_date(row.last_modified));
    auto cache_control = in.response_cache_control ? in.response_cache_control
                                                   : stored_header(row.headers, "Cache-Control");
    if (cache_control) e.headers.emplace_back("Cache-Control", std::move(*cache_control));
    auto expires = in.response_expires ? protocol::timestamp::format_http_date(*in.response_expires)
                                       : stored_header(row.headers, "Expires");
    if (expires) e.headers.emplace_back("Expires", std::move(*expires));
    if (auto v = answered_version(row.version_id)) e.headers.emplace_back("x-amz-version-id", *v);
}

// The answer of a read, from the stored version and the request's
// overrides; HeadObject's record has the same members but the body.
template <class Out, class Req>
core::Result<Out> read_object_once(State& state, const Req& in, bool with_body, bool& blob_gone,
                                   std::optional<core::FileBody>* file) {
    Conditions conditions{in.if_match, in.if_none_match, in.if_modified_since, in.if_unmodified_since};
    auto found =
        in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
            auto bucket = VELK_TRY(wire::load_bucket(db, in.bucket, in.expected_bucket_owner));
            auto row = VELK_TRY(store::find_object(db, bucket.name, in.key, in.version_id, with_body));
            if (!row) {
                if (in.version_id) return core::fail(errors::no_such_version(in.key, *in.version_id));
                return core::fail(errors::no_such_key(in.key));
            }
            if (row->delete_marker)
                return core::fail(delete_marker_error(*row, in.version_id.has_value(), with_body ? "GET" : "HEAD"));
            return std::move(*row);
        });
    if (!found) return core::fail(std::move(found.error()));
    ObjectRow& row = *found;
    if (auto held = check_read_conditions(conditions, row.etag, row.last_modified); !held) {
        core::AwsError e = std::move(held.error());
        if (e.status == 304) not_modified_headers(e, row, in);
        return core::fail(std::move(e));
    }

    std::optional<ByteRange> range;
    if (in.part_number) {
        std::int32_t n = *in.part_number;
        std::int32_t count = row.parts.empty() ? 1 : static_cast<std::int32_t>(row.parts.size());
        if (n < 1 || n > count)
            return core::fail(core::AwsError::sender_error(416, "InvalidPartNumber", "The requested partnumber is not satisfiable"));
        if (!row.parts.empty()) {
            std::int64_t first = 0;
            for (std::int32_t i = 0; i + 1 < n; ++i) first += row.parts[static_cast<std::size_t>(i)];
            range = ByteRange{first, first + row.parts[static_cast<std::size_t>(n - 1)] - 1};
        }
    } else if (in.range) {
        auto r = VELK_TRY(resolve_range(*in.range, row.size));
        range = r;
    }

    Out out;
    out.accept_ranges = "bytes";
    std::int64_t length = range ? range->length() : row.size;
    out.cache_control = stored_header(row.headers, "Cache-Control");
    out.content_disposition = stored_header(row.headers, "Content-Disposition");
    out.content_encoding = stored_header(row.headers, "Content-Encoding");
    out.content_language = stored_header(row.headers, "Content-Language");
    out.content_type = stored_header(row.headers, "Content-Type");
    out.expires = stored_header(row.headers, "Expires");
    out.website_redirect_location = stored_header(row.headers, "x-amz-website-redirect-location");
    set_encryption(out, row.headers);
    if (in.response_cache_control) out.cache_control = in.response_cache_control;
    if (in.response_content_disposition) out.content_disposition = in.response_content_disposition;
    if (in.response_content_encoding) out.content_encoding = in.response_content_encoding;
    if (in.response_content_language) out.content_language = in.response_content_language;
    if (in.response_content_type) out.content_type = in.response_content_type;
    if (in.response_expires) out.expires = protocol::timestamp::format_http_date(*in.response_expires);
    out.content_length = length;
    if (range) out.content_range = content_range(*range, row.size);
    out.e_tag = row.etag;
    out.last_modified = row.last_modified;
    for (const auto& [n, v] : row.metadata) out.metadata.insert_or_assign(n, mail_safe(v));
    if (!row.parts.empty()) out.parts_count = static_cast<std::int32_t>(row.parts.size());
    if (row.storage_class != "STANDARD") out.storage_class = row.storage_class;
    if (!row.tags.empty()) out.tag_count = static_cast<std::int32_t>(row.tags.size());
    out.version_id = answered_version(row.version_id);
    // A checksum covers the whole object: echoed only when the whole object is answered.
    if (!range && in.checksum_mode && protocol::ascii_iequals(*in.checksum_mode, "ENABLED"))
        set_checksums(out, row.checksums, row.checksum_type);

    if constexpr (requires { out.body; }) {
        if (file && row.blob && length > kStreamAbove) {
            auto opened = state.blobs->open_read(*row.blob);
            if (!opened) {
                blob_gone = true;
                return core::fail(std::move(opened.error()));
            }
            *file = core::FileBody{std::move(*opened), static_cast<std::uint64_t>(range ? range->first : 0),
                                   static_cast<std::uint64_t>(length)};
            out.body = std::string();
            return out;
        }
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
template <class Out, class Req>
core::Result<Out> read_object(State& state, const Req& in, bool with_body,
                              std::optional<core::FileBody>* file = nullptr) {
    for (int attempt = 0;; ++attempt) {
        bool blob_gone = false;
        auto r = read_object_once<Out>(state, in, with_body, blob_gone, file);
        if (r || !blob_gone || attempt == 3) return r;
    }
}

}  // namespace

core::Result<GetObjectAnswer> get_object(State& state, const core::RequestContext&, model::GetObjectRequest in) {
    GetObjectAnswer answer;
    auto out = VELK_TRY(read_object<model::GetObjectOutput>(state, in, true, &answer.file));
    answer.out = std::move(out);
    return answer;
}

core::Response write_get_object(GetObjectAnswer& answer, const velk::kit::RestOptions& options) {
    core::Response r = velk::kit::write_xml_record(std::move(answer.out), options);
    r.file_body = std::move(answer.file);
    return r;
}

core::Result<model::HeadObjectOutput> head_object(State& state, const core::RequestContext&,
                                                  model::HeadObjectRequest in) {
    return read_object<model::HeadObjectOutput>(state, in, false);
}

// --- DeleteObject / DeleteObjects ---------------------------------------------

namespace {

// What a conditional delete asks of the version it deletes (the current
// one, or the one its version id names): DeleteObject's If-Match,
// x-amz-if-match-last-modified-time and x-amz-if-match-size, or the ETag,
// LastModifiedTime and Size of a DeleteObjects entry.
struct DeleteConditions {
    const std::optional<std::string>& if_match;
    const std::optional<std::int64_t>& last_modified;
    const std::optional<std::int64_t>& size;
};

// Judged inside the deleting transaction. If-Match on no live object is 404
// NoSuchKey; a time or size alone lets the delete of nothing pass; any
// mismatch is 412.
core::Result<void> delete_conditions_hold(core::sqlite::Connection& db, const BucketRow& bucket,
                                          const std::string& key, const std::optional<std::string>& version_id,
                                          const DeleteConditions& c) {
    if (!c.if_match && !c.last_modified && !c.size) return {};
    auto found = VELK_TRY(store::find_object(db, bucket.name, key, version_id, false));
    if (!found || found->delete_marker) {
        if (c.if_match) return core::fail(errors::no_such_key(key));
        return {};
    }
    if (c.if_match) VELK_TRY(check_write_conditions(c.if_match, std::nullopt, found->etag, key));
    if (c.last_modified && *c.last_modified != found->last_modified)
        return core::fail(errors::precondition_failed("x-amz-if-match-last-modified-time"));
    if (c.size && *c.size != found->size) return core::fail(errors::precondition_failed("x-amz-if-match-size"));
    return {};
}

}  // namespace

core::Result<model::DeleteObjectOutput> delete_object(State& state, const core::RequestContext&,
                                                      model::DeleteObjectRequest in) {
    auto outcome = in_transaction(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<DeleteOutcome> {
            auto bucket = VELK_TRY(wire::load_bucket(db, in.bucket, in.expected_bucket_owner));
            VELK_TRY(delete_conditions_hold(db, bucket, in.key, in.version_id,
                                            {in.if_match, in.if_match_last_modified_time, in.if_match_size}));
            return delete_one(db, bucket, in.key, in.version_id, freed);
        });
    if (!outcome) return core::fail(std::move(outcome.error()));
    model::DeleteObjectOutput out;
    if (outcome->delete_marker) out.delete_marker = true;
    if (outcome->version_id) out.version_id = answered_version(*outcome->version_id);
    return out;
}

core::Result<model::DeleteObjectsOutput> delete_objects(State& state, const core::RequestContext&,
                                                        model::DeleteObjectsRequest in) {
    const auto& items = in.delete_.objects;
    if (items.empty() || items.size() > static_cast<std::size_t>(kMaxDeleteKeys)) return core::fail(errors::malformed_xml());
    for (const auto& it : items) VELK_TRY(check_object_key(it.key));
    // An entry whose conditions fail is answered as an error entry; the
    // others are deleted all the same.
    using Outcome = core::Result<DeleteOutcome>;
    auto outcomes = in_transaction(
        state,
        [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<std::vector<Outcome>> {
            auto bucket = VELK_TRY(wire::load_bucket(db, in.bucket, in.expected_bucket_owner));
            std::vector<Outcome> out;
            for (const auto& it : items) {
                auto held =
                    delete_conditions_hold(db, bucket, it.key, it.version_id, {it.e_tag, it.last_modified_time, it.size});
                if (!held) {
                    if (held.error().status >= 500) return core::fail(std::move(held.error()));
                    out.push_back(core::fail(std::move(held.error())));
                    continue;
                }
                auto o = VELK_TRY(delete_one(db, bucket, it.key, it.version_id, freed));
                out.push_back(std::move(o));
            }
            return out;
        });
    if (!outcomes) return core::fail(std::move(outcomes.error()));
    model::DeleteObjectsOutput out;
    bool quiet = in.delete_.quiet.value_or(false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& o = (*outcomes)[i];
        if (!o) {
            model::Error e;
            e.key = items[i].key;
            e.version_id = items[i].version_id;
            e.code = o.error().code;
            e.message = o.error().message;
            out.errors.push_back(std::move(e));
            continue;
        }
        if (quiet) continue;
        model::DeletedObject d;
        d.key = items[i].key;
        d.version_id = items[i].version_id;
        if (o->delete_marker) {
            d.delete_marker = true;
            if (!items[i].version_id && o->version_id) d.delete_marker_version_id = *o->version_id;
        }
        out.deleted.push_back(std::move(d));
    }
    return out;
}

// --- CopyObject ------------------------------------------------------------------

core::Result<model::CopyObjectOutput> copy_object(State& state, const core::RequestContext&,
                                                  model::CopyObjectRequest in) {
    VELK_TRY(parse_copy_source(in.copy_source));
    VELK_TRY(check_website_redirect_location(in.website_redirect_location));
    VELK_TRY(check_storage_class(in.storage_class));
    std::string metadata_directive = in.metadata_directive.value_or("COPY");
    std::string tagging_directive = in.tagging_directive.value_or("COPY");
    auto acl = VELK_TRY(acl::resolve_acl(acl::acl_headers_of(in)));
    std::optional<TagSet> new_tags;
    if (tagging_directive == "REPLACE") {
        auto parsed = VELK_TRY(tags_of_header(in.tagging.value_or("")));
        new_tags = std::move(parsed);
    }
    auto source_in = copy_source_request(in);
    auto src = VELK_TRY(read_copy_source(state, source_in));
    const ObjectRow& from = src.row;
    bool same = src.source.bucket == in.bucket && src.source.key == in.key &&
                (!src.source.version_id || *src.source.version_id == from.version_id || from.is_latest);
    bool changes = metadata_directive == "REPLACE" || in.storage_class || in.website_redirect_location ||
                   in.server_side_encryption || in.sse_customer_algorithm;
    if (same && !changes)
        return core::fail(errors::invalid_request(
            "This copy request is illegal because it is trying to copy an object to itself without changing the "
            "object's metadata, storage class, website redirect location or encryption attributes."));

    ObjectRow row;
    row.bucket = in.bucket;
    row.key = in.key;
    row.etag = from.etag;
    row.last_modified = core::clock::now_seconds();
    row.parts = from.parts;
    row.checksums = from.checksums;
    row.checksum_type = from.checksum_type;
    if (metadata_directive == "REPLACE") {
        row.headers = object_headers_from(in);
        row.metadata = metadata_from(in.metadata);
    } else {
        // A website redirect location is the object's own: the copy has one
        // only when the request gives it, whichever the directive.
        row.headers = from.headers;
        std::erase_if(row.headers, [](const auto& p) { return p.first == "x-amz-website-redirect-location"; });
        row.metadata = from.metadata;
        // Encryption headers of the request still apply to the copy.
        for (const auto& [n, v] : object_headers_from(in))
            if (n.starts_with("x-amz-server-side-encryption") || n == "x-amz-website-redirect-location") {
                std::erase_if(row.headers, [&](const auto& p) { return p.first == n; });
                row.headers.emplace_back(n, v);
            }
    }
    // A copy asked for a checksum algorithm gets that checksum of its bytes.
    const ChecksumKind* checksum = nullptr;
    if (in.checksum_algorithm) {
        checksum = checksum_kind(*in.checksum_algorithm);
        if (!checksum || !checksum->computed)
            return core::fail(errors::invalid_request("Value for x-amz-checksum-algorithm header is invalid."));
    }
    row.tags = new_tags ? *new_tags : from.tags;
    row.storage_class = in.storage_class.value_or("STANDARD");
    if (acl) row.acl = model::write_AccessControlPolicy(*acl, "AccessControlPolicy", false);
    auto take_checksum = [&](std::string_view bytes) {
        if (!checksum) return;
        row.checksums = {{std::string(checksum->wire), compute_checksum(checksum->wire, bytes).value_or("")}};
        row.checksum_type = kFullObject;
    };
    if (from.data) {
        row.size = from.size;
        row.data = from.data;
        take_checksum(*row.data);
    } else {
        auto bytes = VELK_TRY(read_copy_source_bytes(state, source_in, src, 0, from.size));
        row.etag = src.row.etag;
        row.parts = src.row.parts;
        row.checksums = src.row.checksums;
        row.checksum_type = src.row.checksum_type;
        take_checksum(bytes);
        VELK_TRY(store_object(state, row, bytes));
    }
    auto r =
        in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
            auto bucket = VELK_TRY(wire::load_bucket(db, row.bucket, in.expected_bucket_owner));
            VELK_TRY(write_conditions_hold(db, bucket.name, row.key, in.if_match, in.if_none_match));
            return insert_new_version(db, bucket, row, freed, "ObjectCreated:Copy");
        });
    if (!r) {
        if (row.blob) state.blobs->remove(*row.blob);
        return core::fail(std::move(r.error()));
    }
    model::CopyObjectOutput out;
    out.copy_object_result = model::CopyObjectResult{};
    out.copy_object_result->e_tag = row.etag;
    out.copy_object_result->last_modified = row.last_modified;
    set_checksums(*out.copy_object_result, row.checksums, row.checksum_type);
    out.copy_source_version_id = answered_version(src.row.version_id);
    out.version_id = answered_version(row.version_id);
    set_encryption(out, row.headers);
    return out;
}

// --- Tagging, ACL, attributes ---------------------------------------------------

namespace {

// The version a sub-resource call names, inside the caller's transaction.
core::Result<ObjectRow> find_version(core::sqlite::Connection& db, const std::string& bucket_name,
                                     const std::optional<std::string>& expected_owner, const std::string& key,
                                     const std::optional<std::string>& version_id) {
    auto bucket = VELK_TRY(wire::load_bucket(db, bucket_name, expected_owner));
    auto row = VELK_TRY(store::find_object(db, bucket.name, key, version_id, false));
    if (!row || row->delete_marker) {
        if (version_id && !row) return core::fail(errors::no_such_version(key, *version_id));
        return core::fail(errors::no_such_key(key));
    }
    return std::move(*row);
}

template <class Req>
core::Result<ObjectRow> find_version(State& state, const Req& in) {
    return in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) {
        return find_version(db, in.bucket, in.expected_bucket_owner, in.key, in.version_id);
    });
}

// Replaces the tags of the named version.
template <class Req>
core::Result<ObjectRow> set_tags(State& state, const Req& in, const TagSet& tags) {
    return in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
        auto found = find_version(db, in.bucket, in.expected_bucket_owner, in.key, in.version_id);
        if (!found) return found;
        VELK_TRY(store::update_object_tags(db, found->seq, tags));
        return found;
    });
}

}  // namespace

core::Result<model::GetObjectTaggingOutput> get_object_tagging(State& state, const core::RequestContext&,
                                                               model::GetObjectTaggingRequest in) {
    auto row = VELK_TRY(find_version(state, in));
    model::GetObjectTaggingOutput out;
    for (const auto& [k, v] : row.tags) out.tag_set.push_back(model::Tag{k, v});
    out.version_id = answered_version(row.version_id);
    return out;
}

core::Result<model::PutObjectTaggingOutput> put_object_tagging(State& state, const core::RequestContext&,
                                                               model::PutObjectTaggingRequest in) {
    TagSet tags = tags_of(in.tagging.tag_set);
    VELK_TRY(check_tags(tags, 10));
    auto row = VELK_TRY(set_tags(state, in, tags));
    model::PutObjectTaggingOutput out;
    out.version_id = answered_version(row.version_id);
    return out;
}

core::Result<model::DeleteObjectTaggingOutput> delete_object_tagging(State& state, const core::RequestContext&,
                                                                     model::DeleteObjectTaggingRequest in) {
    auto row = VELK_TRY(set_tags(state, in, {}));
    model::DeleteObjectTaggingOutput out;
    out.version_id = answered_version(row.version_id);
    return out;
}

core::Result<model::GetObjectAclOutput> get_object_acl(State& state, const core::RequestContext&,
                                                       model::GetObjectAclRequest in) {
    auto row = VELK_TRY(find_version(state, in));
    auto policy = row.acl ? acl::parse_stored_AccessControlPolicy(*row.acl) : acl::default_acl();
    model::GetObjectAclOutput out;
    out.grants = std::move(policy.grants);
    out.owner = std::move(policy.owner);
    return out;
}

core::Result<model::PutObjectAclOutput> put_object_acl(State& state, const core::RequestContext&,
                                                       model::PutObjectAclRequest in) {
    auto policy = VELK_TRY(acl::policy_to_put(acl::acl_headers_of(in), std::move(in.access_control_policy)));
    std::string text = model::write_AccessControlPolicy(policy, "AccessControlPolicy", false);
    auto row =
        in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<ObjectRow> {
            auto found = find_version(db, in.bucket, in.expected_bucket_owner, in.key, in.version_id);
            if (!found) return found;
            VELK_TRY(store::update_object_acl(db, found->seq, text));
            return found;
        });
    if (!row) return core::fail(std::move(row.error()));
    return model::PutObjectAclOutput{};
}

core::Result<model::GetObjectAttributesOutput> get_object_attributes(State& state, const core::RequestContext&,
                                                                     model::GetObjectAttributesRequest in) {
    std::vector<std::string> wanted;
    for (const auto& a : in.object_attributes)
        if (!a.empty()) wanted.push_back(a);
    if (wanted.empty()) return core::fail(errors::invalid_argument("Argument x-amz-object-attributes must be provided"));
    auto row = VELK_TRY(find_version(state, in));
    auto has = [&](std::string_view a) { return std::find(wanted.begin(), wanted.end(), a) != wanted.end(); };
    model::GetObjectAttributesOutput out;
    if (has("ETag")) out.e_tag = std::string(unquote_etag(row.etag));
    if (has("Checksum") && !row.checksums.empty()) {
        out.checksum = model::Checksum{};
        set_checksums(*out.checksum, row.checksums, row.checksum_type);
    }
    if (has("ObjectParts") && !row.parts.empty()) {
        model::GetObjectAttributesParts parts;
        std::int32_t after = in.part_number_marker.value_or(0), max = in.max_parts.value_or(1000);
        std::int32_t last = after;
        bool truncated = false;
        for (std::size_t i = static_cast<std::size_t>(std::max<std::int32_t>(after, 0)); i < row.parts.size(); ++i) {
            if (static_cast<std::int32_t>(parts.parts.size()) == max) {
                truncated = true;
                break;
            }
            model::ObjectPart p;
            p.part_number = static_cast<std::int32_t>(i + 1);
            p.size = row.parts[i];
            parts.parts.push_back(std::move(p));
            last = static_cast<std::int32_t>(i + 1);
        }
        parts.part_number_marker = after;
        parts.next_part_number_marker = last;
        parts.max_parts = max;
        parts.is_truncated = truncated;
        parts.total_parts_count = static_cast<std::int32_t>(row.parts.size());
        out.object_parts = std::move(parts);
    }
    if (has("StorageClass")) out.storage_class = row.storage_class;
    if (has("ObjectSize")) out.object_size = row.size;
    out.last_modified = row.last_modified;
    out.version_id = answered_version(row.version_id);
    return out;
}

}  // namespace velk::s3
