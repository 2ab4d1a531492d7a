// The Logs entry (awsJson 1.1), construction and reset.
#include "services/logs/service.h"

#include "core/store.h"
#include "services/logs/operations.h"
#include "services/logs/storage.h"

#include "core/sqlite.h"

namespace velk::logs {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto logs = LogsService::create(deps.store);
    if (!logs) return core::fail(std::move(logs.error()));
    return std::shared_ptr<kit::Service>(std::move(*logs));
}

core::Result<std::shared_ptr<LogsService>> LogsService::create(core::store::Store& store) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    // FilterLogEvents reads a group's events in time order, which visits the
    // table through the index row by row; a page cache that holds a few
    // hundred thousand events keeps those visits off the file (the default
    // is 2 MiB). Pages are taken only as they are read.
    auto tuned = (*db)->with_transaction([](storage::Db& c) { return c.exec("PRAGMA cache_size=-65536"); });
    if (!tuned) return core::fail(std::move(tuned.error()));
    return std::make_shared<LogsService>(std::move(*db));
}

kit::Call LogsService::resolve(const core::Request& req) const { return model::resolve(req); }

core::Result<core::Response> LogsService::handle(const core::RequestContext& ctx, const core::Request&,
                                                 const kit::Call& call) {
    return model::answer(*this, ctx, call);
}

core::Response LogsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return model::answer(*this, ctx, model::resolve(req));
}

core::Result<void> LogsService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
}

}  // namespace velk::logs
