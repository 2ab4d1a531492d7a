// Key policies and tags: GetKeyPolicy, PutKeyPolicy, ListKeyPolicies,
// TagResource, UntagResource and ListResourceTags. Both live in the key's
// document (`Policy`, `Tags`); policies are kept and answered, never
// evaluated.
#include "core/store.h"
#include "services/kms/generated_shapes.h"
#include "services/kms/references.h"
#include "services/kms/service.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::kms::service {

namespace {

// Every key has the one policy of this name.
constexpr std::string_view kPolicyName = "default";

core::AwsError policy_missing() { return core::AwsError::sender_error(400, "NotFoundException", "Policy not found"); }

// A tag's key for comparisons: its `TagKey` text, else empty text.
std::string tag_key_of(const boost::json::value& tag) {
    if (!tag.is_object()) return {};
    return str_field(tag.get_object(), "TagKey");
}

boost::json::array tags_of(const Document& doc) {
    if (const auto* t = doc.if_contains("Tags"); t && t->is_array()) return t->get_array();
    return {};
}

void remove_tags_with_keys(boost::json::array& tags, std::span<const std::string> keys) {
    auto gone = std::remove_if(tags.begin(), tags.end(), [&](const boost::json::value& t) {
        return std::find(keys.begin(), keys.end(), tag_key_of(t)) != keys.end();
    });
    tags.erase(gone, tags.end());
}

template <class F>
core::Result<void> change_tags(KmsService& s, const core::RequestContext& ctx, std::string_view reference, F change) {
    return change_key(s, ctx, reference, [&](Document& doc) -> core::Result<void> {
        boost::json::array tags = tags_of(doc);
        change(tags);
        doc["Tags"] = std::move(tags);
        return {};
    });
}

}  // namespace

core::Result<model::GetKeyPolicyResponse> get_key_policy(KmsService& s, const core::RequestContext& ctx,
                                                         model::GetKeyPolicyRequest req) {
    auto doc = VELK_TRY(read_key(s, ctx, req.key_id));
    std::string name = req.policy_name.value_or("");
    if (!name.empty() && name != kPolicyName) return core::fail(policy_missing());
    model::GetKeyPolicyResponse out;
    if (const auto* p = doc.if_contains("Policy"); p && p->is_string()) out.policy = std::string(p->get_string());
    out.policy_name = std::string(kPolicyName);
    return out;
}

core::Result<void> put_key_policy(KmsService& s, const core::RequestContext& ctx, model::PutKeyPolicyRequest req) {
    if (names_alias(req.key_id))
        return core::fail(invalid_key_id(req.key_id));
    return change_key(s, ctx, req.key_id, [&](Document& doc) -> core::Result<void> {
        if (req.policy_name.value_or("") != kPolicyName) return core::fail(policy_missing());
        doc["Policy"] = req.policy;
        return {};
    });
}

core::Result<model::ListKeyPoliciesResponse> list_key_policies(KmsService& s, const core::RequestContext& ctx,
                                                               model::ListKeyPoliciesRequest req) {
    VELK_TRY(read_key(s, ctx, req.key_id));
    model::ListKeyPoliciesResponse out;
    out.policy_names.emplace_back(kPolicyName);
    out.truncated = false;
    return out;
}

core::Result<void> tag_resource(KmsService& s, const core::RequestContext& ctx, model::TagResourceRequest req) {
    return change_tags(s, ctx, req.key_id, [&](boost::json::array& tags) {
        // A key tagged again keeps one tag, moved to the end.
        for (const auto& t : req.tags) {
            if (t.tag_key.empty()) continue;
            remove_tags_with_keys(tags, std::span<const std::string>(&t.tag_key, 1));
            tags.push_back(boost::json::object{{"TagKey", t.tag_key}, {"TagValue", t.tag_value}});
        }
    });
}

core::Result<void> untag_resource(KmsService& s, const core::RequestContext& ctx, model::UntagResourceRequest req) {
    return change_tags(s, ctx, req.key_id,
                       [&](boost::json::array& tags) { remove_tags_with_keys(tags, req.tag_keys); });
}

core::Result<model::ListResourceTagsResponse> list_resource_tags(KmsService& s, const core::RequestContext& ctx,
                                                                 model::ListResourceTagsRequest req) {
    auto doc = VELK_TRY(read_key(s, ctx, req.key_id));
    model::ListResourceTagsResponse out;
    for (const auto& t : tags_of(doc)) {
        model::Tag tag;
        if (t.is_object()) {
            tag.tag_key = str_field(t.get_object(), "TagKey");
            tag.tag_value = str_field(t.get_object(), "TagValue");
        }
        out.tags.push_back(std::move(tag));
    }
    out.truncated = false;
    return out;
}

}  // namespace velk::kms::service
