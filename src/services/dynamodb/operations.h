// The DynamoDB table and item operations over the request and result records
// generated from the service model (generated_shapes.h; AWS member names in
// snake case). Each `handle_` function runs its
// whole body in one store transaction of the service's database: a failure
// anywhere rolls everything back and is answered; nothing of a failed request
// stays. The bodies (`put_item`, `update_item`, ...) take an open connection so
// batch and transaction operations can run them inside their own transaction.
#pragma once

#include "core/commit_group.h"
#include "core/error.h"
#include "core/request.h"
#include "services/dynamodb/attribute_value.h"
#include "services/dynamodb/keys.h"
#include "services/dynamodb/records.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velk::core::store {
class ServiceDb;
}
namespace velk::core::sqlite {
class Connection;
}

namespace velk::dynamodb {

struct LoadedTable {
    TableRecord record;
    TableKeys keys;
    // Its global and local secondary indexes.
    std::vector<IndexKeys> indexes;
};

// Tables as the item operations last loaded them, so that a busy table is
// not read and decoded on every request. Shared by the writers (under the
// database lock) and the reads, which run beside them on read connections.
// Every operation that writes `tables` empties it when it begins and again
// when it ends, whatever its outcome, and nothing is kept or found while one
// runs. A read keeps or finds an entry only while the cache is still at the
// stamp taken before its snapshot began: then no table changed in between,
// and the entry agrees with what the read sees.
class TableCache {
public:
    std::uint64_t stamp() const;
    std::shared_ptr<const LoadedTable> find(const std::string& key, std::uint64_t stamp) const;
    void put(const std::string& key, std::shared_ptr<const LoadedTable> table, std::uint64_t stamp);
    void begin_change();
    void end_change();

private:
    static constexpr std::size_t kMaxTables = 1024;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<const LoadedTable>> tables_;  // guarded by mu_
    std::uint64_t generation_ = 0;                                      // guarded by mu_
    int changing_ = 0;                                                  // guarded by mu_
};

// What every operation works on: the handle of the "dynamodb" database.
struct ServiceState {
    std::shared_ptr<core::store::ServiceDb> db;
    TableCache tables;
    // The single-item writes share commits: under concurrent load one holder
    // of the database lock runs many of them, each in a savepoint of its own,
    // and writes the log once.
    core::store::CommitGroup writes;
};

// Starts the read transaction's snapshot.
core::Result<void> begin_snapshot(core::sqlite::Connection& c);

// Runs `body(connection, stamp)` as one read transaction on a read
// connection of the service database, beside the writers. `stamp` is the
// table cache's, taken before the snapshot, which the first statement fixes.
template <class F>
auto reading(ServiceState& s, F&& body) {
    const std::uint64_t stamp = s.tables.stamp();
    return s.db->with_read([&](core::sqlite::Connection& c) -> decltype(body(c, stamp)) {
        // Fixes the snapshot now, before a table is found in the cache.
        VELK_TRY(begin_snapshot(c));
        return body(c, stamp);
    });
}

// While it lives, `tables` is being written: the table cache is emptied as
// it begins and again as it ends, whatever the outcome.
class TablesChange {
public:
    explicit TablesChange(TableCache& cache) : cache_(cache) { cache_.begin_change(); }
    ~TablesChange() { cache_.end_change(); }
    TablesChange(const TablesChange&) = delete;
    TablesChange& operator=(const TablesChange&) = delete;

private:
    TableCache& cache_;
};

// Runs a body that writes `tables` as one transaction (TablesChange).
template <class F>
auto writing_tables(ServiceState& s, F&& body) {
    TablesChange change(s.tables);
    return s.db->with_transaction(std::forward<F>(body));
}

using ValueMap = std::map<std::string, AttributeValue>;
using NameMap = std::map<std::string, std::string>;

// --- errors --------------------------------------------------------------------------

core::AwsError validation_error(std::string message);
// "One or more parameter values were invalid: {message}"
core::AwsError invalid_parameter_error(std::string_view message);
core::AwsError resource_not_found(std::string message = "Requested resource not found");
// 400 "TableNotFoundException" for `name` (the backup and settings operations).
core::AwsError table_not_found(std::string_view name);

using generated::AttributeValueUpdate;
using generated::Capacity;
using generated::ConsumedCapacity;
using generated::CreateGlobalSecondaryIndexAction;
using generated::CreateTableInput;
using generated::DeleteGlobalSecondaryIndexAction;
using generated::DeleteItemInput;
using generated::DeleteItemOutput;
using generated::DeleteTableInput;
using generated::DescribeLimitsInput;
using generated::DescribeLimitsOutput;
using generated::DescribeTableInput;
using generated::ExpectedAttributeValue;
using generated::GetItemInput;
using generated::GetItemOutput;
using generated::GlobalSecondaryIndexUpdate;
using generated::ListTablesInput;
using generated::ListTablesOutput;
using generated::PutItemInput;
using generated::PutItemOutput;
using generated::UpdateGlobalSecondaryIndexAction;
using generated::UpdateItemInput;
using generated::UpdateItemOutput;
using generated::UpdateTableInput;

// --- tables ----------------------------------------------------------------------------

core::Result<TableDescription> handle_CreateTable(ServiceState& s, const core::RequestContext& ctx, CreateTableInput in);
core::Result<TableDescription> handle_DescribeTable(ServiceState& s, const core::RequestContext& ctx,
                                                    DescribeTableInput in);
core::Result<TableDescription> handle_DeleteTable(ServiceState& s, const core::RequestContext& ctx, DeleteTableInput in);
core::Result<TableDescription> handle_UpdateTable(ServiceState& s, const core::RequestContext& ctx, UpdateTableInput in);
core::Result<ListTablesOutput> handle_ListTables(ServiceState& s, const core::RequestContext& ctx, ListTablesInput in);

// The account's and every table's throughput limits, fixed.
core::Result<DescribeLimitsOutput> handle_DescribeLimits(ServiceState& s, const core::RequestContext& ctx,
                                                         DescribeLimitsInput in);

namespace table {
// The table named by a plain name or an ARN (table, index or stream ARN);
// a table being deleted only `deleting_too`.
core::Result<std::optional<TableRecord>> load_table(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                                    std::string_view table_name, bool deleting_too = false);
// Deletes the table `table_id` marked as being deleted: its items in pieces
// that each fit in the space reserve, then its row.
core::Result<void> finish_deleting(ServiceState& s, const std::string& table_id);
// Finishes every deletion a stop or a kill cut; run as the database opens.
core::Result<void> finish_cut_deletions(core::store::ServiceDb& db);
// The account, region and name a TableName text selects, as one cache key.
std::string table_cache_key(const core::RequestContext& ctx, std::string_view table_name);
core::Result<TableKeys> key_schema_of(const TableRecord& record, const std::vector<KeySchemaElement>& key_schema);
core::Result<TableDescription> write_table_description(const TableRecord& record, core::sqlite::Connection& c);
std::string table_arn(const TableRecord& record);
}  // namespace table

namespace tables {
core::Result<void> validate_key_schema(const std::vector<KeySchemaElement>& key_schema, std::string_view name);
// CreateTable's name rules; `member` names the member in the messages.
core::Result<void> validate_table_name(std::string_view name, std::string_view member);
}  // namespace tables

// --- items -----------------------------------------------------------------------------

// PutItem, DeleteItem and UpdateItem answer the same members; the item
// bodies give PutItem's record and each operation answers it as its own.
using WriteItemOutput = PutItemOutput;

core::Result<PutItemOutput> handle_PutItem(ServiceState& s, const core::RequestContext& ctx, PutItemInput in);
core::Result<DeleteItemOutput> handle_DeleteItem(ServiceState& s, const core::RequestContext& ctx, DeleteItemInput in);
core::Result<UpdateItemOutput> handle_UpdateItem(ServiceState& s, const core::RequestContext& ctx, UpdateItemInput in);
core::Result<GetItemOutput> handle_GetItem(ServiceState& s, const core::RequestContext& ctx, GetItemInput in);

// `cache` may be null (no caching).
core::Result<WriteItemOutput> put_item(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                       const PutItemInput& in, TableCache* cache = nullptr);
core::Result<WriteItemOutput> delete_item(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                          const DeleteItemInput& in, TableCache* cache = nullptr);
core::Result<WriteItemOutput> update_item(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                          const UpdateItemInput& in, TableCache* cache = nullptr);
// DeleteItem's checks and condition without the delete (a transaction's
// ConditionCheck): ConditionalCheckFailedException when the condition fails.
core::Result<void> check_item_condition(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                        const DeleteItemInput& in, TableCache* cache = nullptr);

// Legacy comparison operators of Expected, QueryFilter and ScanFilter.
core::Result<bool> evaluate_comparison_operator(std::string_view op, const AttributeValue* value,
                                                const std::vector<AttributeValue>& args);

// The service reset: every table, item and backup removed.
core::Result<void> reset_all(ServiceState& s);

}  // namespace velk::dynamodb
