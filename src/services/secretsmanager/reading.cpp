// GetSecretValue, BatchGetSecretValue and DescribeSecret, each read on a
// read connection beside the writers. Only GetSecretValue writes: the time
// of the access, after its read, in a transaction of its own, best effort.
#include "services/secretsmanager/secrets.h"

#include "core/failure_log.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::secretsmanager::secrets {

namespace {

model::GetSecretValueResponse value_response(model::SecretValueEntry e) {
    return {std::move(e.arn),           e.created_date,           std::move(e.name),          std::move(e.secret_binary),
            std::move(e.secret_string), std::move(e.version_id), std::move(e.version_stages)};
}

// Appends the value of the secret's current version, when it has one.
core::Result<void> push_current_value(Db& db, const Secret& secret, std::vector<model::SecretValueEntry>& out) {
    auto versions = VELK_TRY(load_secret_versions(db, secret));
    if (const SecretVersion* v = version_with_stage(versions, kCurrent)) out.push_back(secret_value_entry(secret, *v));
    return {};
}

// Records that `read` was read at `now`. The secret is found again by its
// ARN, which names one creation only: one deleted and made again since the
// read keeps the access time it has.
core::Result<void> record_access(Service& s, const core::RequestContext& ctx, const Secret& read, std::int64_t now) {
    return s.db().with_transaction([&](Db& db) -> core::Result<void> {
        auto found = VELK_TRY(find_secret(db, ctx, read.arn));
        if (!found || found->arn != read.arn || found->accessed_at == now) return {};
        return storage::update_secret_accessed_at(db, found->key(), now);
    });
}

}  // namespace

core::Result<model::GetSecretValueResponse> get_secret_value(Service& s, const core::RequestContext& ctx,
                                                             model::GetSecretValueRequest req) {
    std::optional<std::pair<Secret, std::int64_t>> accessed;
    auto out = s.db().with_read([&](Db& db) -> core::Result<model::GetSecretValueResponse> {
        auto found = VELK_TRY(find_secret(db, ctx, req.secret_id));
        if (!found) return core::fail(secret_not_found());
        const Secret& secret = *found;
        auto versions = VELK_TRY(load_secret_versions(db, secret));
        if (req.version_id && req.version_stage)
            for (const auto& v : versions)
                if (v.version_id == *req.version_id && !v.has_stage(*req.version_stage))
                    return core::fail(core::AwsError::sender_error(
                        400, "InvalidRequestException",
                        "You provided a VersionStage that is not associated to the provided VersionId."));
        if (secret.deleted_at) return core::fail(marked_for_deletion());
        const SecretVersion* chosen = nullptr;
        if (req.version_id) {
            chosen = find_version(versions, *req.version_id);
            if (!chosen)
                return core::fail(core::AwsError::sender_owned(
                    400, "ResourceNotFoundException",
                    fmt::format("Secrets Manager can't find the specified secret value for VersionId: {}", *req.version_id)));
        } else {
            const std::string label = req.version_stage.value_or(std::string(kCurrent));
            chosen = version_with_stage(versions, label);
            if (!chosen)
                return core::fail(core::AwsError::sender_owned(
                    400, "ResourceNotFoundException",
                    fmt::format("Secrets Manager can't find the specified secret value for staging label: {}", label)));
        }
        // Reads within one second record the same time; only the first writes
        // it, so steady reads of a secret take no write lock.
        if (const std::int64_t now = now_secs(); secret.accessed_at != now) accessed.emplace(secret, now);
        return value_response(secret_value_entry(secret, *chosen));
    });
    if (!out || !accessed) return out;
    // The access time is bookkeeping: a read answers also when it cannot be
    // written (a full disk), and the failure is logged, not repeated per read.
    static core::FailureLog access_log("Secrets Manager access time", std::chrono::minutes(10));
    if (auto r = record_access(s, ctx, accessed->first, accessed->second); !r) access_log.failed(r.error().display());
    else access_log.succeeded();
    return out;
}

core::Result<model::BatchGetSecretValueResponse> batch_get_secret_value(Service& s, const core::RequestContext& ctx,
                                                                        model::BatchGetSecretValueRequest req) {
    if (!req.secret_id_list.empty() && !req.filters.empty())
        return core::fail(invalid_parameter("Either 'SecretIdList' or 'Filters' must be provided, but not both."));
    if (req.max_results && req.filters.empty())
        return core::fail(
            invalid_parameter("'Filters' not specified. 'Filters' must also be specified when 'MaxResults' is provided."));
    const std::size_t page_size = static_cast<std::size_t>(std::clamp(req.max_results.value_or(20), 1, 20));
    return s.db().with_read([&](Db& db) -> core::Result<model::BatchGetSecretValueResponse> {
        std::vector<model::SecretValueEntry> values;
        model::BatchGetSecretValueResponse out;
        for (const auto& id : req.secret_id_list) {
            auto found = VELK_TRY(find_secret(db, ctx, id));
            if (!found || found->deleted_at) {
                out.errors.push_back({.error_code = "ResourceNotFoundException",
                                      .message = "Secrets Manager can't find the specified secret.",
                                      .secret_id = id});
                continue;
            }
            VELK_TRY(push_current_value(db, *found, values));
        }
        if (!req.filters.empty()) {
            auto rows = VELK_TRY(storage::select_live_secrets(db, ctx.account_id, ctx.region));
            for (auto& row : rows) {
                Secret secret = secret_from_row(ctx.account_id, ctx.region, std::move(row));
                const bool all = std::all_of(req.filters.begin(), req.filters.end(), [&](const model::Filter& f) {
                    return matches_filter(secret, f.key.value_or(""), f.values);
                });
                if (!all) continue;
                VELK_TRY(push_current_value(db, secret, values));
            }
        }
        auto page = VELK_TRY(decode_next_token(std::move(values), req.next_token, page_size));
        out.secret_values = std::move(page.items);
        out.next_token = std::move(page.next_token);
        return out;
    });
}

core::Result<model::DescribeSecretResponse> describe_secret(Service& s, const core::RequestContext& ctx,
                                                            model::DescribeSecretRequest req) {
    return s.db().with_read([&](Db& db) -> core::Result<model::DescribeSecretResponse> {
        auto found = VELK_TRY(find_secret(db, ctx, req.secret_id));
        if (!found) return core::fail(secret_not_found());
        auto versions = VELK_TRY(load_secret_versions(db, *found));
        return describe_secret_record(*found, versions);
    });
}

}  // namespace velk::secretsmanager::secrets
