// DeleteSecret, RestoreSecret, RotateSecret, CancelRotateSecret and
// UpdateSecretVersionStage. Nothing runs in the background: a secret marked
// for deletion stays until a forced deletion, and rotation copies the
// current value itself rather than calling a function.
#include "services/secretsmanager/secrets.h"

#include <fmt/format.h>

namespace velk::secretsmanager::secrets {

namespace {

core::AwsError version_not_found(std::string_view id) {
    return core::AwsError::sender_owned(400, "ResourceNotFoundException",
                                        fmt::format("Secrets Manager can't find the specified secret version: {}", id));
}

constexpr std::int64_t kDaySeconds = 86400;

}  // namespace

core::Result<model::DeleteSecretResponse> delete_secret(Service& s, const core::RequestContext& ctx,
                                                        model::DeleteSecretRequest req) {
    if (req.recovery_window_in_days && (*req.recovery_window_in_days < 7 || *req.recovery_window_in_days > 30))
        return core::fail(invalid_parameter("The RecoveryWindowInDays value must be between 7 and 30 days (inclusive)."));
    const bool force = req.force_delete_without_recovery.value_or(false);
    if (req.recovery_window_in_days && force)
        return core::fail(
            invalid_parameter("You can't use ForceDeleteWithoutRecovery in conjunction with RecoveryWindowInDays."));
    return s.db().with_transaction([&](Db& db) -> core::Result<model::DeleteSecretResponse> {
        auto found = VELK_TRY(find_secret(db, ctx, req.secret_id));
        if (!found) {
            if (!force) return core::fail(secret_not_found());
            model::DeleteSecretResponse gone;
            gone.arn = fmt::format("arn:{}:secretsmanager:{}:{}:secret:{}", partition_of(ctx.region), ctx.region,
                                   ctx.account_id, req.secret_id);
            gone.deletion_date = now_secs();
            gone.name = req.secret_id;
            return gone;
        }
        const Secret& secret = *found;
        if (secret.deleted_at && !force)
            return core::fail(core::AwsError::sender_error(
                400, "InvalidRequestException",
                "You tried to perform the operation on a secret that's currently marked deleted."));
        auto out = named_answer<model::DeleteSecretResponse>(secret);
        if (force) {
            VELK_TRY(storage::delete_secret_versions(db, secret.key()));
            VELK_TRY(storage::delete_secret_row(db, secret.key()));
            out.deletion_date = now_secs();
        } else {
            const std::int64_t due = now_secs() + req.recovery_window_in_days.value_or(30) * kDaySeconds;
            VELK_TRY(storage::update_secret_deleted_at(db, secret.key(), due));
            out.deletion_date = due;
        }
        return out;
    });
}

core::Result<model::RestoreSecretResponse> restore_secret(Service& s, const core::RequestContext& ctx,
                                                          model::RestoreSecretRequest req) {
    return s.db().with_transaction([&](Db& db) -> core::Result<model::RestoreSecretResponse> {
        auto found = VELK_TRY(find_secret(db, ctx, req.secret_id));
        if (!found) return core::fail(secret_not_found());
        VELK_TRY(storage::update_secret_deleted_at(db, found->key(), std::nullopt));
        return named_answer<model::RestoreSecretResponse>(*found);
    });
}

core::Result<model::RotateSecretResponse> rotate_secret(Service& s, const core::RequestContext& ctx,
                                                        model::RotateSecretRequest req) {
    return s.db().with_transaction([&](Db& db) -> core::Result<model::RotateSecretResponse> {
        auto secret = VELK_TRY(ensure_not_deleted(db, ctx, req.secret_id));
        auto out = named_answer<model::RotateSecretResponse>(secret);
        const auto lambda = req.rotation_lambda_arn ? req.rotation_lambda_arn : secret.rotation_lambda_arn;
        const auto rules = req.rotation_rules ? req.rotation_rules : secret.rotation_rules;
        if (rules && rules->automatically_after_days &&
            (*rules->automatically_after_days < 1 || *rules->automatically_after_days > 1000))
            return core::fail(invalid_parameter("RotationRules.AutomaticallyAfterDays must be within 1-1000."));
        auto versions = VELK_TRY(load_secret_versions(db, secret));
        const SecretVersion* current = version_with_stage(versions, kCurrent);
        // A token naming a version of the secret is a repeat of the rotation
        // that wrote it (same value) or a conflict, never a second version.
        if (req.client_request_token)
            if (const SecretVersion* v = find_version(versions, *req.client_request_token)) {
                if (!current || !same_value(*v, current->secret_string, current->secret_binary))
                    return core::fail(core::AwsError::sender_error(
                        400, "ResourceExistsException",
                        "You can't modify an existing secret version with a different value."));
                out.version_id = v->version_id;
                return out;
            }
        VELK_TRY(storage::update_secret_rotation(db, secret.key(), true, lambda, rules_to_json(rules), now_secs()));
        // Without a current value there is nothing to copy: no version is
        // made, and the answer names none.
        if (current) {
            std::string version_id = req.client_request_token.value_or(new_version_id());
            const SecretVersion copy = *current;
            VELK_TRY(add_secret_version(db, secret, version_id, copy.secret_string, copy.secret_binary,
                                        {std::string(kCurrent)}));
            out.version_id = std::move(version_id);
        }
        return out;
    });
}

core::Result<model::CancelRotateSecretResponse> cancel_rotate_secret(Service& s, const core::RequestContext& ctx,
                                                                     model::CancelRotateSecretRequest req) {
    return s.db().with_transaction([&](Db& db) -> core::Result<model::CancelRotateSecretResponse> {
        auto secret = VELK_TRY(ensure_not_deleted(db, ctx, req.secret_id));
        if (!secret.rotation_enabled)
            return core::fail(core::AwsError::sender_error(
                400, "InvalidRequestException", "You tried to cancel the rotation of a secret that is not rotating."));
        VELK_TRY(storage::update_secret_rotation_enabled(db, secret.key(), false));
        return named_answer<model::CancelRotateSecretResponse>(secret);
    });
}

core::Result<model::UpdateSecretVersionStageResponse> update_secret_version_stage(
    Service& s, const core::RequestContext& ctx, model::UpdateSecretVersionStageRequest req) {
    return s.db().with_transaction([&](Db& db) -> core::Result<model::UpdateSecretVersionStageResponse> {
        auto secret = VELK_TRY(ensure_not_deleted(db, ctx, req.secret_id));
        auto versions = VELK_TRY(load_secret_versions(db, secret));
        const std::string& label = req.version_stage;
        const SecretVersion* from = nullptr;
        if (req.remove_from_version_id) {
            from = find_version(versions, *req.remove_from_version_id);
            if (!from) return core::fail(version_not_found(*req.remove_from_version_id));
            if (!from->has_stage(label))
                return core::fail(core::AwsError::sender_owned(
                    400, "InvalidRequestException",
                    fmt::format("The staging label {} is not attached to version {}", label, *req.remove_from_version_id)));
        }
        if (req.move_to_version_id && !find_version(versions, *req.move_to_version_id))
            return core::fail(version_not_found(*req.move_to_version_id));
        auto out = named_answer<model::UpdateSecretVersionStageResponse>(secret);
        if (label != kCurrent) {
            if (req.move_to_version_id) {
                VELK_TRY(move_stage(db, secret, label, *req.move_to_version_id));
            } else if (from) {
                std::vector<std::string> labels = from->stages;
                remove_label(labels, label);
                VELK_TRY(write_version_stages(db, secret, from->version_id, labels));
            }
            return out;
        }
        if (req.move_to_version_id) {
            const SecretVersion* current = version_with_stage(versions, kCurrent);
            std::optional<std::string> previous;
            if (current) previous = current->version_id;
            VELK_TRY(move_stage(db, secret, kCurrent, *req.move_to_version_id));
            if (previous && *previous != *req.move_to_version_id)
                VELK_TRY(move_stage(db, secret, kPrevious, *previous));
        }
        return out;
    });
}

}  // namespace velk::secretsmanager::secrets
