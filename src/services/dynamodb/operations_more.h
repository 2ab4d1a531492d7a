// The many-item and setting operations of DynamoDB over plain records (AWS
// member names in snake case): Query and Scan, batches, transactions, time
// to live, continuous backups, tags, backups and restores, and
// DescribeEndpoints. Like the single-item operations, each runs its whole
// body in one store transaction: a failure anywhere rolls everything back.
#pragma once

#include "services/dynamodb/operations.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::dynamodb {

// --- Query and Scan ----------------------------------------------------------------------

// A legacy condition of KeyConditions, QueryFilter and ScanFilter.
struct Condition {
    std::vector<AttributeValue> attribute_value_list;
    std::string comparison_operator;
};

struct QueryInput {
    std::vector<std::string> attributes_to_get;
    std::optional<std::string> conditional_operator;
    std::optional<bool> consistent_read;
    ValueMap exclusive_start_key;
    NameMap expression_attribute_names;
    ValueMap expression_attribute_values;
    std::optional<std::string> filter_expression;
    std::optional<std::string> index_name;
    std::optional<std::string> key_condition_expression;
    std::map<std::string, Condition> key_conditions;
    std::optional<std::int32_t> limit;
    std::optional<std::string> projection_expression;
    std::map<std::string, Condition> query_filter;
    std::optional<std::string> return_consumed_capacity;
    std::optional<bool> scan_index_forward;
    std::optional<std::string> select;
    std::string table_name;
};

struct ScanInput {
    std::vector<std::string> attributes_to_get;
    std::optional<std::string> conditional_operator;
    std::optional<bool> consistent_read;
    ValueMap exclusive_start_key;
    NameMap expression_attribute_names;
    ValueMap expression_attribute_values;
    std::optional<std::string> filter_expression;
    std::optional<std::string> index_name;
    std::optional<std::int32_t> limit;
    std::optional<std::string> projection_expression;
    std::optional<std::string> return_consumed_capacity;
    std::map<std::string, Condition> scan_filter;
    std::optional<std::int32_t> segment;
    std::optional<std::string> select;
    std::string table_name;
    std::optional<std::int32_t> total_segments;
};

struct QueryOutput {
    std::int32_t count = 0;
    std::vector<ValueMap> items;
    ValueMap last_evaluated_key;
    std::int32_t scanned_count = 0;
};

core::Result<QueryOutput> handle_Query(ServiceState& s, const core::RequestContext& ctx, QueryInput in);
core::Result<QueryOutput> handle_Scan(ServiceState& s, const core::RequestContext& ctx, ScanInput in);

// --- batches -------------------------------------------------------------------------------

struct KeysAndAttributes {
    std::vector<std::string> attributes_to_get;
    std::optional<bool> consistent_read;
    NameMap expression_attribute_names;
    std::vector<ValueMap> keys;
    std::optional<std::string> projection_expression;
};
struct BatchGetItemInput {
    std::map<std::string, KeysAndAttributes> request_items;
    std::optional<std::string> return_consumed_capacity;
};
struct BatchGetItemOutput {
    std::vector<ConsumedCapacity> consumed_capacity;
    std::map<std::string, std::vector<ValueMap>> responses;
    std::map<std::string, KeysAndAttributes> unprocessed_keys;
};

struct PutRequest {
    ValueMap item;
};
struct DeleteRequest {
    ValueMap key;
};
struct WriteRequest {
    std::optional<DeleteRequest> delete_request;
    std::optional<PutRequest> put_request;
};
struct BatchWriteItemInput {
    std::map<std::string, std::vector<WriteRequest>> request_items;
    std::optional<std::string> return_consumed_capacity;
    std::optional<std::string> return_item_collection_metrics;
};
struct BatchWriteItemOutput {
    std::vector<ConsumedCapacity> consumed_capacity;
    std::map<std::string, std::vector<WriteRequest>> unprocessed_items;
};

core::Result<BatchGetItemOutput> handle_BatchGetItem(ServiceState& s, const core::RequestContext& ctx,
                                                     BatchGetItemInput in);
core::Result<BatchWriteItemOutput> handle_BatchWriteItem(ServiceState& s, const core::RequestContext& ctx,
                                                         BatchWriteItemInput in);

// --- transactions ----------------------------------------------------------------------------

struct TransactGet {
    NameMap expression_attribute_names;
    ValueMap key;
    std::optional<std::string> projection_expression;
    std::string table_name;
};
struct TransactGetItem {
    TransactGet get;
};
struct TransactGetItemsInput {
    std::optional<std::string> return_consumed_capacity;
    std::vector<TransactGetItem> transact_items;
};
struct ItemResponse {
    ValueMap item;
};
struct TransactGetItemsOutput {
    std::vector<ItemResponse> responses;
};

struct ConditionCheck {
    std::string condition_expression;
    NameMap expression_attribute_names;
    ValueMap expression_attribute_values;
    ValueMap key;
    std::optional<std::string> return_values_on_condition_check_failure;
    std::string table_name;
};
struct TransactPut {
    std::optional<std::string> condition_expression;
    NameMap expression_attribute_names;
    ValueMap expression_attribute_values;
    ValueMap item;
    std::optional<std::string> return_values_on_condition_check_failure;
    std::string table_name;
};
struct TransactDelete {
    std::optional<std::string> condition_expression;
    NameMap expression_attribute_names;
    ValueMap expression_attribute_values;
    ValueMap key;
    std::optional<std::string> return_values_on_condition_check_failure;
    std::string table_name;
};
struct TransactUpdate {
    std::optional<std::string> condition_expression;
    NameMap expression_attribute_names;
    ValueMap expression_attribute_values;
    ValueMap key;
    std::optional<std::string> return_values_on_condition_check_failure;
    std::string table_name;
    std::string update_expression;
};
struct TransactWriteItem {
    std::optional<ConditionCheck> condition_check;
    std::optional<TransactDelete> delete_;
    std::optional<TransactPut> put;
    std::optional<TransactUpdate> update;
};
struct TransactWriteItemsInput {
    std::optional<std::string> client_request_token;
    std::optional<std::string> return_consumed_capacity;
    std::optional<std::string> return_item_collection_metrics;
    std::vector<TransactWriteItem> transact_items;
};
struct EmptyOutput {};

core::Result<TransactGetItemsOutput> handle_TransactGetItems(ServiceState& s, const core::RequestContext& ctx,
                                                             TransactGetItemsInput in);
core::Result<EmptyOutput> handle_TransactWriteItems(ServiceState& s, const core::RequestContext& ctx,
                                                    TransactWriteItemsInput in);

// --- time to live, continuous backups, tags -----------------------------------------------------

struct TimeToLiveSpecification {
    std::string attribute_name;
    bool enabled = false;
};
struct UpdateTimeToLiveInput {
    std::string table_name;
    TimeToLiveSpecification time_to_live_specification;
};
struct UpdateTimeToLiveOutput {
    TimeToLiveSpecification time_to_live_specification;
};
struct TimeToLiveDescription {
    std::optional<std::string> attribute_name;
    std::optional<std::string> time_to_live_status;
};
struct DescribeTimeToLiveOutput {
    TimeToLiveDescription time_to_live_description;
};

struct PointInTimeRecoverySpecification {
    bool point_in_time_recovery_enabled = false;
    std::optional<std::int32_t> recovery_period_in_days;
};
struct UpdateContinuousBackupsInput {
    PointInTimeRecoverySpecification point_in_time_recovery_specification;
    std::string table_name;
};
struct PointInTimeRecoveryDescription {
    std::optional<std::int64_t> earliest_restorable_date_time;
    std::optional<std::int64_t> latest_restorable_date_time;
    std::optional<std::string> point_in_time_recovery_status;
    std::optional<std::int32_t> recovery_period_in_days;
};
struct ContinuousBackupsDescription {
    std::string continuous_backups_status;
    std::optional<PointInTimeRecoveryDescription> point_in_time_recovery_description;
};
struct ContinuousBackupsOutput {
    ContinuousBackupsDescription continuous_backups_description;
};

struct TagResourceInput {
    std::string resource_arn;
    std::vector<Tag> tags;
};
struct UntagResourceInput {
    std::string resource_arn;
    std::vector<std::string> tag_keys;
};
struct ListTagsOfResourceInput {
    std::optional<std::string> next_token;
    std::string resource_arn;
};
struct ListTagsOfResourceOutput {
    std::optional<std::string> next_token;
    std::vector<Tag> tags;
};

core::Result<UpdateTimeToLiveOutput> handle_UpdateTimeToLive(ServiceState& s, const core::RequestContext& ctx,
                                                             UpdateTimeToLiveInput in);
core::Result<DescribeTimeToLiveOutput> handle_DescribeTimeToLive(ServiceState& s, const core::RequestContext& ctx,
                                                                 TableNameInput in);
core::Result<ContinuousBackupsOutput> handle_UpdateContinuousBackups(ServiceState& s, const core::RequestContext& ctx,
                                                                     UpdateContinuousBackupsInput in);
core::Result<ContinuousBackupsOutput> handle_DescribeContinuousBackups(ServiceState& s, const core::RequestContext& ctx,
                                                                       TableNameInput in);
core::Result<EmptyOutput> handle_TagResource(ServiceState& s, const core::RequestContext& ctx, TagResourceInput in);
core::Result<EmptyOutput> handle_UntagResource(ServiceState& s, const core::RequestContext& ctx, UntagResourceInput in);
core::Result<ListTagsOfResourceOutput> handle_ListTagsOfResource(ServiceState& s, const core::RequestContext& ctx,
                                                                 ListTagsOfResourceInput in);

// --- backups and restores ------------------------------------------------------------------------

struct CreateBackupInput {
    std::string backup_name;
    std::string table_name;
};
struct BackupArnInput {
    std::string backup_arn;
};
struct ListBackupsInput {
    std::optional<std::string> backup_type;
    std::optional<std::string> exclusive_start_backup_arn;
    std::optional<std::int32_t> limit;
    std::optional<std::string> table_name;
    std::optional<std::int64_t> time_range_lower_bound;
    std::optional<std::int64_t> time_range_upper_bound;
};
struct RestoreTableFromBackupInput {
    std::string backup_arn;
    std::optional<std::string> billing_mode_override;
    std::vector<GlobalSecondaryIndex> global_secondary_index_override;
    std::vector<LocalSecondaryIndex> local_secondary_index_override;
    std::optional<OnDemandThroughput> on_demand_throughput_override;
    std::optional<ProvisionedThroughput> provisioned_throughput_override;
    std::optional<SSESpecification> sse_specification_override;
    std::string target_table_name;
    std::optional<AttributeValue> vector_index_override;
};
struct RestoreTableToPointInTimeInput {
    std::optional<std::string> billing_mode_override;
    std::vector<GlobalSecondaryIndex> global_secondary_index_override;
    std::vector<LocalSecondaryIndex> local_secondary_index_override;
    std::optional<OnDemandThroughput> on_demand_throughput_override;
    std::optional<ProvisionedThroughput> provisioned_throughput_override;
    std::optional<std::int64_t> restore_date_time;
    std::optional<SSESpecification> sse_specification_override;
    std::optional<std::string> source_table_arn;
    std::optional<std::string> source_table_name;
    std::string target_table_name;
    std::optional<bool> use_latest_restorable_time;
    std::optional<AttributeValue> vector_index_override;
};

struct BackupDetails {
    std::string backup_arn;
    std::int64_t backup_creation_date_time = 0;
    std::string backup_name;
    std::optional<std::int64_t> backup_size_bytes;
    std::string backup_status;
    std::string backup_type;
};
struct SourceTableDetails {
    std::optional<std::string> billing_mode;
    std::optional<std::int64_t> item_count;
    std::vector<KeySchemaElement> key_schema;
    ProvisionedThroughput provisioned_throughput;
    std::optional<std::string> table_arn;
    std::int64_t table_creation_date_time = 0;
    std::string table_id;
    std::string table_name;
    std::optional<std::int64_t> table_size_bytes;
};
struct BackupDescription {
    std::optional<BackupDetails> backup_details;
    std::optional<SourceTableDetails> source_table_details;
};
struct BackupDescriptionOutput {
    BackupDescription backup_description;
};
struct CreateBackupOutput {
    BackupDetails backup_details;
};
struct BackupSummary {
    std::optional<std::string> backup_arn;
    std::optional<std::int64_t> backup_creation_date_time;
    std::optional<std::string> backup_name;
    std::optional<std::int64_t> backup_size_bytes;
    std::optional<std::string> backup_status;
    std::optional<std::string> backup_type;
    std::optional<std::string> table_arn;
    std::optional<std::string> table_id;
    std::optional<std::string> table_name;
};
struct ListBackupsOutput {
    std::vector<BackupSummary> backup_summaries;
    std::optional<std::string> last_evaluated_backup_arn;
};

core::Result<CreateBackupOutput> handle_CreateBackup(ServiceState& s, const core::RequestContext& ctx,
                                                     CreateBackupInput in);
core::Result<BackupDescriptionOutput> handle_DescribeBackup(ServiceState& s, const core::RequestContext& ctx,
                                                            BackupArnInput in);
core::Result<BackupDescriptionOutput> handle_DeleteBackup(ServiceState& s, const core::RequestContext& ctx,
                                                          BackupArnInput in);
core::Result<ListBackupsOutput> handle_ListBackups(ServiceState& s, const core::RequestContext& ctx,
                                                   ListBackupsInput in);
core::Result<TableDescription> handle_RestoreTableFromBackup(ServiceState& s, const core::RequestContext& ctx,
                                                             RestoreTableFromBackupInput in);
core::Result<TableDescription> handle_RestoreTableToPointInTime(ServiceState& s, const core::RequestContext& ctx,
                                                                RestoreTableToPointInTimeInput in);

// --- endpoint discovery ----------------------------------------------------------------------------

struct Endpoint {
    std::string address;
    std::int64_t cache_period_in_minutes = 0;
};
struct DescribeEndpointsOutput {
    std::vector<Endpoint> endpoints;
};
// The address the request came to (never a public AWS host: an SDK with
// endpoint discovery would send its traffic there).
core::Result<DescribeEndpointsOutput> handle_DescribeEndpoints(ServiceState& s, const core::RequestContext& ctx,
                                                               NoInput in);

}  // namespace velk::dynamodb
