// The many-item and setting operations of DynamoDB over the records generated
// from the service model (generated_shapes.h; AWS member names in snake
// case): Query and Scan, batches, transactions, time to live, continuous
// backups, tags, backups and restores, and DescribeEndpoints. Like the single-item operations, each runs its whole
// body in one store transaction: a failure anywhere rolls everything back.
#pragma once

#include "services/dynamodb/operations.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::dynamodb {

using generated::BackupDescription;
using generated::BackupDetails;
using generated::BackupSummary;
using generated::BatchGetItemInput;
using generated::BatchGetItemOutput;
using generated::BatchWriteItemInput;
using generated::BatchWriteItemOutput;
using generated::Condition;
using generated::ConditionCheck;
using generated::ContinuousBackupsDescription;
using generated::CreateBackupInput;
using generated::CreateBackupOutput;
using generated::Delete;
using generated::DeleteBackupInput;
using generated::DeleteBackupOutput;
using generated::DeleteRequest;
using generated::DescribeBackupInput;
using generated::DescribeBackupOutput;
using generated::DescribeContinuousBackupsInput;
using generated::DescribeContinuousBackupsOutput;
using generated::DescribeEndpointsRequest;
using generated::DescribeEndpointsResponse;
using generated::DescribeTimeToLiveInput;
using generated::DescribeTimeToLiveOutput;
using generated::Endpoint;
using generated::Get;
using generated::ItemResponse;
using generated::KeysAndAttributes;
using generated::ListBackupsInput;
using generated::ListBackupsOutput;
using generated::ListTagsOfResourceInput;
using generated::ListTagsOfResourceOutput;
using generated::PointInTimeRecoveryDescription;
using generated::PointInTimeRecoverySpecification;
using generated::Put;
using generated::PutRequest;
using generated::QueryInput;
using generated::QueryOutput;
using generated::RestoreTableFromBackupInput;
using generated::RestoreTableToPointInTimeInput;
using generated::ScanInput;
using generated::ScanOutput;
using generated::SourceTableDetails;
using generated::TagResourceInput;
using generated::TimeToLiveDescription;
using generated::TimeToLiveSpecification;
using generated::TransactGetItem;
using generated::TransactGetItemsInput;
using generated::TransactGetItemsOutput;
using generated::TransactWriteItem;
using generated::TransactWriteItemsInput;
using generated::TransactWriteItemsOutput;
using generated::UntagResourceInput;
using generated::Update;
using generated::UpdateContinuousBackupsInput;
using generated::UpdateContinuousBackupsOutput;
using generated::UpdateTimeToLiveInput;
using generated::UpdateTimeToLiveOutput;
using generated::WriteRequest;

// --- Query and Scan ----------------------------------------------------------------------

core::Result<QueryOutput> handle_Query(ServiceState& s, const core::RequestContext& ctx, QueryInput in);
core::Result<ScanOutput> handle_Scan(ServiceState& s, const core::RequestContext& ctx, ScanInput in);

// --- batches -------------------------------------------------------------------------------

core::Result<BatchGetItemOutput> handle_BatchGetItem(ServiceState& s, const core::RequestContext& ctx,
                                                     BatchGetItemInput in);
core::Result<BatchWriteItemOutput> handle_BatchWriteItem(ServiceState& s, const core::RequestContext& ctx,
                                                         BatchWriteItemInput in);

// --- transactions ----------------------------------------------------------------------------

core::Result<TransactGetItemsOutput> handle_TransactGetItems(ServiceState& s, const core::RequestContext& ctx,
                                                             TransactGetItemsInput in);
core::Result<TransactWriteItemsOutput> handle_TransactWriteItems(ServiceState& s, const core::RequestContext& ctx,
                                                                 TransactWriteItemsInput in);

// --- time to live, continuous backups, tags -----------------------------------------------------

core::Result<UpdateTimeToLiveOutput> handle_UpdateTimeToLive(ServiceState& s, const core::RequestContext& ctx,
                                                             UpdateTimeToLiveInput in);
core::Result<DescribeTimeToLiveOutput> handle_DescribeTimeToLive(ServiceState& s, const core::RequestContext& ctx,
                                                                 DescribeTimeToLiveInput in);
core::Result<UpdateContinuousBackupsOutput> handle_UpdateContinuousBackups(ServiceState& s,
                                                                           const core::RequestContext& ctx,
                                                                           UpdateContinuousBackupsInput in);
core::Result<DescribeContinuousBackupsOutput> handle_DescribeContinuousBackups(ServiceState& s,
                                                                               const core::RequestContext& ctx,
                                                                               DescribeContinuousBackupsInput in);
core::Result<void> handle_TagResource(ServiceState& s, const core::RequestContext& ctx, TagResourceInput in);
core::Result<void> handle_UntagResource(ServiceState& s, const core::RequestContext& ctx, UntagResourceInput in);
core::Result<ListTagsOfResourceOutput> handle_ListTagsOfResource(ServiceState& s, const core::RequestContext& ctx,
                                                                 ListTagsOfResourceInput in);

// --- backups and restores ------------------------------------------------------------------------

core::Result<CreateBackupOutput> handle_CreateBackup(ServiceState& s, const core::RequestContext& ctx,
                                                     CreateBackupInput in);
core::Result<DescribeBackupOutput> handle_DescribeBackup(ServiceState& s, const core::RequestContext& ctx,
                                                         DescribeBackupInput in);
core::Result<DeleteBackupOutput> handle_DeleteBackup(ServiceState& s, const core::RequestContext& ctx,
                                                     DeleteBackupInput in);
core::Result<ListBackupsOutput> handle_ListBackups(ServiceState& s, const core::RequestContext& ctx,
                                                   ListBackupsInput in);
core::Result<TableDescription> handle_RestoreTableFromBackup(ServiceState& s, const core::RequestContext& ctx,
                                                             RestoreTableFromBackupInput in);
core::Result<TableDescription> handle_RestoreTableToPointInTime(ServiceState& s, const core::RequestContext& ctx,
                                                                RestoreTableToPointInTimeInput in);

// --- endpoint discovery ----------------------------------------------------------------------------

// The address the request came to (never a public AWS host: an SDK with
// endpoint discovery would send its traffic there).
core::Result<DescribeEndpointsResponse> handle_DescribeEndpoints(ServiceState& s, const core::RequestContext& ctx,
                                                                 DescribeEndpointsRequest in);

}  // namespace velk::dynamodb
