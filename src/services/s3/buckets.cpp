// Bucket operations: create, head, delete, list, location, versioning,
// tagging, ACL and policy.
#include "services/s3/acl.h"
#include "services/s3/operations.h"
#include "services/s3/rules.h"
#include "services/s3/wire.h"

#include "core/clock.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"

#include <fmt/format.h>

namespace velk::s3 {

namespace {

constexpr std::int32_t kMaxBuckets = 10000;
// Continuation tokens of ListBuckets: the last bucket name answered, behind
// this tag, in base64. Opaque to clients.
constexpr std::string_view kTokenTag = "b:";

// Runs `body(db, bucket)` in one transaction on the bucket of the request.
template <class F>
auto with_bucket(State& state, const std::string& name, const std::optional<std::string>& expected_owner, F&& body) {
    return service::in_transaction(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) {
        using R = std::invoke_result_t<F&, core::sqlite::Connection&, const BucketRow&>;
        auto bucket = wire::load_bucket(db, name, expected_owner);
        if (!bucket) return R(core::fail(std::move(bucket.error())));
        return body(db, *bucket);
    });
}

// The account a bucket belongs to: the one that made it, or the server's
// own for a bucket recorded without one.
std::string_view bucket_account(const State& state, const BucketRow& b) {
    return b.account_id.empty() ? std::string_view(state.account_id) : std::string_view(b.account_id);
}

core::AwsError bad_list_argument(std::string message, std::string_view name, std::string_view value) {
    auto e = errors::invalid_argument(message);
    e.extra.emplace_back("ArgumentName", std::string(name));
    e.extra.emplace_back("ArgumentValue", protocol::quotable(value));
    return e;
}

}  // namespace

core::Result<model::CreateBucketOutput> create_bucket(State& state, const core::RequestContext& ctx,
                                                      model::CreateBucketRequest input) {
    const std::string& name = input.bucket;
    std::optional<std::string> constraint;
    if (input.create_bucket_configuration) constraint = input.create_bucket_configuration->location_constraint;
    auto acl = acl::resolve_acl(acl::acl_headers_of(input));
    if (!acl) return core::fail(std::move(acl.error()));
    if (!valid_bucket_name(name))
        return core::fail(core::AwsError::sender_error(400, "InvalidBucketName", "The specified bucket is not valid."));
    std::string region = ctx.region.empty() ? "us-east-1" : ctx.region;
    if (constraint && !constraint->empty()) {
        if (*constraint == "us-east-1")
            return core::fail(core::AwsError::sender_error(400, "InvalidLocationConstraint",
                                                           "The specified location-constraint is not valid"));
        if (*constraint != region)
            return core::fail(core::AwsError::sender_owned(
                400, "IllegalLocationConstraintException",
                fmt::format("The {} location constraint is incompatible for the region specific endpoint this "
                            "request was sent to.",
                            protocol::quotable(*constraint))));
    } else if (region != "us-east-1") {
        return core::fail(core::AwsError::sender_error(
            400, "IllegalLocationConstraintException",
            "The unspecified location constraint is incompatible for the region specific endpoint this request was "
            "sent to."));
    }
    bool lock = input.object_lock_enabled_for_bucket.value_or(false);
    std::string acl_text = model::write_AccessControlPolicy(
        acl->value_or(acl::default_acl(model::canonical_owner(ctx.account_id, state.account_id))),
        "AccessControlPolicy", false);
    auto r = service::in_transaction(
        state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<void> {
            auto existing = VELK_TRY(store::find_bucket(db, name));
            if (existing) {
                if (bucket_account(state, *existing) == ctx.account_id)
                    return core::fail(core::AwsError::sender_error(
                        409, "BucketAlreadyOwnedByYou",
                        "Your previous request to create the named bucket succeeded and you already own it."));
                return core::fail(core::AwsError::sender_error(
                    409, "BucketAlreadyExists",
                    "The requested bucket name is not available. The bucket namespace is shared by all users of the "
                    "system. Please select a different name and try again."));
            }
            BucketRow b{name, ctx.account_id, region, core::clock::now_seconds(), lock ? "Enabled" : "", lock};
            if (auto ins = store::insert_bucket(db, b); !ins) return ins;
            return store::save_bucket_config(db, name, "acl", acl_text);
        });
    if (!r) return core::fail(std::move(r.error()));
    model::CreateBucketOutput out;
    out.bucket_arn = "arn:aws:s3:::" + name;
    out.location = "/" + name;
    return out;
}

core::Result<model::HeadBucketOutput> head_bucket(State& state, const core::RequestContext&,
                                                  model::HeadBucketRequest input) {
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](auto&, const BucketRow& b) -> core::Result<model::HeadBucketOutput> {
                           model::HeadBucketOutput out;
                           out.access_point_alias = false;
                           out.bucket_arn = "arn:aws:s3:::" + b.name;
                           out.bucket_region = b.region;
                           return out;
                       });
}

core::Result<void> delete_bucket(State& state, const core::RequestContext&, model::DeleteBucketRequest input) {
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           auto busy = VELK_TRY(store::bucket_has_content(db, b.name));
                           if (busy) {
                               auto e = core::AwsError::sender_error(409, "BucketNotEmpty",
                                                                     "The bucket you tried to delete is not empty");
                               e.extra.emplace_back("BucketName", b.name);
                               return core::fail(std::move(e));
                           }
                           return store::delete_bucket(db, b.name);
                       });
}

core::Result<model::ListBucketsOutput> list_buckets(State& state, const core::RequestContext& ctx,
                                                    model::ListBucketsRequest input) {
    if (input.max_buckets && (*input.max_buckets < 1 || *input.max_buckets > kMaxBuckets))
        return core::fail(bad_list_argument(
            fmt::format("Argument max-buckets must be an integer between 1 and {}", kMaxBuckets), "max-buckets",
            std::to_string(*input.max_buckets)));
    std::optional<std::string> after;
    if (input.continuation_token) {
        auto decoded = protocol::base64::decode(*input.continuation_token);
        if (!decoded || !decoded->starts_with(kTokenTag) || decoded->size() == kTokenTag.size())
            return core::fail(bad_list_argument("The continuation token provided is incorrect", "continuation-token",
                                                *input.continuation_token));
        after = decoded->substr(kTokenTag.size());
    }
    auto rows = state.db->with_read([](core::sqlite::Connection& db) { return store::list_buckets(db); });
    if (!rows) return core::fail(std::move(rows.error()));
    model::ListBucketsOutput out;
    // Bucket names are one namespace for every account; a listing shows the
    // caller's own.
    out.owner = model::canonical_owner(ctx.account_id, state.account_id);
    out.prefix = input.prefix;
    const std::size_t limit = static_cast<std::size_t>(input.max_buckets.value_or(kMaxBuckets));
    // Rows come in name order, the order pages walk.
    for (const auto& b : *rows) {
        if (bucket_account(state, b) != ctx.account_id) continue;
        if (after && b.name <= *after) continue;
        if (input.prefix && !b.name.starts_with(*input.prefix)) continue;
        if (input.bucket_region && b.region != *input.bucket_region) continue;
        if (out.buckets.size() == limit) {
            out.continuation_token = protocol::base64::encode(std::string(kTokenTag) + *out.buckets.back().name);
            break;
        }
        model::Bucket entry;
        entry.name = b.name;
        entry.creation_date = b.created_at;
        entry.bucket_region = b.region;
        out.buckets.push_back(std::move(entry));
    }
    return out;
}

core::Result<model::GetBucketLocationOutput> get_bucket_location(State& state, const core::RequestContext&,
                                                                 model::GetBucketLocationRequest input) {
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](auto&, const BucketRow& b) -> core::Result<model::GetBucketLocationOutput> {
                           // us-east-1 is the one region clients know by an empty constraint.
                           model::GetBucketLocationOutput out;
                           if (b.region != "us-east-1") out.location_constraint = b.region;
                           return out;
                       });
}

core::Result<void> put_bucket_versioning(State& state, const core::RequestContext&,
                                         model::PutBucketVersioningRequest input) {
    const auto& status = input.versioning_configuration.status;
    if (status && *status != "Enabled" && *status != "Suspended") return core::fail(errors::malformed_xml());
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           if (!status) return {};
                           if (b.object_lock && *status == "Suspended")
                               return core::fail(core::AwsError::sender_error(
                                   409, "InvalidBucketState",
                                   "An Object Lock configuration is present on this bucket, so the versioning "
                                   "state cannot be changed."));
                           return store::set_versioning(db, b.name, *status);
                       });
}

core::Result<model::GetBucketVersioningOutput> get_bucket_versioning(State& state, const core::RequestContext&,
                                                                     model::GetBucketVersioningRequest input) {
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](auto&, const BucketRow& b) -> core::Result<model::GetBucketVersioningOutput> {
                           model::GetBucketVersioningOutput out;
                           if (!b.versioning.empty()) out.status = b.versioning;
                           return out;
                       });
}

core::Result<void> put_bucket_tagging(State& state, const core::RequestContext&, model::PutBucketTaggingRequest input) {
    TagSet tags;
    tags.reserve(input.tagging.tag_set.size());
    for (auto& t : input.tagging.tag_set) tags.emplace_back(std::move(t.key), std::move(t.value));
    VELK_TRY(check_tags(tags, 50));
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           return store::save_bucket_config(db, b.name, "tagging", store::encode_pairs(tags));
                       });
}

core::Result<model::GetBucketTaggingOutput> get_bucket_tagging(State& state, const core::RequestContext&,
                                                               model::GetBucketTaggingRequest input) {
    return with_bucket(
        state, input.bucket, input.expected_bucket_owner,
        [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<model::GetBucketTaggingOutput> {
            auto stored = VELK_TRY(store::load_bucket_config(db, b.name, "tagging"));
            if (!stored) {
                auto e = core::AwsError::sender_error(404, "NoSuchTagSet", "The TagSet does not exist");
                e.extra.emplace_back("BucketName", b.name);
                return core::fail(std::move(e));
            }
            model::GetBucketTaggingOutput out;
            for (auto& [k, v] : store::decode_pairs(*stored))
                out.tag_set.push_back(model::Tag{std::move(k), std::move(v)});
            return out;
        });
}

core::Result<void> delete_bucket_tagging(State& state, const core::RequestContext&,
                                         model::DeleteBucketTaggingRequest input) {
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           return store::delete_bucket_config(db, b.name, "tagging");
                       });
}

core::Result<void> put_bucket_acl(State& state, const core::RequestContext&, model::PutBucketAclRequest input) {
    auto policy = VELK_TRY(acl::policy_to_put(acl::acl_headers_of(input), std::move(input.access_control_policy)));
    std::string text = model::write_AccessControlPolicy(policy, "AccessControlPolicy", false);
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           return store::save_bucket_config(db, b.name, "acl", text);
                       });
}

core::Result<model::GetBucketAclOutput> get_bucket_acl(State& state, const core::RequestContext&,
                                                       model::GetBucketAclRequest input) {
    return with_bucket(
        state, input.bucket, input.expected_bucket_owner,
        [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<model::GetBucketAclOutput> {
            auto stored = VELK_TRY(store::load_bucket_config(db, b.name, "acl"));
            auto policy = stored ? acl::parse_stored_AccessControlPolicy(*stored) : acl::default_acl();
            model::GetBucketAclOutput out;
            out.grants = std::move(policy.grants);
            out.owner = std::move(policy.owner);
            return out;
        });
}

core::Result<void> put_bucket_policy(State& state, const core::RequestContext&, model::PutBucketPolicyRequest input) {
    // Kept byte for byte, so only a text that is JSON as sent (UTF-8, an
    // object from its first byte) is taken.
    const std::string& text = input.policy;
    bool valid = !text.empty() && text.front() == '{' && protocol::utf8::lossy(text) == text;
    if (valid) {
        auto parsed = protocol::json::parse(text);
        valid = parsed && parsed->is_object();
    }
    if (!valid)
        return core::fail(core::AwsError::sender_error(400, "MalformedPolicy",
                                                       "Policies must be valid JSON and the first byte must be '{'"));
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           return store::save_bucket_config(db, b.name, "policy", text);
                       });
}

core::Result<model::GetBucketPolicyOutput> get_bucket_policy(State& state, const core::RequestContext&,
                                                             model::GetBucketPolicyRequest input) {
    return with_bucket(
        state, input.bucket, input.expected_bucket_owner,
        [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<model::GetBucketPolicyOutput> {
            auto stored = VELK_TRY(store::load_bucket_config(db, b.name, "policy"));
            if (!stored) {
                auto e = core::AwsError::sender_error(404, "NoSuchBucketPolicy", "The bucket policy does not exist");
                e.extra.emplace_back("BucketName", b.name);
                return core::fail(std::move(e));
            }
            model::GetBucketPolicyOutput out;
            out.policy = std::move(*stored);
            return out;
        });
}

core::Result<void> delete_bucket_policy(State& state, const core::RequestContext&,
                                        model::DeleteBucketPolicyRequest input) {
    return with_bucket(state, input.bucket, input.expected_bucket_owner,
                       [&](core::sqlite::Connection& db, const BucketRow& b) -> core::Result<void> {
                           return store::delete_bucket_config(db, b.name, "policy");
                       });
}

core::Response write_location(const model::GetBucketLocationOutput& out, const velk::kit::RestOptions& options) {
    protocol::xml::XmlWriter w;
    w.start_with_attrs("LocationConstraint", {{"xmlns", std::string(options.xml_namespace)}});
    if (out.location_constraint) w.text(*out.location_constraint);
    w.end("LocationConstraint");
    core::Response r;
    r.headers.emplace_back("content-type", "application/xml");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

}  // namespace velk::s3
