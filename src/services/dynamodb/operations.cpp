// The DynamoDB operation table (awsJson 1.0, x-amz-target
// "DynamoDB_20120810.{Operation}") and the service's entry over it. Each row
// names the handler of its operation; the handlers live with their resource
// (tables.cpp, items.cpp, query.cpp, batch.cpp, transact.cpp,
// table_settings.cpp, backups.cpp).
#include "core/store.h"
#include "protocol/kit.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/generated_shapes.h"
#include "services/dynamodb/model.h"
#include "services/dynamodb/model_more.h"
#include "services/dynamodb/service.h"

namespace velk::dynamodb {

namespace {

core::Result<TableDescriptionOutput> create_table(ServiceState& s, const core::RequestContext& ctx, CreateTableInput in) {
    auto d = handle_CreateTable(s, ctx, std::move(in));
    if (!d) return core::fail(std::move(d.error()));
    return TableDescriptionOutput{std::move(*d)};
}
core::Result<TableDescriptionOutput> update_table(ServiceState& s, const core::RequestContext& ctx, UpdateTableInput in) {
    auto d = handle_UpdateTable(s, ctx, std::move(in));
    if (!d) return core::fail(std::move(d.error()));
    return TableDescriptionOutput{std::move(*d)};
}
core::Result<TableDescriptionOutput> delete_table(ServiceState& s, const core::RequestContext& ctx, TableNameInput in) {
    auto d = handle_DeleteTable(s, ctx, std::move(in));
    if (!d) return core::fail(std::move(d.error()));
    return TableDescriptionOutput{std::move(*d)};
}
core::Result<DescribeTableOutput> describe_table(ServiceState& s, const core::RequestContext& ctx, TableNameInput in) {
    auto d = handle_DescribeTable(s, ctx, std::move(in));
    if (!d) return core::fail(std::move(d.error()));
    return DescribeTableOutput{std::move(*d)};
}
core::Result<DescribeLimitsOutput> describe_limits(ServiceState&, const core::RequestContext&, NoInput) {
    return DescribeLimitsOutput{};
}
core::Result<TableDescriptionOutput> restore_from_backup(ServiceState& s, const core::RequestContext& ctx,
                                                         RestoreTableFromBackupInput in) {
    auto d = handle_RestoreTableFromBackup(s, ctx, std::move(in));
    if (!d) return core::fail(std::move(d.error()));
    return TableDescriptionOutput{std::move(*d)};
}
core::Result<TableDescriptionOutput> restore_to_point_in_time(ServiceState& s, const core::RequestContext& ctx,
                                                              RestoreTableToPointInTimeInput in) {
    auto d = handle_RestoreTableToPointInTime(s, ctx, std::move(in));
    if (!d) return core::fail(std::move(d.error()));
    return TableDescriptionOutput{std::move(*d)};
}
core::Result<DescribeEndpointsOutput> describe_endpoints_op(ServiceState&, const core::RequestContext& ctx, NoInput) {
    return describe_endpoints(ctx);
}

using protocol::kit::not_implemented;
using protocol::kit::op;

constexpr protocol::kit::Operation<ServiceState> kOperations[] = {
    not_implemented<ServiceState, generated::BatchExecuteStatementInput>("BatchExecuteStatement"),
    op<handle_BatchGetItem>("BatchGetItem"),
    op<handle_BatchWriteItem>("BatchWriteItem"),
    op<handle_CreateBackup>("CreateBackup"),
    not_implemented<ServiceState, generated::CreateGlobalTableInput>("CreateGlobalTable"),
    op<create_table>("CreateTable"),
    op<handle_DeleteBackup>("DeleteBackup"),
    op<handle_DeleteItem>("DeleteItem"),
    not_implemented<ServiceState, generated::DeleteResourcePolicyInput>("DeleteResourcePolicy"),
    op<delete_table>("DeleteTable"),
    op<handle_DescribeBackup>("DescribeBackup"),
    op<handle_DescribeContinuousBackups>("DescribeContinuousBackups"),
    not_implemented<ServiceState, generated::DescribeContributorInsightsInput>("DescribeContributorInsights"),
    op<describe_endpoints_op>("DescribeEndpoints"),
    not_implemented<ServiceState, generated::DescribeExportInput>("DescribeExport"),
    not_implemented<ServiceState, generated::DescribeGlobalTableInput>("DescribeGlobalTable"),
    not_implemented<ServiceState, generated::DescribeGlobalTableSettingsInput>("DescribeGlobalTableSettings"),
    not_implemented<ServiceState, generated::DescribeImportInput>("DescribeImport"),
    not_implemented<ServiceState, generated::DescribeKinesisStreamingDestinationInput>("DescribeKinesisStreamingDestination"),
    op<describe_limits>("DescribeLimits"),
    op<describe_table>("DescribeTable"),
    not_implemented<ServiceState, generated::DescribeTableReplicaAutoScalingInput>("DescribeTableReplicaAutoScaling"),
    op<handle_DescribeTimeToLive>("DescribeTimeToLive"),
    not_implemented<ServiceState, generated::KinesisStreamingDestinationInput>("DisableKinesisStreamingDestination"),
    not_implemented<ServiceState, generated::KinesisStreamingDestinationInput>("EnableKinesisStreamingDestination"),
    not_implemented<ServiceState, generated::ExecuteStatementInput>("ExecuteStatement"),
    not_implemented<ServiceState, generated::ExecuteTransactionInput>("ExecuteTransaction"),
    not_implemented<ServiceState, generated::ExportTableToPointInTimeInput>("ExportTableToPointInTime"),
    op<handle_GetItem>("GetItem"),
    not_implemented<ServiceState, generated::GetResourcePolicyInput>("GetResourcePolicy"),
    not_implemented<ServiceState, generated::ImportTableInput>("ImportTable"),
    op<handle_ListBackups>("ListBackups"),
    not_implemented<ServiceState, generated::ListContributorInsightsInput>("ListContributorInsights"),
    not_implemented<ServiceState, generated::ListExportsInput>("ListExports"),
    not_implemented<ServiceState, generated::ListGlobalTablesInput>("ListGlobalTables"),
    not_implemented<ServiceState, generated::ListImportsInput>("ListImports"),
    op<handle_ListTables>("ListTables"),
    op<handle_ListTagsOfResource>("ListTagsOfResource"),
    op<handle_PutItem>("PutItem"),
    not_implemented<ServiceState, generated::PutResourcePolicyInput>("PutResourcePolicy"),
    op<handle_Query>("Query"),
    op<restore_from_backup>("RestoreTableFromBackup"),
    op<restore_to_point_in_time>("RestoreTableToPointInTime"),
    op<handle_Scan>("Scan"),
    not_implemented<ServiceState, SearchVectorsInput>("SearchVectors"),
    op<handle_TagResource>("TagResource"),
    op<handle_TransactGetItems>("TransactGetItems"),
    op<handle_TransactWriteItems>("TransactWriteItems"),
    op<handle_UntagResource>("UntagResource"),
    op<handle_UpdateContinuousBackups>("UpdateContinuousBackups"),
    not_implemented<ServiceState, generated::UpdateContributorInsightsInput>("UpdateContributorInsights"),
    not_implemented<ServiceState, generated::UpdateGlobalTableInput>("UpdateGlobalTable"),
    not_implemented<ServiceState, generated::UpdateGlobalTableSettingsInput>("UpdateGlobalTableSettings"),
    op<handle_UpdateItem>("UpdateItem"),
    not_implemented<ServiceState, generated::UpdateKinesisStreamingDestinationInput>("UpdateKinesisStreamingDestination"),
    op<update_table>("UpdateTable"),
    not_implemented<ServiceState, generated::UpdateTableReplicaAutoScalingInput>("UpdateTableReplicaAutoScaling"),
    op<handle_UpdateTimeToLive>("UpdateTimeToLive"),
};
static_assert(std::size(kOperations) == 58);

constexpr protocol::kit::Table<ServiceState> kTable{"dynamodb", kOperations};

}  // namespace

core::Result<std::shared_ptr<DynamoDbService>> DynamoDbService::create(core::store::Store& store) {
    auto db = store.db("dynamodb", db::migrations());
    if (!db) return core::fail(std::move(db.error()));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(*db);
    return std::make_shared<DynamoDbService>(std::move(state));
}

core::Result<std::shared_ptr<server::Service>> make_service(const server::ServiceDeps& deps) {
    auto service = DynamoDbService::create(deps.store);
    if (!service) return core::fail(std::move(service.error()));
    return std::shared_ptr<server::Service>(std::move(*service));
}

core::Response DynamoDbService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return protocol::kit::json_entry(kTable, *state_, ctx, req, {.version = "1.0"});
}

core::Result<core::Response> DynamoDbService::handle(const core::RequestContext& ctx, const core::Request& req) {
    return handle_request(ctx, req);
}

core::Result<void> DynamoDbService::reset() { return reset_all(*state_); }

}  // namespace velk::dynamodb
