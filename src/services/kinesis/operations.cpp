// The Kinesis operation table: every operation of the model with a JSON
// request, in ascending order of name. Rows without a function of the
// service read their request (so malformed input gets its 400) and answer
// 501.
#include "services/kinesis/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/kinesis/generated_operations.h"
#include "services/kinesis/generated_tables.h"
#include "services/kinesis/service.h"

namespace velk::kinesis::model {

namespace {

namespace kit = velk::kit;
namespace op = service;
using S = KinesisService;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<S> kRows[] = {
    kit::op<op::add_tags_to_stream>("AddTagsToStream"),
    kit::op<op::create_stream>("CreateStream"),
    kit::op<op::decrease_stream_retention_period>("DecreaseStreamRetentionPeriod", kit::frees),
    kit::op<op::delete_stream>("DeleteStream", kit::frees),
    kit::op<op::deregister_stream_consumer>("DeregisterStreamConsumer", kit::frees),
    kit::op<op::describe_limits>("DescribeLimits"),
    kit::op<op::describe_stream>("DescribeStream"),
    kit::op<op::describe_stream_consumer>("DescribeStreamConsumer"),
    kit::op<op::describe_stream_summary>("DescribeStreamSummary"),
    kit::op<op::disable_enhanced_monitoring>("DisableEnhancedMonitoring"),
    kit::op<op::enable_enhanced_monitoring>("EnableEnhancedMonitoring"),
    kit::op<op::get_records>("GetRecords"),
    kit::op<op::get_shard_iterator>("GetShardIterator"),
    kit::op<op::increase_stream_retention_period>("IncreaseStreamRetentionPeriod"),
    kit::op<op::list_shards>("ListShards"),
    kit::op<op::list_stream_consumers>("ListStreamConsumers"),
    kit::op<op::list_streams>("ListStreams"),
    kit::op<op::list_tags_for_stream>("ListTagsForStream"),
    kit::op<op::merge_shards>("MergeShards"),
    kit::op<op::put_record>("PutRecord", kit::quick),
    kit::op<op::put_records>("PutRecords", kit::quick),
    kit::op<op::register_stream_consumer>("RegisterStreamConsumer"),
    kit::op<op::remove_tags_from_stream>("RemoveTagsFromStream", kit::frees),
    kit::op<op::split_shard>("SplitShard"),
    kit::op<op::start_stream_encryption>("StartStreamEncryption"),
    kit::op<op::stop_stream_encryption>("StopStreamEncryption"),
    kit::op<op::update_shard_count>("UpdateShardCount"),
    kit::op<op::update_stream_mode>("UpdateStreamMode"),
};
constexpr auto kOperations = kit::with_rows(kinesis::model::model_operations<S>, kRows);

constexpr kit::Table<S> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Table<S>& operation_table() { return kTable; }

const velk::kit::Entry<KinesisService>& entry() {
    static constexpr auto kEntry = velk::kit::json_entry<kTable, kJson>();
    return kEntry;
}

}  // namespace velk::kinesis::model
