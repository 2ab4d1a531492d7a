// The Logs entry (awsJson 1.1), construction and reset.
#include "services/logs/service.h"

#include "core/store.h"
#include "services/logs/operations.h"
#include "services/logs/storage.h"

#include "core/sqlite.h"

namespace velk::logs {

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(LogsService::create(deps.store));
}

core::Result<std::shared_ptr<LogsService>> LogsService::create(core::store::Store& store) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    // FilterLogEvents reads a group's events in time order, which visits the
    // table through the index row by row; a page cache that holds a few
    // hundred thousand events keeps those visits off the file (the default
    // is 2 MiB). Pages are taken only as they are read.
    auto tuned = db->when_open([](core::store::ServiceDb& opened) {
        return opened.with_transaction([](storage::Db& c) { return c.exec("PRAGMA cache_size=-65536"); });
    });
    if (!tuned) return core::fail(std::move(tuned.error()));
    return std::make_shared<LogsService>(std::move(db));
}

LogsService::LogsService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

}  // namespace velk::logs
