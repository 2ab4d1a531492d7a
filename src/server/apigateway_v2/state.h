// The API Gateway v2 control plane for WebSocket APIs: the in-memory state
// of every API (routes, integrations, route responses, stages, deployments)
// behind one mutex, and the REST-JSON operations under "/v2/apis" that change
// and read it. Nothing is stored on disk: a restart or the reset endpoint
// starts over with no APIs, while ids keep counting within the process.
//
// Thread-safety: every operation takes the state's one mutex for its whole
// in-memory work and releases it before returning; nothing waits while
// holding it. The WebSocket data plane reads the state only through
// `find_websocket_api`, which copies a stage out.
#pragma once

#include "core/request.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::server::apigateway_v2 {

struct Route {
    std::string route_id;
    std::string route_key;
    std::string target;  // "integrations/{id}"
};

struct Integration {
    std::string integration_id;
    std::string integration_type = "AWS_PROXY";
    std::string integration_uri;
    std::string integration_method = "POST";
    std::optional<std::string> payload_format_version;
    std::uint64_t timeout_in_millis = 29000;
};

struct RouteResponse {
    std::string route_response_id;
    std::string route_response_key = "$default";
    std::string route_id;
};

struct Stage {
    std::string stage_name;
    std::optional<std::string> deployment_id;
    bool auto_deploy = false;
};

struct Deployment {
    std::string deployment_id;
    std::map<std::string, std::string> routes;  // route key -> integration id, taken at creation
};

// Maps are ordered by key, so list answers come out in a stable order (ids
// grow with creation).
struct Api {
    std::string api_id;
    std::string api_endpoint;
    std::string name;
    std::string protocol_type = "WEBSOCKET";
    std::string route_selection_expression;
    std::map<std::string, Integration> integrations;        // by integration id
    std::map<std::string, Route> routes;                    // by route key
    std::map<std::string, RouteResponse> route_responses;   // by "{route id}:{route response key}"
    std::map<std::string, Stage> stages;                    // by stage name
    std::map<std::string, Deployment> deployments;          // by deployment id
};

struct ApiGatewayState {
    std::mutex mu;
    std::map<std::string, Api> apis;  // by API id
};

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

// The next id of the process: ten or more lower-case hex digits of one
// counter that starts at 1 and is never reset ("0000000001", ...).
std::string next_id();

// The entry of every request whose path is "/v2/apis" or below; answers every
// request itself, errors included ({"message"} documents).
core::Response handle_request(ApiGatewayState& state, const core::Request& request);

// The operation a control-plane request names, for the trace; none for the
// shapes that name none.
std::optional<std::string> operation_name(const core::Request& request);

// Removes every API; the id counter goes on.
void reset_state(ApiGatewayState& state);

// The stage `stage_name` of the WebSocket API `api_id` as a connection serves
// it; none when there is no such API or stage, or the stage has nothing
// deployed.
std::optional<StageSnapshot> find_websocket_api(ApiGatewayState& state, std::string_view api_id,
                                                std::string_view stage_name);

// The JSON documents of the answers.
boost::json::value api_to_json(const Api& api);
boost::json::value route_to_json(const Route& route);
boost::json::value integration_to_json(const Integration& integration);
boost::json::value stage_to_json(const Stage& stage);
boost::json::value route_response_to_json(const RouteResponse& response);
boost::json::value deployment_to_json(std::string_view deployment_id);

// Route key -> integration id of the API's routes now (targets
// "integrations/" and at least one more character).
std::map<std::string, std::string> deployment_routes(const Api& api);
// The route keys of the API's routes that have a route response.
std::set<std::string> response_route_keys(const Api& api);
const Route* find_route_by_id(const Api& api, std::string_view route_id);

}  // namespace velk::server::apigateway_v2
