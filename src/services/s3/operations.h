// The S3 operation table (operations.cpp) and what the S3 service's
// operations (buckets.cpp, bucket_config.cpp, objects.cpp, multipart.cpp,
// listings.cpp) share: their transactions and the reading of stored object
// bytes.
#pragma once

#include "core/commit_group.h"
#include "core/error.h"
#include "core/request.h"
#include "kit/call.h"
#include "services/s3/service.h"

#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

namespace velk::kit {
template <class State>
struct Table;
}  // namespace velk::kit

namespace velk::s3 {

// Every operation of the model, in ascending order of name (operations.cpp).
const velk::kit::Table<State>& operation_table();
// The rows of that table that answer at once.
std::vector<std::string_view> quick_operations();
// Runs the row of a resolved call: reads its input, runs it and writes its
// answer at the route's success status. Errors are given back for the entry
// to render; a call without a row is 405 MethodNotAllowed.
core::Result<core::Response> run_call(State& state, const core::RequestContext& ctx, const core::Request& req,
                                      const kit::Call& record);
// The in-process call: the operation's row on its input record as JSON,
// giving its output record as JSON. Unknown operation: InvalidAction.
core::Result<boost::json::value> call_operation(State& state, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input);

}  // namespace velk::s3

namespace velk::s3::service {

// Runs `body(db, freed)` as one transaction of its own; the blobs it lists in
// `freed` are removed once it has committed. Concurrent requests share
// commits (core/commit_group.h): small puts would otherwise each pay a
// write-ahead-log commit and a hand-over of the database lock.
template <class F>
auto in_transaction(State& state, F&& body) {
    using R = std::invoke_result_t<F&, core::sqlite::Connection&, std::vector<std::string>&>;
    std::vector<std::string> freed;
    auto r = state.writes.template run<typename R::value_type>(
        *state.db, [&](core::sqlite::Connection& db) { return body(db, freed); });
    if (r) state.blobs->remove_all(freed);
    return r;
}

// Runs `body(db, freed)`, which only reads, as one read transaction on a read
// connection, beside the writers and the other reads. `freed` is there for
// the bodies shared with `in_transaction`; a read frees nothing.
template <class F>
auto in_read(State& state, F&& body) {
    return state.db->with_read([&](core::sqlite::Connection& db) {
        std::vector<std::string> none;
        return body(db, none);
    });
}

// Object bytes [offset, offset + length) of a stored version.
core::Result<std::string> read_object_bytes(State& state, const ObjectRow& row, std::int64_t offset, std::int64_t length);

}  // namespace velk::s3::service
