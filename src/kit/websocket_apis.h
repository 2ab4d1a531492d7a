// What the service holding WebSocket APIs (API Gateway v2's control plane)
// publishes for the server's WebSocket front: one stage of one API, copied
// out. One narrow interface (kit/runner.h, "Two ways in"), found with
// `find_implementation`; the WebSocket side knows neither the service nor
// its records, and works from the copy without any lock of the service's.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::kit {

// A private copy of what one stage of a WebSocket API serves, taken at
// $connect; later control-plane changes do not reach it.
struct StageSnapshot {
    std::string api_id;
    std::string stage_name;
    std::string route_selection_expression;
    std::unordered_map<std::string, std::string> integrations;  // integration id -> URI
    std::unordered_map<std::string, std::string> routes;        // route key -> integration id
    std::set<std::string> response_routes;                      // route keys with a route response
};

class WebSocketApis {
public:
    virtual ~WebSocketApis() = default;
    // The stage `stage_name` of the WebSocket API `api_id` as a connection
    // serves it; none when there is no such API or stage, or the stage has
    // nothing deployed. Safe from any thread.
    virtual std::optional<StageSnapshot> find_websocket_api(std::string_view api_id,
                                                            std::string_view stage_name) const = 0;
};

}  // namespace velk::kit
