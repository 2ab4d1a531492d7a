// The inspection console's endpoints that the server serves itself, apart
// from those the services' rows declare (kit/row.h): the collection
// catalogue GET "/velk-api/resources" and GET
// "/velk-api/resources/{service}/{table}", which reads one page of a
// collection a service's row declares under that database's lock. What a
// collection shows (its JSON, masked and left-out columns, its order) comes
// from the row's declaration; this code names no table and no column.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::core::store {
class RawConnection;
class Store;
}  // namespace velk::core::store

namespace velk::kit {
struct ConsoleCollection;
struct ServiceRow;
}

namespace velk::server {
class Catalogue;
}

namespace velk::server::inspection {

// The answer of console endpoints that are not built yet.
core::Response not_available();

// The rows that declare collections, in the order the console lists them
// (their `console_position`, rows without one last in catalogue order).
std::vector<const kit::ServiceRow*> console_rows(const Catalogue& catalogue);

// GET "/velk-api/resources": {"services":[{"collections":[...],"service":name},...]},
// one entry per row of `console_rows`, whatever runs.
core::Response resources_catalogue(const Catalogue& catalogue);

// The collection `table` that the row named `service` declares; none when
// the row declares no such collection (or there is no such row).
const kit::ConsoleCollection* find_collection(const Catalogue& catalogue, std::string_view service,
                                              std::string_view table);

// What GET "/velk-api/resources/{service}/{table}" reads, once its request is
// checked.
struct CollectionRead {
    const kit::ConsoleCollection* collection = nullptr;
    std::shared_ptr<core::store::RawConnection> connection;
    std::uint32_t offset = 0;
    std::optional<std::pair<std::string, std::string>> filter;
};

// The checks of the collection-rows endpoint, in this order: 404 "Unknown
// resource collection" (no row declares it), 404 "Service is not
// initialized" (the store holds no database of that name), 400 "Invalid
// offset" (`offset` is not an unsigned 32-bit decimal number), 400 "Both
// field and value are required" (only one of them is given). `query` is the
// request's raw query string.
std::expected<CollectionRead, core::Response> collection_read(const Catalogue& catalogue,
                                                              const core::store::Store* store,
                                                              std::string_view service, std::string_view table,
                                                              std::string_view query);

// The endpoint's answer to its read: the page under 200, an error as
// {"message": ...} under its status (500 outside 100..999).
core::Response collection_rows_answer(const core::Result<std::string>& page);

// One page (50 rows from `offset`) of the declared collection on a locked
// connection, as {"limit":50,"offset":n,"records":[...],"total":n}; with a
// filter, only the rows whose column `field` equals `value` (bound, never
// pasted). Identifiers are double-quoted; an unknown filter field is 400
// "InvalidArgument" "Unknown filter field".
core::Result<std::string> list_collection_rows(core::sqlite::Connection& connection,
                                               const kit::ConsoleCollection& collection, std::uint32_t offset,
                                               const std::optional<std::pair<std::string, std::string>>& filter);

// The job behind GET "/velk-api/resources/{service}/{table}": the page read
// under the database's lock, without a transaction.
core::Result<std::string> collection_rows_query(const kit::ConsoleCollection& collection,
                                                std::optional<std::pair<std::string, std::string>> filter,
                                                std::shared_ptr<core::store::RawConnection> connection,
                                                std::uint32_t offset);

}  // namespace velk::server::inspection
