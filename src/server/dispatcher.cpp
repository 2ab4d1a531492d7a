#include "server/dispatcher.h"

#include "core/clock.h"
#include "core/defaults.h"
#include "core/pending.h"
#include "core/sigv4.h"
#include "core/store.h"
#include "protocol/browser_url.h"
#include "protocol/errors.h"
#include "protocol/scalars.h"
#include "protocol/query.h"
#include "server/admin.h"
#include "server/app_state.h"
#include "kit/params.h"
#include "kit/row.h"
#include "server/catalogue.h"
#include "server/frontends.h"
#include "server/http_fields.h"
#include "server/setup/interceptors.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

namespace velk::server::main {

namespace {

using Clock = std::chrono::steady_clock;
using core::clock::ms_since;

bool is_decimal_octet(std::string_view label) {
    if (!label.empty() && label.front() == '+') label.remove_prefix(1);
    if (label.empty()) return false;
    for (char c : label)
        if (c < '0' || c > '9') return false;
    while (label.size() > 1 && label.front() == '0') label.remove_prefix(1);
    if (label.size() > 3) return false;
    int v = 0;
    for (char c : label) v = v * 10 + (c - '0');
    return v <= 255;
}

void append_trace(const AppState& state, const core::Request& request, const Route& route,
                  std::optional<std::string> service, std::optional<std::string> operation, std::uint16_t status,
                  std::string_view outcome, std::optional<std::string> error_code, std::uint64_t duration_ms) {
    state.trace.append(trace::record_request(request, route.context, std::move(service), std::move(operation),
                                             status, outcome, std::move(error_code), duration_ms, route.trace_id));
}

std::optional<std::string> error_code_of(const core::Response& response) {
    if (response.error) return unsupported::normalized_code(response.error->code);
    return unsupported::reply_error_code(response);
}

// A service's answer as it is sent: a page the service made itself as one of
// the server's own; anything else in the object view's sandbox, however the
// request says it will be shown (a browser's cache may hand what an <img>
// got to a later navigation), so that no stored page runs with the rights
// of velk's origin. An SDK reads no policy; what a browser may show as a
// page is read as the type it was stored with, too.
core::Response as_sent(core::Response r, const core::Request& request) {
    if (r.own_page) return own_answer(std::move(r));
    return sandboxed_answer(std::move(r), may_render_as_page(request));
}

// Whether the front end serves a worker's script at `path`: under its
// worker scope only.
bool serves_worker_script(const FrontEnd* front_end, std::string_view path) {
    return front_end && !front_end->worker_scope.empty() && path.starts_with(front_end->worker_scope);
}

// A header value as it may go to the log: what is not printable ASCII is
// written as "?", and it is cut at 200 characters.
std::string loggable(std::string_view value) {
    std::string out(value.substr(0, 200));
    for (char& c : out)
        if (c < 0x20 || c > 0x7e) c = '?';
    return out;
}

// Finishes an answer that the dispatcher did not build from a service call:
// interceptors and the special front ends. They are traced but never
// recorded as unsupported.
core::Response finish_special(const AppState& state, const core::Request& request, const Route& route,
                              std::optional<std::string> service, std::optional<std::string> operation,
                              core::Response response, Clock::time_point started) {
    auto status = response.status;
    std::string_view outcome = status < 400 ? "success" : "error";
    append_trace(state, request, route, std::move(service), std::move(operation), status, outcome,
                 error_code_of(response), ms_since(started));
    finish_reply(response, request);
    return response;
}

// S3's older signature forms carry no scope: an `Authorization: AWS
// key:signature` header, or the query parameters `AWSAccessKeyId`, `Signature`
// and `Expires` of a presigned URL (what boto3 makes for S3 by default). Only
// the service whose row says it takes them accepts them, so they name that
// service; the region is the client's, as for unsigned requests.
std::optional<core::CredentialScope> legacy_scope(const Catalogue& catalogue, const core::Request& request) {
    const kit::ServiceRow* row = catalogue.legacy_signature_row();
    if (!row) return std::nullopt;
    auto key = kit::legacy_access_key(request);
    if (!key) return std::nullopt;
    core::CredentialScope scope;
    scope.access_key_id = std::move(*key);
    scope.region = region_from_user_agent(request).value_or(std::string(core::kDefaultRegion));
    scope.service = std::string(row->name);
    return scope;
}

}  // namespace

std::optional<core::CredentialScope> credential_scope(const Catalogue& catalogue, const core::Request& request) {
    if (auto scope = core::sigv4::request_scope(request)) return scope;
    return legacy_scope(catalogue, request);
}

namespace {

// What the dispatcher makes of a service's result for the answer, the trace
// and the unsupported-call log.
struct Outcome {
    core::Response answer;
    std::uint16_t status = 500;
    std::string_view outcome;
    std::optional<std::string> error_code;
    std::optional<unsupported::Classification> classification;
};

Outcome judge(const Route& route, std::optional<core::Result<core::Response>> result) {
    Outcome o;
    if (!result) {
        o.answer = error_answer(route.row, core::AwsError::receiver(500, "InternalFailure", "handler panicked"),
                                route.context.request_id);
        o.status = 500;
        o.outcome = "handler_panic";
        o.error_code = "HandlerPanic";
        return o;
    }
    if (*result)
        o.answer = std::move(**result);
    else
        o.answer = error_answer(route.row, result->error(), route.context.request_id);
    o.status = o.answer.status;
    if (o.status < 400) {
        o.outcome = "success";
        return o;
    }
    if (const auto& err = o.answer.error) {
        o.error_code = unsupported::normalized_code(err->code);
        o.classification = unsupported::classify_error_code(err->code, err->message);
    } else {
        // An answer rendered without keeping its error: read it back.
        o.classification = unsupported::classify_reply(o.answer);
        o.error_code = unsupported::reply_error_code(o.answer);
    }
    o.outcome = o.classification ? "unsupported" : "error";
    return o;
}

// An error the server answers for a request in the form its client reads:
// the service's own (an SNS client parses only XML, an S3 client only S3's
// <Error>), else, for a request no service takes, the form the request
// speaks: the awsQuery ErrorResponse for a form or query naming an Action
// (as EC2's and the other query services' clients send) and for a request
// signed for a REST-XML service (that ErrorResponse is also the error
// document those services write), JSON for an x-amz-target and anything
// else.
core::Response routed_error(const Route& route, const core::Request& request, const core::AwsError& error) {
    const std::string& id = route.context.request_id;
    if (route.row) return error_answer(route.row, error, id);
    bool query = route.service ? route.service->speaks_query_protocol()
                               : (!request.header("x-amz-target") && kit::action_parameter(request)) ||
                                     (route.service_name && kit::unserved_rest_xml_signing_name(*route.service_name));
    // The message may quote the request's path, which need not be UTF-8:
    // both writers write it as UTF-8 all the same.
    if (query) return protocol::query::error_response("", error, id);
    return protocol::json_error(error, id);
}

// The interceptor the setup script registered for the request's service and
// operation answers in place of the service; none when there is none or it
// let the request through. This runs on the request's blocking-pool job, as
// the Lua call may wait for the setup state. Its errors are answered in the
// service's own error form, as the service's own would be. A fault of ours
// inside it is answered here and leaves the setup state usable (its call lock
// is released on the way out).
std::optional<core::Response> run_interceptor_stage(const AppState& state, const core::Request& request,
                                                    const Route& route) {
    if (!route.service_name) return std::nullopt;
    const std::string& name = *route.service_name;
    auto table = state.callbacks();
    if (!setup::has_interceptor(table, name, route.operation)) return std::nullopt;
    auto started = Clock::now();
    std::optional<core::Result<core::Response>> answer;
    try {
        // The body as the service's entry read it, when it read it as JSON.
        const auto* json = std::get_if<velk::kit::JsonCall>(&route.call.input);
        answer = setup::run_interceptor(table, name, route.operation, route.context, request,
                                        json ? &json->input : nullptr);
    } catch (const std::exception& e) {
        spdlog::error("Lua interceptor panicked service={} error=\"{}\"", name, e.what());
        answer = core::fail(core::AwsError::receiver(500, "InternalFailure", "Lua interceptor panicked"));
    } catch (...) {
        spdlog::error("Lua interceptor panicked service={}", name);
        answer = core::fail(core::AwsError::receiver(500, "InternalFailure", "Lua interceptor panicked"));
    }
    if (!answer) return std::nullopt;
    core::Response r =
        *answer ? std::move(**answer) : routed_error(route, request, answer->error());
    return finish_special(state, request, route, name, route.operation, as_sent(std::move(r), request), started);
}

// The server's own front end the request's route names answers it.
std::optional<core::Response> run_front_end_stage(const AppState& state, const core::Request& request,
                                                  const Route& route, const Peer& peer) {
    const FrontEnd* front_end = route.front_end;
    if (!front_end) return std::nullopt;
    auto started = Clock::now();
    core::Response r = front_end->answer(state, route.context, request, peer);
    // What answers web origins itself decides what its pages may do, but
    // for a worker beyond its own paths.
    if (!front_end->answers_web_origins) r = as_sent(std::move(r), request);
    else r = within_worker_scope(std::move(r), request, front_end->worker_scope);
    if (front_end->trace_service.empty()) {
        finish_reply(r, request);
        return r;
    }
    return finish_special(state, request, route, std::string(front_end->trace_service),
                          front_end->operation(request), std::move(r), started);
}

// No service: the server's own error in the form the request speaks,
// traced and logged as unroutable.
core::Response answer_unroutable(const AppState& state, const core::Request& request, const Route& route) {
    append_trace(state, request, route, route.service_name, route.operation, 400, "unroutable",
                 std::string("UnrecognizedClientException"), 0);
    state.unsupported.record(
        unsupported::call_record(route.service_name, request, route.context, "unroutable", route.operation));
    core::Response r = own_answer(routed_error(
        route, request,
        core::AwsError::sender_owned(400, "UnrecognizedClientException", unroutable_message(request.method, request.path))));
    finish_reply(r, request);
    return r;
}

// The end of a service call, once the service's answer is final: the answer,
// the unsupported-call record and the trace entry.
core::Response finish_service_stage(const AppState& state, const core::Request& request, const Route& route,
                                    Clock::time_point started, std::optional<core::Result<core::Response>> result) {
    std::string name(route.service->name());
    Outcome o = judge(route, std::move(result));
    std::optional<std::string> operation = route.operation;
    if (o.classification) {
        if (o.classification->operation) operation = o.classification->operation;
        state.unsupported.record(
            unsupported::call_record(name, request, route.context, o.classification->reason, operation));
    }
    append_trace(state, request, route, name, std::move(operation), o.status, o.outcome, std::move(o.error_code),
                 ms_since(started));
    core::Response answer = as_sent(std::move(o.answer), request);
    finish_reply(answer, request);
    return answer;
}

// A service answer that waits without a thread (a long poll): the HTTP layer
// parks the request and drives these passes; the call is finished, traced
// and recorded once the service's answer is final.
class PendingCall final : public core::PendingAnswer, public std::enable_shared_from_this<PendingCall> {
public:
    PendingCall(const AppState& state, core::Request request, Route route, Clock::time_point started,
                std::shared_ptr<core::PendingAnswer> inner)
        : state_(state), request_(std::move(request)), route_(std::move(route)), started_(started),
          inner_(std::move(inner)) {}

    std::chrono::steady_clock::time_point due() const override { return inner_->due(); }
    void subscribe(std::function<void()> wake) override { inner_->subscribe(std::move(wake)); }
    void unsubscribe() override { inner_->unsubscribe(); }

    core::Result<core::Response> resume(bool last) override {
        std::optional<core::Result<core::Response>> result;
        try {
            result = inner_->resume(last);
        } catch (const std::exception& e) {
            spdlog::error("service handler panicked service={} error=\"{}\"", route_.service->name(), e.what());
        } catch (...) {
            spdlog::error("service handler panicked service={}", route_.service->name());
        }
        if (result && *result && (*result)->pending) {
            inner_ = std::move((*result)->pending);
            core::Response parked;
            parked.pending = shared_from_this();
            return parked;
        }
        return finish_service_stage(state_, request_, route_, started_, std::move(result));
    }

private:
    const AppState& state_;  // outlives every request
    core::Request request_;
    Route route_;
    Clock::time_point started_;
    std::shared_ptr<core::PendingAnswer> inner_;
};

// A refused request is answered in its service's own error form, so that
// an SDK shows the reason; it is traced like any call.
std::optional<core::Response> refuse_foreign_page(const AppState& state, const core::Request& request,
                                                  const Route& route) {
    if (!route.refusal) return std::nullopt;
    std::optional<std::string> service = route.service ? std::string(route.service->name()) : route.service_name;
    return finish_special(state, request, route, std::move(service), route.operation,
                          own_answer(error_answer(route.row, *route.refusal, route.context.request_id)),
                          Clock::now());
}

// The service's handler for the routed call; none when it threw (logged).
std::optional<core::Result<core::Response>> run_handler_guarded(const core::Request& request, const Route& route) {
    try {
        return run_handler_blocking(route.context, request, *route.service, route.call);
    } catch (const std::exception& e) {
        spdlog::error("service handler panicked service={} error=\"{}\"", route.service->name(), e.what());
    } catch (...) {
        spdlog::error("service handler panicked service={}", route.service->name());
    }
    return std::nullopt;
}

core::Response run_service_stage(const AppState& state, const core::Request& request, const Route& route) {
    auto started = Clock::now();
    std::optional<core::Result<core::Response>> result = run_handler_guarded(request, route);
    if (result && *result && (*result)->pending) {
        core::Response parked;
        parked.pending = std::make_shared<PendingCall>(state, request.clone(), route, started,
                                                       std::move((*result)->pending));
        return parked;
    }
    return finish_service_stage(state, request, route, started, std::move(result));
}

}  // namespace

std::optional<core::Response> dispatch_at_once(const AppState& state, const core::Request& request,
                                               const Route& route) {
    if (auto refused = refuse_foreign_page(state, request, route)) return refused;
    auto started = Clock::now();
    std::optional<core::Result<core::Response>> result;
    {
        // A write answered here must not wait for the disk either: with
        // durable commits (each one synced) it goes to the pool.
        core::store::NoWaitScope no_wait(state.store && !state.store->durable());
        result = run_handler_guarded(request, route);
        // Nothing is recorded yet: the pool runs the call again from the start.
        if (no_wait.gave_up()) return std::nullopt;
    }
    if (result && *result && (*result)->pending) return std::nullopt;  // never for a quick row
    return finish_service_stage(state, request, route, started, std::move(result));
}

std::optional<Route> resolve_route_at_once(const AppState& state, const core::Request& request,
                                          const RequestHead* head) {
    core::store::NoWaitScope no_wait;
    Route route = resolve_route(state, request, head);
    if (no_wait.gave_up()) return std::nullopt;
    return route;
}

namespace {

// A browser that reaches velk under an address it sends no Fetch Metadata
// to (a LAN address with `--host 0.0.0.0`) still marks its requests as a
// browser's. A link, an image or a navigation of any page is a GET that
// names its query-protocol operation in the URL: such a request is served
// only when its operation reads. Programs keep every operation by GET, as
// AWS allows.
std::optional<std::string> browser_get_reason(const core::Request& request, const Route& route) {
    bool query = route.row ? route.row->protocol == kit::WireProtocol::aws_query
                           : route.service && route.service->speaks_query_protocol();
    if (!query) return std::nullopt;
    if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
    if (!has_browser_marker(request)) return std::nullopt;
    auto action = kit::action_parameter(request);
    if (action && kit::operation_only_reads(route.row, *action)) return std::nullopt;
    return "velk runs no " + (action ? protocol::quotable(*action) : std::string("operation")) +
           " from a GET or HEAD a browser sent (it carries a Sec-Fetch-* header, a Referer or a browser's "
           "User-Agent): any web page can make a browser send one with a link or an image. By GET a browser "
           "is served only operations that read (Get, List, Describe, none that issues credentials); send the "
           "call as a POST, as the SDKs do, or from a program";
}

}  // namespace

std::optional<core::AwsError> refuse_web_page(const AppState& state, const core::Request& request,
                                              const Route& route) {
    if (auto why = foreign_host_reason(state, request)) return core::AwsError::sender_error(403, "AccessDenied", *why);
    // A worker on velk's origin answers every address in its scope and
    // outlives the server: only a front end's own paths serve its script.
    if (is_worker_script(request) && !serves_worker_script(route.front_end, request.path))
        return core::AwsError::sender_error(403, "AccessDenied", worker_script_reason(request));
    // The HTTP routes' functions set their own CORS headers and decide for
    // themselves which pages they answer.
    if (route.front_end && route.front_end->answers_web_origins) return std::nullopt;
    // A browser sends the page's Origin with every cross-origin call. Every
    // Origin a request carries counts: which one a browser meant is not ours
    // to guess. Programs send none and pass.
    std::optional<std::string> foreign;
    for (const auto& [name, value] : request.headers)
        if (name == "origin" && !is_local_app_origin(*state.catalogue, value) && !foreign) foreign = value;
    if (foreign) {
        std::string why =
            "velk answers web pages of loopback origins only (http://localhost, a name under .localhost or a "
            "loopback address such as 127.0.0.1, any port)";
        // A bucket website's host is under .localhost too.
        if (is_website_origin(*state.catalogue, *foreign))
            why += ", and a bucket website's page (here " + protocol::quotable(*foreign) +
                   ") is another site's: any site may link to it, and it holds what anyone stored";
        return core::AwsError::sender_error(
            403, "AccessDenied", why + "; a program that sends no Origin header is served under any host name velk serves");
    }
    // Without an Origin (an embed, a link, a no-cors GET), the browser's
    // Fetch Metadata says whose page sent it.
    if (auto why = foreign_fetch_reason(*state.catalogue, request, false))
        return core::AwsError::sender_error(403, "AccessDenied", *why);
    if (auto why = browser_get_reason(request, route)) return core::AwsError::sender_error(403, "AccessDenied", *why);
    return std::nullopt;
}

std::optional<std::string> worker_scope_refusal(std::string_view allowed, std::string_view script_path,
                                                std::string_view scope) {
    if (scope.empty()) return "this front end serves no worker";
    std::string_view value = http_field_value(allowed);
    // A browser's URL parser drops a tab or line break anywhere and every
    // control at either end: what it reads is not what was written.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return std::string("it holds a tab, CR, LF or another control byte");
    if (value.empty()) return std::string("it is empty");
    // Only a plain path: an escape, a backslash (a browser's slash), a query
    // or a fragment is read differently from browser to browser.
    if (value.find_first_of("%\\?#") != std::string_view::npos)
        return std::string("it holds an escape, a backslash, a query or a fragment");
    auto resolved = protocol::browser_url::resolve_path(value, script_path);
    if (!resolved) return std::string("it names a scheme or a host of its own");
    if (!resolved->starts_with(scope)) return "a browser resolves it against " + loggable(script_path) + " to " + loggable(*resolved);
    return std::nullopt;
}

bool worker_scope_within(std::string_view allowed, std::string_view script_path, std::string_view scope) {
    return !worker_scope_refusal(allowed, script_path, scope);
}

core::Response within_worker_scope(core::Response r, const core::Request& request, std::string_view scope) {
    auto drop = [&](std::string_view value, const std::string& why) {
        spdlog::warn("dropped Service-Worker-Allowed: {} of {} {}: {}; a service worker's scope stays under {}",
                     loggable(value), request.method, loggable(request.path), why,
                     scope.empty() ? std::string_view("no path") : scope);
    };
    std::size_t kept = 0;
    std::string joined;
    std::erase_if(r.headers, [&](const auto& h) {
        if (!protocol::ascii_iequals(h.first, "service-worker-allowed")) return false;
        if (auto why = worker_scope_refusal(h.second, request.path, scope)) {
            drop(h.second, *why);
            return true;
        }
        if (kept++) joined += ", ";
        joined += http_field_value(h.second);
        return false;
    });
    if (kept < 2) return r;
    if (auto why = worker_scope_refusal(joined, request.path, scope)) {
        std::erase_if(r.headers, [&](const auto& h) {
            if (!protocol::ascii_iequals(h.first, "service-worker-allowed")) return false;
            drop(h.second, "a browser reads the fields as one value, \"" + loggable(joined) + "\": " + *why);
            return true;
        });
    }
    return r;
}

std::optional<std::string> service_from_host(const core::Request& request) {
    auto host = request.header("host");
    if (!host) return std::nullopt;
    std::string_view label = host->substr(0, host->find_first_of(".:"));
    if (label.empty() || label == "localhost" || is_decimal_octet(label)) return std::nullopt;
    return std::string(label);
}

std::optional<std::string> region_from_user_agent(const core::Request& request) {
    auto ua = request.header("user-agent");
    if (!ua) return std::nullopt;
    static constexpr std::string_view token = "region/";
    auto at = ua->find(token);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = ua->substr(at + token.size());
    rest = rest.substr(0, rest.find(token));
    std::size_t n = 0;
    while (n < rest.size()) {
        char c = rest[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) break;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return std::string(rest.substr(0, n));
}

std::optional<std::string> account_from_access_key(std::string_view key) {
    if (key.size() != 12) return std::nullopt;
    for (char c : key)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(key);
}

std::optional<std::string> operation_name(const kit::ServiceRow* named, const core::Request& request) {
    if (auto t = kit::target_operation(request); t.found) return t.operation;
    if (named && (named->protocol == kit::WireProtocol::rest_json || named->protocol == kit::WireProtocol::rest_xml))
        return std::nullopt;
    return kit::action_parameter(request);
}

std::string unroutable_message(std::string_view method, std::string_view path) {
    std::string s = "velk cannot route this request to a service (";
    s += protocol::quotable(method);
    s += ' ';
    s += protocol::quotable(path);
    s += ')';
    return s;
}

void finish_reply(core::Response& response, const core::Request& request) {
    if (!request.body.empty() || request.body_file) return;
    auto expect = request.header("expect");
    if (!expect || !protocol::ascii_iequals(*expect, "100-continue")) return;
    std::erase_if(response.headers, [](const auto& h) { return protocol::ascii_iequals(h.first, "connection"); });
    response.headers.emplace_back("connection", "close");
}

core::Result<core::Response> run_handler_blocking(const core::RequestContext& context,
                                                  const core::Request& request, kit::Service& service,
                                                  const kit::Call& call) {
    return service.handle(context, request, call);
}

RequestHead read_head(const AppState& state, const core::Request& head, bool claims) {
    RequestHead out;
    out.scope = credential_scope(*state.catalogue, head);
    out.named = out.scope ? std::optional<std::string>(out.scope->service) : service_from_host(head);
    // A service signing under another name than its own is known by its own
    // from here on (registry, trace, interceptors).
    if (out.named && !state.catalogue->find(*out.named))
        if (const auto* row = state.catalogue->find_signing(*out.named)) out.named = std::string(row->name);
    out.service = kit::find_service(state.registry, out.named);
    if (out.service) {
        out.row = state.catalogue->find(out.service->name());
    } else if (claims) {
        std::optional<std::string> key_id =
            out.scope ? std::optional<std::string>(out.scope->access_key_id) : std::nullopt;
        out.claimed = kit::find_claiming_service(nullptr, key_id, state.registry, head);
        if (out.claimed) out.row = state.catalogue->find(out.claimed->name());
    }
    return out;
}

Route resolve_route(const AppState& state, const core::Request& request, const RequestHead* head) {
    Route route;
    route.context.request_id = core::new_uuid_string();
    std::optional<RequestHead> read;
    if (!head) head = &read.emplace(read_head(state, request, false));
    const auto& scope = head->scope;

    // The service the request names, else, for a request without an access
    // key, the first that claims it, body included.
    std::optional<std::string> key_id = scope ? std::optional<std::string>(scope->access_key_id) : std::nullopt;
    route.service = kit::find_claiming_service(head->service, key_id, state.registry, request, head->claimed);
    route.service_name = head->named;
    if (!route.service_name && route.service) route.service_name = std::string(route.service->name());
    if (route.service) route.row = state.catalogue->find(route.service->name());

    route.context.account_id = state.account_id;
    if (scope) {
        route.context.access_key_id = scope->access_key_id;
        route.context.region = scope->region;
    } else {
        route.context.region = region_from_user_agent(request).value_or(std::string(core::kDefaultRegion));
    }
    if (auto host = request.header("host"))
        route.context.endpoint = "http://" + std::string(*host);
    else
        route.context.endpoint = std::string(core::kDefaultEndpoint);
    route.front_end = find_front_end(route.service_name,
                                     scope ? std::optional<std::string_view>(scope->service) : std::nullopt, request);
    // Up to here only the request itself was read.
    route.refusal = refuse_web_page(state, request, route);

    if (scope && !route.refusal) {
        std::optional<std::string> account;
        for (const auto& s : state.registry.entries()) {
            account = s->account_for_access_key(scope->access_key_id);
            if (account) break;
        }
        if (!account) account = account_from_access_key(scope->access_key_id);
        if (account) route.context.account_id = std::move(*account);
    }
    // The one reading of what the request asks: the service's own entry
    // resolves it (operation, table row, input); the trace, the interceptors
    // and the handler all take it from here.
    if (route.front_end && route.front_end->names_request) {
        route.operation = route.front_end->operation(request);
    } else {
        if (route.service && !route.refusal) route.call = route.service->resolve(request);
        route.operation = route.call.operation;
    }
    if (!route.operation) {
        route.operation =
            operation_name(route.service_name ? state.catalogue->find(*route.service_name) : nullptr, request);
        route.call.operation = route.operation;
    }
    route.trace_id = trace::trace_id_of(request, scope);
    return route;
}

core::Response error_answer(const kit::ServiceRow* row, const core::AwsError& error, std::string_view request_id) {
    if (!row) return protocol::json_error(error, request_id);
    if (row->protocol == kit::WireProtocol::rest_json)
        return protocol::rest_json_error(error, request_id, row->rest_json_errors);
    return protocol::error_response(row->protocol, row->xml_namespace, error, request_id);
}

BodyLimits body_limits(const AppState& state, const RequestHead& head) {
    if (!head.row) return {state.catalogue->largest_body_bytes(), 0};
    return {head.row->max_body_bytes, head.row->max_file_body_bytes};
}

BodyLimits body_limits(const AppState& state, const core::Request& head) {
    return body_limits(state, read_head(state, head));
}

std::uint64_t body_limit(const AppState& state, const core::Request& head) { return body_limits(state, head).in_memory; }

core::Response body_too_large(const AppState& state, const core::Request& head) {
    return body_too_large(read_head(state, head));
}

core::Response body_not_kept(const RequestHead& head, const core::AwsError& error) {
    // A body the disk had no room for is a storage error in the service's
    // own code, as the service itself would have answered it.
    return error_answer(head.row, head.row ? kit::service_error(*head.row, error) : error, core::new_uuid_string());
}

core::Response body_too_large(const RequestHead& head) {
    if (!head.row)
        return core::Response{{{"content-type", "text/plain; charset=utf-8"}}, "request body too large", 400};
    return error_answer(head.row,
                        core::AwsError::sender_error(400, "RequestEntityTooLarge", "request body too large"),
                        core::new_uuid_string());
}

core::Response framing_error(const RequestHead& head, std::uint16_t status, std::string_view message) {
    if (!head.row) return core::Response{{{"content-type", "text/plain; charset=utf-8"}}, std::string(message), status};
    // A server fault takes the code the service's API names its internal
    // faults by (S3's "InternalError"), as its storage errors do.
    std::string_view code = status == 501  ? "NotImplemented"
                            : status >= 500 ? head.row->storage_error_code
                                            : "BadRequest";
    auto error = status >= 500 ? core::AwsError::receiver(status, code, message)
                               : core::AwsError::sender_error(status, code, message);
    return error_answer(head.row, error, core::new_uuid_string());
}

core::Response body_incomplete(const RequestHead& head, std::string_view message) {
    if (!head.row) return core::Response{{{"content-type", "text/plain; charset=utf-8"}}, std::string(message), 400};
    std::string_view own = head.row->incomplete_body_message;
    return error_answer(head.row, core::AwsError::sender_error(400, "IncompleteBody", own.empty() ? message : own),
                        core::new_uuid_string());
}

core::Response body_busy(const RequestHead& head) {
    constexpr std::string_view message = "Please reduce your request rate: the server has no memory for the body now.";
    if (!head.row)
        return core::Response{{{"content-type", "text/plain; charset=utf-8"}, {"retry-after", "1"}},
                              std::string(message), 503};
    core::Response r = error_answer(head.row, core::AwsError::receiver(503, head.row->busy_code, message),
                                    core::new_uuid_string());
    r.headers.emplace_back("retry-after", "1");
    return r;
}

core::Response dispatch_request(const AppState& state, core::Request request, const Peer& peer, DispatchNote* note,
                                const RequestHead* head) {
    Route route = resolve_route(state, request, head);
    if (note) note->row = route.row;
    return dispatch_routed(state, request, route, peer);
}

core::Response dispatch_routed(const AppState& state, const core::Request& request, const Route& route,
                               const Peer& peer) {
    if (auto r = refuse_foreign_page(state, request, route)) return std::move(*r);
    if (auto r = run_interceptor_stage(state, request, route)) return std::move(*r);
    if (auto r = run_front_end_stage(state, request, route, peer)) return std::move(*r);
    if (!route.service) return answer_unroutable(state, request, route);
    return run_service_stage(state, request, route);
}

bool routes_at_once(const AppState& state, const core::Request& request, const RequestHead& head) {
    if (!state.store) return false;
    // Reading a body this size costs less than handing it to another thread.
    constexpr std::size_t kLargestBody = 16 * 1024;
    if (request.body_file || request.body.size() > kLargestBody) return false;
    return head.service != nullptr;
}

bool answers_at_once(const AppState& state, const Route& route) {
    if (!route.service || route.front_end || !route.call.quick) return false;
    if (state.trace.writes_file()) return false;
    if (route.service_name && setup::has_interceptor(state.callbacks(), *route.service_name, route.operation))
        return false;
    return true;
}

}  // namespace velk::server::main
