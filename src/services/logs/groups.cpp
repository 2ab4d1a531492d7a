// Log groups and their retention: CreateLogGroup, DeleteLogGroup,
// DescribeLogGroups, PutRetentionPolicy, DeleteRetentionPolicy.
#include "core/store.h"
#include "services/logs/generated_shapes.h"
#include "services/logs/rules.h"
#include "services/logs/service.h"
#include "services/logs/storage.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::logs::service {

namespace {

core::AwsError invalid_parameter(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidParameterException", message);
}

storage::GroupKey key_of(const core::RequestContext& ctx, std::string_view name) {
    return {ctx.account_id, ctx.region, name};
}

model::LogGroup log_group_of(const core::RequestContext& ctx, storage::GroupRow row) {
    model::LogGroup g;
    g.arn = rules::group_arn(ctx.region, ctx.account_id, row.log_group_name);
    g.log_group_arn = g.arn;
    g.creation_time = row.creation_time;
    g.stored_bytes = row.stored_bytes;
    g.retention_in_days = row.retention_in_days;
    g.log_group_class = std::string(rules::kStandardClass);
    g.log_group_name = std::move(row.log_group_name);
    return g;
}

}  // namespace

core::AwsError group_missing(std::string_view name) {
    return core::AwsError::sender_owned(400, "ResourceNotFoundException",
                                        fmt::format("Log group {} does not exist", name));
}

core::Result<void> create_log_group(LogsService& s, const core::RequestContext& ctx, model::CreateLogGroupRequest req) {
    if (!rules::valid_group_name(req.log_group_name))
        return core::fail(invalid_parameter("logGroupName must be between 1 and 512 characters"));
    if (req.kms_key_id || req.deletion_protection_enabled.value_or(false) ||
        (req.log_group_class && *req.log_group_class != rules::kStandardClass))
        return core::fail(
            core::error::not_implemented(kRow.name, "KMS, deletion protection, or non-standard log group classes"));
    std::string tags = rules::tags_text(req.tags);
    auto key = key_of(ctx, req.log_group_name);
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto n = VELK_TRY(storage::count_log_group(db, key));
        if (n > 0)
            return core::fail(core::AwsError::sender_owned(
                400, "ResourceAlreadyExistsException", fmt::format("Log group {} already exists", req.log_group_name)));
        return storage::insert_log_group(db, key, now_millis(), tags);
    });
}

core::Result<void> delete_log_group(LogsService& s, const core::RequestContext& ctx, model::DeleteLogGroupRequest req) {
    auto key = key_of(ctx, req.log_group_name);
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto n = VELK_TRY(storage::delete_log_group(db, key));
        if (n == 0) return core::fail(group_missing(req.log_group_name));
        return {};
    });
}

namespace {

core::Result<void> set_retention(LogsService& s, const core::RequestContext& ctx, const std::string& name,
                                 std::optional<std::int32_t> days) {
    auto key = key_of(ctx, name);
    return s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto n = VELK_TRY(storage::set_retention(db, key, days));
        if (n == 0) return core::fail(group_missing(name));
        return {};
    });
}

}  // namespace

core::Result<void> put_retention_policy(LogsService& s, const core::RequestContext& ctx,
                                        model::PutRetentionPolicyRequest req) {
    if (!rules::allowed_retention(req.retention_in_days))
        return core::fail(invalid_parameter("Unsupported retentionInDays value"));
    return set_retention(s, ctx, req.log_group_name, req.retention_in_days);
}

core::Result<void> delete_retention_policy(LogsService& s, const core::RequestContext& ctx,
                                           model::DeleteRetentionPolicyRequest req) {
    return set_retention(s, ctx, req.log_group_name, std::nullopt);
}

core::Result<model::DescribeLogGroupsResponse> describe_log_groups(LogsService& s, const core::RequestContext& ctx,
                                                                   model::DescribeLogGroupsRequest req) {
    if (req.include_linked_accounts.value_or(false) || !req.account_identifiers.empty() ||
        !req.log_group_identifiers.empty() || req.log_group_name_pattern)
        return core::fail(core::error::not_implemented(kRow.name, "linked-account and pattern log group searches"));
    if (req.log_group_class && *req.log_group_class != rules::kStandardClass)
        return core::fail(invalid_parameter("Only STANDARD log groups are supported"));

    auto rows = s.db().with_read([&](storage::Db& db) {
        return storage::list_log_groups(db, ctx.account_id, ctx.region, req.log_group_name_prefix);
    });
    if (!rows) return core::fail(std::move(rows.error()));

    std::int32_t page_size = req.limit.value_or(rules::kDescribeLogGroupsMaxLimit);
    if (page_size < 1 || page_size > rules::kDescribeLogGroupsMaxLimit)
        return core::fail(core::AwsError::sender_owned(
            400, "InvalidParameterException",
            fmt::format("limit must be between 1 and {}", rules::kDescribeLogGroupsMaxLimit)));
    std::uint64_t start = 0;
    if (req.next_token) {
        auto pos = rules::parse_page_token(*req.next_token);
        if (!pos) return core::fail(invalid_parameter("Invalid nextToken"));
        start = *pos;
    }

    model::DescribeLogGroupsResponse out;
    const std::uint64_t total = rows->size();
    const std::uint64_t first = std::min(start, total);
    const std::uint64_t end = std::min<std::uint64_t>(first + static_cast<std::uint64_t>(page_size), total);
    for (std::uint64_t i = first; i < end; ++i) out.log_groups.push_back(log_group_of(ctx, std::move((*rows)[i])));
    if (start < total && end < total) out.next_token = std::to_string(end);
    return out;
}

}  // namespace velk::logs::service
