// The Secrets Manager service object: the awsJson 1.1 entry and the
// operations velk carries out (secrets with their versions and staging
// labels, deletion and restore, rotation bookkeeping, tags, resource
// policies, generated passwords).
//
// All state lives in the "secretsmanager" database; the object holds only
// its handle. Every method may be called from any thread: each operation
// runs in one transaction under the database's locks.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/secretsmanager/generated_declarations.h"
#include "services/secretsmanager/row.h"

#include <memory>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::secretsmanager {

class SecretsManagerService final : public kit::ServiceBase<SecretsManagerService> {
public:
    // Opens the "secretsmanager" database through the store, migrating it
    // when needed.
    static core::Result<std::shared_ptr<SecretsManagerService>> create(core::store::Store& store);
    explicit SecretsManagerService(std::shared_ptr<core::store::ServiceDb> db);
};

using Service = SecretsManagerService;

namespace secrets {

// ---- creating and changing values (values.cpp) ----
core::Result<model::CreateSecretResponse> create_secret(Service& s, const core::RequestContext& ctx,
                                                        model::CreateSecretRequest req);
core::Result<model::UpdateSecretResponse> update_secret(Service& s, const core::RequestContext& ctx,
                                                        model::UpdateSecretRequest req);
core::Result<model::PutSecretValueResponse> put_secret_value(Service& s, const core::RequestContext& ctx,
                                                             model::PutSecretValueRequest req);

// ---- reading (reading.cpp) ----
core::Result<model::GetSecretValueResponse> get_secret_value(Service& s, const core::RequestContext& ctx,
                                                             model::GetSecretValueRequest req);
core::Result<model::BatchGetSecretValueResponse> batch_get_secret_value(Service& s, const core::RequestContext& ctx,
                                                                        model::BatchGetSecretValueRequest req);
core::Result<model::DescribeSecretResponse> describe_secret(Service& s, const core::RequestContext& ctx,
                                                            model::DescribeSecretRequest req);

// ---- lifecycle (lifecycle.cpp) ----
core::Result<model::DeleteSecretResponse> delete_secret(Service& s, const core::RequestContext& ctx,
                                                        model::DeleteSecretRequest req);
core::Result<model::RestoreSecretResponse> restore_secret(Service& s, const core::RequestContext& ctx,
                                                          model::RestoreSecretRequest req);
core::Result<model::RotateSecretResponse> rotate_secret(Service& s, const core::RequestContext& ctx,
                                                        model::RotateSecretRequest req);
core::Result<model::CancelRotateSecretResponse> cancel_rotate_secret(Service& s, const core::RequestContext& ctx,
                                                                     model::CancelRotateSecretRequest req);
core::Result<model::UpdateSecretVersionStageResponse> update_secret_version_stage(
    Service& s, const core::RequestContext& ctx, model::UpdateSecretVersionStageRequest req);

// ---- listing (listing.cpp) ----
core::Result<model::ListSecretsResponse> list_secrets(Service& s, const core::RequestContext& ctx,
                                                      model::ListSecretsRequest req);
core::Result<model::ListSecretVersionIdsResponse> list_secret_version_ids(Service& s, const core::RequestContext& ctx,
                                                                          model::ListSecretVersionIdsRequest req);

// ---- tags and resource policies (policies.cpp) ----
core::Result<void> tag_resource(Service& s, const core::RequestContext& ctx, model::TagResourceRequest req);
core::Result<void> untag_resource(Service& s, const core::RequestContext& ctx, model::UntagResourceRequest req);
core::Result<model::GetResourcePolicyResponse> get_resource_policy(Service& s, const core::RequestContext& ctx,
                                                                   model::GetResourcePolicyRequest req);
core::Result<model::PutResourcePolicyResponse> put_resource_policy(Service& s, const core::RequestContext& ctx,
                                                                   model::PutResourcePolicyRequest req);
core::Result<model::DeleteResourcePolicyResponse> delete_resource_policy(Service& s, const core::RequestContext& ctx,
                                                                         model::DeleteResourcePolicyRequest req);
core::Result<model::ValidateResourcePolicyResponse> validate_resource_policy(Service& s,
                                                                             const core::RequestContext& ctx,
                                                                             model::ValidateResourcePolicyRequest req);

// ---- passwords (password.cpp) ----
core::Result<model::GetRandomPasswordResponse> get_random_password(Service& s, const core::RequestContext& ctx,
                                                                   model::GetRandomPasswordRequest req);

}  // namespace secrets

}  // namespace velk::secretsmanager
