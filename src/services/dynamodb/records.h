// The records of DynamoDB tables: the settings shapes of a table (key schema,
// attribute definitions, indexes, throughput, stream and encryption settings,
// tags), the stored table (`TableRecord`) and the table description answered
// by the table operations. Field names are the AWS member names in snake case;
// optional members are std::optional, lists are vectors (absent = empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::dynamodb {

struct KeySchemaElement {
    std::string attribute_name;
    std::string key_type;
};

struct AttributeDefinition {
    std::string attribute_name;
    std::string attribute_type;
};

struct Projection {
    std::vector<std::string> non_key_attributes;
    std::optional<std::string> projection_type;
};

struct ProvisionedThroughput {
    std::int64_t read_capacity_units = 0;
    std::int64_t write_capacity_units = 0;
};

struct OnDemandThroughput {
    std::optional<std::int64_t> max_read_request_units;
    std::optional<std::int64_t> max_write_request_units;
};

struct WarmThroughput {
    std::optional<std::int64_t> read_units_per_second;
    std::optional<std::int64_t> write_units_per_second;
};

struct GlobalSecondaryIndex {
    std::string index_name;
    std::vector<KeySchemaElement> key_schema;
    Projection projection;
    std::optional<ProvisionedThroughput> provisioned_throughput;
    std::optional<OnDemandThroughput> on_demand_throughput;
    std::optional<WarmThroughput> warm_throughput;
};

struct LocalSecondaryIndex {
    std::string index_name;
    std::vector<KeySchemaElement> key_schema;
    Projection projection;
};

struct StreamSpecification {
    bool stream_enabled = false;
    std::optional<std::string> stream_view_type;
};

struct SSESpecification {
    std::optional<bool> enabled;
    std::optional<std::string> kms_master_key_id;
    std::optional<std::string> sse_type;
};

struct Tag {
    std::string key;
    std::string value;
};

// One row of `tables`, its JSON columns decoded.
struct TableRecord {
    std::string account_id;
    std::string region;
    std::string name;
    std::string table_id;
    std::int64_t created_at = 0;
    std::vector<KeySchemaElement> key_schema;
    std::vector<AttributeDefinition> attr_defs;
    std::vector<GlobalSecondaryIndex> gsis;
    std::vector<LocalSecondaryIndex> lsis;
    std::string billing_mode;
    std::optional<ProvisionedThroughput> throughput;
    std::optional<StreamSpecification> stream_spec;
    std::vector<Tag> tags;
    std::optional<std::string> ttl_attr;
    bool ttl_enabled = false;
    bool deletion_protection = false;
    std::optional<SSESpecification> sse;
    std::optional<std::string> table_class;
    bool pitr = false;
};

// --- table descriptions ----------------------------------------------------------

struct ProvisionedThroughputDescription {
    std::int64_t number_of_decreases_today = 0;
    std::int64_t read_capacity_units = 0;
    std::int64_t write_capacity_units = 0;
};

struct BillingModeSummary {
    std::string billing_mode;
    std::int64_t last_update_to_pay_per_request_date_time = 0;
};

struct GlobalSecondaryIndexDescription {
    bool backfilling = false;
    std::string index_arn;
    std::string index_name;
    std::int64_t index_size_bytes = 0;
    std::string index_status;
    std::int64_t item_count = 0;
    std::vector<KeySchemaElement> key_schema;
    Projection projection;
    ProvisionedThroughputDescription provisioned_throughput;
};

struct LocalSecondaryIndexDescription {
    std::string index_arn;
    std::string index_name;
    std::int64_t index_size_bytes = 0;
    std::int64_t item_count = 0;
    std::vector<KeySchemaElement> key_schema;
    Projection projection;
};

struct SSEDescription {
    std::optional<std::string> kms_master_key_arn;
    std::optional<std::string> sse_type;
    std::optional<std::string> status;
};

struct TableClassSummary {
    std::optional<std::string> table_class;
};

struct TableDescription {
    std::vector<AttributeDefinition> attribute_definitions;
    std::optional<BillingModeSummary> billing_mode_summary;
    std::int64_t creation_date_time = 0;
    bool deletion_protection_enabled = false;
    std::vector<GlobalSecondaryIndexDescription> global_secondary_indexes;
    std::int64_t item_count = 0;
    std::vector<KeySchemaElement> key_schema;
    std::optional<std::string> latest_stream_arn;
    std::optional<std::string> latest_stream_label;
    std::vector<LocalSecondaryIndexDescription> local_secondary_indexes;
    ProvisionedThroughputDescription provisioned_throughput;
    std::optional<SSEDescription> sse_description;
    std::optional<StreamSpecification> stream_specification;
    std::string table_arn;
    std::optional<TableClassSummary> table_class_summary;
    std::string table_id;
    std::string table_name;
    std::int64_t table_size_bytes = 0;
    std::string table_status;
};

}  // namespace velk::dynamodb
