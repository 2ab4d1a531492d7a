// The Logs entry (awsJson 1.1), construction and reset.
#include "services/logs/service.h"

#include "core/store.h"
#include "protocol/awsjson.h"
#include "protocol/json.h"
#include "services/logs/model.h"
#include "services/logs/storage.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace velk::logs {

core::Result<std::shared_ptr<LogsService>> LogsService::create(core::store::Store& store) {
    auto db = store.db("logs", storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<LogsService>(std::move(*db));
}

core::Result<core::Response> LogsService::handle(const core::RequestContext& ctx, const core::Request& req) {
    return handle_request(ctx, req);
}

core::Response LogsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    auto answer = [&]() -> core::Result<core::Response> {
        auto target = req.header("x-amz-target");
        if (!target)
            return core::fail(
                core::AwsError::sender_error(400, "MissingAuthenticationToken", "Missing X-Amz-Target header"));
        auto dot = target->rfind('.');
        std::string_view operation = dot == std::string_view::npos ? *target : target->substr(dot + 1);
        boost::json::value body = boost::json::object();
        if (!req.body.empty()) {
            auto parsed = protocol::json::parse(req.body);
            if (!parsed)
                return core::fail(core::AwsError::sender_owned(400, "SerializationException",
                                                               fmt::format("invalid JSON: {}", parsed.error())));
            body = std::move(*parsed);
        }
        return model::dispatch(*this, ctx, operation, body);
    }();
    if (answer) return std::move(*answer);
    return protocol::json::error_response("1.1", answer.error(), ctx.request_id, false);
}

core::Result<void> LogsService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::logs
