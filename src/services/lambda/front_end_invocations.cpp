// The server's front ends run functions through the doorway's Invoke, so a
// run from an HTTP route or a WebSocket integration is checked and recorded
// as an SDK's is.
#include "services/lambda/service.h"

#include "protocol/scalars.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velk::lambda {

namespace bj = boost::json;

core::Result<kit::FunctionAnswer> LambdaService::invoke_now(const core::RequestContext& context,
                                                            std::string_view function, std::string_view event,
                                                            bool log_tail) {
    bj::object input;
    input["FunctionName"] = function;
    input["Payload"] = protocol::base64::encode(event);
    if (log_tail) input["LogType"] = "Tail";
    auto output = VELK_TRY(call(context, "Invoke", input));
    kit::FunctionAnswer answer;
    const auto* obj = output.if_object();
    if (!obj) return answer;
    if (const auto* s = obj->if_contains("StatusCode")) {
        if (s->is_int64()) answer.status = static_cast<std::uint16_t>(s->get_int64());
        if (s->is_uint64()) answer.status = static_cast<std::uint16_t>(s->get_uint64());
    }
    answer.function_error = obj->contains("FunctionError");
    if (const auto* p = obj->if_contains("Payload"); p && p->is_string()) {
        auto bytes = protocol::base64::decode(p->get_string());
        if (!bytes)
            return core::fail(core::AwsError::receiver(500, "InternalFailure", "function payload is not base64"));
        answer.payload = std::move(*bytes);
    }
    return answer;
}

}  // namespace velk::lambda
