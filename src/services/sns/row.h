// SNS's catalogue row (kit/row.h): what the server knows of SNS, and the
// name, protocol and XML namespace SNS's own code reads.
#pragma once

#include "kit/row.h"

namespace velk::sns {

// SNS delivers into the queue-delivery interface of a service built before
// it (services/sqs/delivery.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "sns" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

namespace console {
// GET "/velk-api/sns/sms-messages" (console.h).
core::Response sms_messages(const kit::ConsoleCall& call);
}  // namespace console

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_handler("/velk-api/sns/sms-messages", kit::ConsoleMethod::get, &console::sms_messages,
                         "SNS inspection failed"),
};

// The tables of the "sns" database the inspection console pages through.
inline constexpr std::string_view kTopicsJson[] = {"attributes", "tags"};
inline constexpr std::string_view kSubscriptionsJson[] = {"attributes"};
inline constexpr std::string_view kSmsMessagesJson[] = {"record"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "topics", .json_columns = kTopicsJson},
    {.table = "subscriptions", .json_columns = kSubscriptionsJson},
    {.table = "sms_messages", .json_columns = kSmsMessagesJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "sns",
    .rank = 110,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "http://sns.amazonaws.com/doc/2010-03-31/",
    .api_version = "2010-03-31",
    .storage_error_code = "InternalError",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .console = kConsoleRoutes,
    .collections = kCollections,
    .console_position = 8,
};

}  // namespace velk::sns
