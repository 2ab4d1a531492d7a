// Bucket operations: create, head, delete, list, location, versioning,
// tagging, ACL, policy and the stored configuration documents.
#include "services/s3/acl.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/tagging.h"
#include "services/s3/wire.h"

#include "protocol/scalars.h"
#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"

#include <fmt/format.h>

namespace velk::s3::service {

namespace {

core::Response empty_answer() {
    core::Response r;
    r.status = 200;
    return r;
}

// The bucket of the call inside a transaction, for operations that only read
// or change its own rows.
template <class F>
core::Result<core::Response> with_bucket(State& state, Call& call, F&& body) {
    return in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>& freed)
                                     -> core::Result<core::Response> {
        auto bucket = wire::load_bucket(db, call, call.labels.bucket);
        if (!bucket) return core::fail(std::move(bucket.error()));
        return body(db, *bucket, freed);
    });
}

}  // namespace

core::Result<core::Response> create_bucket(State& state, Call& call) {
    const std::string& name = call.labels.bucket;
    std::optional<std::string> constraint;
    if (!call.body.empty()) {
        auto doc = protocol::xml::parse_document(call.body);
        if (!doc) return core::fail(std::move(doc.error()));
        if (auto lc = protocol::xml::first_child_named(doc->document_element(), "LocationConstraint"))
            constraint = protocol::xml::node_text(lc);
    }
    auto acl = acl::resolve_acl(call.req);
    if (!acl) return core::fail(std::move(acl.error()));
    if (!valid_bucket_name(name))
        return core::fail(core::AwsError::sender_error(400, "InvalidBucketName", "The specified bucket is not valid."));
    std::string region = call.ctx.region.empty() ? "us-east-1" : call.ctx.region;
    if (constraint && !constraint->empty()) {
        if (*constraint == "us-east-1")
            return core::fail(core::AwsError::sender_error(400, "InvalidLocationConstraint",
                                                           "The specified location-constraint is not valid"));
        if (*constraint != region)
            return core::fail(core::AwsError::sender_owned(
                400, "IllegalLocationConstraintException",
                fmt::format("The {} location constraint is incompatible for the region specific endpoint this "
                            "request was sent to.",
                            *constraint)));
    } else if (region != "us-east-1") {
        return core::fail(core::AwsError::sender_error(
            400, "IllegalLocationConstraintException",
            "The unspecified location constraint is incompatible for the region specific endpoint this request was "
            "sent to."));
    }
    bool lock = false;
    if (auto v = call.req.header("x-amz-bucket-object-lock-enabled")) {
        auto b = protocol::parse_bool(*v);
        if (!b) return core::fail(protocol::xml::invalid_argument("x-amz-bucket-object-lock-enabled", *v));
        lock = *b;
    }
    std::string acl_text =
        model::write_AccessControlPolicy(acl->value_or(acl::default_acl()), "AccessControlPolicy", false);
    auto r = in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
        auto existing = store::find_bucket(db, name);
        if (!existing) return core::fail(std::move(existing.error()));
        if (*existing) {
            if ((*existing)->account_id == call.ctx.account_id)
                return core::fail(core::AwsError::sender_error(
                    409, "BucketAlreadyOwnedByYou",
                    "Your previous request to create the named bucket succeeded and you already own it."));
            return core::fail(core::AwsError::sender_error(
                409, "BucketAlreadyExists",
                "The requested bucket name is not available. The bucket namespace is shared by all users of the "
                "system. Please select a different name and try again."));
        }
        BucketRow b{name, call.ctx.account_id, region, wire::now_seconds(), lock ? "Enabled" : "", lock};
        if (auto ins = store::insert_bucket(db, b); !ins) return ins;
        return store::save_bucket_config(db, name, "acl", acl_text);
    });
    if (!r) return core::fail(std::move(r.error()));
    auto out = empty_answer();
    out.headers.emplace_back("Location", "/" + name);
    out.headers.emplace_back("x-amz-bucket-arn", "arn:aws:s3:::" + name);
    return out;
}

core::Result<core::Response> head_bucket(State& state, Call& call) {
    return with_bucket(state, call, [&](auto&, const BucketRow& b, auto&) -> core::Result<core::Response> {
        auto out = empty_answer();
        out.headers.emplace_back("x-amz-bucket-arn", "arn:aws:s3:::" + b.name);
        out.headers.emplace_back("x-amz-access-point-alias", "false");
        out.headers.emplace_back("x-amz-bucket-region", b.region);
        return out;
    });
}

core::Result<core::Response> delete_bucket(State& state, Call& call) {
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        auto busy = store::bucket_has_content(db, b.name);
        if (!busy) return core::fail(std::move(busy.error()));
        if (*busy) {
            auto e = core::AwsError::sender_error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
            e.extra.emplace_back("BucketName", b.name);
            return core::fail(std::move(e));
        }
        if (auto r = store::delete_bucket(db, b.name); !r) return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

core::Result<core::Response> list_buckets(State& state, Call& call) {
    auto prefix = wire::query(call, "prefix");
    auto rows = state.db->with_transaction([](core::sqlite::Connection& db) { return store::list_buckets(db); });
    if (!rows) return core::fail(std::move(rows.error()));
    protocol::xml::XmlWriter w;
    wire::start_root(w, "ListAllMyBucketsResult");
    w.start("Owner");
    w.element("DisplayName", kOwnerDisplayName);
    w.element("ID", kOwnerId);
    w.end("Owner");
    // Always written, also when empty: clients read the list unconditionally.
    w.start("Buckets");
    for (const auto& b : *rows) {
        if (prefix && !b.name.starts_with(*prefix)) continue;
        w.start("Bucket");
        w.element("Name", b.name);
        w.element("CreationDate", wire::xml_time(b.created_at));
        w.element("BucketRegion", b.region);
        w.end("Bucket");
    }
    w.end("Buckets");
    if (prefix) w.element("Prefix", *prefix);
    w.end("ListAllMyBucketsResult");
    return wire::xml_answer(w.take());
}

core::Result<core::Response> get_bucket_location(State& state, Call& call) {
    return with_bucket(state, call, [&](auto&, const BucketRow& b, auto&) -> core::Result<core::Response> {
        // The payload form: clients read the root element's own text.
        protocol::xml::XmlWriter w;
        wire::start_root(w, "LocationConstraint");
        if (b.region != "us-east-1") w.text(b.region);
        w.end("LocationConstraint");
        return wire::xml_answer(w.take());
    });
}

core::Result<core::Response> put_bucket_versioning(State& state, Call& call) {
    auto doc = protocol::xml::parse_document(call.body);
    if (!doc) return core::fail(std::move(doc.error()));
    auto status_node = protocol::xml::first_child_named(doc->document_element(), "Status");
    std::string status = protocol::xml::node_text(status_node);
    if (status_node && status != "Enabled" && status != "Suspended") return core::fail(errors::malformed_xml());
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        if (!status_node) return empty_answer();
        if (b.object_lock && status == "Suspended")
            return core::fail(core::AwsError::sender_error(
                409, "InvalidBucketState", "An Object Lock configuration is present on this bucket, so the versioning "
                                           "state cannot be changed."));
        if (auto r = store::set_versioning(db, b.name, status); !r) return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

core::Result<core::Response> get_bucket_versioning(State& state, Call& call) {
    return with_bucket(state, call, [&](auto&, const BucketRow& b, auto&) -> core::Result<core::Response> {
        protocol::xml::XmlWriter w;
        wire::start_root(w, "VersioningConfiguration");
        if (!b.versioning.empty()) w.element("Status", b.versioning);
        w.end("VersioningConfiguration");
        return wire::xml_answer(w.take());
    });
}

core::Result<core::Response> put_bucket_tagging(State& state, Call& call) {
    auto tags = read_tagging(call.body);
    if (!tags) return core::fail(std::move(tags.error()));
    if (auto c = check_tags(*tags, 50); !c) return core::fail(std::move(c.error()));
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        if (auto r = store::save_bucket_config(db, b.name, "tagging", store::encode_pairs(*tags)); !r)
            return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

core::Result<core::Response> get_bucket_tagging(State& state, Call& call) {
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        auto stored = store::load_bucket_config(db, b.name, "tagging");
        if (!stored) return core::fail(std::move(stored.error()));
        if (!*stored) {
            auto e = core::AwsError::sender_error(404, "NoSuchTagSet", "The TagSet does not exist");
            e.extra.emplace_back("BucketName", b.name);
            return core::fail(std::move(e));
        }
        return wire::xml_answer(write_tagging("Tagging", store::decode_pairs(**stored)));
    });
}

core::Result<core::Response> delete_bucket_tagging(State& state, Call& call) {
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        if (auto r = store::delete_bucket_config(db, b.name, "tagging"); !r) return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

core::Result<core::Response> put_bucket_acl(State& state, Call& call) {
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
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        if (auto r = store::save_bucket_config(db, b.name, "acl", text); !r) return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

core::Result<core::Response> get_bucket_acl(State& state, Call& call) {
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        auto stored = store::load_bucket_config(db, b.name, "acl");
        if (!stored) return core::fail(std::move(stored.error()));
        auto policy = *stored ? acl::parse_stored_AccessControlPolicy(**stored) : acl::default_acl();
        return wire::xml_answer(model::write_AccessControlPolicy(policy, "AccessControlPolicy", true));
    });
}

core::Result<core::Response> put_bucket_policy(State& state, Call& call) {
    std::string text = protocol::utf8::lossy(call.body);
    if (text.empty())
        return core::fail(core::AwsError::sender_error(400, "MalformedPolicy", "Policies must be valid JSON and the "
                                                                               "first byte must be '{'"));
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        if (auto r = store::save_bucket_config(db, b.name, "policy", text); !r) return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

core::Result<core::Response> get_bucket_policy(State& state, Call& call) {
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        auto stored = store::load_bucket_config(db, b.name, "policy");
        if (!stored) return core::fail(std::move(stored.error()));
        if (!*stored) {
            auto e = core::AwsError::sender_error(404, "NoSuchBucketPolicy", "The bucket policy does not exist");
            e.extra.emplace_back("BucketName", b.name);
            return core::fail(std::move(e));
        }
        auto out = empty_answer();
        out.body = std::move(**stored);
        return out;
    });
}

core::Result<core::Response> delete_bucket_policy(State& state, Call& call) {
    return with_bucket(state, call, [&](core::sqlite::Connection& db, const BucketRow& b,
                                        auto&) -> core::Result<core::Response> {
        if (auto r = store::delete_bucket_config(db, b.name, "policy"); !r) return core::fail(std::move(r.error()));
        return empty_answer();
    });
}

}  // namespace velk::s3::service
