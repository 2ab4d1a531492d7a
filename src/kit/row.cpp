#include "kit/row.h"

#include "protocol/json.h"

namespace velk::kit {

bool claims_console_route(const ServiceRow& row, const core::Request& request) {
    for (const auto& route : row.console)
        if (route.serve == ConsoleServe::claimed && route.path == request.path) return true;
    return false;
}

core::Response console_error(std::uint16_t status, std::string_view message) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"message\":";
    protocol::json::write_string(r.body, message);
    r.body.push_back('}');
    return r;
}

}  // namespace velk::kit
