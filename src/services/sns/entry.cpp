// The awsQuery entry: parameters from the query string, then the form body;
// "Action" picks the operation.
#include "services/sns/service.h"

#include "protocol/query.h"
#include "protocol/scalars.h"
#include "services/sns/dispatch.h"

namespace velk::sns {

core::Response SnsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    auto params = protocol::query::parse_pairs(req.query);
    if (!req.body.empty()) protocol::query::append_pairs(params, protocol::query::parse_pairs(protocol::utf8::lossy(req.body)));
    auto answer = [&]() -> core::Result<core::Response> {
        auto action = protocol::find_pair(params, "Action");
        if (!action) return core::fail(core::error::missing_parameter("Action"));
        return service::dispatch_operation(*state_, ctx, std::string(*action), params);
    }();
    if (answer) return std::move(*answer);
    return protocol::query::error_response(kXmlNamespace, answer.error(), ctx.request_id);
}

}  // namespace velk::sns
