// SQS's console endpoint GET "/velk-api/sqs/messages" (declared in its row):
// every stored queue, narrowed by `account`, `region` or `QueueUrl`, with
// every stored message close to the SQS message shape plus its visibility.
// It reads the "sqs" database through its raw connection under the
// database's lock, without a transaction, and changes nothing: looking does
// not receive a message, move its visibility or count a receive.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/sqs/row.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::sqs::console {

// The queue a `QueueUrl` parameter names: its name and, when the URL or path
// holds one, its account id.
struct QueueFilter {
    std::optional<std::string> account_id;
    std::string name;
};
QueueFilter queue_filter(std::string_view queue_url);

// The listing as JSON text, on a locked connection: {"messages":{account:
// {region:{url:[message,...]}}}}; `endpoint` ("http://host:port") makes the
// URLs of queues when no `QueueUrl` was given; `now_ms` decides IsVisible.
core::Result<std::string> list_messages(core::sqlite::Connection& db, const core::Request& request,
                                        std::string_view endpoint, std::int64_t now_ms);

// The handler.
core::Response messages(const kit::ConsoleCall& call);

}  // namespace velk::sqs::console
