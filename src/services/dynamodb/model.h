// Descriptions of the records of the table and single-item operations
// (operations.h, records.h), and of the small answers only the operation
// table uses; included by the operation table only.
#pragma once

#include "protocol/bind.h"
#include "services/dynamodb/operations.h"

namespace velk::dynamodb {

namespace bind = protocol::bind;

// --- table settings ---------------------------------------------------------------------

constexpr auto describe(bind::Tag<KeySchemaElement>) {
    using namespace bind;
    return record<KeySchemaElement>("KeySchemaElement",
                                    field("AttributeName", &KeySchemaElement::attribute_name, required),
                                    field("KeyType", &KeySchemaElement::key_type, required));
}
constexpr auto describe(bind::Tag<AttributeDefinition>) {
    using namespace bind;
    return record<AttributeDefinition>("AttributeDefinition",
                                       field("AttributeName", &AttributeDefinition::attribute_name, required),
                                       field("AttributeType", &AttributeDefinition::attribute_type, required));
}
constexpr auto describe(bind::Tag<Projection>) {
    using namespace bind;
    return record<Projection>("Projection", field("NonKeyAttributes", &Projection::non_key_attributes, skip_empty),
                              field("ProjectionType", &Projection::projection_type));
}
constexpr auto describe(bind::Tag<ProvisionedThroughput>) {
    using namespace bind;
    return record<ProvisionedThroughput>(
        "ProvisionedThroughput", field("ReadCapacityUnits", &ProvisionedThroughput::read_capacity_units, required),
        field("WriteCapacityUnits", &ProvisionedThroughput::write_capacity_units, required));
}
constexpr auto describe(bind::Tag<OnDemandThroughput>) {
    using namespace bind;
    return record<OnDemandThroughput>("OnDemandThroughput",
                                      field("MaxReadRequestUnits", &OnDemandThroughput::max_read_request_units),
                                      field("MaxWriteRequestUnits", &OnDemandThroughput::max_write_request_units));
}
constexpr auto describe(bind::Tag<WarmThroughput>) {
    using namespace bind;
    return record<WarmThroughput>("WarmThroughput",
                                  field("ReadUnitsPerSecond", &WarmThroughput::read_units_per_second),
                                  field("WriteUnitsPerSecond", &WarmThroughput::write_units_per_second));
}
constexpr auto describe(bind::Tag<GlobalSecondaryIndex>) {
    using namespace bind;
    return record<GlobalSecondaryIndex>(
        "GlobalSecondaryIndex", field("IndexName", &GlobalSecondaryIndex::index_name, required),
        field("KeySchema", &GlobalSecondaryIndex::key_schema, required | skip_empty),
        field("OnDemandThroughput", &GlobalSecondaryIndex::on_demand_throughput),
        field("Projection", &GlobalSecondaryIndex::projection, required),
        field("ProvisionedThroughput", &GlobalSecondaryIndex::provisioned_throughput),
        field("WarmThroughput", &GlobalSecondaryIndex::warm_throughput));
}
constexpr auto describe(bind::Tag<LocalSecondaryIndex>) {
    using namespace bind;
    return record<LocalSecondaryIndex>("LocalSecondaryIndex",
                                       field("IndexName", &LocalSecondaryIndex::index_name, required),
                                       field("KeySchema", &LocalSecondaryIndex::key_schema, required | skip_empty),
                                       field("Projection", &LocalSecondaryIndex::projection, required));
}
constexpr auto describe(bind::Tag<StreamSpecification>) {
    using namespace bind;
    return record<StreamSpecification>("StreamSpecification",
                                       field("StreamEnabled", &StreamSpecification::stream_enabled, required),
                                       field("StreamViewType", &StreamSpecification::stream_view_type));
}
constexpr auto describe(bind::Tag<SSESpecification>) {
    using namespace bind;
    return record<SSESpecification>("SSESpecification", field("Enabled", &SSESpecification::enabled),
                                    field("KMSMasterKeyId", &SSESpecification::kms_master_key_id),
                                    field("SSEType", &SSESpecification::sse_type));
}
constexpr auto describe(bind::Tag<Tag>) {
    using namespace bind;
    return record<Tag>("Tag", field("Key", &Tag::key, required), field("Value", &Tag::value, required));
}

// --- table descriptions ------------------------------------------------------------------

constexpr auto describe(bind::Tag<ProvisionedThroughputDescription>) {
    using namespace bind;
    using R = ProvisionedThroughputDescription;
    return record<R>("ProvisionedThroughputDescription",
                     field("NumberOfDecreasesToday", &R::number_of_decreases_today),
                     field("ReadCapacityUnits", &R::read_capacity_units),
                     field("WriteCapacityUnits", &R::write_capacity_units));
}
constexpr auto describe(bind::Tag<BillingModeSummary>) {
    using namespace bind;
    using R = BillingModeSummary;
    return record<R>("BillingModeSummary", field("BillingMode", &R::billing_mode),
                     field("LastUpdateToPayPerRequestDateTime", &R::last_update_to_pay_per_request_date_time, timestamp));
}
constexpr auto describe(bind::Tag<GlobalSecondaryIndexDescription>) {
    using namespace bind;
    using R = GlobalSecondaryIndexDescription;
    return record<R>("GlobalSecondaryIndexDescription", field("Backfilling", &R::backfilling),
                     field("IndexArn", &R::index_arn), field("IndexName", &R::index_name),
                     field("IndexSizeBytes", &R::index_size_bytes), field("IndexStatus", &R::index_status),
                     field("ItemCount", &R::item_count), field("KeySchema", &R::key_schema, skip_empty),
                     field("Projection", &R::projection), field("ProvisionedThroughput", &R::provisioned_throughput));
}
constexpr auto describe(bind::Tag<LocalSecondaryIndexDescription>) {
    using namespace bind;
    using R = LocalSecondaryIndexDescription;
    return record<R>("LocalSecondaryIndexDescription", field("IndexArn", &R::index_arn),
                     field("IndexName", &R::index_name), field("IndexSizeBytes", &R::index_size_bytes),
                     field("ItemCount", &R::item_count), field("KeySchema", &R::key_schema, skip_empty),
                     field("Projection", &R::projection));
}
constexpr auto describe(bind::Tag<SSEDescription>) {
    using namespace bind;
    using R = SSEDescription;
    return record<R>("SSEDescription", field("KMSMasterKeyArn", &R::kms_master_key_arn), field("SSEType", &R::sse_type),
                     field("Status", &R::status));
}
constexpr auto describe(bind::Tag<TableClassSummary>) {
    using namespace bind;
    return record<TableClassSummary>("TableClassSummary", field("TableClass", &TableClassSummary::table_class));
}
constexpr auto describe(bind::Tag<TableDescription>) {
    using namespace bind;
    using R = TableDescription;
    return record<R>(
        "TableDescription", field("AttributeDefinitions", &R::attribute_definitions, skip_empty),
        field("BillingModeSummary", &R::billing_mode_summary),
        field("CreationDateTime", &R::creation_date_time, timestamp),
        field("DeletionProtectionEnabled", &R::deletion_protection_enabled),
        field("GlobalSecondaryIndexes", &R::global_secondary_indexes, skip_empty), field("ItemCount", &R::item_count),
        field("KeySchema", &R::key_schema, skip_empty), field("LatestStreamArn", &R::latest_stream_arn),
        field("LatestStreamLabel", &R::latest_stream_label),
        field("LocalSecondaryIndexes", &R::local_secondary_indexes, skip_empty),
        field("ProvisionedThroughput", &R::provisioned_throughput), field("SSEDescription", &R::sse_description),
        field("StreamSpecification", &R::stream_specification), field("TableArn", &R::table_arn),
        field("TableClassSummary", &R::table_class_summary), field("TableId", &R::table_id),
        field("TableName", &R::table_name), field("TableSizeBytes", &R::table_size_bytes),
        field("TableStatus", &R::table_status));
}

// --- table requests and answers ----------------------------------------------------------

constexpr auto describe(bind::Tag<CreateTableInput>) {
    using namespace bind;
    using R = CreateTableInput;
    return record<R>(
        "CreateTableInput", field("AttributeDefinitions", &R::attribute_definitions),
        field("BillingMode", &R::billing_mode), field("DeletionProtectionEnabled", &R::deletion_protection_enabled),
        field("GlobalSecondaryIndexes", &R::global_secondary_indexes),
        field("GlobalTableSettingsReplicationMode", &R::global_table_settings_replication_mode),
        field("GlobalTableSourceArn", &R::global_table_source_arn), field("KeySchema", &R::key_schema),
        field("LocalSecondaryIndexes", &R::local_secondary_indexes),
        field("OnDemandThroughput", &R::on_demand_throughput),
        field("ProvisionedThroughput", &R::provisioned_throughput), field("ResourcePolicy", &R::resource_policy),
        field("SSESpecification", &R::sse_specification), field("StreamSpecification", &R::stream_specification),
        field("TableClass", &R::table_class), field("TableName", &R::table_name, required),
        field("Tags", &R::tags), field("VectorIndexes", &R::vector_indexes),
        field("WarmThroughput", &R::warm_throughput));
}
constexpr auto describe(bind::Tag<DeleteGlobalSecondaryIndexAction>) {
    using namespace bind;
    return record<DeleteGlobalSecondaryIndexAction>(
        "DeleteGlobalSecondaryIndexAction", field("IndexName", &DeleteGlobalSecondaryIndexAction::index_name, required));
}
constexpr auto describe(bind::Tag<UpdateGlobalSecondaryIndexAction>) {
    using namespace bind;
    using R = UpdateGlobalSecondaryIndexAction;
    return record<R>("UpdateGlobalSecondaryIndexAction", field("IndexName", &R::index_name, required),
                     field("ProvisionedThroughput", &R::provisioned_throughput));
}
constexpr auto describe(bind::Tag<GlobalSecondaryIndexUpdate>) {
    using namespace bind;
    using R = GlobalSecondaryIndexUpdate;
    return record<R>("GlobalSecondaryIndexUpdate", field("Create", &R::create), field("Delete", &R::delete_),
                     field("Update", &R::update));
}
constexpr auto describe(bind::Tag<UpdateTableInput>) {
    using namespace bind;
    using R = UpdateTableInput;
    return record<R>(
        "UpdateTableInput", field("AttributeDefinitions", &R::attribute_definitions),
        field("BillingMode", &R::billing_mode), field("DeletionProtectionEnabled", &R::deletion_protection_enabled),
        field("GlobalSecondaryIndexUpdates", &R::global_secondary_index_updates),
        field("GlobalTableSettingsReplicationMode", &R::global_table_settings_replication_mode),
        field("GlobalTableWitnessUpdates", &R::global_table_witness_updates),
        field("MultiRegionConsistency", &R::multi_region_consistency),
        field("OnDemandThroughput", &R::on_demand_throughput),
        field("ProvisionedThroughput", &R::provisioned_throughput), field("ReplicaUpdates", &R::replica_updates),
        field("SSESpecification", &R::sse_specification), field("StreamSpecification", &R::stream_specification),
        field("TableClass", &R::table_class), field("TableName", &R::table_name, required),
        field("VectorIndexUpdates", &R::vector_index_updates), field("WarmThroughput", &R::warm_throughput));
}
constexpr auto describe(bind::Tag<TableNameInput>) {
    using namespace bind;
    return record<TableNameInput>("TableNameInput", field("TableName", &TableNameInput::table_name, required));
}
constexpr auto describe(bind::Tag<ListTablesInput>) {
    using namespace bind;
    return record<ListTablesInput>("ListTablesInput",
                                   field("ExclusiveStartTableName", &ListTablesInput::exclusive_start_table_name),
                                   field("Limit", &ListTablesInput::limit));
}
constexpr auto describe(bind::Tag<ListTablesOutput>) {
    using namespace bind;
    return record<ListTablesOutput>("ListTablesOutput",
                                    field("LastEvaluatedTableName", &ListTablesOutput::last_evaluated_table_name),
                                    field("TableNames", &ListTablesOutput::table_names));
}

// One description as the answer's only member.
struct TableDescriptionOutput {
    TableDescription table_description;
};
constexpr auto describe(bind::Tag<TableDescriptionOutput>) {
    using namespace bind;
    return record<TableDescriptionOutput>("TableDescriptionOutput",
                                          field("TableDescription", &TableDescriptionOutput::table_description));
}
struct DescribeTableOutput {
    TableDescription table;
};
constexpr auto describe(bind::Tag<DescribeTableOutput>) {
    using namespace bind;
    return record<DescribeTableOutput>("DescribeTableOutput", field("Table", &DescribeTableOutput::table));
}

// --- items -----------------------------------------------------------------------------

constexpr auto describe(bind::Tag<ExpectedAttributeValue>) {
    using namespace bind;
    using R = ExpectedAttributeValue;
    return record<R>("ExpectedAttributeValue", field("AttributeValueList", &R::attribute_value_list),
                     field("ComparisonOperator", &R::comparison_operator), field("Exists", &R::exists),
                     field("Value", &R::value));
}
constexpr auto describe(bind::Tag<AttributeValueUpdate>) {
    using namespace bind;
    return record<AttributeValueUpdate>("AttributeValueUpdate", field("Action", &AttributeValueUpdate::action),
                                        field("Value", &AttributeValueUpdate::value));
}
constexpr auto describe(bind::Tag<Capacity>) {
    using namespace bind;
    return record<Capacity>("Capacity", field("CapacityUnits", &Capacity::capacity_units));
}
constexpr auto describe(bind::Tag<ConsumedCapacity>) {
    using namespace bind;
    using R = ConsumedCapacity;
    return record<R>("ConsumedCapacity", field("CapacityUnits", &R::capacity_units), field("Table", &R::table),
                     field("TableName", &R::table_name));
}
constexpr auto describe(bind::Tag<PutItemInput>) {
    using namespace bind;
    using R = PutItemInput;
    return record<R>(
        "PutItemInput", field("ConditionExpression", &R::condition_expression),
        field("ConditionalOperator", &R::conditional_operator), field("Expected", &R::expected),
        field("ExpressionAttributeNames", &R::expression_attribute_names),
        field("ExpressionAttributeValues", &R::expression_attribute_values), field("Item", &R::item, required),
        field("ReturnConsumedCapacity", &R::return_consumed_capacity),
        field("ReturnItemCollectionMetrics", &R::return_item_collection_metrics),
        field("ReturnValues", &R::return_values),
        field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
        field("TableName", &R::table_name, required));
}
constexpr auto describe(bind::Tag<DeleteItemInput>) {
    using namespace bind;
    using R = DeleteItemInput;
    return record<R>(
        "DeleteItemInput", field("ConditionExpression", &R::condition_expression),
        field("ConditionalOperator", &R::conditional_operator), field("Expected", &R::expected),
        field("ExpressionAttributeNames", &R::expression_attribute_names),
        field("ExpressionAttributeValues", &R::expression_attribute_values), field("Key", &R::key, required),
        field("ReturnConsumedCapacity", &R::return_consumed_capacity),
        field("ReturnItemCollectionMetrics", &R::return_item_collection_metrics),
        field("ReturnValues", &R::return_values),
        field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
        field("TableName", &R::table_name, required));
}
constexpr auto describe(bind::Tag<UpdateItemInput>) {
    using namespace bind;
    using R = UpdateItemInput;
    return record<R>(
        "UpdateItemInput", field("AttributeUpdates", &R::attribute_updates),
        field("ConditionExpression", &R::condition_expression),
        field("ConditionalOperator", &R::conditional_operator), field("Expected", &R::expected),
        field("ExpressionAttributeNames", &R::expression_attribute_names),
        field("ExpressionAttributeValues", &R::expression_attribute_values), field("Key", &R::key, required),
        field("ReturnConsumedCapacity", &R::return_consumed_capacity),
        field("ReturnItemCollectionMetrics", &R::return_item_collection_metrics),
        field("ReturnValues", &R::return_values),
        field("ReturnValuesOnConditionCheckFailure", &R::return_values_on_condition_check_failure),
        field("TableName", &R::table_name, required), field("UpdateExpression", &R::update_expression));
}
constexpr auto describe(bind::Tag<GetItemInput>) {
    using namespace bind;
    using R = GetItemInput;
    return record<R>("GetItemInput", field("AttributesToGet", &R::attributes_to_get),
                     field("ConsistentRead", &R::consistent_read),
                     field("ExpressionAttributeNames", &R::expression_attribute_names), field("Key", &R::key, required),
                     field("ProjectionExpression", &R::projection_expression),
                     field("ReturnConsumedCapacity", &R::return_consumed_capacity),
                     field("TableName", &R::table_name, required));
}
constexpr auto describe(bind::Tag<WriteItemOutput>) {
    using namespace bind;
    return record<WriteItemOutput>("WriteItemOutput", field("Attributes", &WriteItemOutput::attributes, skip_empty),
                                   field("ConsumedCapacity", &WriteItemOutput::consumed_capacity));
}
constexpr auto describe(bind::Tag<GetItemOutput>) {
    using namespace bind;
    return record<GetItemOutput>("GetItemOutput", field("ConsumedCapacity", &GetItemOutput::consumed_capacity),
                                 field("Item", &GetItemOutput::item, skip_empty));
}

// --- operations without members ---------------------------------------------------------

constexpr auto describe(bind::Tag<NoInput>) { return bind::record<NoInput>("NoInput"); }
constexpr auto describe(bind::Tag<DescribeLimitsOutput>) {
    using namespace bind;
    using R = DescribeLimitsOutput;
    return record<R>("DescribeLimitsOutput",
                     field("AccountMaxReadCapacityUnits", &R::account_max_read_capacity_units),
                     field("AccountMaxWriteCapacityUnits", &R::account_max_write_capacity_units),
                     field("TableMaxReadCapacityUnits", &R::table_max_read_capacity_units),
                     field("TableMaxWriteCapacityUnits", &R::table_max_write_capacity_units));
}

}  // namespace velk::dynamodb
