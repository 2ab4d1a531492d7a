// The service kit: what a service's entry is built from, so that adding a
// service means its storage, its operations over the records generated from
// its service model, and its own rows of one operation table.
//
// How to add a service
// --------------------
// 1. Its records are generated from the pinned service model: write
//    tools/shapes/<service>.json with an "operations_header" and run
//    tools/regen_shapes.py (tools/README.md). That makes the records
//    (generated_shapes.h), their descriptions, `generated_declarations.h`
//    (every record declared, for the service's own headers) and
//    `generated_operations.h`: `model_operations<State>`, a row for every
//    operation of the model that reads its input, then answers 501
//    NotImplemented (so malformed input gets its 400 first). Where the
//    service's behaviour differs from the model, that is an override or the
//    overlay in the config, never a record written by hand.
//
// 2. Write each operation the service does as a plain function of the
//    service state over the generated records:
//
//      core::Result<model::GetThingResponse> get_thing(State& s, const core::RequestContext& ctx,
//                                                      model::GetThingRequest req);
//      core::Result<void> delete_thing(State& s, const core::RequestContext& ctx, model::DeleteThingRequest req);
//
// 3. List only those in operations.cpp, laid over the generated rows; a row
//    naming no operation of the model (or one twice) fails the build:
//
//      constexpr kit::Operation<State> kRows[] = {
//          kit::op<get_thing>("GetThing"),
//          kit::op<delete_thing>("DeleteThing", kit::frees),  // only removes data
//      };
//      constexpr auto kOperations = kit::with_rows(model::model_operations<State>, kRows);
//      constexpr kit::Table<State> kTable{kRow.name, kOperations};
//
// 4. The service class: a service over one database with one protocol is a
//    `kit::ServiceBase` (kit/service_base.h): its row, its storage (the
//    migrations and how reset empties it) and the entry made beside the
//    table (kit/entry.h: `kit::json_entry<kTable, kJson>()`,
//    `kit::query_entry<kTable, kQuery>()`); name, resolve, handle, reset, the
//    database handle, a background pass and the in-process call come from the
//    base. Other services (S3, Lambda) implement `kit::Service` themselves
//    over the same steps below.
//
// 5. Two ways in, for code of the program that calls a service without
//    HTTP (another service, the setup script, CloudFormation, tests):
//
//    - The doorway, for every call by operation name:
//      `kit::Service::call(ctx, "GetThing", json)` (or
//      `kit::call(service, ctx, "GetThing", record)`, kit/entry.h) runs the
//      same row on its input record as JSON, through the readers, checks,
//      handler and writer of the same call over HTTP (`run_json`, whatever
//      the protocol), and gives its output record as JSON or the error
//      unrendered. A call given as a request rather than a name (the setup
//      script's `velk.request`) takes `kit::call_request` (kit/service.h):
//      both entry steps, with a parked answer (`Response::pending`, a long
//      poll) waited out on the calling thread as the HTTP front parks it.
//      A service offers nothing else for calls by name: no dispatcher of
//      its own beside its table.
//    - A typed interface, for the narrow calls where a service hands work
//      to another (a queue delivery, an async invocation, the executors of
//      functions, the setup script's declarations, a function run or a
//      WebSocket API's stage for the server's front ends): the callee
//      publishes an abstract class in a header of its own
//      (services/sqs/delivery.h, kit/function_executors.h,
//      kit/declarations.h, kit/function_invocations.h, kit/websocket_apis.h),
//      its service object implements it, and callers find it with `kit::find_implementation`
//      (kit/service.h) without naming the callee's class or its name. The
//      server uses only these: it names no service's operation, member or
//      default (tests/server/names_no_service.py).
//
// 6. The entry, by protocol: two steps, so that a request is read once:
//    resolve (request -> `CallRecord`: the operation, its row and the input
//    the protocol read) and answer (record -> response). A service's
//    `kit::Service::resolve` is the first, its `handle` the second; the
//    dispatcher keeps the record between them and names the trace's
//    operation from it. kit/entry.h makes both for awsJson and awsQuery:
//
//      // awsJson 1.0 / 1.1
//      kit::resolve_json(kTable, req, kJson);  kit::answer_json(kTable, state, ctx, call, kJson);
//      // awsQuery
//      kit::resolve_query(kTable, req);  kit::answer_query(kTable, state, ctx, call, kQuery);
//      // REST-JSON and REST-XML: the model's route table beside the operation
//      // table (the config's "routes", generated_routes.h)
//      kit::resolve_rest(kTable, model::ROUTES, req, kit::RestBody::json);
//      kit::answer_rest(kTable, state, ctx, req, call, kit::RestBody::json);
//      // REST-XML rows that take the request as it came (below)
//      kit::run_rest_xml(kTable, state, ctx, req, call, kOptions);
//
// Over REST-JSON a member travels where the model's location says (URI
// label, query parameter, header, payload or body; a body member, at any
// depth, under the model's location name where it gives one) and the
// handler gets the record whole, whatever the protocol. An entry whose
// earlier clients wrote bodies otherwise (PascalCase member names, values of
// the wrong kind taken as absent) says so in its options
// (`RestOptions::json_body`, JsonBodyRules) rather than rewriting the body.
//
// Every error of an entry (unknown operation, unreadable input, the
// operation's own) is rendered by that protocol's one error renderer
// (errors.h). Entries never throw for expected faults.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/freeing_scope.h"
#include "protocol/bind.h"
#include "kit/call_record.h"
#include "kit/constraints.h"
#include "protocol/query.h"
#include "protocol/shape.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::kit {

// Which operation of which service a row is running for.
struct RowCall {
    std::string_view service;
    std::string_view operation;
};

enum class RestBody : std::uint8_t { json, xml };

// How a REST-JSON body's members are read, for a service that still takes
// the bodies its older clients wrote as well as the SDKs' own
// (`RestOptions::json_body`). The default reads a body as the SDKs write it.
struct JsonBodyRules {
    // A member the body lacks under the name it travels under is read under
    // the member's own name, the model's PascalCase one ("Name" where the
    // SDKs send "name"); at the top of the body, where those clients put
    // every member they sent. A body that has the wire name is read by it,
    // whatever its value.
    bool member_names = false;
    // A member whose value does not read as its type, or that is text of no
    // characters, counts as absent (and so takes its default) rather than
    // failing the call; the body itself must still be a JSON object.
    bool loose_values = false;
    // The error for a body that does not parse, or is not a JSON object.
    // Null: the protocol's own (400 InvalidRequestContentException with the
    // parser's description; 400 InvalidParameterValue "Request body must be
    // an object").
    core::AwsError (*not_an_object)() = nullptr;
};

// What a REST row reads its record from: the request, the body bytes (the
// request's own, or a decoded aws-chunked body, or none where the handler
// takes a raw payload itself), the route match, the body's protocol and how
// a JSON body's members are looked up.
struct RestInput {
    const core::Request& request;
    std::string_view bytes;
    const RouteMatch& match;
    RestBody body;
    const core::HeaderList& trailers;
    JsonBodyRules json_rules{};
};

// The input of `type` (a generated record's structure) read from the
// request straight into the record at `out`, with the answers read_rest_input
// and then protocol::bind::read_record on its document would give: every fault of the
// wire (the body, a value that does not convert, an absent required member)
// returned, in the same order; the first fault of the record side (a custom
// leaf's own) kept in `deferred` for the caller to give once its own checks
// of the body pass.
core::Result<void> read_rest_record(const protocol::bind::RecordShape& r, const core::Request& request, std::string_view bytes,
                                    const RouteMatch& match, RestBody body, const core::HeaderList& trailers,
                                    void* out, std::optional<core::AwsError>& deferred,
                                    const JsonBodyRules& json_rules = {});
core::Result<boost::json::value> read_rest_input(const protocol::shape::Type& type, const core::Request& request,
                                                 std::string_view bytes, const RouteMatch& match, RestBody body,
                                                 const core::HeaderList& trailers, const JsonBodyRules& json_rules = {});

// What a row's runner reads the request record from, one of: an input
// document already normalized against the row's `input` (the in-process
// callers of `run`), the awsJson value, the awsQuery parameters or the REST
// request (each read straight into the record, with the errors reading them
// against `input` first would give).
struct Input {
    const boost::json::value* document = nullptr;
    const boost::json::value* json = nullptr;
    const protocol::Pairs* params = nullptr;
    const RestInput* rest = nullptr;
};

struct RestOptions;

// One row of an operation table. `run` reads the request from the input,
// runs the operation and gives the normalized output document (written by
// the entry against `output`).
template <class State>
struct Operation {
    using Runner = core::Result<boost::json::value> (*)(State&, const core::RequestContext&, const RowCall&,
                                                        const Input& input);
    // A REST-XML row answers the request as it came (`RestRequest`): a
    // handler may take the request itself, a raw payload or a writer of its
    // own (`kit::xml_op`).
    using Answer = core::Result<core::Response> (*)(State&, const core::RequestContext&, const RowCall&,
                                                    const Operation&, const RestRequest&, const RestOptions&);
    std::string_view name;
    const protocol::shape::Type* input = nullptr;   // null: no members
    const protocol::shape::Type* output = nullptr;  // null: an empty result
    Runner run = nullptr;
    // The operation only removes data (a delete, a purge): it runs as a
    // freeing transaction (core::store::FreeingScope), so it still works
    // while the disk is full. Declared with `kit::frees`.
    bool frees = false;
    Answer answer = nullptr;
    // REST-XML: the root element of the result document (empty: the output
    // shape's name); what a row's own writer receives as `RestOptions::root`.
    std::string_view root{};
    // The operation answers at once: it only reads (on a read connection
    // where the database has them), or its one change is a write through its
    // service's CommitGroup that is the last thing it changes; it never waits
    // for another thread's work, runs no code of the user's and answers a
    // bounded body. The server may answer such a call on the thread that
    // read the request rather than hand it to a blocking thread, and runs it
    // again from the start there should it meet a lock or a commit it would
    // have to wait for. Declared with `kit::quick`; leave it off when in
    // doubt.
    bool quick = false;
};

// The declaration of a row whose operation only removes data:
// `kit::op<delete_thing>("DeleteThing", kit::frees)`.
struct Frees {};
inline constexpr Frees frees{};

// The declaration of a row that answers at once (`Operation::quick`):
// `kit::op<get_thing>("GetThing", kit::quick)`.
struct Quick {};
inline constexpr Quick quick{};

namespace detail {

// The row of `rows` named `name`; null: none.
template <class Row>
constexpr const Row* find_row(std::span<const Row> rows, std::string_view name) {
    for (const auto& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

// `row` when it is one of `rows`; null otherwise.
template <class Row>
const Row* row_among(std::span<const Row> rows, const void* row) {
    const auto* typed = static_cast<const Row*>(row);
    std::less<> before;
    if (!typed || before(typed, rows.data()) || !before(typed, rows.data() + rows.size())) return nullptr;
    return typed;
}

}  // namespace detail

template <class State>
struct Table {
    using state_type = State;
    std::string_view service;  // for "not implemented" answers: "velk does not implement {service}:{op} yet"
    std::span<const Operation<State>> operations;
    // The code every row's storage error (a full disk, say) is answered
    // with, over HTTP and in process: the service's catalogue row's
    // `storage_error_code`. Empty: the error's own.
    std::string_view storage_error_code = {};

    constexpr const Operation<State>* find(std::string_view name) const { return detail::find_row(operations, name); }
};

// The names of the table's rows that answer at once (`Operation::quick`).
template <class State>
std::vector<std::string_view> quick_rows(const Table<State>& table) {
    std::vector<std::string_view> out;
    for (const auto& row : table.operations)
        if (row.quick) out.push_back(row.name);
    return out;
}

// ---- the call record (call_record.h) ---------------------------------------------------

// The record's row, when it is one of `table`'s rows.
template <class State>
const Operation<State>* row_of(const Table<State>& table, const CallRecord& call) {
    return detail::row_among(table.operations, call.row);
}

namespace detail {

template <class F>
struct Handler;
template <class S, class Req, class Res>
struct Handler<core::Result<Res> (*)(S&, const core::RequestContext&, Req)> {
    using State = S;
    using Request = std::remove_cvref_t<Req>;
    using Result = Res;
};

core::Result<void> read_query_record(const protocol::bind::RecordShape& r, const protocol::Pairs& params, void* out);

}  // namespace detail

core::Result<boost::json::value> read_query_input(const protocol::shape::Type& type, const protocol::Pairs& params);

namespace detail {

// The parameters -> request record: a generated one in one walk, a
// described one through its document; the same answers either way.
template <class R>
core::Result<R> read_query_request(const protocol::Pairs& params) {
    if constexpr (protocol::bind::Generated<R>) {
        R out{};
        if (auto r = read_query_record(record_shape(protocol::bind::Tag<R>{}), params, &out); !r)
            return core::fail(std::move(r.error()));
        return out;
    } else {
        auto doc = read_query_input(protocol::bind::shape_of<R>, params);
        if (!doc) return core::fail(std::move(doc.error()));
        return protocol::bind::bind<R>(*doc);
    }
}

// The REST request -> request record: a generated one in one walk (the
// record-side fault, if any, set aside for `deferred`), a described one
// through its document; the same answers either way.
template <class R>
core::Result<R> read_rest_request(const RestInput& in, std::optional<core::AwsError>& deferred) {
    if constexpr (protocol::bind::Generated<R>) {
        R out{};
        if (auto r = read_rest_record(record_shape(protocol::bind::Tag<R>{}), in.request, in.bytes, in.match, in.body,
                                      in.trailers, &out, deferred, in.json_rules);
            !r)
            return core::fail(std::move(r.error()));
        return out;
    } else {
        auto doc = read_rest_input(protocol::bind::shape_of<R>, in.request, in.bytes, in.match, in.body, in.trailers,
                                   in.json_rules);
        if (!doc) return core::fail(std::move(doc.error()));
        auto bound = protocol::bind::bind<R>(*doc);
        if (!bound) deferred = std::move(bound.error());
        return bound;
    }
}

template <class R>
core::Result<R> read_request(const Input& in) {
    if (in.json) return protocol::bind::read_json<R>(*in.json);
    if (in.params) return read_query_request<R>(*in.params);
    if (in.rest) {
        std::optional<core::AwsError> deferred;
        auto req = read_rest_request<R>(*in.rest, deferred);
        if (req && deferred) return core::fail(std::move(*deferred));
        return req;
    }
    return protocol::bind::bind<R>(*in.document);
}

template <auto H>
core::Result<boost::json::value> run_handler(typename Handler<decltype(H)>::State& s, const core::RequestContext& ctx,
                                             const RowCall&, const Input& input) {
    using Traits = Handler<decltype(H)>;
    auto req = read_request<typename Traits::Request>(input);
    if (!req) return core::fail(std::move(req.error()));
    auto res = H(s, ctx, std::move(*req));
    if (!res) return core::fail(std::move(res.error()));
    if constexpr (std::is_void_v<typename Traits::Result>)
        return boost::json::value(boost::json::object());
    else
        return protocol::bind::unbind(*res);
}

// The faults of the input of `type`, read into a document that is then
// dropped: a document given in process was read already; a wire form gives
// the wire's faults, in the order its record reader would (a generated record
// has no fault of its own beyond them). A row answering 501 never needs its
// record, and a record reader made for each operation of every model cost
// the build more than all the handlers.
core::Result<void> read_for_faults(const protocol::shape::Type& type, const Input& input);

// Malformed input gets its error before the 501.
template <class State, class Req>
core::Result<boost::json::value> run_not_implemented(State&, const core::RequestContext&, const RowCall& call,
                                                     const Input& input) {
    if (auto read = read_for_faults(protocol::bind::shape_of<Req>, input); !read)
        return core::fail(std::move(read.error()));
    return core::fail(core::error::not_implemented(call.service, call.operation));
}

}  // namespace detail

// A row for `H`: `core::Result<Res> H(State&, const core::RequestContext&, Req)`
// with Req and Res described records (Res may be void).
template <auto H>
constexpr Operation<typename detail::Handler<decltype(H)>::State> op(std::string_view name) {
    using Traits = detail::Handler<decltype(H)>;
    const protocol::shape::Type* out = nullptr;
    if constexpr (!std::is_void_v<typename Traits::Result>) out = &protocol::bind::shape_of<typename Traits::Result>;
    return {name, &protocol::bind::shape_of<typename Traits::Request>, out, &detail::run_handler<H>};
}
template <auto H>
constexpr Operation<typename detail::Handler<decltype(H)>::State> op(std::string_view name, Frees) {
    auto row = op<H>(name);
    row.frees = true;
    return row;
}
template <auto H>
constexpr Operation<typename detail::Handler<decltype(H)>::State> op(std::string_view name, Quick) {
    auto row = op<H>(name);
    row.quick = true;
    return row;
}

// A row the service recognises but does not do: its input is read as `Req`,
// then it answers 501 NotImplemented.
template <class State, class Req>
constexpr Operation<State> not_implemented(std::string_view name) {
    return {name, &protocol::bind::shape_of<Req>, nullptr, &detail::run_not_implemented<State, Req>};
}

namespace detail {
template <class State>
core::Result<boost::json::value> run_unread(State&, const core::RequestContext&, const RowCall& call, const Input&) {
    return core::fail(core::error::not_implemented(call.service, call.operation));
}
}  // namespace detail

// A row the service recognises but does not do, whose input is not read
// either: an operation whose answer is an event stream, which a request
// never gets, so no body of it is worth a 400. It answers 501 at once.
template <class State>
constexpr Operation<State> not_implemented_unread(std::string_view name) {
    return {name, nullptr, nullptr, &detail::run_unread<State>};
}

// A service's table: the generated rows of every operation of its model
// (`model_operations<State>`, generated_operations.h), each answering 501,
// with the service's own rows laid over those of the same name. A row naming
// no operation of the model, or named twice, fails the build:
//
//      constexpr kit::Operation<Svc> kRows[] = {kit::op<get_thing>("GetThing"), ...};
//      constexpr auto kOperations = kit::with_rows(model::model_operations<Svc>, kRows);
template <class Row, std::size_t N, std::size_t M>
consteval std::array<Row, N> with_rows(const std::array<Row, N>& model, const Row (&rows)[M]) {
    std::array<Row, N> out = model;
    std::array<bool, N> replaced{};
    for (const Row& row : rows) {
        std::size_t i = 0;
        while (i < N && out[i].name != row.name) ++i;
        if (i == N) throw "kit::with_rows: a row names no operation of the service model";
        if (replaced[i]) throw "kit::with_rows: two rows name one operation";
        out[i] = row;
        replaced[i] = true;
    }
    return out;
}

// Gives a storage error (core::error::is_storage_error) the code `code`;
// any other error stays as it is.
void rename_storage_error(core::AwsError& error, std::string_view code);

// Runs the row on its input.
template <class State>
core::Result<boost::json::value> run(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                     const Operation<State>& row, const Input& input) {
    core::store::FreeingScope scope(row.frees);
    auto out = row.run(state, ctx, RowCall{table.service, row.name}, input);
    if (!out && !table.storage_error_code.empty()) rename_storage_error(out.error(), table.storage_error_code);
    return out;
}

// Runs the row of `operation` on an input document already read against its
// input shape. Unknown operation: 400 InvalidAction.
template <class State>
core::Result<boost::json::value> run(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                     const Operation<State>& row, const boost::json::value& input) {
    return run(table, state, ctx, row, Input{.document = &input});
}

// ---- awsJson ---------------------------------------------------------------------------

struct JsonOptions {
    std::string_view version = "1.0";
    // SQS: errors also carry x-amzn-query-error.
    bool query_error = false;
    // The error for a request without x-amz-target (default: 400
    // MissingAuthenticationToken "Missing X-Amz-Target header").
    core::AwsError (*missing_target)() = nullptr;
    // The error for a body that is not JSON, given the parser's description
    // (default: 400 SerializationException "invalid JSON: {description}").
    core::AwsError (*invalid_json)(std::string_view description) = nullptr;
    // The `__type` of an error whose code is not the name the service model
    // gives its exception (SDKs pick the exception class by `__type`); the
    // code itself stays in x-amzn-query-error. Null: the code everywhere.
    std::string_view (*modeled_name)(std::string_view code) = nullptr;
    // A service's own reading of a parsed body before its input shape reads
    // it (SQS: an empty GetQueueAttributes name list). Null: none.
    void (*adjust_input)(std::string_view operation, boost::json::value& input) = nullptr;    // The code a storage error is answered with (ServiceRow::storage_error_code);
    // empty: the error's own.
    std::string_view storage_error_code = {};
};

// The operation an x-amz-target value names: the text after its last ".",
// or the whole value without one.
std::string_view target_operation(std::string_view target);

// The resolve step: the target's operation and the parsed body (our strict
// parser). A request without a target, or whose body is not JSON, keeps its
// error for the answer step (the operation is still named when the target
// gives it).
CallRecord read_json(const core::Request& request, const JsonOptions& options = {});

template <class State>
CallRecord resolve_json(const Table<State>& table, const core::Request& request, const JsonOptions& options = {}) {
    CallRecord call = read_json(request, options);
    if (auto* in = std::get_if<JsonCall>(&call.input)) {
        const auto* row = table.find(in->operation);
        call.row = row;
        call.quick = row && row->quick;
        if (options.adjust_input) options.adjust_input(in->operation, in->input);
    }
    return call;
}

// Reads `input` as the row's input shape, runs it and writes its output
// document as the awsJson value.
template <class State>
core::Result<boost::json::value> run_json_row(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                              const Operation<State>& row, const boost::json::value& input) {
    auto out = run(table, state, ctx, row, Input{.json = &input});
    if (!out) return core::fail(std::move(out.error()));
    if (!row.output) return boost::json::value(boost::json::object());
    return protocol::json::write_shape(*row.output, *out);
}

// The same for an operation named by the caller (in-process calls).
// Unknown operation: InvalidAction.
template <class State>
core::Result<boost::json::value> run_json(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                          std::string_view operation, const boost::json::value& input) {
    const Operation<State>* row = table.find(operation);
    if (!row) return core::fail(core::error::invalid_action(operation));
    return run_json_row(table, state, ctx, *row, input);
}

core::Response json_success(const JsonOptions& options, std::string_view request_id, const boost::json::value& out);
core::Response json_failure(const JsonOptions& options, std::string_view request_id, const core::AwsError& error);

// The answer step: runs a record resolved against `table` and answers it;
// errors rendered. Unknown operation: InvalidAction.
template <class State>
core::Response answer_json(const Table<State>& table, State& state, const core::RequestContext& ctx,
                           const CallRecord& call, const JsonOptions& options = {}) {
    if (call.error) return json_failure(options, ctx.request_id, *call.error);
    const auto* in = std::get_if<JsonCall>(&call.input);
    const Operation<State>* row = row_of(table, call);
    if (!in || !row)
        return json_failure(options, ctx.request_id,
                            core::error::invalid_action(in ? std::string_view(in->operation) : std::string_view()));
    auto out = run_json_row(table, state, ctx, *row, in->input);
    if (!out) return json_failure(options, ctx.request_id, out.error());
    return json_success(options, ctx.request_id, *out);
}

// ---- awsQuery --------------------------------------------------------------------------

struct QueryOptions {
    std::string_view xml_namespace;
    // The model's constraints on request parameters (kit/constraints.h),
    // checked before an operation runs; a parameter that names a stored
    // thing is held to them only when the state's `stores_name` (if it has
    // one: `stored_names_of`) finds nothing under its value.
    std::span<const ParameterConstraint> constraints{};
};

// The parameters of the URL query, then those of the form body (invalid
// UTF-8 replaced).
protocol::Pairs query_parameters(const core::Request& request);

// The resolve step: Action (required: 400 MissingParameter "Action"),
// Version and the parameters of the URL query and the form body.
CallRecord read_query(const core::Request& request);

template <class State>
CallRecord resolve_query(const Table<State>& table, const core::Request& request) {
    CallRecord call = read_query(request);
    if (const auto* in = std::get_if<QueryCall>(&call.input)) {
        const auto* row = table.find(in->operation);
        call.row = row;
        call.quick = row && row->quick;
    }
    return call;
}

// The query response document around an already written result body.
core::Response query_success(const QueryOptions& options, std::string_view operation, bool has_result,
                             std::string_view request_id, std::string_view result_xml);
// The same with the result element named by the caller (none: no result
// element).
core::Response query_success(const QueryOptions& options, std::string_view operation,
                             std::optional<std::string_view> result_element, std::string_view request_id,
                             std::string_view result_xml);
core::Response query_failure(const QueryOptions& options, std::string_view request_id, const core::AwsError& error);
// Reads a query input shape; writes an output document as XML.
core::Result<boost::json::value> read_query_input(const protocol::shape::Type& type, const protocol::Pairs& params);
std::string write_query_output(const protocol::shape::Type& type, const boost::json::value& doc);

// Reads the row's input from the parameters, runs it and writes its result
// as the body of "<{Op}Result>" (none when the operation has no result
// shape).
template <class State>
core::Result<core::Response> run_query_row(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                           const Operation<State>& row, const protocol::Pairs& params,
                                           const QueryOptions& options) {
    if (auto kept = check_constraints(options.constraints, row.name, params, stored_names_of(state, ctx)); !kept) {
        // The reader's own faults (a missing member, a number that is not
        // one) are answered first, as they are where no constraint is set.
        if (row.input) {
            if (auto read = read_query_input(*row.input, params); !read) return core::fail(std::move(read.error()));
        }
        return core::fail(std::move(kept.error()));
    }
    auto out = run(table, state, ctx, row, Input{.params = &params});
    if (!out) return core::fail(std::move(out.error()));
    std::string body = row.output ? write_query_output(*row.output, *out) : std::string();
    return query_success(options, row.name, row.output != nullptr, ctx.request_id, body);
}

// The answer step: runs a record resolved against `table` and answers it;
// errors rendered. Unknown operation: InvalidAction.
template <class State>
core::Response answer_query(const Table<State>& table, State& state, const core::RequestContext& ctx,
                            const CallRecord& call, const QueryOptions& options) {
    if (call.error) return query_failure(options, ctx.request_id, *call.error);
    const auto* in = std::get_if<QueryCall>(&call.input);
    const Operation<State>* row = row_of(table, call);
    if (!in || !row)
        return query_failure(options, ctx.request_id,
                             core::error::invalid_action(in ? std::string_view(in->operation) : std::string_view()));
    auto answer = run_query_row(table, state, ctx, *row, in->params, options);
    if (!answer) return query_failure(options, ctx.request_id, answer.error());
    return std::move(*answer);
}

// ---- REST-JSON and REST-XML ------------------------------------------------------------

std::optional<RouteMatch> match_route(std::span<const Route> routes, const core::Request& request);
// The same against `path` in place of the request's own (S3: the path-style
// form of a virtual-host request), under `rules`.
std::optional<RouteMatch> match_route(std::span<const Route> routes, const core::Request& request, std::string_view path,
                                      const PathRules& rules);

struct RestOptions {
    // REST-XML: the namespace declared on the root element of a written
    // result document.
    std::string_view xml_namespace{};
    // The error for a request no route takes (default: REST-JSON 404
    // ResourceNotFoundException "Unknown operation"; REST-XML 405
    // MethodNotAllowed "The specified method is not allowed against this
    // resource.").
    core::AwsError (*no_route)() = nullptr;
    // REST-XML: the root element of a result document whose members travel in
    // the body (empty: the output shape's name).
    std::string_view root{};
    // Whether the written answer carries the request-id header; an entry that
    // adds it to every answer itself (S3) turns it off.
    bool request_id_header = true;
    // How request paths are held against the routes.
    PathRules paths{};
    // REST-XML rows (`xml_op`): a check of a body read as a document,
    // made before its record is bound (S3: Content-MD5). Null: none.
    core::Result<void> (*check_body)(const core::Request& request, std::string_view body) = nullptr;
    // REST-XML rows: the content type of raw payload bytes answered without
    // one.
    std::string_view raw_content_type = "application/octet-stream";
    // REST-JSON: how the body's members are looked up (JsonBodyRules).
    JsonBodyRules json_body{};
};

// Gathers the input document of `type` from the request: URI labels, query
// parameters, headers, the payload member or the body members. Scalars
// outside the body are converted from text (timestamps in any form,
// integers, booleans, base64 blobs, comma-separated lists in headers); a
// value that does not convert is 400 (SerializationException on JSON,
// InvalidArgument on XML); an absent required member is MissingParameter.
core::Result<boost::json::value> read_rest_input(const protocol::shape::Type& type, const core::Request& request,
                                                 const RouteMatch& match, RestBody body);
// The same with the body bytes given apart from the request (a decoded
// aws-chunked body, or none where the caller takes a raw payload itself).
core::Result<boost::json::value> read_rest_input(const protocol::shape::Type& type, const core::Request& request,
                                                 std::string_view bytes, const RouteMatch& match, RestBody body);
// The same, a header member absent from the request read from `trailers`
// (the fields an aws-chunked body carried after its data, names in lower
// case), as the headers they stand for, and a JSON body's members looked up
// by `json_rules`.
core::Result<boost::json::value> read_rest_input(const protocol::shape::Type& type, const core::Request& request,
                                                 std::string_view bytes, const RouteMatch& match, RestBody body,
                                                 const core::HeaderList& trailers, const JsonBodyRules& json_rules);
// An XML document read as `type` from its root element (whatever the root is
// named), by the rules the REST-XML input reader applies to a payload.
core::Result<boost::json::value> read_xml_document(const protocol::shape::Type& type, std::string_view bytes);
// Writes the output document: header members to headers (timestamps as HTTP
// dates unless the member says otherwise), a status_code member to the
// status, a payload member raw (blob, string) or as the document, the other
// body members as a JSON object or, on XML, as the children of a root
// element named by the output shape's name.
core::Response write_rest_output(const protocol::shape::Type* type, const boost::json::value& doc, std::uint16_t status,
                                 RestBody body, const RestOptions& options, std::string_view request_id);

core::AwsError default_no_route(RestBody body);

// The resolve step: the route the request takes, its labels and query
// parameters. No route: the options' error (or the protocol's default) for
// the answer step.
template <class State>
CallRecord resolve_rest(const Table<State>& table, std::span<const Route> routes, const core::Request& request,
                        RestBody body, const RestOptions& options = {}) {
    CallRecord call;
    auto match = match_route(routes, request, request.path, options.paths);
    if (!match) {
        call.error = options.no_route ? options.no_route() : default_no_route(body);
        return call;
    }
    call.operation = std::string(match->route->operation);
    const auto* row = table.find(match->route->operation);
    call.row = row;
    call.quick = row && row->quick;
    call.input = std::move(*match);
    return call;
}

// Reads the row's input from the request and the record's route match, runs
// it and writes its output at the route's status. Unknown operation:
// InvalidAction.
template <class State>
core::Result<core::Response> run_rest(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                      const core::Request& request, const CallRecord& call, RestBody body,
                                      const RestOptions& options) {
    if (call.error) return core::fail(*call.error);
    const auto* match = std::get_if<RouteMatch>(&call.input);
    const Operation<State>* row = row_of(table, call);
    if (!match || !row)
        return core::fail(core::error::invalid_action(match ? match->route->operation : std::string_view()));
    // The body the entry's resolve step left in the record, where it rewrote
    // the request's own.
    const std::string_view bytes = call.body ? std::string_view(*call.body) : std::string_view(request.body);
    static const core::HeaderList kNoTrailers{};
    if (!row->input) {
        // A row that reads nothing still refuses a body that is not one.
        static constexpr protocol::shape::Type kNoMembers = protocol::shape::structure("Input", {});
        if (auto doc = read_rest_input(kNoMembers, request, bytes, *match, body, kNoTrailers, options.json_body); !doc)
            return core::fail(std::move(doc.error()));
    }
    const RestInput in{request, bytes, *match, body, kNoTrailers, options.json_body};
    auto out = run(table, state, ctx, *row, Input{.rest = &in});
    if (!out) return core::fail(std::move(out.error()));
    return write_rest_output(row->output, *out, match->route->status, body, options, ctx.request_id);
}

core::Response rest_failure(RestBody body, std::string_view request_id, const core::AwsError& error);

// The answer step; errors rendered.
template <class State>
core::Response answer_rest(const Table<State>& table, State& state, const core::RequestContext& ctx,
                           const core::Request& request, const CallRecord& call, RestBody body,
                           const RestOptions& options = {}) {
    auto answer = run_rest(table, state, ctx, request, call, body, options);
    if (!answer) return rest_failure(body, ctx.request_id, answer.error());
    return std::move(*answer);
}

// ---- REST-XML rows that take the request as it came -----------------------------------
//
// Rows for a REST-XML service whose operations carry large raw bodies (S3).
// Besides its record, a handler may take the request as the entry read it
// (`RestRequest`): the route match, the body by reference and the trailers
// of an aws-chunked body.
//
//      core::Result<GetThingResult> get_thing(State& s, const core::RequestContext& ctx, GetThingRequest req);
//      core::Result<PutThingResult> put_thing(State& s, const core::RequestContext& ctx, PutThingRequest req,
//                                             const kit::RestRequest& call);
//
//      constexpr kit::Operation<State> kRows[] = {
//          kit::xml_op<get_thing>("GetThing", "ThingResult"),  // the result document's root element
//          kit::xml_op<put_thing>("PutThing"),
//          kit::xml_op<get_where, write_where>("GetWhere"),     // a writer of its own
//      };
//      constexpr auto kOperations = kit::with_rows(model::model_operations<State>, kRows);
//      constexpr kit::Table<State> kTable{"things", kOperations};
//      ... resolve: a `CallRecord` with the route match as input and `kTable.find(operation)` as row;
//      ... answer:  kit::run_rest_xml(kTable, state, ctx, request, call, options)
//      ... in process: kit::run_json(kTable, state, ctx, operation, input)
//
// A record whose payload is raw bytes holds them in `std::optional<std::string>
// body`. On input that member stays empty: the bytes are the RestRequest's
// body, never copied into a document or the record. On output the bytes are
// moved into the answer's body, typed `RestOptions::raw_content_type` unless
// a header member gives the type. The success status is the route's.

// Records whose payload is the raw bytes of the body.
template <class T>
concept RawBody = requires(T& t) {
    { t.body } -> std::same_as<std::optional<std::string>&>;
};

// The answer for an output document; `raw_body`: the payload's bytes taken
// out of the record.
core::Response write_xml_answer(const protocol::shape::Type& type, const boost::json::value& doc,
                                std::optional<std::string> raw_body, const RestOptions& options);
// `options.check_body` on `body`, when set.
core::Result<void> run_body_check(const RestOptions& options, const core::Request& request, std::string_view body);

// The answer of an output record as its shape describes it.
template <class Out>
core::Response write_xml_record(Out out, const RestOptions& options) {
    std::optional<std::string> raw;
    if constexpr (RawBody<Out>) raw = std::exchange(out.body, std::nullopt);
    return write_xml_answer(protocol::bind::shape_of<Out>, protocol::bind::unbind(out), std::move(raw), options);
}

namespace detail {

template <class F>
struct XmlHandler : Handler<F> {
    static constexpr bool takes_request = false;
};
template <class S, class Req, class Res>
struct XmlHandler<core::Result<Res> (*)(S&, const core::RequestContext&, Req, const RestRequest&)>
    : Handler<core::Result<Res> (*)(S&, const core::RequestContext&, Req)> {
    static constexpr bool takes_request = true;
};

// An answer whose bytes may wait in a file (S3's large objects): its record
// is `out`.
template <class Res>
concept SpooledAnswer = requires(Res& r) {
    r.out;
    r.file;
};

// The output shape an in-process call writes a handler's result with; null:
// none (an empty result, or one the call cannot give).
template <class Res>
constexpr const protocol::shape::Type* xml_output_shape() {
    if constexpr (std::is_void_v<Res>) return nullptr;
    else if constexpr (protocol::bind::Bindable<Res>) return &protocol::bind::shape_of<Res>;
    else if constexpr (SpooledAnswer<Res>) return &protocol::bind::shape_of<decltype(std::declval<Res&>().out)>;
    else return nullptr;
}

// The request record of `Req`, read straight from the request: a raw
// payload is left to the handler, any other body is checked
// (`RestOptions::check_body`) once read and before a fault of the record
// side counts; that fault is left in `record_side` (a row that answers 501
// never gives it).
template <class Req>
core::Result<Req> read_xml_request(const RestRequest& in, const RestOptions& options,
                                   std::optional<core::AwsError>& record_side) {
    auto req = read_rest_request<Req>(RestInput{in.request, RawBody<Req> ? std::string_view() : in.body, in.match,
                                                RestBody::xml, in.trailers},
                                      record_side);
    if (!req && !record_side) return req;
    if constexpr (!RawBody<Req>) {
        if (auto checked = run_body_check(options, in.request, in.body); !checked) {
            record_side.reset();
            return core::fail(std::move(checked.error()));
        }
    }
    return req;
}

template <auto H, auto W>
core::Result<core::Response> answer_xml_handler(typename XmlHandler<decltype(H)>::State& s,
                                                const core::RequestContext& ctx, const RowCall&,
                                                const Operation<typename XmlHandler<decltype(H)>::State>& row,
                                                const RestRequest& in, const RestOptions& options) {
    using Traits = XmlHandler<decltype(H)>;
    core::store::FreeingScope scope(row.frees);
    std::optional<core::AwsError> record_side;
    auto req = read_xml_request<typename Traits::Request>(in, options, record_side);
    if (record_side) return core::fail(std::move(*record_side));
    if (!req) return core::fail(std::move(req.error()));
    auto out = [&] {
        if constexpr (Traits::takes_request) return H(s, ctx, std::move(*req), in);
        else return H(s, ctx, std::move(*req));
    }();
    if (!out) return core::fail(std::move(out.error()));
    core::Response answer;
    if constexpr (!std::is_void_v<typename Traits::Result>) {
        RestOptions written = options;
        written.root = row.root;
        written.request_id_header = false;
        if constexpr (std::is_same_v<decltype(W), std::nullptr_t>)
            answer = write_xml_record(std::move(*out), written);
        else
            answer = W(*out, written);
    }
    answer.status = in.match.route->status;
    return answer;
}

// The in-process run of a row (`run_json`): the record read from its JSON
// input, the handler run (a handler taking the request gets the record's
// raw payload as its body, and no headers, route or trailers: it reads only
// the body), the output record's document for `xml_output_shape`.
template <auto H>
core::Result<boost::json::value> run_xml_handler(typename XmlHandler<decltype(H)>::State& s,
                                                 const core::RequestContext& ctx, const RowCall& call,
                                                 const Input& input) {
    using Traits = XmlHandler<decltype(H)>;
    using Req = typename Traits::Request;
    auto req = read_request<Req>(input);
    if (!req) return core::fail(std::move(req.error()));
    auto out = [&] {
        if constexpr (Traits::takes_request) {
            core::Request request;
            if constexpr (RawBody<Req>) request.body = std::exchange(req->body, std::nullopt).value_or(std::string());
            static const RouteMatch kNoRoute{};
            static const core::HeaderList kNoTrailers{};
            return H(s, ctx, std::move(*req), RestRequest{request, kNoRoute, request.body, kNoTrailers});
        } else {
            return H(s, ctx, std::move(*req));
        }
    }();
    if (!out) return core::fail(std::move(out.error()));
    using Res = typename Traits::Result;
    if constexpr (std::is_void_v<Res>) {
        return boost::json::value(boost::json::object());
    } else if constexpr (protocol::bind::Bindable<Res>) {
        return protocol::bind::unbind(*out);
    } else if constexpr (SpooledAnswer<Res>) {
        // The record when the bytes do not wait in a file.
        if (out->file) return core::fail(core::error::not_implemented(call.service, "in-process reads of large objects"));
        return protocol::bind::unbind(out->out);
    } else {
        return core::fail(core::error::not_implemented(call.service, call.operation));
    }
}

// What read_xml_request checks before the 501, for the input of `type`
// read into a document that is then dropped (`raw_body`: the handler would
// take the payload itself, so the body is neither read nor checked).
core::Result<void> read_xml_for_faults(const protocol::shape::Type& type, bool raw_body, const RestRequest& in,
                                       const RestOptions& options);

template <class State, class Req>
core::Result<core::Response> answer_xml_not_implemented(State&, const core::RequestContext&, const RowCall& call,
                                                        const Operation<State>&, const RestRequest& in,
                                                        const RestOptions& options) {
    // Only the wire's faults come before the 501, as when the row read a
    // document it never bound.
    if (auto read = read_xml_for_faults(protocol::bind::shape_of<Req>, RawBody<Req>, in, options); !read)
        return core::fail(std::move(read.error()));
    return core::fail(core::error::not_implemented(call.service, call.operation));
}

template <class State>
core::Result<core::Response> answer_xml_unread(State&, const core::RequestContext&, const RowCall& call,
                                               const Operation<State>&, const RestRequest&, const RestOptions&) {
    return core::fail(core::error::not_implemented(call.service, call.operation));
}

}  // namespace detail

// A row for `H`: `core::Result<Res> H(State&, const core::RequestContext&, Req)`,
// or the same taking `const RestRequest&` last; `root`: the result
// document's root element; `W`: a writer of its own,
// `core::Response W(const Res&, const RestOptions&)`, for a result its shape
// does not describe in full.
template <auto H, auto W = nullptr>
constexpr Operation<typename detail::XmlHandler<decltype(H)>::State> xml_op(std::string_view name,
                                                                           std::string_view root = {}) {
    using Traits = detail::XmlHandler<decltype(H)>;
    return {name,
            &protocol::bind::shape_of<typename Traits::Request>,
            detail::xml_output_shape<typename Traits::Result>(),
            &detail::run_xml_handler<H>,
            false,
            &detail::answer_xml_handler<H, W>,
            root};
}
template <auto H, auto W = nullptr>
constexpr Operation<typename detail::XmlHandler<decltype(H)>::State> xml_op(std::string_view name, Frees,
                                                                           std::string_view root = {}) {
    auto row = xml_op<H, W>(name, root);
    row.frees = true;
    return row;
}
template <auto H, auto W = nullptr>
constexpr Operation<typename detail::XmlHandler<decltype(H)>::State> xml_op(std::string_view name, Quick,
                                                                           std::string_view root = {}) {
    auto row = xml_op<H, W>(name, root);
    row.quick = true;
    return row;
}

// A REST-XML row the service recognises but does not do: its input is read
// as `Req`, then it answers 501 NotImplemented.
template <class State, class Req>
constexpr Operation<State> xml_not_implemented(std::string_view name) {
    auto row = not_implemented<State, Req>(name);
    row.answer = &detail::answer_xml_not_implemented<State, Req>;
    return row;
}

// A REST-XML row the service recognises but does not do, whose input is not
// read either (an event-stream operation): it answers 501 at once.
template <class State>
constexpr Operation<State> xml_not_implemented_unread(std::string_view name) {
    auto row = not_implemented_unread<State>(name);
    row.answer = &detail::answer_xml_unread<State>;
    return row;
}

// The answer step over a record whose row is one of `table`'s REST-XML rows:
// a record without a route or such a row is 405 MethodNotAllowed. The body
// the rows read is the record's where the resolve step undid a content
// encoding. Errors are given back for the service to render.
template <class State>
core::Result<core::Response> run_rest_xml(const Table<State>& table, State& state, const core::RequestContext& ctx,
                                          const core::Request& request, const CallRecord& call,
                                          const RestOptions& options) {
    if (call.error) return core::fail(*call.error);
    const auto* match = std::get_if<RouteMatch>(&call.input);
    const Operation<State>* row = row_of(table, call);
    if (!match || !row || !row->answer) return core::fail(default_no_route(RestBody::xml));
    std::string_view body = call.body ? std::string_view(*call.body) : std::string_view(request.body);
    return row->answer(state, ctx, RowCall{table.service, row->name}, *row,
                       RestRequest{request, *match, body, call.trailers, call.body_file}, options);
}

}  // namespace velk::kit
