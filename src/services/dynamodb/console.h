// DynamoDB's console endpoint POST "/velk-api/dynamodb/query" (declared in
// its row): the first 100 items of one table in key order, optionally only
// those whose partition key holds a given value, read from the "dynamodb"
// database's raw connection under the database's lock, without a
// transaction; `hasMore` says whether more exist.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/dynamodb/row.h"

#include <string>

namespace velk::core::sqlite {
class Connection;
}

namespace velk::dynamodb::console {

// Whether a Content-Type value is JSON: "application/json" or an
// "application/...+json" type, parameters aside, in any letter case.
bool is_json_content_type(std::string_view content_type);

// The answer as JSON text on a locked connection; an empty
// `partition_value` lists without a filter.
core::Result<std::string> query_items(core::sqlite::Connection& db, const std::string& table_id,
                                      const std::string& partition_value);

// Whether `value` is a valid partition-key value of type `type` ("S", "N",
// "B"): none, or the 400 error.
std::optional<core::AwsError> check_partition_value(std::string_view type, std::string_view value);

core::Response query(const kit::ConsoleCall& call);

}  // namespace velk::dynamodb::console
