// Settings a table keeps in its own row: time to live, point-in-time
// recovery and tags; and the endpoint-discovery answer. Time to live is
// stored and reported only: items never expire.
#include "core/sqlite.h"
#include "core/store.h"
#include "core/clock.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/operations_more.h"


namespace velk::dynamodb {

namespace {

core::Result<TableRecord> load_or(core::sqlite::Connection& c, const core::RequestContext& ctx, std::string_view name,
                                  const core::AwsError& missing) {
    auto t = VELK_TRY(table::load_table(c, ctx, name));
    if (!t) return core::fail(missing);
    return std::move(*t);
}

core::AwsError arn_not_found(std::string_view arn) {
    return resource_not_found("Requested resource not found: ResourceArn: " + std::string(arn) + " not found");
}

ContinuousBackupsDescription continuous_backups_description(const TableRecord& t) {
    ContinuousBackupsDescription d;
    d.continuous_backups_status = "ENABLED";
    PointInTimeRecoveryDescription p;
    p.point_in_time_recovery_status = t.pitr ? "ENABLED" : "DISABLED";
    if (t.pitr) {
        p.earliest_restorable_date_time = t.created_at;
        p.latest_restorable_date_time = core::clock::now_seconds();
        p.recovery_period_in_days = 35;
    }
    d.point_in_time_recovery_description = std::move(p);
    return d;
}

}  // namespace

core::Result<UpdateTimeToLiveOutput> handle_UpdateTimeToLive(ServiceState& s, const core::RequestContext& ctx,
                                                             UpdateTimeToLiveInput in) {
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<UpdateTimeToLiveOutput> {
        auto t = VELK_TRY(load_or(c, ctx, in.table_name, resource_not_found()));
        const auto& spec = in.time_to_live_specification;
        if (spec.attribute_name.empty())
            return core::fail(validation_error("TimeToLiveSpecification.AttributeName must be non-empty"));
        if (spec.enabled && t.ttl_enabled) return core::fail(validation_error("TimeToLive is already enabled"));
        if (!spec.enabled && !t.ttl_enabled) return core::fail(validation_error("TimeToLive is already disabled"));
        // Only the attribute TTL is on can be turned off.
        if (!spec.enabled && t.ttl_attr && spec.attribute_name != *t.ttl_attr)
            return core::fail(validation_error("TimeToLive is active on a different AttributeName: current AttributeName is " +
                                               *t.ttl_attr));
        t.ttl_enabled = spec.enabled;
        t.ttl_attr = spec.attribute_name;
        VELK_TRY(db::update_table_row(c, t));
        return UpdateTimeToLiveOutput{spec};
    });
}

core::Result<DescribeTimeToLiveOutput> handle_DescribeTimeToLive(ServiceState& s, const core::RequestContext& ctx,
                                                                 DescribeTimeToLiveInput in) {
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<DescribeTimeToLiveOutput> {
        auto t = VELK_TRY(load_or(c, ctx, in.table_name, resource_not_found()));
        TimeToLiveDescription d;
        d.time_to_live_status = t.ttl_enabled ? "ENABLED" : "DISABLED";
        if (t.ttl_enabled) d.attribute_name = t.ttl_attr;
        return DescribeTimeToLiveOutput{std::move(d)};
    });
}

core::Result<UpdateContinuousBackupsOutput> handle_UpdateContinuousBackups(ServiceState& s,
                                                                           const core::RequestContext& ctx,
                                                                           UpdateContinuousBackupsInput in) {
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<UpdateContinuousBackupsOutput> {
        auto t = VELK_TRY(load_or(c, ctx, in.table_name, table_not_found(in.table_name)));
        t.pitr = in.point_in_time_recovery_specification.point_in_time_recovery_enabled;
        VELK_TRY(db::update_table_row(c, t));
        return UpdateContinuousBackupsOutput{continuous_backups_description(t)};
    });
}

core::Result<DescribeContinuousBackupsOutput> handle_DescribeContinuousBackups(ServiceState& s,
                                                                               const core::RequestContext& ctx,
                                                                               DescribeContinuousBackupsInput in) {
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<DescribeContinuousBackupsOutput> {
        auto t = VELK_TRY(load_or(c, ctx, in.table_name, table_not_found(in.table_name)));
        return DescribeContinuousBackupsOutput{continuous_backups_description(t)};
    });
}

core::Result<void> handle_TagResource(ServiceState& s, const core::RequestContext& ctx, TagResourceInput in) {
    if (in.tags.empty()) return core::fail(validation_error("Invalid TagsToAdd: TagsToAdd must not be empty"));
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<void> {
        auto t = VELK_TRY(load_or(c, ctx, in.resource_arn, arn_not_found(in.resource_arn)));
        for (const auto& tag : in.tags) {
            auto it = std::find_if(t.tags.begin(), t.tags.end(), [&](const Tag& x) { return x.key == tag.key; });
            if (it != t.tags.end())
                it->value = tag.value;
            else
                t.tags.push_back(tag);
        }
        VELK_TRY(db::update_table_row(c, t));
        return {};
    });
}

core::Result<void> handle_UntagResource(ServiceState& s, const core::RequestContext& ctx, UntagResourceInput in) {
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<void> {
        auto t = VELK_TRY(load_or(c, ctx, in.resource_arn, arn_not_found(in.resource_arn)));
        std::erase_if(t.tags, [&](const Tag& x) {
            return std::find(in.tag_keys.begin(), in.tag_keys.end(), x.key) != in.tag_keys.end();
        });
        VELK_TRY(db::update_table_row(c, t));
        return {};
    });
}

core::Result<ListTagsOfResourceOutput> handle_ListTagsOfResource(ServiceState& s, const core::RequestContext& ctx,
                                                                 ListTagsOfResourceInput in) {
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<ListTagsOfResourceOutput> {
        auto t = VELK_TRY(load_or(c, ctx, in.resource_arn, arn_not_found(in.resource_arn)));
        ListTagsOfResourceOutput out;
        out.tags = std::move(t.tags);
        return out;
    });
}

core::Result<DescribeEndpointsResponse> handle_DescribeEndpoints(ServiceState&, const core::RequestContext& ctx,
                                                                 DescribeEndpointsRequest) {
    // The host the request came to, without its scheme, as AWS answers a host.
    std::string_view address = ctx.endpoint;
    if (auto at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
    DescribeEndpointsResponse out;
    out.endpoints.push_back(Endpoint{std::string(address), 1440});
    return out;
}

}  // namespace velk::dynamodb
