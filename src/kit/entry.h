// The protocol entries a service base runs (kit/service_base.h), made from
// the service's operation table where the table is defined (its
// operations.cpp), so that only that source compiles the table's templates:
//
//      constexpr kit::Table<Svc> kTable{kRow.name, kOperations};
//      constexpr kit::JsonOptions kJson{.version = kRow.json_version()};
//      const velk::kit::Entry<Svc>& entry() {
//          static constexpr auto e = velk::kit::json_entry<kTable, kJson>();
//          return e;
//      }
//
// Each entry's in-process call (`Service::call`) runs the operation's row on
// a JSON input, through the same reader, checks, handler and writer as over
// HTTP, and gives the output record as JSON or the error unrendered.
#pragma once

#include "kit/service_base.h"
#include "kit/runner.h"

#include <boost/json/value.hpp>

#include <type_traits>

namespace velk::kit {

template <auto& T>
using TableState = typename std::remove_cvref_t<decltype(T)>::state_type;

namespace detail {

template <auto& T, auto& O>
Call resolve_json(const core::Request& request) {
    return velk::kit::resolve_json(T, request, O);
}

template <auto& T, auto& O>
core::Result<core::Response> answer_json(TableState<T>& state, const core::RequestContext& ctx, const core::Request&,
                                         const Call& call) {
    return velk::kit::answer_json(T, state, ctx, call, O);
}

template <auto& T, auto& O>
core::Result<boost::json::value> call_json(TableState<T>& state, const core::RequestContext& ctx,
                                           std::string_view operation, const boost::json::value& input) {
    if (!O.adjust_input) return velk::kit::run_json(T, state, ctx, operation, input);
    boost::json::value adjusted = input;
    O.adjust_input(operation, adjusted);
    return velk::kit::run_json(T, state, ctx, operation, adjusted);
}

template <auto& T>
core::Result<boost::json::value> call_rows(TableState<T>& state, const core::RequestContext& ctx,
                                           std::string_view operation, const boost::json::value& input) {
    return velk::kit::run_json(T, state, ctx, operation, input);
}

// An in-process call of a query service meets the constraints an HTTP
// request does.
template <auto& T, auto& O>
core::Result<boost::json::value> call_query(TableState<T>& state, const core::RequestContext& ctx,
                                            std::string_view operation, const boost::json::value& input) {
    VELK_TRY(velk::kit::check_constraints(O.constraints, operation, input, velk::kit::stored_names_of(state, ctx)));
    return velk::kit::run_json(T, state, ctx, operation, input);
}

template <auto& T>
std::vector<std::string_view> quick_rows() {
    return velk::kit::quick_rows(T);
}

template <auto& T>
Call resolve_query(const core::Request& request) {
    return velk::kit::resolve_query(T, request);
}

template <auto& T, auto& O>
core::Result<core::Response> answer_query(TableState<T>& state, const core::RequestContext& ctx, const core::Request&,
                                          const Call& call) {
    return velk::kit::answer_query(T, state, ctx, call, O);
}

}  // namespace detail

// awsJson 1.0 / 1.1 over `T` (a `velk::kit::Table`) with `O`
// (`velk::kit::JsonOptions`).
template <auto& T, auto& O>
constexpr Entry<TableState<T>> json_entry() {
    return {&detail::resolve_json<T, O>, &detail::answer_json<T, O>, &detail::call_json<T, O>, &detail::quick_rows<T>};
}

// awsQuery over `T` with `O` (`velk::kit::QueryOptions`); an in-process
// call reads its input from JSON.
template <auto& T, auto& O>
constexpr Entry<TableState<T>> query_entry() {
    return {&detail::resolve_query<T>, &detail::answer_query<T, O>, &detail::call_query<T, O>, &detail::quick_rows<T>};
}

// The in-process call alone, for a service whose HTTP steps are its own
// (REST routes, a resolve with checks of its own).
template <auto& T>
constexpr auto rows_call() {
    return &detail::call_rows<T>;
}
// The table's quick rows alone, for such a service's entry.
template <auto& T>
constexpr auto rows_quick() {
    return &detail::quick_rows<T>;
}

// The doorway with a record for input (a generated record of the service's
// model): the record as JSON.
template <class R>
core::Result<boost::json::value> call(Service& service, const core::RequestContext& ctx, std::string_view operation,
                                      const R& input) {
    return service.call(ctx, operation, protocol::bind::write_json(input));
}

}  // namespace velk::kit
