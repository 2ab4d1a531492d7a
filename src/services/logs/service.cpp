// The Logs entry (awsJson 1.1), construction and reset.
#include "services/logs/service.h"

#include "core/store.h"
#include "services/logs/model.h"
#include "services/logs/storage.h"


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
    return model::entry(*this, ctx, req);
}

core::Result<void> LogsService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::logs
