// The inspection console's endpoints that the server front serves itself,
// and the blocking jobs behind them: GET "/velk-api/s3/object" fetches one
// object through the S3 service in process (outside the dispatcher: no
// interceptor, trace entry or unsupported record); a preview refused with 416
// is fetched again without its range; GET
// "/velk-api/resources/{service}/{table}" reads one page of a service's
// stored rows under that database's lock.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "server/service.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <variant>

namespace velk::server::main {
struct AppState;
}

namespace velk::core::sqlite {
class Connection;
}

namespace velk::core::store {
class RawConnection;
}

namespace velk::server::inspection {

// {"message": message} under `status` ("application/json").
core::Response json_error(std::uint16_t status, std::string_view message);

// The answer of console endpoints that are not built yet.
core::Response not_available();

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX".
std::string percent_encode(std::string_view text);

struct S3ObjectInputs {
    core::RequestContext context;
    core::Request request;
    std::shared_ptr<Service> service;
    bool preview = false;
};

// The job's inputs, or the answer the endpoint gives without running it.
std::variant<S3ObjectInputs, core::Response> s3_object_inputs(const main::AppState& state,
                                                              const core::Request& http_request);

core::Result<core::Response> s3_object_fetch(core::RequestContext context, core::Request request,
                                             std::shared_ptr<Service> service, bool preview);

// The endpoint's answer from the job's result.
core::Response s3_object_answer(core::Result<core::Response> result);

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
