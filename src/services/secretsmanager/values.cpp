// CreateSecret, UpdateSecret and PutSecretValue: the operations that create
// a secret or give it a new value. A ClientRequestToken names the version a
// call writes, so a repeated call finds its version and answers as before.
#include "services/secretsmanager/secrets.h"

#include <fmt/format.h>

namespace velk::secretsmanager::secrets {

namespace {

core::AwsError version_exists() {
    return core::AwsError::sender_error(400, "ResourceExistsException",
                                        "You can't modify an existing secret version with a different value.");
}

std::string new_secret_arn(const core::RequestContext& ctx, std::string_view name) {
    unsigned char bytes[6];
    core::random_bytes(bytes, sizeof bytes);
    return fmt::format("arn:{}:secretsmanager:{}:{}:secret:{}-{}", partition_of(ctx.region), ctx.region,
                       ctx.account_id, name, random_alphanumeric(bytes, 6));
}

}  // namespace

core::Result<model::CreateSecretResponse> create_secret(Service& s, const core::RequestContext& ctx,
                                                        model::CreateSecretRequest req) {
    if (has_duplicate_tag_keys(req.tags)) return core::fail(duplicate_tags());
    if (req.name.empty() || req.name.size() > 512)
        return core::fail(core::AwsError::sender_error(
            400, "ValidationException",
            "Invalid name. Must be a valid name containing alphanumeric characters, or any of the following: -/_+=.@!"));
    return s.db().with_transaction([&](Db& db) -> core::Result<model::CreateSecretResponse> {
        // The name as it stands, whatever it looks like: a name that reads
        // as an ARN names no other secret here.
        auto row = VELK_TRY(storage::select_secret_by_name(db, {ctx.account_id, ctx.region, req.name}));
        std::optional<Secret> existing;
        if (row) existing = secret_from_row(ctx.account_id, ctx.region, std::move(*row));
        if (existing) {
            const Secret& secret = *existing;
            auto versions = VELK_TRY(load_secret_versions(db, secret));
            const SecretVersion* v =
                req.client_request_token ? find_version(versions, *req.client_request_token) : nullptr;
            if (v && same_value(*v, req.secret_string, req.secret_binary)) {
                auto repeat = named_answer<model::CreateSecretResponse>(secret);
                repeat.version_id = v->version_id;
                return repeat;
            }
            return core::fail(core::AwsError::sender_error(400, "ResourceExistsException",
                                                           "A resource with the ID you requested already exists."));
        }
        Secret secret;
        secret.account_id = ctx.account_id;
        secret.region = ctx.region;
        secret.name = req.name;
        secret.arn = new_secret_arn(ctx, req.name);
        const std::int64_t created = now_secs();
        const std::int64_t changed = now_secs();
        const std::string tags = tags_to_json(req.tags);
        VELK_TRY(storage::insert_secret(db, secret.key(),
                                        {secret.arn, req.description, req.kms_key_id, created, changed, tags}));
        auto out = named_answer<model::CreateSecretResponse>(secret);
        if (req.secret_string || req.secret_binary) {
            std::string version_id = req.client_request_token.value_or(new_version_id());
            VELK_TRY(add_secret_version(db, secret, version_id, req.secret_string, req.secret_binary,
                                        {std::string(kCurrent)}));
            out.version_id = std::move(version_id);
        }
        return out;
    });
}

core::Result<model::UpdateSecretResponse> update_secret(Service& s, const core::RequestContext& ctx,
                                                        model::UpdateSecretRequest req) {
    return s.db().with_transaction([&](Db& db) -> core::Result<model::UpdateSecretResponse> {
        auto secret = VELK_TRY(ensure_not_deleted(db, ctx, req.secret_id));
        auto out = named_answer<model::UpdateSecretResponse>(secret);
        const bool has_value = req.secret_string || req.secret_binary;
        // A token naming a version of the secret is a repeat of the call that
        // wrote it (same value) or a conflict, never a second version.
        if (has_value && req.client_request_token) {
            auto versions = VELK_TRY(load_secret_versions(db, secret));
            if (const SecretVersion* v = find_version(versions, *req.client_request_token)) {
                if (!same_value(*v, req.secret_string, req.secret_binary)) return core::fail(version_exists());
                out.version_id = v->version_id;
                return out;
            }
        }
        VELK_TRY(storage::update_secret_details(db, secret.key(),
                                                req.description ? req.description : secret.description,
                                                req.kms_key_id ? req.kms_key_id : secret.kms_key_id, now_secs()));
        if (has_value) {
            std::string version_id = req.client_request_token.value_or(new_version_id());
            VELK_TRY(add_secret_version(db, secret, version_id, req.secret_string, req.secret_binary,
                                        {std::string(kCurrent)}));
            out.version_id = std::move(version_id);
        }
        return out;
    });
}

core::Result<model::PutSecretValueResponse> put_secret_value(Service& s, const core::RequestContext& ctx,
                                                             model::PutSecretValueRequest req) {
    if (!req.secret_string && !req.secret_binary)
        return core::fail(core::AwsError::sender_error(400, "InvalidRequestException",
                                                       "You must provide either SecretString or SecretBinary."));
    if (req.secret_string && req.secret_binary)
        return core::fail(core::AwsError::sender_error(400, "InvalidRequestException",
                                                       "You can't specify both SecretString and SecretBinary."));
    return s.db().with_transaction([&](Db& db) -> core::Result<model::PutSecretValueResponse> {
        auto secret = VELK_TRY(ensure_not_deleted(db, ctx, req.secret_id));
        std::string version_id = req.client_request_token.value_or(new_version_id());
        std::vector<std::string> labels = req.version_stages;
        if (labels.empty()) labels.emplace_back(kCurrent);
        auto versions = VELK_TRY(load_secret_versions(db, secret));
        auto out = named_answer<model::PutSecretValueResponse>(secret);
        out.version_id = version_id;
        if (const SecretVersion* v = find_version(versions, version_id)) {
            if (!same_value(*v, req.secret_string, req.secret_binary)) return core::fail(version_exists());
            out.version_stages = v->stages;
            return out;
        }
        VELK_TRY(add_secret_version(db, secret, version_id, req.secret_string, req.secret_binary, labels));
        auto after = VELK_TRY(load_secret_versions(db, secret));
        if (const SecretVersion* v = find_version(after, version_id)) out.version_stages = v->stages;
        return out;
    });
}

}  // namespace velk::secretsmanager::secrets
