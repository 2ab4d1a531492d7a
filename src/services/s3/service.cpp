#include "services/s3/service.h"

#include "core/store.h"
#include "services/s3/dispatch.h"
#include "protocol/errors.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"
#include "services/s3/notifications.h"
#include "services/s3/operations.h"
#include "services/s3/website.h"
#include "services/s3/rules.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

namespace velk::s3 {

namespace {

std::string_view host_without_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') return host;  // IPv6 literal
    return host.substr(0, host.find(':'));
}

// The bucket a virtual-host name carries: "{bucket}.s3.{anything}",
// "{bucket}.s3-{region}.{anything}" or "{bucket}.localhost".
std::optional<std::string> virtual_host_bucket(const core::Request& req) {
    auto host = req.header("host");
    if (!host) return std::nullopt;
    std::string_view h = host_without_port(*host);
    if (h.ends_with(".localhost") && h.size() > 10) return std::string(h.substr(0, h.size() - 10));
    for (std::string_view marker : {".s3.", ".s3-"}) {
        auto at = h.find(marker);
        if (at != std::string_view::npos && at > 0) return std::string(h.substr(0, at));
    }
    return std::nullopt;
}

// The path-style path of a request.
std::string path_style_path(const core::Request& req) {
    auto bucket = virtual_host_bucket(req);
    if (!bucket) return req.path;
    std::string p = "/" + *bucket;
    if (req.path != "/") p += req.path;
    return p;
}

bool is_aws_chunked(const core::Request& req) {
    if (auto sha = req.header("x-amz-content-sha256"); sha && sha->starts_with("STREAMING-")) return true;
    if (auto enc = req.header("content-encoding"); enc && enc->find("aws-chunked") != std::string_view::npos) return true;
    return false;
}

core::Response notifications_answer(State& state, const core::Request& req) {
    core::Response out;
    if (req.method != "GET") {
        out.status = 405;
        return out;
    }
    auto rows = state.db->with_transaction(
        [](core::sqlite::Connection& db) { return notifications::pending(db, 1000); });
    if (!rows) {
        out.status = 500;
        out.body = rows.error().display();
        return out;
    }
    out.status = 200;
    out.body = notifications::pending_json(*rows);
    out.headers.emplace_back("content-type", "application/json");
    return out;
}

}  // namespace

namespace {

// Undoes aws-chunked framing before anything reads the body: the data and its
// trailers go into the record. A framing that does not parse, or a data
// length other than the declared one, answers 400 IncompleteBody whatever the
// route.
bool decode_body(const core::Request& req, kit::Call& call) {
    if (!is_aws_chunked(req)) return true;
    auto decoded = decode_aws_chunked(req.body);
    if (!decoded) return false;
    if (auto declared = req.header("x-amz-decoded-content-length"))
        if (protocol::parse_i64(*declared) != static_cast<std::int64_t>(decoded->data.size())) return false;
    call.body = std::move(decoded->data);
    call.trailers = std::move(decoded->trailers);
    return true;
}

kit::Call route_call(const core::Request& req) {
    kit::Call call;
    std::string path = path_style_path(req);
    auto match = protocol::kit::match_route(generated::ROUTES, req, path, kPathRules);
    if (!match) {
        call.error = protocol::kit::default_no_route(protocol::kit::RestBody::xml);
        return call;
    }
    std::string_view operation = match->route->operation;
    call.operation = std::string(operation);
    for (auto& [name, value] : match->labels) {
        if (name != "Key") continue;
        // The route decodes leniently; a key is taken only as sent. The key
        // label is all of the path after the bucket's segment.
        std::string_view p = path;
        auto key = decode_object_key(p.substr(p.find('/', 1) + 1));
        if (!key) {
            call.error = std::move(key.error());
            return call;
        }
        value = std::move(*key);
    }
    call.row = find_operation(operation);
    if (!call.row) {
        call.error = core::error::not_implemented(kRow.name, operation);
        return call;
    }
    call.input = std::move(*match);
    return call;
}

}  // namespace

kit::Call resolve_call(const core::Request& req) {
    kit::Call decoded;
    bool framed = decode_body(req, decoded);
    kit::Call call = route_call(req);
    if (!framed) {
        call.error = errors::incomplete_body();
        return call;
    }
    call.body = std::move(decoded.body);
    call.trailers = std::move(decoded.trailers);
    return call;
}

core::Result<core::Response> dispatch(State& state, const Call& call, const kit::Call& record) {
    if (record.error) return core::fail(*record.error);
    const auto* match = std::get_if<protocol::kit::RouteMatch>(&record.input);
    const auto* row = static_cast<const OperationRow*>(record.row);
    if (!match || !row)
        return core::fail(core::AwsError::sender_error(405, "MethodNotAllowed",
                                                       "The specified method is not allowed against this resource."));
    if (!state.api) return core::fail(core::AwsError::receiver(503, "ServiceUnavailable", "S3 is shutting down"));
    if (call.trailer_checksums.empty()) return row->run(*row, *state.api, call.ctx, Input{call.req, call.body, *match});
    // Checksums that came as trailers are read like the headers they stand for.
    core::Request with_trailers;
    with_trailers.method = call.req.method;
    with_trailers.path = call.req.path;
    with_trailers.query = call.req.query;
    with_trailers.headers = call.req.headers;
    for (const auto& [algorithm, value] : call.trailer_checksums)
        with_trailers.headers.emplace_back("x-amz-checksum-" + algorithm, value);
    return row->run(*row, *state.api, call.ctx, Input{with_trailers, call.body, *match});
}

core::Response write_error_xml(const core::AwsError& error, std::string_view request_id) {
    return protocol::rest_xml_error(error, request_id);
}

core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req, const kit::Call& record) {
    if (req.path == kNotificationsPath) return notifications_answer(state, req);
    if (auto site = website::bucket_of_host(req)) {
        auto out = website::serve(state, ctx, req, *site);
        out.headers.emplace_back("x-amz-request-id", ctx.request_id);
        out.headers.emplace_back("x-amz-id-2", "velk");
        return out;
    }
    // The record holds the route and labels of the path-style form; the
    // operations read only the request's headers and body.
    // The body and trailers are the record's where the resolve step undid
    // an aws-chunked framing.
    Call call{ctx, req, record.body ? std::string_view(*record.body) : std::string_view(req.body), {}};
    for (const auto& [name, value] : record.trailers)
        if (name.starts_with("x-amz-checksum-")) call.trailer_checksums.emplace_back(name.substr(15), value);
    core::Result<core::Response> answer = dispatch(state, call, record);
    core::Response out;
    if (answer) {
        out = std::move(*answer);
        if (out.status == 200 && out.header("content-range")) out.status = 206;
        // Header names may be mixed case; a lookup of "Content-Range" above is exact.
        if (out.status == 200)
            for (const auto& [n, v] : out.headers)
                if (protocol::ascii_iequals(n, "content-range")) out.status = 206;
    } else if (answer.error().status == 304) {
        out.status = 304;
    } else {
        // 501 is the expected answer of an operation velk does not carry out;
        // the unsupported-call log lists those already.
        if (answer.error().status >= 500 && answer.error().status != 501)
            spdlog::warn("s3 request failed: {}", answer.error().display());
        // The error document carries the request-id headers itself.
        out = write_error_xml(answer.error(), ctx.request_id);
        if (req.method == "HEAD") out.body.clear();
        return out;
    }
    out.headers.emplace_back("x-amz-request-id", ctx.request_id);
    out.headers.emplace_back("x-amz-id-2", "velk");
    return out;
}

core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req) {
    return handle(state, ctx, req, resolve_call(req));
}

std::optional<std::string> operation_name_for_request(const core::Request& req) {
    return resolve_call(req).operation;
}

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto s3 = S3Service::create(deps.store);
    if (!s3) return core::fail(std::move(s3.error()));
    (*s3)->set_event_targets(notifications::in_process_targets(deps.built));
    return std::shared_ptr<kit::Service>(std::move(*s3));
}

core::Result<std::shared_ptr<S3Service>> S3Service::create(core::store::Store& store) {
    auto db = store.db(kRow.name, store::migrations());
    if (!db) return core::fail(std::move(db.error()));
    auto dir = store.blob_dir(kRow.name);
    if (!dir) return core::fail(std::move(dir.error()));
    std::shared_ptr<core::store::ServiceDb> shared_db = *db;
    auto blobs = BlobStore::open(*dir, store.durable(), [shared_db] { return shared_db->has_room(); });
    if (!blobs) return core::fail(std::move(blobs.error()));
    auto state = std::make_shared<State>();
    state->db = std::move(*db);
    state->blobs = std::move(*blobs);
    state->events = std::make_shared<notifications::Worker>(state->db);
    // Blob files written by requests whose transaction never committed.
    auto referenced = state->db->with_transaction(
        [](core::sqlite::Connection& c) { return store::referenced_blobs(c); });
    if (!referenced) return core::fail(std::move(referenced.error()));
    std::unordered_set<std::string> names(referenced->begin(), referenced->end());
    auto removed = state->blobs->sweep([&](std::string_view n) { return names.contains(std::string(n)); });
    if (removed > 0) spdlog::info("s3: removed {} unreferenced object files", removed);
    return std::make_shared<S3Service>(std::move(state));
}

kit::Call S3Service::resolve(const core::Request& req) const { return resolve_call(req); }

core::Result<core::Response> S3Service::handle(const core::RequestContext& ctx, const core::Request& req,
                                               const kit::Call& call) {
    return s3::handle(*state_, ctx, req, call);
}

bool S3Service::claims_request(const core::Request& req) const {
    return kit::claims_console_route(kRow, req) || website::bucket_of_host(req).has_value();
}

void S3Service::start_background() { state_->events->start(); }

void S3Service::stop_background() { state_->events->stop(); }

void S3Service::set_event_targets(std::shared_ptr<notifications::Targets> targets) {
    state_->events->set_targets(std::move(targets));
}

core::Result<void> S3Service::reset() {
    auto r = service::in_transaction(*state_, [](core::sqlite::Connection& db, std::vector<std::string>& freed) {
        return store::delete_everything(db, freed);
    });
    if (!r) return core::fail(std::move(r.error()));
    return {};
}

}  // namespace velk::s3
