#include "services/events/row.h"

namespace velk::events {

bool claims(const core::Request& request) {
    auto target = request.header("x-amz-target");
    return (target && target->starts_with("AWSEvents.")) || request.path == kDeliveriesPath;
}

}  // namespace velk::events
