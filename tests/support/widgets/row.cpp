#include "support/widgets/row.h"

#include <stdexcept>
#include <string>

namespace velk::widgets {

bool claims(const core::Request& request) { return request.path.starts_with("/widgets/"); }

core::Response census(const kit::ConsoleCall& call) {
    core::Response r;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"account\":\"" + std::string(call.account_id) + "\",\"service\":\"" +
             std::string(call.service ? call.service->name() : "none") + "\"}";
    return r;
}

core::Response jam(const kit::ConsoleCall&) { throw std::runtime_error("the widget press jammed"); }

}  // namespace velk::widgets
