// What EventBridge offers other services in process for publishing events
// (S3 bucket notifications on the default bus): the event document goes to a
// bus's enabled rules exactly as PutEvents sends it. A publisher finds the
// implementation among the services built before it
// (`kit::find_implementation<events::EventPublisher>`), so it depends on this
// header only, not on EventBridge's service class or storage.
//
// Implementations may be called from any thread.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace velk::events {

class EventPublisher {
public:
    virtual ~EventPublisher() = default;

    // Records one delivery per target of every enabled rule of the bus (a
    // name or an event-bus ARN of the context's account and region; none:
    // "default") whose pattern matches `event`, all in one transaction. The
    // context's account, region and endpoint scope the bus and the
    // deliveries.
    virtual core::Result<void> publish_events(const core::RequestContext& ctx, std::optional<std::string_view> bus,
                                              const boost::json::value& event) = 0;
};

}  // namespace velk::events
