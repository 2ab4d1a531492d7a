// SQS's catalogue row (kit/row.h): what the server knows of SQS, and the
// name, protocol and versions SQS's own code reads.
#pragma once

#include "kit/row.h"

namespace velk::sqs {

// Opens the "sqs" database through the store (SqsService, service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "sqs" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

namespace console {
// GET "/velk-api/sqs/messages" (console.h).
core::Response messages(const kit::ConsoleCall& call);
}  // namespace console

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_handler("/velk-api/sqs/messages", kit::ConsoleMethod::get, &console::messages,
                         "SQS inspection failed"),
};

// The tables of the "sqs" database the inspection console pages through.
inline constexpr std::string_view kQueuesJson[] = {"attributes", "tags"};
inline constexpr std::string_view kMessagesJson[] = {"attrs"};
// A receipt handle deletes its message: the console shows only that there is one.
inline constexpr std::string_view kMessagesMasked[] = {"receipt_handle"};
// Read through views that leave out what a deletion or a purge took
// (storage.cpp), as every call does.
inline constexpr std::string_view kQueuesOrder[] = {"id"};
inline constexpr std::string_view kMessagesOrder[] = {"seq"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "queues", .source = "console_queues", .key_order = kQueuesOrder, .json_columns = kQueuesJson},
    {.table = "messages", .source = "console_messages", .key_order = kMessagesOrder, .json_columns = kMessagesJson,
     .masked_columns = kMessagesMasked},
};

// A send or a delete wakes a waiting long poll at once; what the clock
// alone makes visible (a delay or a visibility timeout ending) is found when
// the poll looks again on its own, every this many milliseconds.
inline constexpr std::string_view kDefaultRepollMs = "100";
inline constexpr std::string_view kDefaultExpirySweepMs = "10000";
inline constexpr kit::ServiceSetting kSettings[] = {
    {"sqs-repoll-ms", "VELK_SQS_REPOLL_MS",
     "Milliseconds between a waiting SQS long poll's own looks for messages whose delay or visibility timeout "
     "ended",
     kDefaultRepollMs},
    // Messages past their retention leave at the next receive or attribute
    // read of their queue, and otherwise at the next sweep.
    {"sqs-expiry-sweep-ms", "VELK_SQS_EXPIRY_SWEEP_MS",
     "Milliseconds between the background deletions of SQS messages past their queue's retention period",
     kDefaultExpirySweepMs},
};

inline constexpr kit::ServiceRow kRow{
    .name = "sqs",
    .rank = 10,
    .protocol = kit::WireProtocol::aws_json_1_0,
    .api_version = "2012-11-05",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .console = kConsoleRoutes,
    .collections = kCollections,
    .console_position = 4,
    .settings = kSettings,
};

}  // namespace velk::sqs
