// Topics: the filters clients subscribe to, IoT Publish that delivers to
// them, and the topic sockets ("/velk-api/ws", "/velk-api/iot/ws") that
// subscribe with small JSON commands. Subscribers are the registry's
// entries; nothing is retained.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "server/websocket/registry.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server::websocket {

class RouteHandler;

// A topic name: 1 to 256 bytes, no NUL, '#' or '+'.
bool valid_topic_name(std::string_view topic);
// A topic filter: 1 to 256 bytes, no NUL; each level free of '+' and '#',
// or exactly "+", or exactly "#" as the last level.
bool valid_topic_filter(std::string_view filter);
bool topic_matches(std::string_view filter, std::string_view topic);

// Pushes one publish to every entry with a matching filter, at most once
// per entry: the JSON text to text entries, the packet to binary ones. The
// caller holds the registry's lock; entries whose queue is closed are
// removed. The writers to wake are added to `to_wake`, for the caller to
// wake once it has left the lock.
void publish_to_subscribers(ConnectionRegistry::Map& map, std::string_view topic,
                            const std::shared_ptr<const std::string>& json_text,
                            const std::shared_ptr<const std::string>& packet,
                            std::vector<std::shared_ptr<Connection>>& to_wake);

// IoT Publish (POST "/topics/{topic}"): none on success (200, empty body).
std::optional<core::AwsError> iot_publish(ConnectionRegistry& registry, const core::Request& request);

// One topic-socket command applied to the socket's entry, and its JSON
// reply text.
std::string parse_topic_command(std::string_view command, ConnectionRegistry& registry,
                                const std::string& connection_id);

// The handler of the topic-socket routes.
std::shared_ptr<RouteHandler> topic_route_handler();
// The handler of "/mqtt".
std::shared_ptr<RouteHandler> mqtt_route_handler();

}  // namespace velk::server::websocket
