// Deleting parameters, and the tags of parameters: AddTagsToResource,
// ListTagsForResource and RemoveTagsFromResource.
#include "core/store.h"
#include "services/ssm/generated_shapes.h"
#include "services/ssm/parameters.h"
#include "services/ssm/service.h"

#include <array>

namespace velk::ssm::parameters {

namespace {

constexpr std::string_view kParameter = "Parameter";

// Resource types SSM has but velk keeps no tags for.
constexpr std::array<std::string_view, 6> kOtherResourceTypes = {
    "Document", "OpsItem", "OpsMetadata", "PatchBaseline", "ManagedInstance", "MaintenanceWindow"};

core::AwsError invalid_resource_id() {
    return core::AwsError::sender_error(400, "InvalidResourceId", "Invalid Resource Id");
}

// The resource a tag operation names must be an existing parameter.
core::Result<void> check_tag_resource(Db& db, const storage::Scope& scope, std::string_view type,
                                      std::string_view id) {
    if (type == kParameter) {
        auto versions = VELK_TRY(storage::select_parameter_versions(db, scope, id));
        if (versions.empty()) return core::fail(invalid_resource_id());
        return {};
    }
    for (std::string_view other : kOtherResourceTypes)
        if (type == other) return core::fail(invalid_resource_id());
    return core::fail(core::AwsError::sender_error(400, "InvalidResourceType", "Invalid Resource Type"));
}

}  // namespace

core::Result<void> delete_parameter(Service& s, const core::RequestContext& ctx, model::DeleteParameterRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<void> {
        auto gone = VELK_TRY(storage::delete_parameter(db, scope, req.name));
        if (gone == 0)
            return core::fail(core::AwsError::sender_owned(400, "ParameterNotFound",
                                                           "Parameter " + req.name + " not found."));
        return storage::delete_resource_tags(db, scope, kParameter, req.name);
    });
}

core::Result<model::DeleteParametersResult> delete_parameters(Service& s, const core::RequestContext& ctx,
                                                              model::DeleteParametersRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<model::DeleteParametersResult> {
        model::DeleteParametersResult out;
        for (const auto& name : req.names) {
            auto gone = VELK_TRY(storage::delete_parameter(db, scope, name));
            if (gone == 0) {
                out.invalid_parameters.push_back(name);
                continue;
            }
            out.deleted_parameters.push_back(name);
            // As DeleteParameter: the tags go with the parameter, so that a
            // later parameter of the same name starts without them.
            VELK_TRY(storage::delete_resource_tags(db, scope, kParameter, name));
        }
        return out;
    });
}

core::Result<void> add_tags_to_resource(Service& s, const core::RequestContext& ctx,
                                        model::AddTagsToResourceRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<void> {
        if (auto r = check_tag_resource(db, scope, req.resource_type, req.resource_id); !r) return r;
        for (const auto& tag : req.tags)
            if (auto r = storage::upsert_resource_tag(db, scope, req.resource_type, req.resource_id, tag.key,
                                                      tag.value);
                !r)
                return r;
        return {};
    });
}

core::Result<model::ListTagsForResourceResult> list_tags_for_resource(Service& s, const core::RequestContext& ctx,
                                                                      model::ListTagsForResourceRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_read([&](Db& db) -> core::Result<model::ListTagsForResourceResult> {
        VELK_TRY(check_tag_resource(db, scope, req.resource_type, req.resource_id));
        auto tags = VELK_TRY(storage::select_resource_tags(db, scope, req.resource_type, req.resource_id));
        model::ListTagsForResourceResult out;
        for (auto& [k, v] : tags) out.tag_list.push_back(model::Tag{std::move(k), std::move(v)});
        return out;
    });
}

core::Result<void> remove_tags_from_resource(Service& s, const core::RequestContext& ctx,
                                             model::RemoveTagsFromResourceRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<void> {
        if (auto r = check_tag_resource(db, scope, req.resource_type, req.resource_id); !r) return r;
        for (const auto& key : req.tag_keys)
            if (auto r = storage::delete_resource_tag(db, scope, req.resource_type, req.resource_id, key); !r)
                return r;
        return {};
    });
}

}  // namespace velk::ssm::parameters
