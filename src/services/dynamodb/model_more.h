// Descriptions of the records of the many-item and setting operations
// (operations_more.h); included by the operation table only.
#pragma once

#include "protocol/bind.h"
#include "services/dynamodb/operations_more.h"

namespace velk::dynamodb {

constexpr auto describe(protocol::bind::Tag<Condition>) {
    using namespace protocol::bind;
    using R = Condition;
    return record<R>("Condition", field("AttributeValueList", &R::attribute_value_list),
                     field("ComparisonOperator", &R::comparison_operator, required));
}
constexpr auto describe(protocol::bind::Tag<QueryInput>) {
    using namespace protocol::bind;
    using R = QueryInput;
    return record<R>(
        "QueryInput", field("AttributesToGet", &R::attributes_to_get),
        field("ConditionalOperator", &R::conditional_operator), field("ConsistentRead", &R::consistent_read),
        field("ExclusiveStartKey", &R::exclusive_start_key),
        field("ExpressionAttributeNames", &R::expression_attribute_names),
        field("ExpressionAttributeValues", &R::expression_attribute_values),
        field("FilterExpression", &R::filter_expression), field("IndexName", &R::index_name),
        field("KeyConditionExpression", &R::key_condition_expression), field("KeyConditions", &R::key_conditions),
        field("Limit", &R::limit), field("ProjectionExpression", &R::projection_expression),
        field("QueryFilter", &R::query_filter), field("ReturnConsumedCapacity", &R::return_consumed_capacity),
        field("ScanIndexForward", &R::scan_index_forward), field("Select", &R::select),
        field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<ScanInput>) {
    using namespace protocol::bind;
    using R = ScanInput;
    return record<R>(
        "ScanInput", field("AttributesToGet", &R::attributes_to_get),
        field("ConditionalOperator", &R::conditional_operator), field("ConsistentRead", &R::consistent_read),
        field("ExclusiveStartKey", &R::exclusive_start_key),
        field("ExpressionAttributeNames", &R::expression_attribute_names),
        field("ExpressionAttributeValues", &R::expression_attribute_values),
        field("FilterExpression", &R::filter_expression), field("IndexName", &R::index_name),
        field("Limit", &R::limit), field("ProjectionExpression", &R::projection_expression),
        field("ReturnConsumedCapacity", &R::return_consumed_capacity), field("ScanFilter", &R::scan_filter),
        field("Segment", &R::segment), field("Select", &R::select), field("TableName", &R::table_name, required),
        field("TotalSegments", &R::total_segments));
}
constexpr auto describe(protocol::bind::Tag<QueryOutput>) {
    using namespace protocol::bind;
    using R = QueryOutput;
    return record<R>("QueryOutput", field("Count", &R::count), field("Items", &R::items),
                     field("LastEvaluatedKey", &R::last_evaluated_key, skip_empty),
                     field("ScannedCount", &R::scanned_count));
}

constexpr auto describe(protocol::bind::Tag<KeysAndAttributes>) {
    using namespace protocol::bind;
    using R = KeysAndAttributes;
    return record<R>("KeysAndAttributes", field("AttributesToGet", &R::attributes_to_get, skip_empty),
                     field("ConsistentRead", &R::consistent_read),
                     field("ExpressionAttributeNames", &R::expression_attribute_names, skip_empty),
                     field("Keys", &R::keys, required), field("ProjectionExpression", &R::projection_expression));
}
constexpr auto describe(protocol::bind::Tag<BatchGetItemInput>) {
    using namespace protocol::bind;
    using R = BatchGetItemInput;
    return record<R>("BatchGetItemInput", field("RequestItems", &R::request_items, required),
                     field("ReturnConsumedCapacity", &R::return_consumed_capacity));
}
constexpr auto describe(protocol::bind::Tag<BatchGetItemOutput>) {
    using namespace protocol::bind;
    using R = BatchGetItemOutput;
    return record<R>("BatchGetItemOutput", field("ConsumedCapacity", &R::consumed_capacity, skip_empty),
                     field("Responses", &R::responses), field("UnprocessedKeys", &R::unprocessed_keys));
}
constexpr auto describe(protocol::bind::Tag<PutRequest>) {
    using namespace protocol::bind;
    return record<PutRequest>("PutRequest", field("Item", &PutRequest::item, required));
}
constexpr auto describe(protocol::bind::Tag<DeleteRequest>) {
    using namespace protocol::bind;
    return record<DeleteRequest>("DeleteRequest", field("Key", &DeleteRequest::key, required));
}
constexpr auto describe(protocol::bind::Tag<WriteRequest>) {
    using namespace protocol::bind;
    using R = WriteRequest;
    return record<R>("WriteRequest", field("DeleteRequest", &R::delete_request), field("PutRequest", &R::put_request));
}
constexpr auto describe(protocol::bind::Tag<BatchWriteItemInput>) {
    using namespace protocol::bind;
    using R = BatchWriteItemInput;
    return record<R>("BatchWriteItemInput", field("RequestItems", &R::request_items, required),
                     field("ReturnConsumedCapacity", &R::return_consumed_capacity),
                     field("ReturnItemCollectionMetrics", &R::return_item_collection_metrics));
}
constexpr auto describe(protocol::bind::Tag<BatchWriteItemOutput>) {
    using namespace protocol::bind;
    using R = BatchWriteItemOutput;
    return record<R>("BatchWriteItemOutput", field("ConsumedCapacity", &R::consumed_capacity, skip_empty),
                     field("UnprocessedItems", &R::unprocessed_items));
}

constexpr auto describe(protocol::bind::Tag<TransactGet>) {
    using namespace protocol::bind;
    using R = TransactGet;
    return record<R>("Get", field("ExpressionAttributeNames", &R::expression_attribute_names),
                     field("Key", &R::key, required), field("ProjectionExpression", &R::projection_expression),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<TransactGetItem>) {
    using namespace protocol::bind;
    return record<TransactGetItem>("TransactGetItem", field("Get", &TransactGetItem::get, required));
}
constexpr auto describe(protocol::bind::Tag<TransactGetItemsInput>) {
    using namespace protocol::bind;
    using R = TransactGetItemsInput;
    return record<R>("TransactGetItemsInput", field("ReturnConsumedCapacity", &R::return_consumed_capacity),
                     field("TransactItems", &R::transact_items, required));
}
constexpr auto describe(protocol::bind::Tag<ItemResponse>) {
    using namespace protocol::bind;
    return record<ItemResponse>("ItemResponse", field("Item", &ItemResponse::item, skip_empty));
}
constexpr auto describe(protocol::bind::Tag<TransactGetItemsOutput>) {
    using namespace protocol::bind;
    return record<TransactGetItemsOutput>("TransactGetItemsOutput",
                                          field("Responses", &TransactGetItemsOutput::responses));
}
constexpr auto describe(protocol::bind::Tag<ConditionCheck>) {
    using namespace protocol::bind;
    using R = ConditionCheck;
    return record<R>("ConditionCheck", field("ConditionExpression", &R::condition_expression, required),
                     field("ExpressionAttributeNames", &R::expression_attribute_names),
                     field("ExpressionAttributeValues", &R::expression_attribute_values),
                     field("Key", &R::key, required),
                     field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<TransactPut>) {
    using namespace protocol::bind;
    using R = TransactPut;
    return record<R>("Put", field("ConditionExpression", &R::condition_expression),
                     field("ExpressionAttributeNames", &R::expression_attribute_names),
                     field("ExpressionAttributeValues", &R::expression_attribute_values),
                     field("Item", &R::item, required),
                     field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<TransactDelete>) {
    using namespace protocol::bind;
    using R = TransactDelete;
    return record<R>("Delete", field("ConditionExpression", &R::condition_expression),
                     field("ExpressionAttributeNames", &R::expression_attribute_names),
                     field("ExpressionAttributeValues", &R::expression_attribute_values),
                     field("Key", &R::key, required),
                     field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<TransactUpdate>) {
    using namespace protocol::bind;
    using R = TransactUpdate;
    return record<R>("Update", field("ConditionExpression", &R::condition_expression),
                     field("ExpressionAttributeNames", &R::expression_attribute_names),
                     field("ExpressionAttributeValues", &R::expression_attribute_values),
                     field("Key", &R::key, required),
                     field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
                     field("TableName", &R::table_name, required),
                     field("UpdateExpression", &R::update_expression, required));
}
constexpr auto describe(protocol::bind::Tag<TransactWriteItem>) {
    using namespace protocol::bind;
    using R = TransactWriteItem;
    return record<R>("TransactWriteItem", field("ConditionCheck", &R::condition_check),
                     field("Delete", &R::delete_), field("Put", &R::put), field("Update", &R::update));
}
constexpr auto describe(protocol::bind::Tag<TransactWriteItemsInput>) {
    using namespace protocol::bind;
    using R = TransactWriteItemsInput;
    return record<R>("TransactWriteItemsInput", field("ClientRequestToken", &R::client_request_token),
                     field("ReturnConsumedCapacity", &R::return_consumed_capacity),
                     field("ReturnItemCollectionMetrics", &R::return_item_collection_metrics),
                     field("TransactItems", &R::transact_items, required));
}
constexpr auto describe(protocol::bind::Tag<EmptyOutput>) { return protocol::bind::record<EmptyOutput>("EmptyOutput"); }

constexpr auto describe(protocol::bind::Tag<TimeToLiveSpecification>) {
    using namespace protocol::bind;
    using R = TimeToLiveSpecification;
    return record<R>("TimeToLiveSpecification", field("AttributeName", &R::attribute_name, required),
                     field("Enabled", &R::enabled, required));
}
constexpr auto describe(protocol::bind::Tag<UpdateTimeToLiveInput>) {
    using namespace protocol::bind;
    using R = UpdateTimeToLiveInput;
    return record<R>("UpdateTimeToLiveInput", field("TableName", &R::table_name, required),
                     field("TimeToLiveSpecification", &R::time_to_live_specification, required));
}
constexpr auto describe(protocol::bind::Tag<UpdateTimeToLiveOutput>) {
    using namespace protocol::bind;
    return record<UpdateTimeToLiveOutput>(
        "UpdateTimeToLiveOutput",
        field("TimeToLiveSpecification", &UpdateTimeToLiveOutput::time_to_live_specification));
}
constexpr auto describe(protocol::bind::Tag<TimeToLiveDescription>) {
    using namespace protocol::bind;
    using R = TimeToLiveDescription;
    return record<R>("TimeToLiveDescription", field("AttributeName", &R::attribute_name),
                     field("TimeToLiveStatus", &R::time_to_live_status));
}
constexpr auto describe(protocol::bind::Tag<DescribeTimeToLiveOutput>) {
    using namespace protocol::bind;
    return record<DescribeTimeToLiveOutput>(
        "DescribeTimeToLiveOutput",
        field("TimeToLiveDescription", &DescribeTimeToLiveOutput::time_to_live_description));
}
constexpr auto describe(protocol::bind::Tag<PointInTimeRecoverySpecification>) {
    using namespace protocol::bind;
    using R = PointInTimeRecoverySpecification;
    return record<R>("PointInTimeRecoverySpecification",
                     field("PointInTimeRecoveryEnabled", &R::point_in_time_recovery_enabled, required),
                     field("RecoveryPeriodInDays", &R::recovery_period_in_days));
}
constexpr auto describe(protocol::bind::Tag<UpdateContinuousBackupsInput>) {
    using namespace protocol::bind;
    using R = UpdateContinuousBackupsInput;
    return record<R>("UpdateContinuousBackupsInput",
                     field("PointInTimeRecoverySpecification", &R::point_in_time_recovery_specification, required),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<PointInTimeRecoveryDescription>) {
    using namespace protocol::bind;
    using R = PointInTimeRecoveryDescription;
    return record<R>("PointInTimeRecoveryDescription",
                     field("EarliestRestorableDateTime", &R::earliest_restorable_date_time, timestamp),
                     field("LatestRestorableDateTime", &R::latest_restorable_date_time, timestamp),
                     field("PointInTimeRecoveryStatus", &R::point_in_time_recovery_status),
                     field("RecoveryPeriodInDays", &R::recovery_period_in_days));
}
constexpr auto describe(protocol::bind::Tag<ContinuousBackupsDescription>) {
    using namespace protocol::bind;
    using R = ContinuousBackupsDescription;
    return record<R>("ContinuousBackupsDescription", field("ContinuousBackupsStatus", &R::continuous_backups_status),
                     field("PointInTimeRecoveryDescription", &R::point_in_time_recovery_description));
}
constexpr auto describe(protocol::bind::Tag<ContinuousBackupsOutput>) {
    using namespace protocol::bind;
    return record<ContinuousBackupsOutput>(
        "ContinuousBackupsOutput",
        field("ContinuousBackupsDescription", &ContinuousBackupsOutput::continuous_backups_description));
}
constexpr auto describe(protocol::bind::Tag<TagResourceInput>) {
    using namespace protocol::bind;
    using R = TagResourceInput;
    return record<R>("TagResourceInput", field("ResourceArn", &R::resource_arn, required),
                     field("Tags", &R::tags, required));
}
constexpr auto describe(protocol::bind::Tag<UntagResourceInput>) {
    using namespace protocol::bind;
    using R = UntagResourceInput;
    return record<R>("UntagResourceInput", field("ResourceArn", &R::resource_arn, required),
                     field("TagKeys", &R::tag_keys, required));
}
constexpr auto describe(protocol::bind::Tag<ListTagsOfResourceInput>) {
    using namespace protocol::bind;
    using R = ListTagsOfResourceInput;
    return record<R>("ListTagsOfResourceInput", field("NextToken", &R::next_token),
                     field("ResourceArn", &R::resource_arn, required));
}
constexpr auto describe(protocol::bind::Tag<ListTagsOfResourceOutput>) {
    using namespace protocol::bind;
    using R = ListTagsOfResourceOutput;
    return record<R>("ListTagsOfResourceOutput", field("NextToken", &R::next_token), field("Tags", &R::tags));
}

constexpr auto describe(protocol::bind::Tag<CreateBackupInput>) {
    using namespace protocol::bind;
    using R = CreateBackupInput;
    return record<R>("CreateBackupInput", field("BackupName", &R::backup_name, required),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(protocol::bind::Tag<BackupArnInput>) {
    using namespace protocol::bind;
    return record<BackupArnInput>("BackupArnInput", field("BackupArn", &BackupArnInput::backup_arn, required));
}
constexpr auto describe(protocol::bind::Tag<ListBackupsInput>) {
    using namespace protocol::bind;
    using R = ListBackupsInput;
    return record<R>("ListBackupsInput", field("BackupType", &R::backup_type),
                     field("ExclusiveStartBackupArn", &R::exclusive_start_backup_arn), field("Limit", &R::limit),
                     field("TableName", &R::table_name),
                     field("TimeRangeLowerBound", &R::time_range_lower_bound, timestamp),
                     field("TimeRangeUpperBound", &R::time_range_upper_bound, timestamp));
}
constexpr auto describe(protocol::bind::Tag<RestoreTableFromBackupInput>) {
    using namespace protocol::bind;
    using R = RestoreTableFromBackupInput;
    return record<R>("RestoreTableFromBackupInput", field("BackupArn", &R::backup_arn, required),
                     field("BillingModeOverride", &R::billing_mode_override),
                     field("GlobalSecondaryIndexOverride", &R::global_secondary_index_override),
                     field("LocalSecondaryIndexOverride", &R::local_secondary_index_override),
                     field("OnDemandThroughputOverride", &R::on_demand_throughput_override),
                     field("ProvisionedThroughputOverride", &R::provisioned_throughput_override),
                     field("SSESpecificationOverride", &R::sse_specification_override),
                     field("TargetTableName", &R::target_table_name, required),
                     field("VectorIndexOverride", &R::vector_index_override));
}
constexpr auto describe(protocol::bind::Tag<RestoreTableToPointInTimeInput>) {
    using namespace protocol::bind;
    using R = RestoreTableToPointInTimeInput;
    return record<R>("RestoreTableToPointInTimeInput", field("BillingModeOverride", &R::billing_mode_override),
                     field("GlobalSecondaryIndexOverride", &R::global_secondary_index_override),
                     field("LocalSecondaryIndexOverride", &R::local_secondary_index_override),
                     field("OnDemandThroughputOverride", &R::on_demand_throughput_override),
                     field("ProvisionedThroughputOverride", &R::provisioned_throughput_override),
                     field("RestoreDateTime", &R::restore_date_time, timestamp),
                     field("SSESpecificationOverride", &R::sse_specification_override),
                     field("SourceTableArn", &R::source_table_arn), field("SourceTableName", &R::source_table_name),
                     field("TargetTableName", &R::target_table_name, required),
                     field("UseLatestRestorableTime", &R::use_latest_restorable_time),
                     field("VectorIndexOverride", &R::vector_index_override));
}
constexpr auto describe(protocol::bind::Tag<BackupDetails>) {
    using namespace protocol::bind;
    using R = BackupDetails;
    return record<R>("BackupDetails", field("BackupArn", &R::backup_arn),
                     field("BackupCreationDateTime", &R::backup_creation_date_time, timestamp),
                     field("BackupName", &R::backup_name), field("BackupSizeBytes", &R::backup_size_bytes),
                     field("BackupStatus", &R::backup_status), field("BackupType", &R::backup_type));
}
constexpr auto describe(protocol::bind::Tag<SourceTableDetails>) {
    using namespace protocol::bind;
    using R = SourceTableDetails;
    return record<R>("SourceTableDetails", field("BillingMode", &R::billing_mode), field("ItemCount", &R::item_count),
                     field("KeySchema", &R::key_schema, skip_empty),
                     field("ProvisionedThroughput", &R::provisioned_throughput), field("TableArn", &R::table_arn),
                     field("TableCreationDateTime", &R::table_creation_date_time, timestamp),
                     field("TableId", &R::table_id), field("TableName", &R::table_name),
                     field("TableSizeBytes", &R::table_size_bytes));
}
constexpr auto describe(protocol::bind::Tag<BackupDescription>) {
    using namespace protocol::bind;
    using R = BackupDescription;
    return record<R>("BackupDescription", field("BackupDetails", &R::backup_details),
                     field("SourceTableDetails", &R::source_table_details));
}
constexpr auto describe(protocol::bind::Tag<BackupDescriptionOutput>) {
    using namespace protocol::bind;
    return record<BackupDescriptionOutput>("BackupDescriptionOutput",
                                           field("BackupDescription", &BackupDescriptionOutput::backup_description));
}
constexpr auto describe(protocol::bind::Tag<CreateBackupOutput>) {
    using namespace protocol::bind;
    return record<CreateBackupOutput>("CreateBackupOutput",
                                      field("BackupDetails", &CreateBackupOutput::backup_details));
}
constexpr auto describe(protocol::bind::Tag<BackupSummary>) {
    using namespace protocol::bind;
    using R = BackupSummary;
    return record<R>("BackupSummary", field("BackupArn", &R::backup_arn),
                     field("BackupCreationDateTime", &R::backup_creation_date_time, timestamp),
                     field("BackupName", &R::backup_name), field("BackupSizeBytes", &R::backup_size_bytes),
                     field("BackupStatus", &R::backup_status), field("BackupType", &R::backup_type),
                     field("TableArn", &R::table_arn), field("TableId", &R::table_id),
                     field("TableName", &R::table_name));
}
constexpr auto describe(protocol::bind::Tag<ListBackupsOutput>) {
    using namespace protocol::bind;
    using R = ListBackupsOutput;
    return record<R>("ListBackupsOutput", field("BackupSummaries", &R::backup_summaries),
                     field("LastEvaluatedBackupArn", &R::last_evaluated_backup_arn));
}
constexpr auto describe(protocol::bind::Tag<Endpoint>) {
    using namespace protocol::bind;
    return record<Endpoint>("Endpoint", field("Address", &Endpoint::address, required),
                            field("CachePeriodInMinutes", &Endpoint::cache_period_in_minutes, required));
}
constexpr auto describe(protocol::bind::Tag<DescribeEndpointsOutput>) {
    using namespace protocol::bind;
    return record<DescribeEndpointsOutput>("DescribeEndpointsResponse",
                                           field("Endpoints", &DescribeEndpointsOutput::endpoints));
}

}  // namespace velk::dynamodb
