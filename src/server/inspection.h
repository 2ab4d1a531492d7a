// The inspection console's endpoints that the server serves itself, apart
// from those the services' rows declare (kit/row.h), and the blocking job
// behind them: GET "/velk-api/resources/{service}/{table}" reads one page of a
// service's stored rows under that database's lock.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::core::store {
class RawConnection;
}

namespace velk::server::inspection {

// The answer of console endpoints that are not built yet.
core::Response not_available();

// One page (50 rows from `offset`) of the table `collection` on a locked
// connection, as {"limit":50,"offset":n,"records":[...],"total":n}; with a
// filter, only the rows whose column `field` equals `value` (bound, never
// pasted). Identifiers are double-quoted; an unknown filter field is 400
// "InvalidArgument" "Unknown filter field". The caller has checked
// `collection` against the console's catalogue.
core::Result<std::string> list_collection_rows(core::sqlite::Connection& connection, std::string_view collection,
                                               std::uint32_t offset,
                                               const std::optional<std::pair<std::string, std::string>>& filter);

// The job behind GET "/velk-api/resources/{service}/{table}": the page read
// under the database's lock, without a transaction.
core::Result<std::string> collection_rows_query(std::string collection,
                                                std::optional<std::pair<std::string, std::string>> filter,
                                                std::shared_ptr<core::store::RawConnection> connection,
                                                std::uint32_t offset);

}  // namespace velk::server::inspection
