#include "services/logs/model.h"

#include "services/logs/service.h"

namespace velk::logs::model {

core::Result<core::Response> dispatch(LogsService&, const core::RequestContext&, std::string_view operation,
                                      const boost::json::value&) {
    return core::fail(core::error::not_implemented("logs", operation));
}

}  // namespace velk::logs::model
