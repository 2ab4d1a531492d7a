// The Logs operation table: every operation of the model with a JSON request
// (the two whose answers are event streams are answered by the entry), in
// ascending order of name. Nine are the service's own functions; the others
// read their request (so malformed input gets its 400) and answer 501.
#include "services/logs/operations.h"

#include "protocol/kit.h"
#include "services/logs/bindings.h"
#include "services/logs/generated_shapes.h"
#include "services/logs/service.h"

namespace velk::logs::model {

namespace {

namespace kit = protocol::kit;

constexpr kit::JsonOptions kJson{.version = "1.1"};

constexpr kit::Operation<LogsService> kOperations[] = {
    kit::not_implemented<LogsService, generated::AssociateKmsKeyRequest>("AssociateKmsKey"),
    kit::not_implemented<LogsService, generated::AssociateSourceToS3TableIntegrationRequest>("AssociateSourceToS3TableIntegration"),
    kit::not_implemented<LogsService, generated::CancelExportTaskRequest>("CancelExportTask"),
    kit::not_implemented<LogsService, generated::CancelImportTaskRequest>("CancelImportTask"),
    kit::not_implemented<LogsService, generated::CreateDeliveryRequest>("CreateDelivery"),
    kit::not_implemented<LogsService, generated::CreateExportTaskRequest>("CreateExportTask"),
    kit::not_implemented<LogsService, generated::CreateImportTaskRequest>("CreateImportTask"),
    kit::not_implemented<LogsService, generated::CreateLogAnomalyDetectorRequest>("CreateLogAnomalyDetector"),
    kit::op<service::create_log_group>("CreateLogGroup"),
    kit::not_implemented<LogsService, generated::CreateLogStreamRequest>("CreateLogStream"),
    kit::not_implemented<LogsService, generated::CreateLookupTableRequest>("CreateLookupTable"),
    kit::not_implemented<LogsService, generated::CreateScheduledQueryRequest>("CreateScheduledQuery"),
    kit::not_implemented<LogsService, generated::DeleteAccountPolicyRequest>("DeleteAccountPolicy"),
    kit::not_implemented<LogsService, generated::DeleteDataProtectionPolicyRequest>("DeleteDataProtectionPolicy"),
    kit::not_implemented<LogsService, generated::DeleteDeliveryRequest>("DeleteDelivery"),
    kit::not_implemented<LogsService, generated::DeleteDeliveryDestinationRequest>("DeleteDeliveryDestination"),
    kit::not_implemented<LogsService, generated::DeleteDeliveryDestinationPolicyRequest>("DeleteDeliveryDestinationPolicy"),
    kit::not_implemented<LogsService, generated::DeleteDeliverySourceRequest>("DeleteDeliverySource"),
    kit::not_implemented<LogsService, generated::DeleteDestinationRequest>("DeleteDestination"),
    kit::not_implemented<LogsService, generated::DeleteIndexPolicyRequest>("DeleteIndexPolicy"),
    kit::not_implemented<LogsService, generated::DeleteIntegrationRequest>("DeleteIntegration"),
    kit::not_implemented<LogsService, generated::DeleteLogAnomalyDetectorRequest>("DeleteLogAnomalyDetector"),
    kit::op<service::delete_log_group>("DeleteLogGroup"),
    kit::not_implemented<LogsService, generated::DeleteLogStreamRequest>("DeleteLogStream"),
    kit::not_implemented<LogsService, generated::DeleteLookupTableRequest>("DeleteLookupTable"),
    kit::not_implemented<LogsService, generated::DeleteMetricFilterRequest>("DeleteMetricFilter"),
    kit::not_implemented<LogsService, generated::DeleteQueryDefinitionRequest>("DeleteQueryDefinition"),
    kit::not_implemented<LogsService, generated::DeleteResourcePolicyRequest>("DeleteResourcePolicy"),
    kit::op<service::delete_retention_policy>("DeleteRetentionPolicy"),
    kit::not_implemented<LogsService, generated::DeleteScheduledQueryRequest>("DeleteScheduledQuery"),
    kit::not_implemented<LogsService, generated::DeleteSubscriptionFilterRequest>("DeleteSubscriptionFilter"),
    kit::not_implemented<LogsService, generated::DeleteTransformerRequest>("DeleteTransformer"),
    kit::not_implemented<LogsService, generated::DescribeAccountPoliciesRequest>("DescribeAccountPolicies"),
    kit::not_implemented<LogsService, generated::DescribeConfigurationTemplatesRequest>("DescribeConfigurationTemplates"),
    kit::not_implemented<LogsService, generated::DescribeDeliveriesRequest>("DescribeDeliveries"),
    kit::not_implemented<LogsService, generated::DescribeDeliveryDestinationsRequest>("DescribeDeliveryDestinations"),
    kit::not_implemented<LogsService, generated::DescribeDeliverySourcesRequest>("DescribeDeliverySources"),
    kit::not_implemented<LogsService, generated::DescribeDestinationsRequest>("DescribeDestinations"),
    kit::not_implemented<LogsService, generated::DescribeExportTasksRequest>("DescribeExportTasks"),
    kit::not_implemented<LogsService, generated::DescribeFieldIndexesRequest>("DescribeFieldIndexes"),
    kit::not_implemented<LogsService, generated::DescribeImportTaskBatchesRequest>("DescribeImportTaskBatches"),
    kit::not_implemented<LogsService, generated::DescribeImportTasksRequest>("DescribeImportTasks"),
    kit::not_implemented<LogsService, generated::DescribeIndexPoliciesRequest>("DescribeIndexPolicies"),
    kit::op<service::describe_log_groups>("DescribeLogGroups"),
    kit::not_implemented<LogsService, generated::DescribeLogStreamsRequest>("DescribeLogStreams"),
    kit::not_implemented<LogsService, generated::DescribeLookupTablesRequest>("DescribeLookupTables"),
    kit::not_implemented<LogsService, generated::DescribeMetricFiltersRequest>("DescribeMetricFilters"),
    kit::not_implemented<LogsService, generated::DescribeQueriesRequest>("DescribeQueries"),
    kit::not_implemented<LogsService, generated::DescribeQueryDefinitionsRequest>("DescribeQueryDefinitions"),
    kit::not_implemented<LogsService, generated::DescribeResourcePoliciesRequest>("DescribeResourcePolicies"),
    kit::not_implemented<LogsService, generated::DescribeSubscriptionFiltersRequest>("DescribeSubscriptionFilters"),
    kit::not_implemented<LogsService, generated::DisassociateKmsKeyRequest>("DisassociateKmsKey"),
    kit::not_implemented<LogsService, generated::DisassociateSourceFromS3TableIntegrationRequest>("DisassociateSourceFromS3TableIntegration"),
    kit::op<service::filter_log_events>("FilterLogEvents"),
    kit::not_implemented<LogsService, generated::GetDataProtectionPolicyRequest>("GetDataProtectionPolicy"),
    kit::not_implemented<LogsService, generated::GetDeliveryRequest>("GetDelivery"),
    kit::not_implemented<LogsService, generated::GetDeliveryDestinationRequest>("GetDeliveryDestination"),
    kit::not_implemented<LogsService, generated::GetDeliveryDestinationPolicyRequest>("GetDeliveryDestinationPolicy"),
    kit::not_implemented<LogsService, generated::GetDeliverySourceRequest>("GetDeliverySource"),
    kit::not_implemented<LogsService, generated::GetIntegrationRequest>("GetIntegration"),
    kit::not_implemented<LogsService, generated::GetLogAnomalyDetectorRequest>("GetLogAnomalyDetector"),
    kit::not_implemented<LogsService, generated::GetLogEventsRequest>("GetLogEvents"),
    kit::not_implemented<LogsService, generated::GetLogFieldsRequest>("GetLogFields"),
    kit::not_implemented<LogsService, generated::GetLogGroupFieldsRequest>("GetLogGroupFields"),
    kit::not_implemented<LogsService, generated::GetLogRecordRequest>("GetLogRecord"),
    kit::not_implemented<LogsService, generated::GetLookupTableRequest>("GetLookupTable"),
    kit::not_implemented<LogsService, generated::GetQueryResultsRequest>("GetQueryResults"),
    kit::not_implemented<LogsService, generated::GetScheduledQueryRequest>("GetScheduledQuery"),
    kit::not_implemented<LogsService, generated::GetScheduledQueryHistoryRequest>("GetScheduledQueryHistory"),
    kit::not_implemented<LogsService, generated::GetTransformerRequest>("GetTransformer"),
    kit::not_implemented<LogsService, generated::ListAggregateLogGroupSummariesRequest>("ListAggregateLogGroupSummaries"),
    kit::not_implemented<LogsService, generated::ListAnomaliesRequest>("ListAnomalies"),
    kit::not_implemented<LogsService, generated::ListIntegrationsRequest>("ListIntegrations"),
    kit::not_implemented<LogsService, generated::ListLogAnomalyDetectorsRequest>("ListLogAnomalyDetectors"),
    kit::not_implemented<LogsService, generated::ListLogGroupsRequest>("ListLogGroups"),
    kit::not_implemented<LogsService, generated::ListLogGroupsForQueryRequest>("ListLogGroupsForQuery"),
    kit::not_implemented<LogsService, generated::ListScheduledQueriesRequest>("ListScheduledQueries"),
    kit::not_implemented<LogsService, generated::ListSourcesForS3TableIntegrationRequest>("ListSourcesForS3TableIntegration"),
    kit::op<service::list_tags_for_resource>("ListTagsForResource"),
    kit::not_implemented<LogsService, generated::ListTagsLogGroupRequest>("ListTagsLogGroup"),
    kit::not_implemented<LogsService, generated::PutAccountPolicyRequest>("PutAccountPolicy"),
    kit::not_implemented<LogsService, generated::PutBearerTokenAuthenticationRequest>("PutBearerTokenAuthentication"),
    kit::not_implemented<LogsService, generated::PutDataProtectionPolicyRequest>("PutDataProtectionPolicy"),
    kit::not_implemented<LogsService, generated::PutDeliveryDestinationRequest>("PutDeliveryDestination"),
    kit::not_implemented<LogsService, generated::PutDeliveryDestinationPolicyRequest>("PutDeliveryDestinationPolicy"),
    kit::not_implemented<LogsService, generated::PutDeliverySourceRequest>("PutDeliverySource"),
    kit::not_implemented<LogsService, generated::PutDestinationRequest>("PutDestination"),
    kit::not_implemented<LogsService, generated::PutDestinationPolicyRequest>("PutDestinationPolicy"),
    kit::not_implemented<LogsService, generated::PutIndexPolicyRequest>("PutIndexPolicy"),
    kit::not_implemented<LogsService, generated::PutIntegrationRequest>("PutIntegration"),
    kit::not_implemented<LogsService, generated::PutLogEventsRequest>("PutLogEvents"),
    kit::not_implemented<LogsService, generated::PutLogGroupDeletionProtectionRequest>("PutLogGroupDeletionProtection"),
    kit::not_implemented<LogsService, generated::PutMetricFilterRequest>("PutMetricFilter"),
    kit::not_implemented<LogsService, generated::PutQueryDefinitionRequest>("PutQueryDefinition"),
    kit::not_implemented<LogsService, generated::PutResourcePolicyRequest>("PutResourcePolicy"),
    kit::op<service::put_retention_policy>("PutRetentionPolicy"),
    kit::not_implemented<LogsService, generated::PutSubscriptionFilterRequest>("PutSubscriptionFilter"),
    kit::not_implemented<LogsService, generated::PutTransformerRequest>("PutTransformer"),
    kit::not_implemented<LogsService, generated::StartQueryRequest>("StartQuery"),
    kit::not_implemented<LogsService, generated::StopQueryRequest>("StopQuery"),
    kit::not_implemented<LogsService, generated::TagLogGroupRequest>("TagLogGroup"),
    kit::op<service::tag_resource>("TagResource"),
    kit::not_implemented<LogsService, generated::TestMetricFilterRequest>("TestMetricFilter"),
    kit::not_implemented<LogsService, generated::TestTransformerRequest>("TestTransformer"),
    kit::not_implemented<LogsService, generated::UntagLogGroupRequest>("UntagLogGroup"),
    kit::op<service::untag_resource>("UntagResource"),
    kit::not_implemented<LogsService, generated::UpdateAnomalyRequest>("UpdateAnomaly"),
    kit::not_implemented<LogsService, generated::UpdateDeliveryConfigurationRequest>("UpdateDeliveryConfiguration"),
    kit::not_implemented<LogsService, generated::UpdateLogAnomalyDetectorRequest>("UpdateLogAnomalyDetector"),
    kit::not_implemented<LogsService, generated::UpdateLookupTableRequest>("UpdateLookupTable"),
    kit::not_implemented<LogsService, generated::UpdateScheduledQueryRequest>("UpdateScheduledQuery"),
};

constexpr kit::Table<LogsService> kTable{"logs", kOperations};

}  // namespace

const protocol::kit::Table<LogsService>& operation_table() { return kTable; }

core::Response entry(LogsService& s, const core::RequestContext& ctx, const core::Request& request) {
    auto call = kit::read_json_call(request, kJson);
    if (!call) return kit::json_failure(kJson, ctx.request_id, call.error());
    // Their answers are event streams; nothing of the body is read.
    if (call->operation == "GetLogObject" || call->operation == "StartLiveTail")
        return kit::json_failure(kJson, ctx.request_id, core::error::not_implemented("logs", call->operation));
    auto out = kit::run_json(kTable, s, ctx, call->operation, call->input);
    if (!out) return kit::json_failure(kJson, ctx.request_id, out.error());
    return kit::json_success(kJson, ctx.request_id, *out);
}

}  // namespace velk::logs::model
