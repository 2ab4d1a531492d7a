// The control plane's state: every WebSocket API with its routes,
// integrations, route responses, stages and deployments, in memory behind
// one mutex, each kept as the model's record of it that the list operations
// answer (model::Api, model::Route ...). Nothing is stored on disk: a restart starts over with no APIs;
// a reset empties them while ids keep counting.
//
// Thread-safety: every operation takes `mu` for its whole in-memory work and
// releases it before returning; nothing waits while holding it.
#pragma once

#include "kit/websocket_apis.h"
#include "services/apigatewayv2/generated_shapes.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velk::apigatewayv2 {

// A route response is found by the id of the route it was made for, which
// its record does not carry.
struct RouteResponse {
    std::string route_id;
    model::RouteResponse record;
};

struct Deployment {
    std::string deployment_id;
    std::map<std::string, std::string> routes;  // route key -> integration id, taken at creation
};

// Maps are ordered by key, so list answers come out in a stable order (ids
// grow with creation). A route's target is "integrations/{id}".
struct Api {
    model::Api record;
    std::map<std::string, model::Integration> integrations;  // by integration id
    std::map<std::string, model::Route> routes;              // by route key
    std::map<std::string, RouteResponse> route_responses;    // by "{route id}:{route response key}"
    std::map<std::string, model::Stage> stages;              // by stage name
    std::map<std::string, Deployment> deployments;           // by deployment id
};

struct State {
    std::mutex mu;
    std::map<std::string, Api> apis;  // by API id
    // The next id's number; never reset, so no two ids of a service are
    // equal, not even across a reset.
    std::atomic<std::uint64_t> next{1};

    // Ten or more lower-case hex digits of the counter, which starts at 1
    // ("0000000001", ...).
    std::string next_id();
};

// Route key -> integration id of the API's routes now (targets
// "integrations/" and at least one more character).
std::map<std::string, std::string> deployment_routes(const Api& api);
// The route keys of the API's routes that have a route response.
std::set<std::string> response_route_keys(const Api& api);
const model::Route* find_route_by_id(const Api& api, std::string_view route_id);

// The stage as a WebSocket connection serves it (kit/websocket_apis.h).
std::optional<kit::StageSnapshot> find_websocket_api(State& state, std::string_view api_id,
                                                     std::string_view stage_name);

}  // namespace velk::apigatewayv2
