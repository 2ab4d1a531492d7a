#include "server/dispatcher.h"
#include "protocol/scalars.h"

#include "protocol/json.h"
#include "protocol/query.h"
#include "server/app_state.h"
#include "server/params.h"
#include "server/stub_services.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

namespace velk::server::main {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point started) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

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

std::shared_ptr<Service> first_claimant(const ServiceRegistry& registry, const core::Request& request) {
    for (const auto& s : registry.entries())
        if (s->claims_request(request)) return s;
    return nullptr;
}

// Finishes an answer that the dispatcher did not build from a service call:
// interceptors and the special front ends. They are traced but never
// recorded as unsupported.
core::Response finish_special(const AppState& state, const core::Request& request,
                              const core::RequestContext& context, std::optional<std::string> service,
                              std::optional<std::string> operation, core::Response response,
                              Clock::time_point started) {
    auto status = response.status;
    std::string_view outcome = status < 400 ? "success" : "error";
    auto entry = trace::record_request(request, context, std::move(service), std::move(operation), status, outcome,
                                       unsupported::reply_error_code(response), ms_since(started));
    state.trace.append(std::move(entry));
    finish_reply(response, request);
    return response;
}

core::Response empty_ok() {
    core::Response r;
    r.status = 200;
    return r;
}

}  // namespace

std::optional<std::string> region_from_user_agent(const core::Request& request);

// S3's older signature forms carry no scope: an `Authorization: AWS
// key:signature` header, or the query parameters `AWSAccessKeyId`, `Signature`
// and `Expires` of a presigned URL (what boto3 makes for S3 by default). Only
// S3 accepts them, so they name S3; the region is the client's, as for
// unsigned requests.
std::optional<core::CredentialScope> legacy_s3_scope(const core::Request& request) {
    std::optional<std::string> key;
    if (auto auth = request.header("authorization"); auth && auth->starts_with("AWS ")) {
        std::string_view rest = auth->substr(4);
        key = std::string(rest.substr(0, rest.find(':')));
    } else {
        auto pairs = protocol::query::parse_pairs(request.query);
        auto id = protocol::find_pair(pairs, "AWSAccessKeyId");
        if (id && protocol::find_pair(pairs, "Signature")) key = std::string(*id);
    }
    if (!key || key->empty()) return std::nullopt;
    core::CredentialScope scope;
    scope.access_key_id = std::move(*key);
    scope.region = region_from_user_agent(request).value_or("us-east-1");
    scope.service = "s3";
    return scope;
}

std::optional<core::CredentialScope> credential_scope(const core::Request& request) {
    if (auto auth = request.header("authorization")) {
        if (auto scope = core::sigv4::parse_authorization(*auth)) return scope;
    }
    static constexpr std::string_view name = "X-Amz-Credential=";
    std::string_view query = request.query;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (piece.size() >= name.size() && piece.starts_with(name)) {
            std::string cred(piece.substr(name.size()));
            for (std::string_view esc : {"%2F", "%2f"}) {
                std::size_t pos = 0;
                while ((pos = cred.find(esc, pos)) != std::string::npos) {
                    cred.replace(pos, 3, "/");
                    pos += 1;
                }
            }
            return core::sigv4::parse_credential(cred);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return legacy_s3_scope(request);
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

std::optional<std::string> operation_name(const std::optional<std::string>& service_name,
                                          const core::Request& request) {
    if (auto t = target_operation(request); t.found) return t.operation;
    if (service_name && *service_name == "lambda") return lambda_operation_name(request);
    if (service_name && *service_name == "s3") return s3_operation_name(request);
    return action_parameter(request);
}

core::Response json_error_response(const core::AwsError& error, std::string_view request_id) {
    core::Response r;
    r.status = error.status;
    r.headers = {{"content-type", "application/json"}, {"x-amzn-requestid", std::string(request_id)}};
    r.body = "{\"__type\":";
    protocol::json::write_string(r.body, error.code);
    r.body += ",\"message\":";
    protocol::json::write_string(r.body, error.message);
    r.body.push_back('}');
    return r;
}

std::string unroutable_message(std::string_view method, std::string_view path) {
    std::string s = "velk cannot route this request to a service (";
    s += method;
    s += ' ';
    s += path;
    s += ')';
    return s;
}

void finish_reply(core::Response& response, const core::Request& request) {
    if (!request.body.empty()) return;
    auto expect = request.header("expect");
    if (!expect || !protocol::ascii_iequals(*expect, "100-continue")) return;
    std::erase_if(response.headers, [](const auto& h) { return protocol::ascii_iequals(h.first, "connection"); });
    response.headers.emplace_back("connection", "close");
}

core::Result<core::Response> run_handler_blocking(const core::RequestContext& context,
                                                  const core::Request& request, Service& service) {
    return service.handle(context, request);
}

core::Response dispatch_request(const AppState& state, core::Request request, const Peer& peer) {
    // Step 3: request id and credential scope.
    core::RequestContext context;
    context.request_id = core::new_uuid_string();
    auto scope = credential_scope(request);

    // Step 4: service name.
    std::optional<std::string> service_name = scope ? std::optional<std::string>(scope->service)
                                                    : service_from_host(request);

    // Step 5: context.
    context.account_id = state.account_id;
    if (scope) {
        context.access_key_id = scope->access_key_id;
        std::optional<std::string> account;
        for (const auto& s : state.registry.entries()) {
            account = s->account_for_access_key(scope->access_key_id);
            if (account) break;
        }
        if (!account) account = account_from_access_key(scope->access_key_id);
        if (account) context.account_id = std::move(*account);
        context.region = scope->region;
    } else {
        context.region = region_from_user_agent(request).value_or("us-east-1");
    }
    if (auto host = request.header("host"))
        context.endpoint = "http://" + std::string(*host);
    else
        context.endpoint = "http://localhost:5070";

    // Step 6: the name an interceptor is registered under.
    std::optional<std::string> routed_name = service_name;
    if (!routed_name && !context.access_key_id) {
        if (auto s = first_claimant(state.registry, request)) routed_name = std::string(s->name());
    }

    // Step 7: interceptor.
    if (routed_name) {
        std::optional<std::string> op;
        if (*routed_name == "iotdata" && request.method == "POST" && request.path.starts_with("/topics/"))
            op = "Publish";
        else
            op = operation_name(routed_name, request);
        auto table = state.callbacks();
        if (setup::has_interceptor(table, *routed_name, op)) {
            auto started = Clock::now();
            std::optional<core::Result<core::Response>> answer;
            try {
                answer = setup::run_interceptor(table, *routed_name, op, context, request);
            } catch (const std::exception& e) {
                spdlog::error("Lua interceptor panicked service={} error=\"{}\"", *routed_name, e.what());
                answer = core::fail(core::AwsError::receiver(500, "InternalFailure", "Lua interceptor panicked"));
            } catch (...) {
                answer = core::fail(core::AwsError::receiver(500, "InternalFailure", "Lua interceptor panicked"));
            }
            if (answer) {
                core::Response r = *answer ? std::move(**answer) : json_error_response(answer->error(), context.request_id);
                return finish_special(state, request, context, routed_name, std::move(op), std::move(r), started);
            }
        }
    }

    // Step 8: the special front-end paths.
    const std::string& path = request.path;
    if (path == "/velk-http" || path.starts_with("/velk-http/")) {
        core::Response r;
        try {
            r = gateway::invoke_http_route(state.routes, state.registry, context, request, peer.protocol,
                                           peer.address.value_or("127.0.0.1"));
        } catch (const std::exception& e) {
            spdlog::error("HTTP route job failed error=\"{}\"", e.what());
            r = core::Response{{{"content-type", "text/plain; charset=utf-8"}}, "Internal Server Error", 502};
        }
        finish_reply(r, request);
        return r;
    }
    if (service_name && *service_name == "iotdata" && request.method == "POST" && path.size() >= 8 &&
        path.starts_with("/topics/")) {
        auto started = Clock::now();
        auto err = websocket::iot_publish(state.websocket_hub, request);
        core::Response r = err ? json_error_response(*err, context.request_id) : empty_ok();
        return finish_special(state, request, context, "iotdata", "Publish", std::move(r), started);
    }
    if (path == "/v2/apis" || path.starts_with("/v2/apis/")) {
        auto started = Clock::now();
        core::Response r = apigateway_v2::handle_request(state.api_gateway, context, request);
        return finish_special(state, request, context, "apigatewayv2", apigateway_v2::operation_name(request),
                              std::move(r), started);
    }
    if (service_name && *service_name == "execute-api" && request.method == "POST" &&
        path_has_connections_segment(path)) {
        auto started = Clock::now();
        auto err = websocket::post_to_connection(state.websocket_hub, request);
        core::Response r = err ? json_error_response(*err, context.request_id) : empty_ok();
        return finish_special(state, request, context, "execute-api", "PostToConnection", std::move(r), started);
    }

    // Step 9: the service.
    std::shared_ptr<Service> service = find_service(state.registry, service_name);
    if (!service && !context.access_key_id) service = first_claimant(state.registry, request);

    if (!service) {
        // Step 12: unroutable.
        auto op = operation_name(service_name, request);
        state.trace.append(trace::record_request(request, context, service_name, op, 400, "unroutable",
                                                 std::string("UnrecognizedClientException"), 0));
        state.unsupported.record(unsupported::call_record(service_name, request, context, "unroutable", op));
        core::Response r = json_error_response(
            core::AwsError::sender_owned(400, "UnrecognizedClientException",
                                         unroutable_message(request.method, request.path)),
            context.request_id);
        finish_reply(r, request);
        return r;
    }

    // Step 10: the service call.
    std::string name(service->name());
    auto pending = unsupported::call_record(name, request, context, "not_implemented", std::nullopt);
    std::optional<std::string> op = service->operation_name(request);
    if (!op) op = operation_name(name, request);
    auto started = Clock::now();
    std::optional<core::Result<core::Response>> result;
    try {
        result = run_handler_blocking(context, request, *service);
    } catch (const std::exception& e) {
        spdlog::error("service handler panicked service={} error=\"{}\"", name, e.what());
    } catch (...) {
        spdlog::error("service handler panicked service={}", name);
    }

    // Step 11: the result.
    std::uint16_t status;
    std::string_view outcome;
    std::optional<std::string> error_code;
    std::optional<unsupported::Classification> classification;
    core::Response answer;
    if (!result) {
        answer = json_error_response(core::AwsError::receiver(500, "InternalFailure", "handler panicked"),
                                     context.request_id);
        status = 500;
        outcome = "handler_panic";
        error_code = "HandlerPanic";
    } else if (*result) {
        answer = std::move(**result);
        status = answer.status;
        if (status < 400) {
            outcome = "success";
        } else {
            classification = unsupported::classify_reply(answer);
            error_code = unsupported::reply_error_code(answer);
            outcome = classification ? "unsupported" : "error";
        }
    } else {
        const core::AwsError& err = result->error();
        classification = unsupported::classify_error_code(err.code, err.message);
        error_code = err.code;
        status = err.status;
        outcome = classification ? "unsupported" : "error";
        answer = json_error_response(err, context.request_id);
    }
    if (classification) {
        pending.reason = classification->reason;
        if (classification->operation) {
            pending.operation = classification->operation;
            op = classification->operation;
        }
        state.unsupported.record(std::move(pending));
    }
    state.trace.append(
        trace::record_request(request, context, name, std::move(op), status, outcome, std::move(error_code),
                              ms_since(started)));
    finish_reply(answer, request);
    return answer;
}

}  // namespace velk::server::main
