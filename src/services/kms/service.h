// The KMS service object: the awsJson 1.1 entry and the operations velk
// carries out on keys, aliases, key policies, tags and ciphertexts.
//
// All state lives in the "kms" database; the object holds its handle and the
// sealing keys last read from it (key_cache.h).
// Every method may be called from any thread: each operation that changes
// keys or aliases takes the database's locks for its one transaction; those
// that only read (describes, listings, and the cryptographic operations)
// run on a read connection beside them. Nothing is held between two
// operations.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/kms/generated_declarations.h"
#include "services/kms/key_cache.h"
#include "services/kms/row.h"

#include <memory>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::kms {

class KmsService final : public kit::ServiceBase<KmsService> {
public:
    // Opens the "kms" database through the store, migrating it when needed.
    static core::Result<std::shared_ptr<KmsService>> create(core::store::Store& store);
    explicit KmsService(std::shared_ptr<core::store::ServiceDb> db);

    // Empties the database and the sealing keys kept from it.
    core::Result<void> reset() override;

    // Sealing keys read once and kept while their rows stay unchanged
    // (key_cache.h); every transaction that writes keys or aliases goes
    // through `service::write_keys`, which drops them.
    KeyCache keys;
};

// The operations, one function each; every one runs in one transaction of
// the "kms" database.
namespace service {

// ---- keys and their states (keys.cpp) ----

core::Result<model::CreateKeyResponse> create_key(KmsService& s, const core::RequestContext& ctx, model::CreateKeyRequest req);
core::Result<model::DescribeKeyResponse> describe_key(KmsService& s, const core::RequestContext& ctx, model::DescribeKeyRequest req);
core::Result<model::ListKeysResponse> list_keys(KmsService& s, const core::RequestContext& ctx, model::ListKeysRequest req);
core::Result<void> enable_key(KmsService& s, const core::RequestContext& ctx, model::EnableKeyRequest req);
core::Result<void> disable_key(KmsService& s, const core::RequestContext& ctx, model::DisableKeyRequest req);
core::Result<void> update_key_description(KmsService& s, const core::RequestContext& ctx, model::UpdateKeyDescriptionRequest req);
core::Result<model::ScheduleKeyDeletionResponse> schedule_key_deletion(KmsService& s, const core::RequestContext& ctx, model::ScheduleKeyDeletionRequest req);
core::Result<model::CancelKeyDeletionResponse> cancel_key_deletion(KmsService& s, const core::RequestContext& ctx, model::CancelKeyDeletionRequest req);
core::Result<void> enable_key_rotation(KmsService& s, const core::RequestContext& ctx, model::EnableKeyRotationRequest req);
core::Result<void> disable_key_rotation(KmsService& s, const core::RequestContext& ctx, model::DisableKeyRotationRequest req);
core::Result<model::GetKeyRotationStatusResponse> get_key_rotation_status(KmsService& s, const core::RequestContext& ctx, model::GetKeyRotationStatusRequest req);

// ---- aliases (aliases.cpp) ----

core::Result<void> create_alias(KmsService& s, const core::RequestContext& ctx, model::CreateAliasRequest req);
core::Result<void> update_alias(KmsService& s, const core::RequestContext& ctx, model::UpdateAliasRequest req);
core::Result<void> delete_alias(KmsService& s, const core::RequestContext& ctx, model::DeleteAliasRequest req);
core::Result<model::ListAliasesResponse> list_aliases(KmsService& s, const core::RequestContext& ctx, model::ListAliasesRequest req);

// ---- key policies and tags (policies.cpp) ----

core::Result<model::GetKeyPolicyResponse> get_key_policy(KmsService& s, const core::RequestContext& ctx, model::GetKeyPolicyRequest req);
core::Result<void> put_key_policy(KmsService& s, const core::RequestContext& ctx, model::PutKeyPolicyRequest req);
core::Result<model::ListKeyPoliciesResponse> list_key_policies(KmsService& s, const core::RequestContext& ctx, model::ListKeyPoliciesRequest req);
core::Result<void> tag_resource(KmsService& s, const core::RequestContext& ctx, model::TagResourceRequest req);
core::Result<void> untag_resource(KmsService& s, const core::RequestContext& ctx, model::UntagResourceRequest req);
core::Result<model::ListResourceTagsResponse> list_resource_tags(KmsService& s, const core::RequestContext& ctx, model::ListResourceTagsRequest req);

// ---- ciphertexts and random bytes (crypto.cpp) ----

core::Result<model::EncryptResponse> encrypt(KmsService& s, const core::RequestContext& ctx, model::EncryptRequest req);
core::Result<model::DecryptResponse> decrypt(KmsService& s, const core::RequestContext& ctx, model::DecryptRequest req);
core::Result<model::ReEncryptResponse> re_encrypt(KmsService& s, const core::RequestContext& ctx, model::ReEncryptRequest req);
core::Result<model::GenerateDataKeyResponse> generate_data_key(KmsService& s, const core::RequestContext& ctx, model::GenerateDataKeyRequest req);
core::Result<model::GenerateDataKeyWithoutPlaintextResponse> generate_data_key_without_plaintext(KmsService& s, const core::RequestContext& ctx, model::GenerateDataKeyWithoutPlaintextRequest req);
core::Result<model::GenerateRandomResponse> generate_random(KmsService& s, const core::RequestContext& ctx, model::GenerateRandomRequest req);

}  // namespace service

}  // namespace velk::kms
