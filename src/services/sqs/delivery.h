// What SQS offers other services in process for delivering into its queues
// (SNS fan-out, EventBridge targets): one call, by queue ARN. A service that
// delivers finds the implementation among the services built before it
// (`kit::find_implementation<sqs::QueueDelivery>`), so it depends on this
// header only, not on SQS's service class, storage or name.
//
// Implementations may be called from any thread.
#pragma once

#include "core/error.h"
#include "services/sqs/records.h"

#include <optional>
#include <string>
#include <string_view>

namespace velk::sqs {

class QueueDelivery {
public:
    virtual ~QueueDelivery() = default;

    // Stores a message in the queue the ARN names, as a SendMessage with
    // these values would; false when the ARN names no SQS queue. The
    // queue's own refusals (a FIFO queue without a group id, a body over its
    // size limit) are errors.
    virtual core::Result<bool> deliver_to_queue_arn(std::string_view queue_arn, std::string body,
                                                    AttributeMap attributes, std::optional<std::string> group_id,
                                                    std::optional<std::string> dedup_id) = 0;
};

}  // namespace velk::sqs
