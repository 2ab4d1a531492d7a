// Tags and resource policies. A policy is an opaque JSON text: it must parse
// and is stored as received; no statement is interpreted.
#include "services/secretsmanager/secrets.h"

#include "protocol/json.h"

namespace velk::secretsmanager::secrets {

namespace {

core::AwsError malformed_policy() {
    return core::AwsError::sender_error(400, "MalformedPolicyDocumentException",
                                        "This resource policy contains invalid JSON text.");
}

bool policy_parses(std::string_view text) { return protocol::json::parse(text).has_value(); }

template <class F>
core::Result<void> rewrite_tags(Service& s, const core::RequestContext& ctx, std::string_view id, F change) {
    return s.db().with_transaction([&](Db& db) -> core::Result<void> {
        auto found = VELK_TRY(find_secret(db, ctx, id));
        if (!found) return core::fail(secret_not_found());
        change(found->tags);
        return storage::update_secret_tags(db, found->key(), tags_to_json(found->tags));
    });
}

struct Named {
    std::string arn;
    std::string name;
};

// Finds the secret (marked ones too), sets its policy and gives its ARN and
// name.
core::Result<Named> set_policy(Service& s, const core::RequestContext& ctx, std::string_view id,
                               const std::optional<std::string>& policy) {
    return s.db().with_transaction([&](Db& db) -> core::Result<Named> {
        auto found = VELK_TRY(find_secret(db, ctx, id));
        if (!found) return core::fail(secret_not_found());
        if (policy && !policy_parses(*policy)) return core::fail(malformed_policy());
        VELK_TRY(storage::update_secret_policy(db, found->key(), policy));
        return Named{found->arn, found->name};
    });
}

}  // namespace

core::Result<void> tag_resource(Service& s, const core::RequestContext& ctx, model::TagResourceRequest req) {
    if (has_duplicate_tag_keys(req.tags)) return core::fail(duplicate_tags());
    return rewrite_tags(s, ctx, req.secret_id, [&](std::vector<model::Tag>& tags) {
        for (auto& t : req.tags) {
            auto same = std::find_if(tags.begin(), tags.end(), [&](const model::Tag& e) { return e.key == t.key; });
            if (same != tags.end())
                same->value = std::move(t.value);
            else
                tags.push_back(std::move(t));
        }
    });
}

core::Result<void> untag_resource(Service& s, const core::RequestContext& ctx, model::UntagResourceRequest req) {
    return rewrite_tags(s, ctx, req.secret_id,
                        [&](std::vector<model::Tag>& tags) { remove_tags_by_key(tags, req.tag_keys); });
}

core::Result<model::GetResourcePolicyResponse> get_resource_policy(Service& s, const core::RequestContext& ctx,
                                                                   model::GetResourcePolicyRequest req) {
    return s.db().with_read([&](Db& db) -> core::Result<model::GetResourcePolicyResponse> {
        auto found = VELK_TRY(find_secret(db, ctx, req.secret_id));
        if (!found) return core::fail(secret_not_found());
        return model::GetResourcePolicyResponse{
            .arn = found->arn, .name = found->name, .resource_policy = found->policy};
    });
}

core::Result<model::PutResourcePolicyResponse> put_resource_policy(Service& s, const core::RequestContext& ctx,
                                                                   model::PutResourcePolicyRequest req) {
    auto named = VELK_TRY(set_policy(s, ctx, req.secret_id, req.resource_policy));
    return model::PutResourcePolicyResponse{.arn = std::move(named.arn), .name = std::move(named.name)};
}

core::Result<model::DeleteResourcePolicyResponse> delete_resource_policy(Service& s, const core::RequestContext& ctx,
                                                                         model::DeleteResourcePolicyRequest req) {
    auto named = VELK_TRY(set_policy(s, ctx, req.secret_id, std::nullopt));
    return model::DeleteResourcePolicyResponse{.arn = std::move(named.arn), .name = std::move(named.name)};
}

core::Result<model::ValidateResourcePolicyResponse> validate_resource_policy(Service&, const core::RequestContext&,
                                                                             model::ValidateResourcePolicyRequest req) {
    if (!policy_parses(req.resource_policy)) return core::fail(malformed_policy());
    model::ValidateResourcePolicyResponse out;
    out.policy_validation_passed = true;
    return out;
}

}  // namespace velk::secretsmanager::secrets
