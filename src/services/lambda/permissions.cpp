// A function's resource policy and tags: AddPermission, GetPolicy,
// RemovePermission, TagResource, UntagResource, ListTags.
//
// The policy is recorded and reported, never evaluated. Each change is one
// read-modify-write of its column in one transaction, so concurrent changes
// never lose each other, and a function gone by then answers 404.
#include "core/store.h"
#include "services/lambda/documents.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/rules.h"
#include "services/lambda/service.h"
#include "services/lambda/storage.h"

#include "core/sqlite.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace velk::lambda::service {

namespace bj = boost::json;

namespace {

// Reads the policy of the function, lets `change` rewrite it and writes it
// back, in one transaction. 404 naming the ARN when the function is gone.
template <class F>
core::Result<void> change_policy(LambdaService& s, const std::string& arn, F&& change) {
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto text = VELK_TRY(storage::select_function_policy(db, arn));
        if (!text) return core::fail(rules::function_not_found(arn));
        auto policy = VELK_TRY(documents::parse_array(*text));
        if (auto ok = change(policy); !ok) return ok;
        VELK_TRY(storage::set_function_policy(db, arn, documents::text(policy)));
        return {};
    });
}

// The tag operations' shared body: additions in key order, then removals in
// request order, on the stored object.
core::Result<void> update_function_tags(LambdaService& s, const core::RequestContext& ctx, std::string_view resource,
                                        const std::map<std::string, std::string>& additions,
                                        const std::vector<std::string>& removals) {
    auto arn = VELK_TRY(rules::resolve_function(ctx, resource));
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto text = VELK_TRY(storage::select_function_tags(db, arn));
        if (!text) return core::fail(rules::function_not_found(arn));
        auto tags = VELK_TRY(documents::parse_object(*text));
        for (const auto& [key, value] : additions) tags[key] = value;
        for (const auto& key : removals) tags.erase(key);
        VELK_TRY(storage::set_function_tags(db, arn, documents::text(tags)));
        return {};
    });
}

}  // namespace

core::Result<model::AddPermissionResponse> add_permission(LambdaService& s, const core::RequestContext& ctx,
                                                          model::AddPermissionRequest req) {
    auto arn = VELK_TRY(rules::resolve_latest(ctx, req.function_name, req.qualifier));
    bj::object statement;
    statement["Sid"] = req.statement_id;
    statement["Effect"] = "Allow";
    statement["Action"] = req.action;
    statement["Principal"] = bj::object{{"Service", req.principal}};
    statement["Resource"] = arn;
    if (req.source_arn || req.source_account) {
        bj::object condition;
        if (req.source_arn) condition["ArnLike"] = bj::object{{"AWS:SourceArn", *req.source_arn}};
        if (req.source_account) condition["StringEquals"] = bj::object{{"AWS:SourceAccount", *req.source_account}};
        statement["Condition"] = std::move(condition);
    }
    std::string text = documents::text(statement);
    auto changed = change_policy(s, arn, [&](bj::array& policy) -> core::Result<void> {
        for (const bj::value& existing : policy) {
            const bj::value* sid = existing.is_object() ? existing.get_object().if_contains("Sid") : nullptr;
            if (sid && *sid == statement["Sid"])
                return core::fail(
                    core::AwsError::sender_error(409, "ResourceConflictException", "StatementId already exists"));
        }
        policy.push_back(statement);
        return {};
    });
    if (!changed) return core::fail(std::move(changed.error()));
    model::AddPermissionResponse out;
    out.statement = std::move(text);
    return out;
}

core::Result<model::GetPolicyResponse> get_policy(LambdaService& s, const core::RequestContext& ctx,
                                                  model::GetPolicyRequest req) {
    auto arn = VELK_TRY(rules::resolve_latest(ctx, req.function_name, req.qualifier));
    auto row = VELK_TRY(load_function_row(s, arn));
    auto policy = VELK_TRY(documents::parse_array(row.policy));
    if (policy.empty()) return core::fail(rules::function_not_found("function policy"));
    auto config = VELK_TRY(documents::parse_object(row.config));
    bj::object document;
    document["Id"] = "default";
    document["Statement"] = std::move(policy);
    document["Version"] = "2012-10-17";
    model::GetPolicyResponse out;
    out.policy = documents::text(document);
    if (const bj::value* rev = config.if_contains("RevisionId"); rev && rev->is_string())
        out.revision_id = std::string(rev->get_string());
    return out;
}

core::Result<void> remove_permission(LambdaService& s, const core::RequestContext& ctx,
                                     model::RemovePermissionRequest req) {
    auto arn = VELK_TRY(rules::resolve_latest(ctx, req.function_name, req.qualifier));
    return change_policy(s, arn, [&](bj::array& policy) -> core::Result<void> {
        bj::array kept;
        for (bj::value& existing : policy) {
            const bj::value* sid = existing.is_object() ? existing.get_object().if_contains("Sid") : nullptr;
            if (sid && sid->is_string() && std::string_view(sid->get_string()) == req.statement_id) continue;
            kept.push_back(std::move(existing));
        }
        if (kept.size() == policy.size()) return core::fail(rules::function_not_found("policy statement"));
        policy = std::move(kept);
        return {};
    });
}

core::Result<void> tag_resource(LambdaService& s, const core::RequestContext& ctx, model::TagResourceRequest req) {
    return update_function_tags(s, ctx, req.resource, req.tags, {});
}

core::Result<void> untag_resource(LambdaService& s, const core::RequestContext& ctx, model::UntagResourceRequest req) {
    return update_function_tags(s, ctx, req.resource, {}, req.tag_keys);
}

core::Result<model::ListTagsResponse> list_tags(LambdaService& s, const core::RequestContext& ctx,
                                                model::ListTagsRequest req) {
    auto arn = VELK_TRY(rules::resolve_function(ctx, req.resource));
    auto text = s.db().with_read([&](storage::Db& db) { return storage::select_function_tags(db, arn); });
    if (!text) return core::fail(std::move(text.error()));
    if (!*text) return core::fail(rules::function_not_found(arn));
    auto tags = VELK_TRY(documents::tags(**text));
    model::ListTagsResponse out;
    out.tags = std::move(tags);
    return out;
}

}  // namespace velk::lambda::service
