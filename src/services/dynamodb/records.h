// The records of DynamoDB tables: the settings shapes of a table (key schema,
// attribute definitions, indexes, throughput, stream and encryption settings,
// tags) and the table description the table operations answer, all generated
// from the service model (generated_shapes.h), and the stored table
// (`TableRecord`).
#pragma once

#include "services/dynamodb/generated_shapes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::dynamodb {

using generated::AttributeDefinition;
using generated::GlobalSecondaryIndex;
using generated::KeySchemaElement;
using generated::LocalSecondaryIndex;
using generated::OnDemandThroughput;
using generated::Projection;
using generated::ProvisionedThroughput;
using generated::SSESpecification;
using generated::StreamSpecification;
using generated::Tag;
using generated::WarmThroughput;

using generated::BillingModeSummary;
using generated::GlobalSecondaryIndexDescription;
using generated::LocalSecondaryIndexDescription;
using generated::ProvisionedThroughputDescription;
using generated::SSEDescription;
using generated::TableClassSummary;
using generated::TableDescription;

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
    // Being deleted: described as DELETING, found by nothing else, never
    // listed, and gone after the next start at the latest.
    bool deleting = false;
};

}  // namespace velk::dynamodb
