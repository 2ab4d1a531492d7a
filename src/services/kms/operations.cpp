// The KMS operation table: every operation of the model, in ascending order
// of name. Twenty-seven are the service's own functions (keys.cpp,
// aliases.cpp, policies.cpp, crypto.cpp); the others read their request (so
// malformed input gets its 400) and answer 501. Every row reads and writes
// the records generated from the service model (generated_shapes.h).
#include "services/kms/operations.h"

#include "protocol/kit.h"
#include "services/kms/generated_tables.h"
#include "services/kms/service.h"

namespace velk::kms::model {

namespace {

namespace kit = protocol::kit;

core::AwsError missing_target() {
    return core::AwsError::sender_error(400, "MissingAuthenticationToken", "Missing X-Amz-Target");
}

// The parser's own description is not passed on.
core::AwsError invalid_json(std::string_view) {
    return core::AwsError::sender_error(400, "SerializationException", "Invalid JSON");
}

constexpr kit::JsonOptions kJson{
    .version = kRow.json_version(), .missing_target = &missing_target, .invalid_json = &invalid_json};

constexpr kit::Operation<KmsService> kOperations[] = {
    kit::op<service::cancel_key_deletion>("CancelKeyDeletion"),
    kit::not_implemented<KmsService, ConnectCustomKeyStoreRequest>("ConnectCustomKeyStore"),
    kit::op<service::create_alias>("CreateAlias"),
    kit::not_implemented<KmsService, CreateCustomKeyStoreRequest>("CreateCustomKeyStore"),
    kit::not_implemented<KmsService, CreateGrantRequest>("CreateGrant"),
    kit::op<service::create_key>("CreateKey"),
    kit::op<service::decrypt>("Decrypt"),
    kit::op<service::delete_alias>("DeleteAlias", kit::frees),
    kit::not_implemented<KmsService, DeleteCustomKeyStoreRequest>("DeleteCustomKeyStore"),
    kit::not_implemented<KmsService, DeleteImportedKeyMaterialRequest>("DeleteImportedKeyMaterial"),
    kit::not_implemented<KmsService, DeriveSharedSecretRequest>("DeriveSharedSecret"),
    kit::not_implemented<KmsService, DescribeCustomKeyStoresRequest>("DescribeCustomKeyStores"),
    kit::op<service::describe_key>("DescribeKey"),
    kit::op<service::disable_key>("DisableKey"),
    kit::op<service::disable_key_rotation>("DisableKeyRotation"),
    kit::not_implemented<KmsService, DisconnectCustomKeyStoreRequest>("DisconnectCustomKeyStore"),
    kit::op<service::enable_key>("EnableKey"),
    kit::op<service::enable_key_rotation>("EnableKeyRotation"),
    kit::op<service::encrypt>("Encrypt"),
    kit::op<service::generate_data_key>("GenerateDataKey"),
    kit::not_implemented<KmsService, GenerateDataKeyPairRequest>("GenerateDataKeyPair"),
    kit::not_implemented<KmsService, GenerateDataKeyPairWithoutPlaintextRequest>("GenerateDataKeyPairWithoutPlaintext"),
    kit::op<service::generate_data_key_without_plaintext>("GenerateDataKeyWithoutPlaintext"),
    kit::not_implemented<KmsService, GenerateMacRequest>("GenerateMac"),
    kit::op<service::generate_random>("GenerateRandom"),
    kit::not_implemented<KmsService, GetKeyLastUsageRequest>("GetKeyLastUsage"),
    kit::op<service::get_key_policy>("GetKeyPolicy"),
    kit::op<service::get_key_rotation_status>("GetKeyRotationStatus"),
    kit::not_implemented<KmsService, GetParametersForImportRequest>("GetParametersForImport"),
    kit::not_implemented<KmsService, GetPublicKeyRequest>("GetPublicKey"),
    kit::not_implemented<KmsService, ImportKeyMaterialRequest>("ImportKeyMaterial"),
    kit::op<service::list_aliases>("ListAliases"),
    kit::not_implemented<KmsService, ListGrantsRequest>("ListGrants"),
    kit::op<service::list_key_policies>("ListKeyPolicies"),
    kit::not_implemented<KmsService, ListKeyRotationsRequest>("ListKeyRotations"),
    kit::op<service::list_keys>("ListKeys"),
    kit::op<service::list_resource_tags>("ListResourceTags"),
    kit::not_implemented<KmsService, ListRetirableGrantsRequest>("ListRetirableGrants"),
    kit::op<service::put_key_policy>("PutKeyPolicy"),
    kit::op<service::re_encrypt>("ReEncrypt"),
    kit::not_implemented<KmsService, ReplicateKeyRequest>("ReplicateKey"),
    kit::not_implemented<KmsService, RetireGrantRequest>("RetireGrant"),
    kit::not_implemented<KmsService, RevokeGrantRequest>("RevokeGrant"),
    kit::not_implemented<KmsService, RotateKeyOnDemandRequest>("RotateKeyOnDemand"),
    kit::op<service::schedule_key_deletion>("ScheduleKeyDeletion"),
    kit::not_implemented<KmsService, SignRequest>("Sign"),
    kit::op<service::tag_resource>("TagResource"),
    kit::op<service::untag_resource>("UntagResource", kit::frees),
    kit::op<service::update_alias>("UpdateAlias"),
    kit::not_implemented<KmsService, UpdateCustomKeyStoreRequest>("UpdateCustomKeyStore"),
    kit::op<service::update_key_description>("UpdateKeyDescription"),
    kit::not_implemented<KmsService, UpdatePrimaryRegionRequest>("UpdatePrimaryRegion"),
    kit::not_implemented<KmsService, VerifyRequest>("Verify"),
    kit::not_implemented<KmsService, VerifyMacRequest>("VerifyMac"),
};

constexpr kit::Table<KmsService> kTable{kRow.name, kOperations};

}  // namespace

const protocol::kit::Table<KmsService>& operation_table() { return kTable; }

velk::kit::Call resolve(const core::Request& request) {
    velk::kit::Call call = kit::resolve_json(kTable, request, kJson);
    // A request body must be a JSON document; an empty one is none.
    if (!call.error && request.body.empty()) call.error = invalid_json({});
    return call;
}

core::Response answer(KmsService& s, const core::RequestContext& ctx, const velk::kit::Call& call) {
    return kit::answer_json(kTable, s, ctx, call, kJson);
}

}  // namespace velk::kms::model
