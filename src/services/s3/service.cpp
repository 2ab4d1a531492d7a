#include "services/s3/service.h"

#include "core/file_body.h"
#include "core/store.h"
#include "kit/runner.h"
#include "protocol/errors.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"
#include "services/s3/notifications.h"
#include "services/s3/operations.h"
#include "services/s3/routes.h"
#include "services/s3/website.h"
#include "services/s3/rules.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace velk::s3 {

namespace {

std::string_view host_without_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);  // IPv6 literal
    return host.substr(0, host.find(':'));
}

}  // namespace

// The endpoint names themselves ("s3.localhost", "s3.{region}.amazonaws.com",
// "localhost", an address) carry no bucket, so a ListBuckets sent to them
// stays one. The ".s3." and ".s3-" markers are sought before the ".localhost"
// suffix, as "{bucket}.s3.localhost" is the name SDKs build from an endpoint
// of "s3.localhost"; the last marker counts, as bucket names may hold dots.
std::optional<std::string> bucket_of_virtual_host(std::string_view host) {
    std::string_view h = host_without_port(host);
    std::string lower = protocol::ascii_lower(h);
    std::size_t at = std::string::npos;
    for (std::string_view marker : {".s3.", ".s3-"}) {
        auto found = lower.rfind(marker);
        if (found != std::string::npos && (at == std::string::npos || found > at)) at = found;
    }
    if (at != std::string::npos) {
        if (at == 0) return std::nullopt;
        return std::string(h.substr(0, at));
    }
    constexpr std::string_view suffix = ".localhost";
    if (lower.ends_with(suffix) && lower.size() > suffix.size()) {
        // "s3.localhost" and "s3.{region}.localhost" name the endpoint.
        if (lower.starts_with("s3.")) return std::nullopt;
        return std::string(h.substr(0, h.size() - suffix.size()));
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> virtual_host_bucket(const core::Request& req) {
    auto host = req.header("host");
    if (!host) return std::nullopt;
    return bucket_of_virtual_host(*host);
}

// The path-style path of a request whose host names `bucket`, if it does.
std::string path_style_path(const core::Request& req, const std::optional<std::string>& bucket) {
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
// trailers go into the record (a body kept in a file is undone into another
// file, a piece at a time). A framing that does not parse, or a data length
// other than the declared one, answers 400 IncompleteBody whatever the
// route.
core::Result<void> decode_body(const core::Request& req, kit::Call& call) {
    if (!is_aws_chunked(req)) return {};
    auto declared = req.header("x-amz-decoded-content-length");
    if (!req.body_file) {
        auto decoded = decode_aws_chunked(req.body);
        if (!decoded) return core::fail(errors::incomplete_body());
        if (declared && protocol::parse_i64(*declared) != static_cast<std::int64_t>(decoded->data.size()))
            return core::fail(errors::incomplete_body());
        call.body = std::move(decoded->data);
        call.trailers = std::move(decoded->trailers);
        return {};
    }
    const core::SpooledBody& framed = *req.body_file;
    std::error_code ec;
    auto data = core::SpooledBody::create(framed.path().parent_path(), true, ec);
    if (!data) return core::fail(core::error::storage_error("cannot keep the request body: " + ec.message()));
    // Trailers may be as long as the header section (64 KiB) and no longer.
    std::string window;
    auto at = [&](std::uint64_t offset, std::size_t want) -> std::string_view {
        window.resize(std::min<std::size_t>(want, 1024 * 1024));
        std::size_t got = 0;
        std::error_code rec;
        while (got < window.size()) {
            std::size_t n = framed.read_at(offset + got, window.data() + got, window.size() - got, rec);
            if (rec || n == 0) break;
            got += n;
        }
        return std::string_view(window.data(), got);
    };
    auto emit = [&](std::string_view piece) { return data->append(piece, ec); };
    bool decoded = decode_aws_chunked(framed.length(), at, emit, call.trailers);
    if (ec) return core::fail(core::error::storage_error("cannot keep the request body: " + ec.message()));
    if (!decoded) return core::fail(errors::incomplete_body());
    if (declared && protocol::parse_i64(*declared) != static_cast<std::int64_t>(data->length()))
        return core::fail(errors::incomplete_body());
    call.body_file = std::move(data);
    return {};
}

// The operations that store a body as it came take it as a file; any other
// reads it in memory, within the limit of bodies held there.
core::Result<void> place_body(const core::Request& req, kit::Call& call) {
    if (!call.body_file) call.body_file = req.body_file;
    if (!call.body_file || call.operation == "PutObject" || call.operation == "UploadPart") return {};
    auto file = std::move(call.body_file);
    if (file->length() > kRow.max_body_bytes)
        return core::fail(core::AwsError::sender_error(400, "MaxMessageLengthExceeded", "Your request was too big."));
    core::FileBody whole;
    std::error_code ec;
    whole.file = core::ReadOnlyFile::open(file->path(), ec);
    whole.length = file->length();
    std::string bytes = whole.file ? core::read_file_body(whole, ec) : std::string();
    if (ec) return core::fail(core::error::storage_error("cannot read the request body: " + ec.message()));
    call.body = std::move(bytes);
    return {};
}

kit::Call route_call(const core::Request& req, const std::optional<std::string>& host_bucket) {
    kit::Call call;
    std::string path = path_style_path(req, host_bucket);
    auto match = velk::kit::match_route(generated::ROUTES, req, path, kPathRules);
    if (!match) {
        call.error = velk::kit::default_no_route(velk::kit::RestBody::xml);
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
    const auto* row = operation_table().find(operation);
    call.row = row;
    call.quick = row && row->quick;
    if (!call.row) {
        call.error = core::error::not_implemented(kRow.name, operation);
        return call;
    }
    call.input = std::move(*match);
    return call;
}

}  // namespace

namespace {

// The records of the two requests S3's entry answers before any route:
// the console's notification outbox, and a page of a bucket's website
// (its bucket the record's one label).
constexpr char kNotificationsRow = 0;
constexpr char kWebsiteRow = 0;

kit::Call resolve_routed(const core::Request& req, const std::optional<std::string>& host_bucket) {
    kit::Call decoded;
    auto framed = decode_body(req, decoded);
    kit::Call call = route_call(req, host_bucket);
    if (!framed) {
        call.error = std::move(framed.error());
        return call;
    }
    call.body = std::move(decoded.body);
    call.trailers = std::move(decoded.trailers);
    call.body_file = std::move(decoded.body_file);
    if (call.error) return call;
    if (auto placed = place_body(req, call); !placed) call.error = std::move(placed.error());
    return call;
}

}  // namespace

kit::Call resolve_call(const core::Request& req) { return resolve_routed(req, virtual_host_bucket(req)); }

kit::Call resolve_entry(const core::Request& req) {
    kit::Call call;
    if (velk::kit::claims_console_route(kRow, req)) {
        call.row = &kNotificationsRow;
        return call;
    }
    // The host is read once: it names a website's bucket, a virtual-host
    // bucket or neither.
    auto host = req.header("host");
    if (host) {
        if (auto site = website::bucket_of_host(*host)) {
            // Named, for the trace and the interceptors, as its route names it.
            call.operation = route_call(req, bucket_of_virtual_host(*host)).operation;
            call.row = &kWebsiteRow;
            velk::kit::RouteMatch match;
            match.labels.emplace_back("Bucket", std::move(*site));
            call.input = std::move(match);
            return call;
        }
    }
    return resolve_routed(req, host ? bucket_of_virtual_host(*host) : std::nullopt);
}

core::Response write_error_xml(const core::AwsError& error, std::string_view request_id) {
    return protocol::rest_xml_error(kit::service_error(kRow, error), request_id);
}

core::Response handle(State& state, const core::RequestContext& ctx, const core::Request& req, const kit::Call& record) {
    if (record.row == &kNotificationsRow) return notifications_answer(state, req);
    if (record.row == &kWebsiteRow) {
        const auto& site = std::get<velk::kit::RouteMatch>(record.input).labels.front().second;
        auto out = website::serve(state, ctx, req, site);
        out.headers.emplace_back("x-amz-request-id", ctx.request_id);
        out.headers.emplace_back("x-amz-id-2", "velk");
        return out;
    }
    // The record holds the route and labels of the path-style form; the
    // operations read only the request's headers and body. The body and
    // trailers are the record's where the resolve step undid an aws-chunked
    // framing; checksums that came as trailers are read like the headers
    // they stand for.
    core::Result<core::Response> answer = run_call(state, ctx, req, record);
    core::Response out;
    if (answer) {
        out = std::move(*answer);
        if (out.status == 200 && out.header("content-range")) out.status = 206;
        // Header names may be mixed case; a lookup of "Content-Range" above is exact.
        if (out.status == 200)
            for (const auto& [n, v] : out.headers)
                if (protocol::ascii_iequals(n, "content-range")) out.status = 206;
    } else if (answer.error().status == 304) {
        out = not_modified_response(answer.error());
    } else {
        // 501 is the expected answer of an operation velk does not carry out;
        // the unsupported-call log lists those already. A call that met a
        // busy lock where it must not wait is no failure: it runs again
        // where it may wait, and only what that run answers counts.
        if (answer.error().status >= 500 && answer.error().status != 501 && !core::store::NoWaitScope::missed())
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
    return handle(state, ctx, req, resolve_entry(req));
}

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto s3 = VELK_TRY(S3Service::create(deps.store, deps.account_id));
    s3->set_event_targets(notifications::in_process_targets(deps.built));
    return std::shared_ptr<kit::Service>(std::move(s3));
}

core::Result<std::shared_ptr<S3Service>> S3Service::create(core::store::Store& store, std::string_view account_id) {
    auto db = VELK_TRY(store.db(kRow.name, store::migrations()));
    // The blob store makes the directory (owner-only). In memory the store
    // starts without it: it waits for the first object, and there is
    // nothing in it to sweep.
    auto dir = VELK_TRY(store.blob_path(kRow.name));
    std::error_code absent;
    const bool fresh = store.ephemeral() && !std::filesystem::exists(dir, absent) && !absent;
    std::shared_ptr<core::store::ServiceDb> shared_db = db;
    auto blobs = BlobStore::open(
        dir, store.durable(), [shared_db] { return shared_db->has_room(); },
        fresh ? BlobStore::Made::at_first_write : BlobStore::Made::now);
    if (!blobs) return core::fail(std::move(blobs.error()));
    auto state = std::make_shared<State>();
    state->db = std::move(db);
    state->account_id = std::string(account_id);
    state->blobs = std::move(*blobs);
    state->events = std::make_shared<notifications::Worker>(state->db);
    // Blob files written by requests whose transaction never committed. The
    // rows are read only once there is a file to judge: a new store (every
    // ephemeral one) has none, and its database may still be migrating.
    std::optional<std::unordered_set<std::string>> names;
    std::optional<core::AwsError> unreadable;
    std::size_t removed = fresh ? 0 : state->blobs->sweep([&](std::string_view n) {
        if (!names && !unreadable) {
            auto referenced =
                state->db->with_transaction([](core::sqlite::Connection& c) { return store::referenced_blobs(c); });
            if (referenced)
                names.emplace(referenced->begin(), referenced->end());
            else
                unreadable = std::move(referenced.error());
        }
        return !names || names->contains(std::string(n));
    });
    if (removed > 0) spdlog::info("s3: removed {} unreferenced object files", removed);
    if (unreadable) return core::fail(std::move(*unreadable));
    return std::make_shared<S3Service>(std::move(state));
}

kit::Call S3Service::resolve(const core::Request& req) const { return resolve_entry(req); }

core::Result<core::Response> S3Service::handle(const core::RequestContext& ctx, const core::Request& req,
                                               const kit::Call& call) {
    return s3::handle(*state_, ctx, req, call);
}

std::vector<std::string_view> S3Service::quick_operations() const { return s3::quick_operations(); }

bool S3Service::claims_request(const core::Request& req) const {
    // An unsigned request (a public read, a browser form) on a bucket's own
    // host names no service in its first label: the bucket does.
    return kit::claims_console_route(kRow, req) || website::bucket_of_host(req).has_value() ||
           virtual_host_bucket(req).has_value();
}

void S3Service::start_background() { state_->events->start(); }

void S3Service::stop_background() { state_->events->stop(); }

void S3Service::set_event_targets(std::shared_ptr<notifications::Targets> targets) {
    state_->events->set_targets(std::move(targets));
}

core::Result<boost::json::value> S3Service::call(const core::RequestContext& ctx, std::string_view operation,
                                                const boost::json::value& input) {
    auto out = call_operation(*state_, ctx, operation, input);
    if (!out) return core::fail(kit::service_error(kRow, std::move(out.error())));
    return out;
}

core::Result<void> S3Service::reset() {
    auto r = service::in_transaction(*state_, [](core::sqlite::Connection& db, std::vector<std::string>& freed) {
        return store::delete_everything(db, freed);
    });
    if (!r) return core::fail(std::move(r.error()));
    return {};
}

}  // namespace velk::s3
