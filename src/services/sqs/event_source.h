// What SQS offers Lambda's event-source mappings in process: the check of a
// mapped queue, the receive of one batch as the Lambda SQS event, and the
// delete of a record the function processed. A caller finds the
// implementation among the services built before it
// (`kit::find_implementation<sqs::EventSourceQueues>`), so it depends on this
// header only.
//
// Each call is one SQS transaction in the context's account and region; the
// queue ARN must name a standard queue there. Implementations may be called
// from any thread.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::sqs {

class EventSourceQueues {
public:
    virtual ~EventSourceQueues() = default;

    // The queue's VisibilityTimeout in seconds; changes nothing.
    virtual core::Result<std::int64_t> check_event_source_queue(const core::RequestContext& ctx,
                                                                std::string_view queue_arn) = 0;
    // {"Records": [...]}: up to `batch_size` (1..10) visible messages,
    // received with the queue's own visibility timeout.
    virtual core::Result<boost::json::value> receive_event_source_batch(const core::RequestContext& ctx,
                                                                        std::string_view queue_arn,
                                                                        std::int64_t batch_size) = 0;
    // Deletes the message the receipt handle names; a handle that names
    // none deletes nothing and is no error.
    virtual core::Result<void> delete_event_source_message(const core::RequestContext& ctx,
                                                           std::string_view queue_arn,
                                                           const std::string& receipt_handle) = 0;
};

}  // namespace velk::sqs
