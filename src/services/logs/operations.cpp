// The Logs operation table: every operation of the model, in ascending order
// of name. Nine are the service's own functions (groups.cpp, tags.cpp,
// events.cpp); the others read their request (so malformed input gets its
// 400) and answer 501, but for the two whose answers are event streams,
// which answer 501 at once. Every row reads and writes the records
// generated from the service model (generated_shapes.h).
#include "services/logs/operations.h"

#include "protocol/kit.h"
#include "services/logs/generated_tables.h"
#include "services/logs/service.h"

namespace velk::logs::model {

namespace {

namespace kit = protocol::kit;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<LogsService> kOperations[] = {
    kit::not_implemented<LogsService, AssociateKmsKeyRequest>("AssociateKmsKey"),
    kit::not_implemented<LogsService, AssociateSourceToS3TableIntegrationRequest>("AssociateSourceToS3TableIntegration"),
    kit::not_implemented<LogsService, CancelExportTaskRequest>("CancelExportTask"),
    kit::not_implemented<LogsService, CancelImportTaskRequest>("CancelImportTask"),
    kit::not_implemented<LogsService, CreateDeliveryRequest>("CreateDelivery"),
    kit::not_implemented<LogsService, CreateExportTaskRequest>("CreateExportTask"),
    kit::not_implemented<LogsService, CreateImportTaskRequest>("CreateImportTask"),
    kit::not_implemented<LogsService, CreateLogAnomalyDetectorRequest>("CreateLogAnomalyDetector"),
    kit::op<service::create_log_group>("CreateLogGroup"),
    kit::not_implemented<LogsService, CreateLogStreamRequest>("CreateLogStream"),
    kit::not_implemented<LogsService, CreateLookupTableRequest>("CreateLookupTable"),
    kit::not_implemented<LogsService, CreateScheduledQueryRequest>("CreateScheduledQuery"),
    kit::not_implemented<LogsService, DeleteAccountPolicyRequest>("DeleteAccountPolicy"),
    kit::not_implemented<LogsService, DeleteDataProtectionPolicyRequest>("DeleteDataProtectionPolicy"),
    kit::not_implemented<LogsService, DeleteDeliveryRequest>("DeleteDelivery"),
    kit::not_implemented<LogsService, DeleteDeliveryDestinationRequest>("DeleteDeliveryDestination"),
    kit::not_implemented<LogsService, DeleteDeliveryDestinationPolicyRequest>("DeleteDeliveryDestinationPolicy"),
    kit::not_implemented<LogsService, DeleteDeliverySourceRequest>("DeleteDeliverySource"),
    kit::not_implemented<LogsService, DeleteDestinationRequest>("DeleteDestination"),
    kit::not_implemented<LogsService, DeleteIndexPolicyRequest>("DeleteIndexPolicy"),
    kit::not_implemented<LogsService, DeleteIntegrationRequest>("DeleteIntegration"),
    kit::not_implemented<LogsService, DeleteLogAnomalyDetectorRequest>("DeleteLogAnomalyDetector"),
    kit::op<service::delete_log_group>("DeleteLogGroup", kit::frees),
    kit::not_implemented<LogsService, DeleteLogStreamRequest>("DeleteLogStream"),
    kit::not_implemented<LogsService, DeleteLookupTableRequest>("DeleteLookupTable"),
    kit::not_implemented<LogsService, DeleteMetricFilterRequest>("DeleteMetricFilter"),
    kit::not_implemented<LogsService, DeleteQueryDefinitionRequest>("DeleteQueryDefinition"),
    kit::not_implemented<LogsService, DeleteResourcePolicyRequest>("DeleteResourcePolicy"),
    kit::op<service::delete_retention_policy>("DeleteRetentionPolicy"),
    kit::not_implemented<LogsService, DeleteScheduledQueryRequest>("DeleteScheduledQuery"),
    kit::not_implemented<LogsService, DeleteSubscriptionFilterRequest>("DeleteSubscriptionFilter"),
    kit::not_implemented<LogsService, DeleteTransformerRequest>("DeleteTransformer"),
    kit::not_implemented<LogsService, DescribeAccountPoliciesRequest>("DescribeAccountPolicies"),
    kit::not_implemented<LogsService, DescribeConfigurationTemplatesRequest>("DescribeConfigurationTemplates"),
    kit::not_implemented<LogsService, DescribeDeliveriesRequest>("DescribeDeliveries"),
    kit::not_implemented<LogsService, DescribeDeliveryDestinationsRequest>("DescribeDeliveryDestinations"),
    kit::not_implemented<LogsService, DescribeDeliverySourcesRequest>("DescribeDeliverySources"),
    kit::not_implemented<LogsService, DescribeDestinationsRequest>("DescribeDestinations"),
    kit::not_implemented<LogsService, DescribeExportTasksRequest>("DescribeExportTasks"),
    kit::not_implemented<LogsService, DescribeFieldIndexesRequest>("DescribeFieldIndexes"),
    kit::not_implemented<LogsService, DescribeImportTaskBatchesRequest>("DescribeImportTaskBatches"),
    kit::not_implemented<LogsService, DescribeImportTasksRequest>("DescribeImportTasks"),
    kit::not_implemented<LogsService, DescribeIndexPoliciesRequest>("DescribeIndexPolicies"),
    kit::op<service::describe_log_groups>("DescribeLogGroups"),
    kit::not_implemented<LogsService, DescribeLogStreamsRequest>("DescribeLogStreams"),
    kit::not_implemented<LogsService, DescribeLookupTablesRequest>("DescribeLookupTables"),
    kit::not_implemented<LogsService, DescribeMetricFiltersRequest>("DescribeMetricFilters"),
    kit::not_implemented<LogsService, DescribeQueriesRequest>("DescribeQueries"),
    kit::not_implemented<LogsService, DescribeQueryDefinitionsRequest>("DescribeQueryDefinitions"),
    kit::not_implemented<LogsService, DescribeResourcePoliciesRequest>("DescribeResourcePolicies"),
    kit::not_implemented<LogsService, DescribeSubscriptionFiltersRequest>("DescribeSubscriptionFilters"),
    kit::not_implemented<LogsService, DisassociateKmsKeyRequest>("DisassociateKmsKey"),
    kit::not_implemented<LogsService, DisassociateSourceFromS3TableIntegrationRequest>("DisassociateSourceFromS3TableIntegration"),
    kit::op<service::filter_log_events>("FilterLogEvents"),
    kit::not_implemented<LogsService, GetDataProtectionPolicyRequest>("GetDataProtectionPolicy"),
    kit::not_implemented<LogsService, GetDeliveryRequest>("GetDelivery"),
    kit::not_implemented<LogsService, GetDeliveryDestinationRequest>("GetDeliveryDestination"),
    kit::not_implemented<LogsService, GetDeliveryDestinationPolicyRequest>("GetDeliveryDestinationPolicy"),
    kit::not_implemented<LogsService, GetDeliverySourceRequest>("GetDeliverySource"),
    kit::not_implemented<LogsService, GetIntegrationRequest>("GetIntegration"),
    kit::not_implemented<LogsService, GetLogAnomalyDetectorRequest>("GetLogAnomalyDetector"),
    kit::not_implemented<LogsService, GetLogEventsRequest>("GetLogEvents"),
    kit::not_implemented<LogsService, GetLogFieldsRequest>("GetLogFields"),
    kit::not_implemented<LogsService, GetLogGroupFieldsRequest>("GetLogGroupFields"),
    // Its answer is an event stream.
    kit::not_implemented_unread<LogsService>("GetLogObject"),
    kit::not_implemented<LogsService, GetLogRecordRequest>("GetLogRecord"),
    kit::not_implemented<LogsService, GetLookupTableRequest>("GetLookupTable"),
    kit::not_implemented<LogsService, GetQueryResultsRequest>("GetQueryResults"),
    kit::not_implemented<LogsService, GetScheduledQueryRequest>("GetScheduledQuery"),
    kit::not_implemented<LogsService, GetScheduledQueryHistoryRequest>("GetScheduledQueryHistory"),
    kit::not_implemented<LogsService, GetTransformerRequest>("GetTransformer"),
    kit::not_implemented<LogsService, ListAggregateLogGroupSummariesRequest>("ListAggregateLogGroupSummaries"),
    kit::not_implemented<LogsService, ListAnomaliesRequest>("ListAnomalies"),
    kit::not_implemented<LogsService, ListIntegrationsRequest>("ListIntegrations"),
    kit::not_implemented<LogsService, ListLogAnomalyDetectorsRequest>("ListLogAnomalyDetectors"),
    kit::not_implemented<LogsService, ListLogGroupsRequest>("ListLogGroups"),
    kit::not_implemented<LogsService, ListLogGroupsForQueryRequest>("ListLogGroupsForQuery"),
    kit::not_implemented<LogsService, ListScheduledQueriesRequest>("ListScheduledQueries"),
    kit::not_implemented<LogsService, ListSourcesForS3TableIntegrationRequest>("ListSourcesForS3TableIntegration"),
    kit::op<service::list_tags_for_resource>("ListTagsForResource"),
    kit::not_implemented<LogsService, ListTagsLogGroupRequest>("ListTagsLogGroup"),
    kit::not_implemented<LogsService, PutAccountPolicyRequest>("PutAccountPolicy"),
    kit::not_implemented<LogsService, PutBearerTokenAuthenticationRequest>("PutBearerTokenAuthentication"),
    kit::not_implemented<LogsService, PutDataProtectionPolicyRequest>("PutDataProtectionPolicy"),
    kit::not_implemented<LogsService, PutDeliveryDestinationRequest>("PutDeliveryDestination"),
    kit::not_implemented<LogsService, PutDeliveryDestinationPolicyRequest>("PutDeliveryDestinationPolicy"),
    kit::not_implemented<LogsService, PutDeliverySourceRequest>("PutDeliverySource"),
    kit::not_implemented<LogsService, PutDestinationRequest>("PutDestination"),
    kit::not_implemented<LogsService, PutDestinationPolicyRequest>("PutDestinationPolicy"),
    kit::not_implemented<LogsService, PutIndexPolicyRequest>("PutIndexPolicy"),
    kit::not_implemented<LogsService, PutIntegrationRequest>("PutIntegration"),
    kit::not_implemented<LogsService, PutLogEventsRequest>("PutLogEvents"),
    kit::not_implemented<LogsService, PutLogGroupDeletionProtectionRequest>("PutLogGroupDeletionProtection"),
    kit::not_implemented<LogsService, PutMetricFilterRequest>("PutMetricFilter"),
    kit::not_implemented<LogsService, PutQueryDefinitionRequest>("PutQueryDefinition"),
    kit::not_implemented<LogsService, PutResourcePolicyRequest>("PutResourcePolicy"),
    kit::op<service::put_retention_policy>("PutRetentionPolicy"),
    kit::not_implemented<LogsService, PutSubscriptionFilterRequest>("PutSubscriptionFilter"),
    kit::not_implemented<LogsService, PutTransformerRequest>("PutTransformer"),
    // Its answer is an event stream.
    kit::not_implemented_unread<LogsService>("StartLiveTail"),
    kit::not_implemented<LogsService, StartQueryRequest>("StartQuery"),
    kit::not_implemented<LogsService, StopQueryRequest>("StopQuery"),
    kit::not_implemented<LogsService, TagLogGroupRequest>("TagLogGroup"),
    kit::op<service::tag_resource>("TagResource"),
    kit::not_implemented<LogsService, TestMetricFilterRequest>("TestMetricFilter"),
    kit::not_implemented<LogsService, TestTransformerRequest>("TestTransformer"),
    kit::not_implemented<LogsService, UntagLogGroupRequest>("UntagLogGroup"),
    kit::op<service::untag_resource>("UntagResource"),
    kit::not_implemented<LogsService, UpdateAnomalyRequest>("UpdateAnomaly"),
    kit::not_implemented<LogsService, UpdateDeliveryConfigurationRequest>("UpdateDeliveryConfiguration"),
    kit::not_implemented<LogsService, UpdateLogAnomalyDetectorRequest>("UpdateLogAnomalyDetector"),
    kit::not_implemented<LogsService, UpdateLookupTableRequest>("UpdateLookupTable"),
    kit::not_implemented<LogsService, UpdateScheduledQueryRequest>("UpdateScheduledQuery"),
};

constexpr kit::Table<LogsService> kTable{kRow.name, kOperations};

}  // namespace

const protocol::kit::Table<LogsService>& operation_table() { return kTable; }

velk::kit::Call resolve(const core::Request& request) { return kit::resolve_json(kTable, request, kJson); }

core::Response answer(LogsService& s, const core::RequestContext& ctx, const velk::kit::Call& call) {
    return kit::answer_json(kTable, s, ctx, call, kJson);
}

}  // namespace velk::logs::model
