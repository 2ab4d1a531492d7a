#include "kit/row.h"

#include "protocol/json.h"

#include <cstdlib>

namespace velk::kit {

bool claims_console_route(const ServiceRow& row, const core::Request& request) {
    for (const auto& route : row.console)
        if (route.serve == ConsoleServe::claimed && route.path == request.path) return true;
    return false;
}

std::string setting_value(const ServiceDeps& deps, const ServiceSetting& setting) {
    if (deps.settings) {
        if (auto it = deps.settings->find(setting.option); it != deps.settings->end()) return it->second;
    }
    if (!setting.env.empty()) {
        if (const char* env = std::getenv(std::string(setting.env).c_str())) return env;
    }
    return std::string(setting.default_value);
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
