// The DynamoDB operation table (awsJson 1.0, x-amz-target
// "DynamoDB_20120810.{Operation}") and the service's entry over it. Each row
// names the handler of its operation; the handlers live with their resource
// (tables.cpp, items.cpp, query.cpp, batch.cpp, transact.cpp,
// table_settings.cpp, backups.cpp).
#include "core/store.h"
#include "kit/entry.h"
#include "kit/runner.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/generated_operations.h"
#include "services/dynamodb/generated_tables.h"
#include "services/dynamodb/index_store.h"
#include "services/dynamodb/operations_more.h"
#include "services/dynamodb/service.h"

#include <spdlog/spdlog.h>

#include <chrono>

namespace velk::dynamodb {

namespace {

// The table operations give one TableDescription; the wire answers it as the
// only member of the operation's result record `Out`.
template <class Out, auto Handler>
struct AnsweredAs;
template <class Out, class In,
          core::Result<TableDescription> (*Handler)(ServiceState&, const core::RequestContext&, In)>
struct AnsweredAs<Out, Handler> {
    static core::Result<Out> run(ServiceState& s, const core::RequestContext& ctx, In in) {
        auto d = VELK_TRY(Handler(s, ctx, std::move(in)));
        return Out{std::move(d)};
    }
};
template <class Out, auto Handler>
constexpr auto answered_as = &AnsweredAs<Out, Handler>::run;

using velk::kit::frees;
using velk::kit::quick;
using velk::kit::op;

constexpr velk::kit::Operation<ServiceState> kRows[] = {
    op<handle_BatchGetItem>("BatchGetItem"),
    op<handle_BatchWriteItem>("BatchWriteItem"),
    op<handle_CreateBackup>("CreateBackup"),
    op<answered_as<generated::CreateTableOutput, handle_CreateTable>>("CreateTable"),
    op<handle_DeleteBackup>("DeleteBackup", frees),
    op<handle_DeleteItem>("DeleteItem", frees),
    op<answered_as<generated::DeleteTableOutput, handle_DeleteTable>>("DeleteTable", frees),
    op<handle_DescribeBackup>("DescribeBackup"),
    op<handle_DescribeContinuousBackups>("DescribeContinuousBackups"),
    op<handle_DescribeEndpoints>("DescribeEndpoints"),
    op<handle_DescribeLimits>("DescribeLimits"),
    op<answered_as<generated::DescribeTableOutput, handle_DescribeTable>>("DescribeTable"),
    op<handle_DescribeTimeToLive>("DescribeTimeToLive"),
    op<handle_GetItem>("GetItem", quick),
    op<handle_ListBackups>("ListBackups"),
    op<handle_ListTables>("ListTables"),
    op<handle_ListTagsOfResource>("ListTagsOfResource"),
    op<handle_PutItem>("PutItem", quick),
    op<handle_Query>("Query"),
    op<answered_as<generated::RestoreTableFromBackupOutput, handle_RestoreTableFromBackup>>("RestoreTableFromBackup"),
    op<answered_as<generated::RestoreTableToPointInTimeOutput, handle_RestoreTableToPointInTime>>("RestoreTableToPointInTime"),
    op<handle_Scan>("Scan"),
    op<handle_TagResource>("TagResource"),
    op<handle_TransactGetItems>("TransactGetItems"),
    op<handle_TransactWriteItems>("TransactWriteItems"),
    op<handle_UntagResource>("UntagResource"),
    op<handle_UpdateContinuousBackups>("UpdateContinuousBackups"),
    op<handle_UpdateItem>("UpdateItem", quick),
    op<answered_as<generated::UpdateTableOutput, handle_UpdateTable>>("UpdateTable"),
    op<handle_UpdateTimeToLive>("UpdateTimeToLive"),
};
constexpr auto kOperations = velk::kit::with_rows(dynamodb::generated::model_operations<ServiceState>, kRows);
static_assert(std::size(kOperations) == 58);

constexpr velk::kit::Table<ServiceState> kTable{kRow.name, kOperations, kRow.storage_error_code};

constexpr velk::kit::JsonOptions kJson{.version = kRow.json_version(), .storage_error_code = kRow.storage_error_code};
constexpr kit::Storage kStorage{&db::migrations, &db::delete_all_rows};
constexpr auto kEntry = kit::json_entry<kTable, kJson>();

}  // namespace

core::Result<std::shared_ptr<DynamoDbService>> DynamoDbService::create(core::store::Store& store) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    VELK_TRY(db->when_open(&table::finish_cut_deletions));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(db);
    return std::make_shared<DynamoDbService>(std::move(state));
}

DynamoDbService::DynamoDbService(std::shared_ptr<ServiceState> state)
    : ServiceBase(kRow, kStorage, kEntry, state->db, state) {
    // A pass that finds no index to build reads one small table.
    run_in_background("velk-ddb-index", std::chrono::milliseconds(200), &DynamoDbService::build_indexes);
}

void DynamoDbService::build_indexes() {
    // Pieces of 500 items for half a second at most: a stop waits for one
    // pass, and every other writer gets the database between two pieces.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        auto more = indexes::build_some(*state_->db, 500, 1);
        if (!more) {
            spdlog::warn("building DynamoDB secondary indexes failed error=\"{}\"", more.error().display());
            return;
        }
        if (!*more || std::chrono::steady_clock::now() >= until) return;
    }
}

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(DynamoDbService::create(deps.store));
}

core::Result<void> DynamoDbService::reset() { return reset_all(*state_); }

}  // namespace velk::dynamodb
