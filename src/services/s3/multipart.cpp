// Multipart uploads: create, upload a part (or copy one), list, complete and
// abort.
#include "services/s3/acl.h"
#include "services/s3/objects.h"
#include "services/s3/notifications.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/wire.h"

#include "core/clock.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::s3 {

namespace {

using service::in_transaction;
using service::in_read;

// Where an upload is addressed: its bucket, key and the owner the request expects.
struct Target {
    const std::string& bucket;
    const std::string& key;
    const std::optional<std::string>& expected_owner;
};

core::Result<UploadRow> find_upload(core::sqlite::Connection& db, const Target& target, const std::string& upload_id) {
    auto bucket = VELK_TRY(wire::load_bucket(db, target.bucket, target.expected_owner));
    auto u = VELK_TRY(store::find_upload(db, bucket.name, upload_id));
    if (!u || u->key != target.key) return core::fail(errors::no_such_upload(upload_id));
    return std::move(*u);
}

model::Initiator initiator() { return {std::string(kOwnerDisplayName), std::string(kOwnerId)}; }

// Stores a part's bytes (before the transaction) and records it. Only a small
// part's bytes are copied, into the row itself.
core::Result<PartRow> save_part(State& state, const Target& target, const std::string& upload_id, std::int32_t number,
                                const service::Upload& data, std::string_view md5_hex, NamedValues checksums) {
    PartRow part;
    part.part_number = number;
    part.etag = quoted_etag(md5_hex);
    part.last_modified = core::clock::now_seconds();
    part.checksums = std::move(checksums);
    auto placed = VELK_TRY(service::place_upload(state, data));
    part.size = placed.size;
    part.data = std::move(placed.data);
    part.blob = std::move(placed.blob);
    auto r =
        in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
            VELK_TRY(find_upload(db, target, upload_id));
            return store::put_part(db, upload_id, part, freed);
        });
    if (!r) {
        if (part.blob) state.blobs->remove(*part.blob);
        return core::fail(std::move(r.error()));
    }
    // The answer needs none of the bytes.
    part.data.reset();
    return part;
}

core::Result<UploadRow> read_upload(State& state, const Target& target, const std::string& upload_id) {
    return in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) {
        return find_upload(db, target, upload_id);
    });
}

core::AwsError checksum_type_mismatch(std::string_view expected, std::string_view actual) {
    return errors::invalid_request(fmt::format(
        "Checksum Type mismatch occurred, expected checksum Type: {}, actual checksum Type: {}", expected, actual));
}

// The algorithm whose checksum a part of `upload` is stored with when the
// request sent none (empty: none to compute). An upload made with an
// algorithm takes parts of that algorithm only; a COMPOSITE one needs each
// part's checksum from the client, whose completion lists them.
core::Result<std::string> part_checksum_to_compute(const UploadRow& upload, const NamedValues& sent) {
    const ChecksumKind* want = checksum_kind(upload.checksum_algorithm);
    if (!want) return std::string();
    if (!sent.empty()) {
        const ChecksumKind* got = checksum_kind(sent.front().first);
        if (got != want) return core::fail(checksum_type_mismatch(want->wire, sent.front().first));
        return std::string();
    }
    if (upload.checksum_type == kComposite) return core::fail(checksum_type_mismatch(want->wire, "null"));
    return std::string(want->wire);
}

std::optional<std::string> value_of(const NamedValues& checksums, std::string_view algorithm) {
    for (const auto& [a, v] : checksums)
        if (a == algorithm) return v;
    return std::nullopt;
}

// The answer of a completion, the first time or again.
model::CompleteMultipartUploadOutput completion_answer(const core::RequestContext& ctx, const CompletedUpload& done) {
    model::CompleteMultipartUploadOutput out;
    out.location = fmt::format("{}/{}/{}", ctx.endpoint, done.bucket, url_encode_key(done.key));
    out.bucket = done.bucket;
    out.key = done.key;
    out.e_tag = done.etag;
    if (done.version_id != "null") out.version_id = done.version_id;
    service::set_checksums(out, done.checksums, done.checksum_type);
    service::set_encryption(out, done.headers);
    return out;
}

// The checksum of an assembled object's bytes, read back from where they
// went (a piece at a time from a blob).
core::Result<std::string> checksum_of_object(State& state, const ObjectRow& row, std::string_view algorithm) {
    ChecksumStream stream(algorithm);
    if (row.data) {
        stream.update(*row.data);
    } else if (row.blob) {
        constexpr std::int64_t piece = 8 * 1024 * 1024;
        for (std::int64_t at = 0; at < row.size; at += piece) {
            auto bytes = VELK_TRY(state.blobs->read(*row.blob, at, std::min(piece, row.size - at)));
            stream.update(bytes);
        }
    }
    return stream.finish();
}

// The whole object's checksum of a completion, and its verdict on the one
// the request sent (400 BadDigest when it differs). With an algorithm the
// upload's parts were stored with, it is joined from theirs: the CRC of the
// whole object for FULL_OBJECT, the checksum of their checksums and "-" and
// the part count for COMPOSITE. An upload made without one takes the
// algorithm of the request's checksum, over the object's bytes.
core::Result<void> object_checksum(State& state, const UploadRow& upload, const std::vector<PartRow>& parts,
                                   const NamedValues& sent, ObjectRow& row) {
    if (sent.size() > 1)
        return core::fail(errors::invalid_request(
            "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed."));
    const ChecksumKind* k = checksum_kind(upload.checksum_algorithm);
    if (!k) {
        if (sent.empty()) return {};
        const ChecksumKind* asked = checksum_kind(sent.front().first);
        if (!asked || !asked->computed)
            return core::fail(errors::invalid_request(
                fmt::format("Value for x-amz-checksum-{} header is invalid.", sent.front().first)));
        auto value = VELK_TRY(checksum_of_object(state, row, asked->wire));
        if (sent.front().second != value) return core::fail(checksum_mismatch(asked->wire));
        row.checksums = {{std::string(asked->wire), std::move(value)}};
        row.checksum_type = kFullObject;
        return {};
    }
    std::optional<std::string> value;
    bool all_parts = true;
    std::vector<std::pair<std::string, std::int64_t>> crcs;
    std::vector<std::string> values;
    for (const auto& p : parts) {
        auto v = value_of(p.checksums, k->wire);
        if (!v) {
            all_parts = false;
            break;
        }
        crcs.emplace_back(*v, p.size);
        values.push_back(std::move(*v));
    }
    if (upload.checksum_type == kFullObject) {
        if (all_parts) value = full_object_checksum(k->wire, crcs);
        if (!value) value = VELK_TRY(checksum_of_object(state, row, k->wire));
    } else if (all_parts) {
        value = composite_checksum(k->wire, values);
    }
    if (!sent.empty()) {
        const ChecksumKind* asked = checksum_kind(sent.front().first);
        if (asked != k)
            return core::fail(checksum_type_mismatch(k->wire, sent.front().first));
        // A composite value is named with or without its part count.
        std::string_view want = sent.front().second;
        std::string_view have = value ? std::string_view(*value) : std::string_view();
        bool same = want == have;
        if (!same && upload.checksum_type == kComposite) {
            auto dash = have.rfind('-');
            same = dash != std::string_view::npos && want == have.substr(0, dash);
        }
        if (!same) return core::fail(checksum_mismatch(k->wire));
    }
    if (value) {
        row.checksums = {{std::string(k->wire), std::move(*value)}};
        row.checksum_type = upload.checksum_type;
    }
    return {};
}

}  // namespace

namespace multipart {
core::Result<std::int32_t> parse_part_number(std::int32_t n) {
    if (n >= 1 && n <= 10000) return n;
    auto e = errors::invalid_argument("Part number must be an integer between 1 and 10000, inclusive");
    e.extra.emplace_back("ArgumentName", "partNumber");
    e.extra.emplace_back("ArgumentValue", std::to_string(n));
    return core::fail(std::move(e));
}
}  // namespace multipart

core::Result<model::CreateMultipartUploadOutput> create_multipart_upload(State& state, const core::RequestContext&,
                                                                         model::CreateMultipartUploadRequest input) {
    VELK_TRY(check_website_redirect_location(input.website_redirect_location));
    VELK_TRY(check_storage_class(input.storage_class));
    auto acl = VELK_TRY(acl::resolve_acl(acl::acl_headers_of(input)));
    UploadRow u;
    if (input.tagging) {
        auto parsed = VELK_TRY(parse_tagging_header(*input.tagging));
        VELK_TRY(check_tags(parsed, 10));
        u.tags = std::move(parsed);
    }
    u.upload_id = random_hex(32);
    u.bucket = input.bucket;
    u.key = input.key;
    u.initiated = core::clock::now_seconds();
    u.headers = service::object_headers_from(input);
    u.metadata = service::metadata_from(input.metadata);
    if (input.storage_class) u.storage_class = *input.storage_class;
    if (acl) u.acl = model::write_AccessControlPolicy(*acl, "AccessControlPolicy", false);
    auto checksum_type = VELK_TRY(upload_checksum_type(input.checksum_algorithm, input.checksum_type));
    if (input.checksum_algorithm)
        if (const ChecksumKind* k = checksum_kind(*input.checksum_algorithm)) u.checksum_algorithm = k->name;
    u.checksum_type = std::move(checksum_type);
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        VELK_TRY(wire::load_bucket(db, u.bucket, input.expected_bucket_owner));
        return store::insert_upload(db, u);
    });
    if (!r) return core::fail(std::move(r.error()));
    model::CreateMultipartUploadOutput out;
    out.bucket = u.bucket;
    out.key = u.key;
    out.upload_id = u.upload_id;
    if (!u.checksum_algorithm.empty()) {
        out.checksum_algorithm = u.checksum_algorithm;
        out.checksum_type = u.checksum_type;
    }
    service::set_encryption(out, u.headers);
    return out;
}

core::Result<model::UploadPartOutput> upload_part(State& state, const core::RequestContext&,
                                                  model::UploadPartRequest input,
                                                  const velk::kit::RestRequest& call) {
    auto number = VELK_TRY(multipart::parse_part_number(input.part_number));
    const Target target{input.bucket, input.key, input.expected_bucket_owner};
    service::Upload data = service::upload_of(call);
    NamedValues checksums = service::requested_checksums(input);
    VELK_TRY(check_checksum_request(checksums, input.checksum_algorithm));
    auto upload = VELK_TRY(read_upload(state, target, input.upload_id));
    auto also = VELK_TRY(part_checksum_to_compute(upload, checksums));
    auto digest = VELK_TRY(service::digest_upload(data, checksums, also));
    if (input.content_md5) VELK_TRY(check_content_md5(*input.content_md5, digest.md5_hex));
    if (!digest.checksums) return core::fail(std::move(digest.checksums.error()));
    if (!also.empty()) checksums.emplace_back(std::move(also), std::move(digest.also));
    auto part = VELK_TRY(save_part(state, target, input.upload_id, number, data, digest.md5_hex, std::move(checksums)));
    model::UploadPartOutput out;
    out.e_tag = part.etag;
    service::set_checksums(out, part.checksums);
    return out;
}

core::Result<model::UploadPartCopyOutput> upload_part_copy(State& state, const core::RequestContext&,
                                                           model::UploadPartCopyRequest input) {
    auto number = VELK_TRY(multipart::parse_part_number(input.part_number));
    auto source_in = service::copy_source_request(input);
    auto src = VELK_TRY(service::read_copy_source(state, source_in));
    ByteRange range{0, src.row.size - 1};
    if (input.copy_source_range) {
        auto r = VELK_TRY(resolve_copy_range(*input.copy_source_range, src.row.size));
        range = r;
    }
    std::string bytes;
    if (src.row.size > 0) {
        auto read = VELK_TRY(service::read_copy_source_bytes(state, source_in, src, range.first, range.length()));
        bytes = std::move(read);
    }
    const Target target{input.bucket, input.key, input.expected_bucket_owner};
    auto upload = VELK_TRY(read_upload(state, target, input.upload_id));
    // A copied part has the checksum its upload asks for, computed here.
    NamedValues checksums;
    if (const ChecksumKind* k = checksum_kind(upload.checksum_algorithm))
        checksums.emplace_back(std::string(k->wire), compute_checksum(k->wire, bytes).value_or(""));
    auto part = VELK_TRY(save_part(state, target, input.upload_id, number, service::Upload{bytes, nullptr},
                                   md5_hex(bytes), std::move(checksums)));
    model::UploadPartCopyOutput out;
    out.copy_part_result.emplace();
    out.copy_part_result->e_tag = part.etag;
    out.copy_part_result->last_modified = part.last_modified;
    service::set_checksums(*out.copy_part_result, part.checksums);
    if (src.row.version_id != "null") out.copy_source_version_id = src.row.version_id;
    return out;
}

core::Result<model::CompleteMultipartUploadOutput> complete_multipart_upload(
    State& state, const core::RequestContext& ctx, model::CompleteMultipartUploadRequest input) {
    struct Listed {
        std::int32_t number;
        std::string etag;
        NamedValues checksums;
    };
    std::vector<Listed> listed;
    if (input.multipart_upload) {
        for (auto& p : input.multipart_upload->parts) {
            if (!p.part_number) return core::fail(errors::malformed_xml());
            NamedValues checksums = service::requested_checksums(p);
            listed.push_back({*p.part_number, std::move(p.e_tag).value_or(""), std::move(checksums)});
        }
    }
    if (listed.empty()) return core::fail(errors::malformed_xml());
    const std::string& upload_id = input.upload_id;
    const Target target{input.bucket, input.key, input.expected_bucket_owner};

    // A completion sent again after the upload completed (an SDK retrying
    // an answer it lost) is answered as the first one was.
    auto completed = [&](core::sqlite::Connection& db,
                         const core::AwsError& missing) -> core::Result<CompletedUpload> {
        auto done = VELK_TRY(store::find_completion(db, target.bucket, upload_id));
        if (!done || done->key != target.key) return core::fail(missing);
        return std::move(*done);
    };

    struct Plan {
        UploadRow upload;
        std::vector<PartRow> parts;
        std::optional<CompletedUpload> already;
    };
    auto plan =
        in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<Plan> {
            auto found = find_upload(db, target, upload_id);
            if (!found) {
                if (found.error().code != "NoSuchUpload") return core::fail(std::move(found.error()));
                auto done = VELK_TRY(completed(db, found.error()));
                return Plan{{}, {}, std::move(done)};
            }
            UploadRow upload = std::move(*found);
            // Judged here too, so that a completion bound to fail joins no
            // parts; the write below judges them again.
            VELK_TRY(service::write_conditions_hold(db, upload.bucket, upload.key, input.if_match,
                                                    input.if_none_match));
            const ChecksumKind* algorithm = checksum_kind(upload.checksum_algorithm);
            if (algorithm && input.checksum_type && *input.checksum_type != upload.checksum_type)
                return core::fail(errors::invalid_request(
                    fmt::format("The upload was created using the {} checksum type. The complete request must use "
                                "the same checksum type.",
                                upload.checksum_type)));
            auto stored = VELK_TRY(store::list_parts(db, upload_id, 0, 10001, true));
            Plan p{std::move(upload), {}, std::nullopt};
            std::int32_t previous = 0;
            for (const auto& l : listed) {
                if (l.number <= previous)
                    return core::fail(core::AwsError::sender_error(400, "InvalidPartOrder",
                                                                   "The list of parts was not in ascending order. The "
                                                                   "parts list must be specified in order by part "
                                                                   "number."));
                previous = l.number;
            }
            for (std::size_t i = 0; i < listed.size(); ++i) {
                auto it = std::find_if(stored.begin(), stored.end(),
                                       [&](const PartRow& r) { return r.part_number == listed[i].number; });
                // A listed checksum is the part's own, as its upload stored it.
                std::optional<std::string> listed_sum, stored_sum;
                if (algorithm && it != stored.end()) {
                    listed_sum = value_of(listed[i].checksums, algorithm->wire);
                    stored_sum = value_of(it->checksums, algorithm->wire);
                }
                if (it == stored.end() || unquote_etag(it->etag) != unquote_etag(listed[i].etag) ||
                    (listed_sum && listed_sum != stored_sum)) {
                    auto e =
                        core::AwsError::sender_error(400, "InvalidPart",
                                                     "One or more of the specified parts could not be found.  The part "
                                                     "may not have been uploaded, or "
                                                     "the specified entity tag may not match the part's entity tag.");
                    e.extra.emplace_back("UploadId", upload_id);
                    e.extra.emplace_back("PartNumber", std::to_string(listed[i].number));
                    e.extra.emplace_back("ETag", listed[i].etag);
                    return core::fail(std::move(e));
                }
                if (algorithm && !listed_sum && p.upload.checksum_type == kComposite)
                    return core::fail(errors::invalid_request(fmt::format(
                        "The upload was created using a {} checksum. The complete request must include the checksum "
                        "for each part. It was missing for part {} in the request.",
                        algorithm->wire, listed[i].number)));
                if (i + 1 < listed.size() && it->size < kMinPartSize) {
                    auto e = core::AwsError::sender_error(
                        400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.");
                    e.extra.emplace_back("ProposedSize", std::to_string(it->size));
                    e.extra.emplace_back("MinSizeAllowed", std::to_string(kMinPartSize));
                    return core::fail(std::move(e));
                }
                p.parts.push_back(std::move(*it));
            }
            return p;
        });
    if (!plan) return core::fail(std::move(plan.error()));
    if (plan->already) return completion_answer(ctx, *plan->already);

    // Assembled outside the locks: one new object file, joined from the
    // parts' files and inline bytes; a large object never passes through
    // memory whole.
    std::vector<std::string> md5s;
    std::vector<BlobStore::Source> sources;
    sources.reserve(plan->parts.size());
    ObjectRow row;
    std::int64_t total = 0;
    for (auto& part : plan->parts) {
        md5s.emplace_back(unquote_etag(part.etag));
        row.parts.push_back(part.size);
        total += part.size;
        if (part.data)
            sources.push_back({.bytes = *part.data});
        else if (part.blob)
            sources.push_back({.blob = *part.blob, .length = part.size});
    }
    row.bucket = input.bucket;
    row.key = input.key;
    row.etag = multipart_etag(md5s);
    row.last_modified = core::clock::now_seconds();
    row.headers = std::move(plan->upload.headers);
    row.metadata = std::move(plan->upload.metadata);
    row.tags = std::move(plan->upload.tags);
    row.storage_class = std::move(plan->upload.storage_class);
    row.acl = std::move(plan->upload.acl);
    row.size = total;
    if (total <= kInlineLimit) {
        std::string all;
        all.reserve(static_cast<std::size_t>(total));
        for (const auto& source : sources) {
            if (source.blob.empty()) {
                all += source.bytes;
                continue;
            }
            auto bytes = VELK_TRY(state.blobs->read(source.blob, 0, source.length));
            all += bytes;
        }
        row.data = std::move(all);
    } else {
        auto name = VELK_TRY(state.blobs->write_joined(sources));
        row.blob = std::move(name);
    }
    if (auto summed = object_checksum(state, plan->upload, plan->parts, service::requested_checksums(input), row);
        !summed) {
        if (row.blob) state.blobs->remove(*row.blob);
        return core::fail(std::move(summed.error()));
    }
    CompletedUpload done{upload_id, row.bucket, row.key, "", row.etag, row.checksums, row.checksum_type, {}};
    for (const auto& [n, v] : row.headers)
        if (n.starts_with("x-amz-server-side-encryption")) done.headers.emplace_back(n, v);
    auto r = in_transaction(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<bool> {
            auto bucket = VELK_TRY(wire::load_bucket(db, row.bucket, input.expected_bucket_owner));
            auto still = VELK_TRY(store::find_upload(db, bucket.name, upload_id));
            if (!still) {
                // Another completion of the same upload came first.
                auto first = VELK_TRY(completed(db, errors::no_such_upload(upload_id)));
                done = std::move(first);
                return false;
            }
            // A failed condition leaves the upload as it was, to be
            // completed again or aborted.
            VELK_TRY(service::write_conditions_hold(db, bucket.name, row.key, input.if_match, input.if_none_match));
            VELK_TRY(service::insert_new_version(db, bucket, row, freed, "ObjectCreated:CompleteMultipartUpload"));
            done.version_id = row.version_id;
            VELK_TRY(store::record_completion(db, done));
            VELK_TRY(store::delete_upload(db, upload_id, freed));
            return true;
        });
    if (!r || !*r) {
        if (row.blob) state.blobs->remove(*row.blob);
        if (!r) return core::fail(std::move(r.error()));
    }
    return completion_answer(ctx, done);
}

core::Result<model::AbortMultipartUploadOutput> abort_multipart_upload(State& state, const core::RequestContext&,
                                                                       model::AbortMultipartUploadRequest input) {
    const Target target{input.bucket, input.key, input.expected_bucket_owner};
    auto r =
        in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed) -> core::Result<void> {
            // x-amz-if-match-initiated-time aborts only the upload begun at
            // that time; with it, an upload that is gone is no error.
            if (input.if_match_initiated_time) {
                auto bucket = VELK_TRY(wire::load_bucket(db, target.bucket, target.expected_owner));
                auto u = VELK_TRY(store::find_upload(db, bucket.name, input.upload_id));
                if (!u || u->key != target.key) return {};
                if (u->initiated != *input.if_match_initiated_time)
                    return core::fail(errors::precondition_failed("x-amz-if-match-initiated-time"));
            }
            VELK_TRY(find_upload(db, target, input.upload_id));
            return store::delete_upload(db, input.upload_id, freed);
        });
    if (!r) return core::fail(std::move(r.error()));
    return model::AbortMultipartUploadOutput{};
}

core::Result<model::ListPartsOutput> list_parts(State& state, const core::RequestContext&,
                                                model::ListPartsRequest input) {
    std::int32_t max = std::clamp(input.max_parts.value_or(1000), 0, 1000);
    std::int32_t after = std::max(input.part_number_marker.value_or(0), 0);
    const Target target{input.bucket, input.key, input.expected_bucket_owner};
    struct Found {
        UploadRow upload;
        std::vector<PartRow> parts;
    };
    auto found = in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<Found> {
        auto upload = VELK_TRY(find_upload(db, target, input.upload_id));
        auto parts = VELK_TRY(store::list_parts(db, input.upload_id, after, max + 1, false));
        return Found{std::move(upload), std::move(parts)};
    });
    if (!found) return core::fail(std::move(found.error()));
    bool truncated = found->parts.size() > static_cast<std::size_t>(max);
    if (truncated) found->parts.resize(static_cast<std::size_t>(max));
    model::ListPartsOutput out;
    out.bucket = found->upload.bucket;
    out.key = found->upload.key;
    out.upload_id = input.upload_id;
    out.part_number_marker = after;
    if (!found->parts.empty()) out.next_part_number_marker = found->parts.back().part_number;
    out.max_parts = max;
    out.is_truncated = truncated;
    out.parts.reserve(found->parts.size());
    for (const auto& p : found->parts) {
        model::Part part;
        part.part_number = p.part_number;
        part.last_modified = p.last_modified;
        part.e_tag = p.etag;
        part.size = p.size;
        service::set_checksums(part, p.checksums);
        out.parts.push_back(std::move(part));
    }
    if (!found->upload.checksum_algorithm.empty()) {
        out.checksum_algorithm = found->upload.checksum_algorithm;
        out.checksum_type = found->upload.checksum_type;
    }
    out.initiator = initiator();
    out.owner = model::canonical_owner();
    out.storage_class = found->upload.storage_class;
    return out;
}

core::Result<model::ListMultipartUploadsOutput> list_multipart_uploads(State& state, const core::RequestContext&,
                                                                       model::ListMultipartUploadsRequest input) {
    std::int32_t max = std::clamp(input.max_uploads.value_or(1000), 0, 1000);
    const std::string prefix = input.prefix.value_or("");
    const std::optional<std::string>& delimiter = input.delimiter;
    const std::string key_marker = input.key_marker.value_or("");
    const std::string id_marker = input.upload_id_marker.value_or("");
    bool url = input.encoding_type == "url";
    auto enc = [&](const std::string& s) { return url ? url_encode_key(s) : s; };
    auto uploads = in_read(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<std::vector<UploadRow>> {
            auto bucket = VELK_TRY(wire::load_bucket(db, input.bucket, input.expected_bucket_owner));
            return store::list_uploads(db, bucket.name);
        });
    if (!uploads) return core::fail(std::move(uploads.error()));
    model::ListMultipartUploadsOutput out;
    int count = 0;
    bool truncated = false;
    std::string next_key, next_id;
    for (const auto& u : *uploads) {
        if (!u.key.starts_with(prefix)) continue;
        if (!key_marker.empty() &&
            (u.key < key_marker || (u.key == key_marker && (id_marker.empty() || u.upload_id <= id_marker))))
            continue;
        std::optional<std::string> cp;
        if (delimiter && !delimiter->empty()) {
            auto at = u.key.find(*delimiter, prefix.size());
            if (at != std::string::npos) cp = u.key.substr(0, at + delimiter->size());
        }
        if (cp && !out.common_prefixes.empty() && out.common_prefixes.back().prefix == enc(*cp)) continue;
        if (count == max) {
            truncated = true;
            break;
        }
        ++count;
        if (cp) {
            out.common_prefixes.push_back({enc(*cp)});
            next_key = *cp;
            next_id.clear();
            continue;
        }
        next_key = u.key;
        next_id = u.upload_id;
        model::MultipartUpload entry;
        entry.key = enc(u.key);
        entry.upload_id = u.upload_id;
        entry.initiator = initiator();
        entry.owner = model::canonical_owner();
        entry.storage_class = u.storage_class;
        entry.initiated = u.initiated;
        out.uploads.push_back(std::move(entry));
    }
    out.bucket = input.bucket;
    out.key_marker = enc(key_marker);
    out.upload_id_marker = id_marker;
    if (truncated) {
        out.next_key_marker = enc(next_key);
        out.next_upload_id_marker = next_id;
    }
    if (!prefix.empty()) out.prefix = enc(prefix);
    if (delimiter) out.delimiter = enc(*delimiter);
    out.max_uploads = max;
    out.is_truncated = truncated;
    if (url) out.encoding_type = "url";
    return out;
}

}  // namespace velk::s3
