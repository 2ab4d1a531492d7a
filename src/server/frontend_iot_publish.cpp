// IoT publishing: a POST under "/topics/" signed for "iotdata", handed to
// the topic broker (websocket/topics.h).
#include "server/app_state.h"
#include "server/frontends.h"
#include "server/websocket/topics.h"

namespace velk::server {

namespace {

bool takes_iot_publish(const std::optional<std::string>& name, const core::Request& request) {
    return name && *name == "iotdata" && request.method == "POST" && request.path.starts_with("/topics/");
}

std::optional<std::string> iot_publish_operation(const core::Request&) { return "Publish"; }

core::Response answer_iot_publish(const main::AppState& state, const core::RequestContext& context,
                                  const core::Request& request, const main::Peer&) {
    return error_or_empty_ok(websocket::iot_publish(*state.connections, request), context);
}

}  // namespace

const FrontEnd& iot_publish_front_end() {
    static constexpr FrontEnd front_end{.takes = &takes_iot_publish,
        .signed_for = "iotdata",
                                        .trace_service = "iotdata",
                                        .operation = &iot_publish_operation,
                                        .names_request = true,
                                        .answer = &answer_iot_publish};
    return front_end;
}

}  // namespace velk::server
