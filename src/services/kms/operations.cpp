// The KMS operation table: every operation of the model, in ascending order
// of name. Twenty-seven are the service's own functions (keys.cpp,
// aliases.cpp, policies.cpp, crypto.cpp); the others read their request (so
// malformed input gets its 400) and answer 501. Every row reads and writes
// the records generated from the service model (generated_shapes.h).
#include "services/kms/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/kms/generated_operations.h"
#include "services/kms/generated_tables.h"
#include "services/kms/service.h"

namespace velk::kms::model {

namespace {

namespace kit = velk::kit;

core::AwsError missing_target() {
    return core::AwsError::sender_error(400, "MissingAuthenticationToken", "Missing X-Amz-Target");
}

// The parser's own description is not passed on.
core::AwsError invalid_json(std::string_view) {
    return core::AwsError::sender_error(400, "SerializationException", "Invalid JSON");
}

constexpr kit::JsonOptions kJson{
    .version = kRow.json_version(), .missing_target = &missing_target, .invalid_json = &invalid_json};

// The cryptographic calls only read (their keys are mostly held in memory,
// key_cache.h) and answer small bodies: they are answered where they were
// read.
constexpr kit::Operation<KmsService> kRows[] = {
    kit::op<service::cancel_key_deletion>("CancelKeyDeletion"),
    kit::op<service::create_alias>("CreateAlias"),
    kit::op<service::create_key>("CreateKey"),
    kit::op<service::decrypt>("Decrypt", kit::quick),
    kit::op<service::delete_alias>("DeleteAlias", kit::frees),
    kit::op<service::describe_key>("DescribeKey"),
    kit::op<service::disable_key>("DisableKey"),
    kit::op<service::disable_key_rotation>("DisableKeyRotation"),
    kit::op<service::enable_key>("EnableKey"),
    kit::op<service::enable_key_rotation>("EnableKeyRotation"),
    kit::op<service::encrypt>("Encrypt", kit::quick),
    kit::op<service::generate_data_key>("GenerateDataKey", kit::quick),
    kit::op<service::generate_data_key_without_plaintext>("GenerateDataKeyWithoutPlaintext", kit::quick),
    kit::op<service::generate_random>("GenerateRandom", kit::quick),
    kit::op<service::get_key_policy>("GetKeyPolicy"),
    kit::op<service::get_key_rotation_status>("GetKeyRotationStatus"),
    kit::op<service::list_aliases>("ListAliases"),
    kit::op<service::list_key_policies>("ListKeyPolicies"),
    kit::op<service::list_keys>("ListKeys"),
    kit::op<service::list_resource_tags>("ListResourceTags"),
    kit::op<service::put_key_policy>("PutKeyPolicy"),
    kit::op<service::re_encrypt>("ReEncrypt", kit::quick),
    kit::op<service::schedule_key_deletion>("ScheduleKeyDeletion", kit::frees),
    kit::op<service::tag_resource>("TagResource"),
    kit::op<service::untag_resource>("UntagResource", kit::frees),
    kit::op<service::update_alias>("UpdateAlias"),
    kit::op<service::update_key_description>("UpdateKeyDescription"),
};
constexpr auto kOperations = kit::with_rows(kms::model::model_operations<KmsService>, kRows);

constexpr kit::Table<KmsService> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Table<KmsService>& operation_table() { return kTable; }

namespace {

// A request body must be a JSON document; an empty one is none.
velk::kit::Call resolve(const core::Request& request) {
    velk::kit::Call call = kit::resolve_json(kTable, request, kJson);
    if (!call.error && request.body.empty()) call.error = invalid_json({});
    return call;
}

}  // namespace

const velk::kit::Entry<KmsService>& entry() {
    static constexpr velk::kit::Entry<KmsService> kEntry = [] {
        auto e = velk::kit::json_entry<kTable, kJson>();
        e.resolve = &resolve;
        return e;
    }();
    return kEntry;
}

}  // namespace velk::kms::model
