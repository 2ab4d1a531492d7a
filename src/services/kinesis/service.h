// The Kinesis service object: the awsJson 1.1 entry and the operations velk
// carries out on streams, shards, records, consumers and stream settings.
//
// All state lives in the "kinesis" database; the object holds its handle
// and what puts kept of their streams (PutTargets). Every operation runs as
// one transaction under the database's locks, so Kinesis calls are
// serialised and a failed call leaves nothing behind. Every method may be called from any thread.
#pragma once

#include "core/commit_group.h"
#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/kinesis/generated_declarations.h"
#include "services/kinesis/row.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::kinesis {

namespace service {
struct PutTarget;
}

// What puts read of their streams (the open shards' hash ranges, the
// retention period, the encryption type), kept between puts: parsing the
// stream's document and its shards' ranges for every put would cost more
// than placing a record. Filled and read only by puts, which run under the
// database lock; every other write transaction drops it under that lock
// (stream.h, `in_transaction`), so a put never sees a document older than
// the last committed change.
class PutTargets {
public:
    std::shared_ptr<const service::PutTarget> find(const std::string& key) const;
    void keep(std::string key, std::shared_ptr<const service::PutTarget> target);
    void changed();

private:
    static constexpr std::size_t kMaxTargets = 1024;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const service::PutTarget>> targets_;  // guarded by mu_
};

class KinesisService final : public kit::ServiceBase<KinesisService> {
public:
    // Opens the "kinesis" database through the store, migrating it when needed.
    static core::Result<std::shared_ptr<KinesisService>> create(core::store::Store& store);
    explicit KinesisService(std::shared_ptr<core::store::ServiceDb> db);

    // Puts of records share commits (core/commit_group.h): many small
    // writers would otherwise hand the database lock from thread to thread
    // for every record.
    core::store::CommitGroup puts;
    PutTargets put_targets;

    // Empties the database and what puts kept of it.
    core::Result<void> reset() override;
};

namespace service {

using S = KinesisService;
using Ctx = core::RequestContext;

// ---- streams (streams.cpp) ----
core::Result<void> create_stream(S& s, const Ctx& ctx, model::CreateStreamInput req);
core::Result<void> delete_stream(S& s, const Ctx& ctx, model::DeleteStreamInput req);
core::Result<model::DescribeStreamOutput> describe_stream(S& s, const Ctx& ctx, model::DescribeStreamInput req);
core::Result<model::DescribeStreamSummaryOutput> describe_stream_summary(S& s, const Ctx& ctx,
                                                                         model::DescribeStreamSummaryInput req);
core::Result<model::ListStreamsOutput> list_streams(S& s, const Ctx& ctx, model::ListStreamsInput req);
core::Result<model::DescribeLimitsOutput> describe_limits(S& s, const Ctx& ctx, model::DescribeLimitsInput req);

// ---- settings (settings.cpp) ----
core::Result<void> add_tags_to_stream(S& s, const Ctx& ctx, model::AddTagsToStreamInput req);
core::Result<void> remove_tags_from_stream(S& s, const Ctx& ctx, model::RemoveTagsFromStreamInput req);
core::Result<model::ListTagsForStreamOutput> list_tags_for_stream(S& s, const Ctx& ctx,
                                                                  model::ListTagsForStreamInput req);
core::Result<void> increase_stream_retention_period(S& s, const Ctx& ctx,
                                                    model::IncreaseStreamRetentionPeriodInput req);
core::Result<void> decrease_stream_retention_period(S& s, const Ctx& ctx,
                                                    model::DecreaseStreamRetentionPeriodInput req);
core::Result<void> start_stream_encryption(S& s, const Ctx& ctx, model::StartStreamEncryptionInput req);
core::Result<void> stop_stream_encryption(S& s, const Ctx& ctx, model::StopStreamEncryptionInput req);
core::Result<model::EnhancedMonitoringOutput> enable_enhanced_monitoring(S& s, const Ctx& ctx,
                                                                         model::EnableEnhancedMonitoringInput req);
core::Result<model::EnhancedMonitoringOutput> disable_enhanced_monitoring(S& s, const Ctx& ctx,
                                                                          model::DisableEnhancedMonitoringInput req);
core::Result<void> update_stream_mode(S& s, const Ctx& ctx, model::UpdateStreamModeInput req);

// ---- shards (shards.cpp) ----
core::Result<model::ListShardsOutput> list_shards(S& s, const Ctx& ctx, model::ListShardsInput req);
core::Result<void> split_shard(S& s, const Ctx& ctx, model::SplitShardInput req);
core::Result<void> merge_shards(S& s, const Ctx& ctx, model::MergeShardsInput req);
core::Result<model::UpdateShardCountOutput> update_shard_count(S& s, const Ctx& ctx, model::UpdateShardCountInput req);

// ---- consumers (consumers.cpp) ----
core::Result<model::RegisterStreamConsumerOutput> register_stream_consumer(S& s, const Ctx& ctx,
                                                                           model::RegisterStreamConsumerInput req);
core::Result<model::DescribeStreamConsumerOutput> describe_stream_consumer(S& s, const Ctx& ctx,
                                                                           model::DescribeStreamConsumerInput req);
core::Result<void> deregister_stream_consumer(S& s, const Ctx& ctx, model::DeregisterStreamConsumerInput req);
core::Result<model::ListStreamConsumersOutput> list_stream_consumers(S& s, const Ctx& ctx,
                                                                     model::ListStreamConsumersInput req);

// ---- records (records.cpp) ----
core::Result<model::PutRecordOutput> put_record(S& s, const Ctx& ctx, model::PutRecordInput req);
core::Result<model::PutRecordsOutput> put_records(S& s, const Ctx& ctx, model::PutRecordsInput req);
core::Result<model::GetShardIteratorOutput> get_shard_iterator(S& s, const Ctx& ctx, model::GetShardIteratorInput req);
core::Result<model::GetRecordsOutput> get_records(S& s, const Ctx& ctx, model::GetRecordsInput req);

}  // namespace service

}  // namespace velk::kinesis
