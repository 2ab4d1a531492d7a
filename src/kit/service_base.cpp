#include "kit/service_base.h"

#include "core/sqlite.h"
#include "core/store.h"

namespace velk::kit {

core::Result<std::shared_ptr<core::store::ServiceDb>> open_database(core::store::Store& store, const ServiceRow& row,
                                                                   const Storage& storage) {
    return store.db(row.name, storage.migrations());
}

core::Result<void> clear_database(core::store::ServiceDb& db, const Storage& storage) {
    return db.with_transaction([&](core::sqlite::Connection& c) { return storage.clear(c); });
}

}  // namespace velk::kit
