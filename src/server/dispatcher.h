// The AWS request dispatcher: every request that is not one of the server's
// own routes. It works the request's route out once (service, region,
// account, operation, trace id), then runs its stages over it: an
// interceptor may answer, then a special front end, else the service's
// `handle`; unroutable requests are answered last. Each stage records the
// trace entry and any unsupported call. It never fails: every failure
// becomes an answer, and the errors of a routed request are rendered in its
// service's wire protocol (the catalogue row); only an unroutable request
// and an interceptor's error get the server's own JSON error. Every answer
// goes in the object view's sandbox (`sandboxed_answer`, nosniff too where
// a browser may show it as a page: `may_render_as_page`), but for the front
// ends that decide themselves what web pages they serve; the refusals and
// the unroutable answer are the server's own (`own_answer`).
//
// `dispatch_request` is synchronous; the HTTP layer calls it once the body
// has been read, as the one blocking-pool job of a request, or on its own
// thread for a call that answers at once (`answers_at_once`). The helper
// functions are pure and exposed for tests.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/sigv4.h"
#include "kit/call.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::kit {
class Service;
struct ServiceRow;
}  // namespace velk::kit

namespace velk::server {
class Catalogue;
struct FrontEnd;
}  // namespace velk::server

namespace velk::server::main {

struct AppState;

// What the HTTP layer knows of the connection.
struct Peer {
    std::string protocol = "HTTP/1.1";   // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
    std::optional<std::string> address;  // dotted IPv4 or IPv6 text
};

// Who a request is for and what it asks, worked out once: the interceptor
// hook, the handler, the trace and the unsupported-call log all read this one
// record.
struct Route {
    core::RequestContext context;  // request id, account, region, endpoint, access key id
    // The service name the request gives (its credential scope, else its
    // host's first label), else the name of the service that claimed it.
    std::optional<std::string> service_name;
    std::shared_ptr<kit::Service> service;  // none: the request is unroutable
    const kit::ServiceRow* row = nullptr;   // the service's catalogue row, when it has one
    // What the service read of the request (`kit::Service::resolve`): its
    // table row and input, handed to its `handle`.
    kit::Call call;
    // The operation, for the trace and the interceptors: the call's, else the
    // one the request names by its x-amz-target or Action.
    std::optional<std::string> operation;
    std::optional<std::string> trace_id;
    // The server's own front end that takes the request (frontends.h), in
    // place of any service.
    const FrontEnd* front_end = nullptr;
    // Set: the request is one this server answers no web page with (its Host
    // or its Origin; `refuse_web_page`), and nothing more of it was read (no
    // account looked up, no input read by the service); it is answered with
    // this error.
    std::optional<core::AwsError> refusal;
};

// Why the routed request is refused before anything is read or changed;
// none: it may be served. A Host `is_served_host` refuses (DNS rebinding:
// a rebound page's GETs carry no Origin); a service worker's script
// (`is_worker_script`) but under the worker scope of the route's front end;
// and a page of another origin (its Origin is not a local app's:
// `is_local_app_origin`, a bucket website's is not) whatever its Host, unless
// the route's front end decides that itself (the HTTP routes set their own
// CORS headers).
std::optional<core::AwsError> refuse_web_page(const AppState& state, const core::Request& request,
                                              const Route& route);

// What a request's head says of where it goes, read once (the SigV4 scope,
// the service its scope or host names, the claims of the services): the
// body limits, the answers to a body refused before it is read and the
// dispatcher's route all start from this one reading.
struct RequestHead {
    std::optional<core::CredentialScope> scope;
    // The service name the request gives: its credential scope's, else its
    // host's first label.
    std::optional<std::string> named;
    // The registered service of that name; none when none is registered.
    std::shared_ptr<kit::Service> service;
    // The row of the service the head routes to: the named service's, else,
    // for a head without an access key, that of the first service that
    // claims the head.
    const kit::ServiceRow* row = nullptr;
    // The service that claimed the head, carried so that the whole request
    // does not ask it again.
    std::shared_ptr<kit::Service> claimed;
};

// Reads `head` (a request without its body). Claims are asked of the head
// only when `claims` is set: the dispatcher asks them of the whole request.
RequestHead read_head(const AppState& state, const core::Request& head, bool claims = true);

// The route of the request; `head` is what its head was read as, if it was
// read before its body (it is read here otherwise).
Route resolve_route(const AppState& state, const core::Request& request, const RequestHead* head = nullptr);

// Where the dispatcher leaves the routed service's row as soon as it knows
// it, so that the HTTP layer can answer a job that failed after that point in
// the service's protocol. The HTTP layer owns it and reads it only once the
// job has ended.
struct DispatchNote {
    const kit::ServiceRow* row = nullptr;
};

core::Response dispatch_request(const AppState& state, core::Request request, const Peer& peer,
                                DispatchNote* note = nullptr, const RequestHead* head = nullptr);

// The same in two steps, so that the HTTP layer can answer a call that
// answers at once on the thread that read it and hand only the others to the
// blocking pool: `dispatch_routed` answers a request `resolve_route` routed.
core::Response dispatch_routed(const AppState& state, const core::Request& request, const Route& route,
                               const Peer& peer);

// Whether the request may be routed where it was read: routing it is only
// reading it (its body is small and in memory, and its head names a
// registered service, so no service's claim is asked). `head`: what its head
// was read as.
bool routes_at_once(const AppState& state, const core::Request& request, const RequestHead& head);

// The two steps where the request was read, on a thread that must not wait
// for a database lock (core::store::NoWaitScope): none when a lock they
// needed was held by another thread, and then nothing was recorded or
// answered, and the call goes to the blocking pool whole. A database in
// memory has one lock for its readers and its writer; on disk the reads take
// read connections and never meet it.
std::optional<Route> resolve_route_at_once(const AppState& state, const core::Request& request,
                                          const RequestHead* head);
// The answer of a routed call that `answers_at_once` (no interceptor and no
// front end takes it).
std::optional<core::Response> dispatch_at_once(const AppState& state, const core::Request& request,
                                               const Route& route);

// Whether the routed request may be answered where it was read, without a
// hand-off to the blocking pool: its service's row answers at once
// (`kit::Operation::quick`), no interceptor of the setup script (Lua) and no
// front end takes it, and its trace entry goes to memory only. Everything
// else may block (long polls, executors, large bodies, commits that wait for
// another thread) and is answered on the blocking pool.
bool answers_at_once(const AppState& state, const Route& route);

// An error of a routed request in its service's protocol; the server's own
// JSON error (`protocol::json_error`) for a service without a catalogue row.
core::Response error_answer(const kit::ServiceRow* row, const core::AwsError& error, std::string_view request_id);

// The largest body the service a request's head routes to accepts (its
// catalogue row's), and the largest it takes as a file instead
// (kit::ServiceRow::max_file_body_bytes); for a head that routes to no row,
// the largest of any service and none as a file.
struct BodyLimits {
    std::uint64_t in_memory = 0;
    std::uint64_t in_file = 0;
};
BodyLimits body_limits(const AppState& state, const RequestHead& head);
// The same for a head not read yet; `head` has no body.
BodyLimits body_limits(const AppState& state, const core::Request& head);
std::uint64_t body_limit(const AppState& state, const core::Request& head);

// The answer to a request whose body could not be kept (the disk it is
// kept on failed or is full), in the protocol of the service its head routes
// to.
core::Response body_not_kept(const RequestHead& head, const core::AwsError& error);

// The answer to a request whose body is larger than the server reads, in the
// protocol of the service its head routes to.
core::Response body_too_large(const RequestHead& head);
core::Response body_too_large(const AppState& state, const core::Request& head);

// The answer to a request whose HTTP framing is unsound (a malformed chunked
// body, a transfer coding velk does not decode: 400 "BadRequest", 501
// "NotImplemented"), or whose answer cannot be framed (500, in the code the
// service names its internal faults by), saying what was wrong, in the protocol of the service
// its head routes to; plain text for a head that routes to no service.
core::Response framing_error(const RequestHead& head, std::uint16_t status, std::string_view message);

// The answer (400 "IncompleteBody") to a request whose body ended before
// its length (the client closed its side first), in the protocol of the
// service its head routes to: the service's own message where its row has
// one, else `message`; plain text for a head that routes to no service.
core::Response body_incomplete(const RequestHead& head, std::string_view message);

// The answer (503, which the SDKs retry) to a request whose body could not
// have memory in time, or gave back the memory it held without filling it,
// in the protocol of the service its head routes to.
core::Response body_busy(const RequestHead& head);

// Why a `Service-Worker-Allowed` value of the answer to a worker's script
// at `script_path` would let the worker's scope reach past `scope` (a front
// end's `worker_scope`), as a browser reads it: the value as sent
// (`http_field_value`), not empty, no tab, CR, LF or other control byte in
// it, nor an escape, a backslash, a query or a fragment (which browsers read
// each their own way), then resolved against the script's URL with its dot
// segments (`protocol::browser_url::resolve_path`) to a path of the same
// origin that begins with `scope`. None: it may be sent. Empty `scope`: no value may.
std::optional<std::string> worker_scope_refusal(std::string_view allowed, std::string_view script_path,
                                                std::string_view scope);
bool worker_scope_within(std::string_view allowed, std::string_view script_path, std::string_view scope);

// The answer `r` of a front end to `request` without a
// `Service-Worker-Allowed` that would let a worker's scope reach past
// `scope` (the console, the API, the objects): each such field is dropped,
// and the log says why. A browser reads several fields as one value, joined
// by ", ": when what is left reads so past the scope, every field goes.
core::Response within_worker_scope(core::Response r, const core::Request& request, std::string_view scope);

std::optional<std::string> service_from_host(const core::Request& request);
std::optional<std::string> region_from_user_agent(const core::Request& request);

// The scope a request is signed for: its SigV4 authorization header or
// presigned query, else one of S3's older signature forms, which name the
// service whose row takes them (`kit::ServiceRow::legacy_signatures`).
std::optional<core::CredentialScope> credential_scope(const Catalogue& catalogue, const core::Request& request);
std::optional<std::string> account_from_access_key(std::string_view access_key_id);
// The operation a request names by its x-amz-target, else by its awsQuery
// Action; `named` is the row of the service the request names, if any: how
// the dispatcher names a call its service's record leaves unnamed. A REST
// service names its operations from its own routes (its record), never from
// an Action parameter.
std::optional<std::string> operation_name(const kit::ServiceRow* named, const core::Request& request);
std::string unroutable_message(std::string_view method, std::string_view path);
// A body-less request that asked for "100-continue" gets "connection: close".
void finish_reply(core::Response& response, const core::Request& request);
core::Result<core::Response> run_handler_blocking(const core::RequestContext& context,
                                                  const core::Request& request, kit::Service& service,
                                                  const kit::Call& call);

}  // namespace velk::server::main
