// Keys and their states: CreateKey, DescribeKey, ListKeys, EnableKey,
// DisableKey, UpdateKeyDescription, ScheduleKeyDeletion, CancelKeyDeletion,
// EnableKeyRotation, DisableKeyRotation and GetKeyRotationStatus.
#include "core/request.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/kms/envelope.h"
#include "services/kms/generated_shapes.h"
#include "services/kms/references.h"
#include "services/kms/service.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

namespace velk::kms::service {

namespace {

constexpr double kSecondsPerDay = 86400.0;

std::string default_policy(std::string_view account) {
    boost::json::object principal{{"AWS", fmt::format("arn:aws:iam::{}:root", account)}};
    boost::json::object statement{{"Action", "kms:*"},
                                  {"Effect", "Allow"},
                                  {"Principal", std::move(principal)},
                                  {"Resource", "*"},
                                  {"Sid", "Enable IAM User Permissions"}};
    boost::json::object policy{
        {"Id", "key-default-1"}, {"Statement", boost::json::array{std::move(statement)}}, {"Version", "2012-10-17"}};
    return protocol::json::write(policy);
}

core::Result<void> set_rotation(KmsService& s, const core::RequestContext& ctx, const std::string& key_id,
                                std::optional<std::int32_t> period, bool enabled) {
    // Rotation settings name keys by key id or key ARN only.
    if (names_alias(key_id))
        return core::fail(invalid_key_id(key_id));
    return change_key(s, ctx, key_id, [&](Document& doc) -> core::Result<void> {
        doc["KeyRotationEnabled"] = enabled;
        if (period) {
            if (*period < 90 || *period > 2560)
                return core::fail(validation_error("RotationPeriodInDays must be between 90 and 2560"));
            doc["RotationPeriodInDays"] = *period;
        }
        return {};
    });
}

}  // namespace

core::Result<model::CreateKeyResponse> create_key(KmsService& s, const core::RequestContext& ctx,
                                                  model::CreateKeyRequest req) {
    if ((req.key_spec && *req.key_spec != "SYMMETRIC_DEFAULT") ||
        (req.customer_master_key_spec && *req.customer_master_key_spec != "SYMMETRIC_DEFAULT") ||
        (req.key_usage && *req.key_usage != "ENCRYPT_DECRYPT") || (req.origin && *req.origin != "AWS_KMS"))
        return core::fail(validation_error("Only AWS_KMS symmetric encryption keys are supported"));
    if (req.multi_region.value_or(false)) return core::fail(validation_error("Multi-region keys are unsupported"));

    auto material = envelope::random_string(envelope::kMaterialBytes);
    if (!material)
        return core::fail(core::AwsError::sender_error(400, "InternalException", "Random byte generation failed"));
    std::string id = core::new_uuid_string();
    boost::json::array tags;
    for (const auto& t : req.tags) tags.push_back(boost::json::object{{"TagKey", t.tag_key}, {"TagValue", t.tag_value}});
    Document doc{
        {"AWSAccountId", ctx.account_id},
        {"Arn", key_arn(ctx, id)},
        {"CreationDate", unix_time_seconds()},
        {"CustomerMasterKeySpec", "SYMMETRIC_DEFAULT"},
        {"Description", req.description.value_or("")},
        {"Enabled", true},
        {"EncryptionAlgorithms", boost::json::array{"SYMMETRIC_DEFAULT"}},
        {"KeyId", id},
        {"KeyManager", "CUSTOMER"},
        {"KeyRotationEnabled", false},
        {"KeySpec", "SYMMETRIC_DEFAULT"},
        {"KeyState", "Enabled"},
        {"KeyUsage", "ENCRYPT_DECRYPT"},
        {"MultiRegion", false},
        {"Origin", "AWS_KMS"},
        {"Policy", req.policy ? *req.policy : default_policy(ctx.account_id)},
        {"RotationPeriodInDays", 365},
        {"Tags", std::move(tags)},
    };
    auto stored = write_keys(s, [&](storage::Db& db) {
        return storage::insert_key_row(db, scope_of(ctx), id, protocol::json::write(doc), *material);
    });
    if (!stored) return core::fail(std::move(stored.error()));
    model::CreateKeyResponse out;
    out.key_metadata = key_metadata_of(doc);
    return out;
}

core::Result<model::DescribeKeyResponse> describe_key(KmsService& s, const core::RequestContext& ctx,
                                                      model::DescribeKeyRequest req) {
    auto doc = VELK_TRY(read_key(s, ctx, req.key_id));
    model::DescribeKeyResponse out;
    out.key_metadata = key_metadata_of(doc);
    return out;
}

core::Result<model::ListKeysResponse> list_keys(KmsService& s, const core::RequestContext& ctx, model::ListKeysRequest) {
    return s.db().with_read([&](storage::Db& db) -> core::Result<model::ListKeysResponse> {
        auto texts = VELK_TRY(storage::list_key_metadata(db, scope_of(ctx)));
        model::ListKeysResponse out;
        for (const auto& text : texts) {
            auto doc = VELK_TRY(parse_document(text));
            model::KeyListEntry e;
            e.key_arn = str_field(doc, "Arn");
            e.key_id = str_field(doc, "KeyId");
            out.keys.push_back(std::move(e));
        }
        out.truncated = false;
        return out;
    });
}

core::Result<void> enable_key(KmsService& s, const core::RequestContext& ctx, model::EnableKeyRequest req) {
    return change_key(s, ctx, req.key_id, [](Document& doc) -> core::Result<void> {
        doc["Enabled"] = true;
        doc["KeyState"] = "Enabled";
        // An enabled key is no longer scheduled for deletion: a date left
        // behind would be answered beside the "Enabled" state.
        doc.erase("DeletionDate");
        doc.erase("PendingWindowInDays");
        return {};
    });
}

core::Result<void> disable_key(KmsService& s, const core::RequestContext& ctx, model::DisableKeyRequest req) {
    return change_key(s, ctx, req.key_id, [](Document& doc) -> core::Result<void> {
        doc["Enabled"] = false;
        doc["KeyState"] = "Disabled";
        return {};
    });
}

core::Result<void> update_key_description(KmsService& s, const core::RequestContext& ctx,
                                          model::UpdateKeyDescriptionRequest req) {
    return change_key(s, ctx, req.key_id, [&](Document& doc) -> core::Result<void> {
        doc["Description"] = req.description;
        return {};
    });
}

core::Result<model::ScheduleKeyDeletionResponse> schedule_key_deletion(KmsService& s, const core::RequestContext& ctx,
                                                                       model::ScheduleKeyDeletionRequest req) {
    model::ScheduleKeyDeletionResponse out;
    auto done = change_key(s, ctx, req.key_id, [&](Document& doc) -> core::Result<void> {
        std::int32_t window = req.pending_window_in_days.value_or(30);
        if (window < 7 || window > 30) return core::fail(validation_error("PendingWindowInDays must be between 7 and 30"));
        double deletion = unix_time_seconds() + window * kSecondsPerDay;
        doc["Enabled"] = false;
        doc["KeyState"] = "PendingDeletion";
        doc["DeletionDate"] = deletion;
        doc["PendingWindowInDays"] = window;
        out.key_id = str_field(doc, "KeyId");
        out.key_state = str_field(doc, "KeyState");
        out.deletion_date = static_cast<std::int64_t>(deletion);
        out.pending_window_in_days = window;
        return {};
    });
    if (!done) return core::fail(std::move(done.error()));
    return out;
}

core::Result<model::CancelKeyDeletionResponse> cancel_key_deletion(KmsService& s, const core::RequestContext& ctx,
                                                                   model::CancelKeyDeletionRequest req) {
    model::CancelKeyDeletionResponse out;
    auto done = change_key(s, ctx, req.key_id, [&](Document& doc) -> core::Result<void> {
        if (str_field(doc, "KeyState") != "PendingDeletion")
            return core::fail(
                core::AwsError::sender_error(400, "KMSInvalidStateException", "Key is not pending deletion"));
        doc["Enabled"] = false;
        doc["KeyState"] = "Disabled";
        doc.erase("DeletionDate");
        doc.erase("PendingWindowInDays");
        out.key_id = str_field(doc, "KeyId");
        return {};
    });
    if (!done) return core::fail(std::move(done.error()));
    return out;
}

core::Result<void> enable_key_rotation(KmsService& s, const core::RequestContext& ctx,
                                       model::EnableKeyRotationRequest req) {
    return set_rotation(s, ctx, req.key_id, req.rotation_period_in_days, true);
}

core::Result<void> disable_key_rotation(KmsService& s, const core::RequestContext& ctx,
                                        model::DisableKeyRotationRequest req) {
    return set_rotation(s, ctx, req.key_id, std::nullopt, false);
}

core::Result<model::GetKeyRotationStatusResponse> get_key_rotation_status(KmsService& s,
                                                                          const core::RequestContext& ctx,
                                                                          model::GetKeyRotationStatusRequest req) {
    auto doc = VELK_TRY(read_key(s, ctx, req.key_id));
    model::GetKeyRotationStatusResponse out;
    if (const auto* v = doc.if_contains("KeyId"); v && v->is_string()) out.key_id = std::string(v->get_string());
    if (const auto* v = doc.if_contains("KeyRotationEnabled"); v && v->is_bool())
        out.key_rotation_enabled = v->get_bool();
    if (const auto* v = doc.if_contains("RotationPeriodInDays"); v && (v->is_int64() || v->is_uint64()))
        out.rotation_period_in_days = static_cast<std::int32_t>(v->is_int64() ? v->get_int64()
                                                                              : static_cast<std::int64_t>(v->get_uint64()));
    return out;
}

}  // namespace velk::kms::service
