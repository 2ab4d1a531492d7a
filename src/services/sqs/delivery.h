// What SQS offers other services in process for delivering into its queues
// (SNS fan-out, EventBridge targets): one call, by queue ARN. A service that
// delivers finds the implementation among the services built before it
// (`kit::find_implementation<sqs::QueueDelivery>`), so it depends on this
// header only, not on SQS's service class, storage or name.
//
// Implementations may be called from any thread.
#pragma once

#include "core/error.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sqs {

// One message attribute as a delivering service hands it in: its data type
// and its string or binary value (blobs hold the decoded bytes). The
// delivery's own type rather than SQS's wire record, so that a caller
// compiles against this header alone.
struct DeliveryAttribute {
    std::string data_type;
    std::optional<std::string> string_value;
    std::optional<std::string> binary_value;
};

// By attribute name, in ascending byte order.
using DeliveryAttributes = std::map<std::string, DeliveryAttribute>;

// One message for the queue `queue_arn` names, with the values a
// SendMessage would give it.
struct QueueMessage {
    std::string queue_arn;
    std::string body;
    DeliveryAttributes attributes;
    std::optional<std::string> group_id;
    std::optional<std::string> dedup_id;
};

class QueueDelivery {
public:
    virtual ~QueueDelivery() = default;

    // Stores a message in the queue the ARN names, as a SendMessage with
    // these values would; false when the ARN names no SQS queue. The
    // queue's own refusals (a FIFO queue without a group id, a body over its
    // size limit) are errors.
    virtual core::Result<bool> deliver_to_queue_arn(std::string_view queue_arn, std::string body,
                                                    DeliveryAttributes attributes, std::optional<std::string> group_id,
                                                    std::optional<std::string> dedup_id) = 0;

    // Stores every message as one transaction, so that a caller can fail as
    // a whole and be retried. Each message's own outcome is its entry of the
    // result, in order: true when stored, false when its ARN names no SQS
    // queue, or the queue's refusal (an error the sender caused), which
    // stores nothing of that message and leaves the others. A failure of
    // the store itself (a full disk) is the error of the whole call, and
    // then no message is stored.
    virtual core::Result<std::vector<core::Result<bool>>> deliver_all(std::vector<QueueMessage> messages) = 0;
};

}  // namespace velk::sqs
