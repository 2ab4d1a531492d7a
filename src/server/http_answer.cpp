#include "server/http_server_impl.h"
#include "protocol/scalars.h"

#include "core/file_body.h"
#include "core/pending.h"
#include "core/pages.h"
#include "kit/row.h"
#include "server/admin.h"
#include "server/dispatcher.h"
#include "server/http_at_once.h"
#include "server/inspection.h"
#include "server/run_blocking.h"
#include "server/website.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace velk::server {

// Waits until the pending answer is due or is woken, whichever is first;
// at once when the server is shutting down.
asio::awaitable<void> HttpServer::Impl::park(core::PendingAnswer& pending) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_at(pending.due());
    {
        std::lock_guard lock(parked_mu);
        if (stopping) co_return;
        parked.insert(timer);
    }
    // Tests wait for this line to know a request has reached its wait.
    spdlog::debug("request parked");
    // The wake-up may come from any thread, also after this wait has ended.
    pending.subscribe([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    co_await timer->async_wait(use_tuple);
    pending.unsubscribe();
    std::lock_guard lock(parked_mu);
    parked.erase(timer);
}

// One request, in three steps, each with one reason to change: a bucket
// website's request is the website's; the server's own surface (its origin
// guard, its admin and console routes) answers its own; every other request
// is a call for the dispatcher.
asio::awaitable<core::Response> HttpServer::Impl::answer(Conn& conn, HttpRequest&& req, RouteMatch match,
                                                        std::shared_ptr<core::SpooledBody> spooled,
                                                        std::optional<main::RequestHead> head) {
    if (auto site = co_await answer_website(req)) co_return hold_streamed_file(std::move(*site), nullptr);
    if (auto own = co_await answer_admin(req, match)) co_return main::own_answer(std::move(*own));
    co_return co_await dispatch(conn, std::move(req), std::move(spooled), std::move(head));
}

namespace {

// A file an answer streams from, with its share of the streamed-file budget:
// the share goes back when the last holder of the answer's body lets go.
class BudgetedFile final : public core::ByteSource {
public:
    BudgetedFile(std::shared_ptr<const core::ByteSource> file, std::shared_ptr<SocketBudget> budget,
                 SocketBudget::Lease lease)
        : file_(std::move(file)), budget_(std::move(budget)), lease_(std::move(lease)) {}
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t n, std::error_code& ec) const override {
        return file_->read_at(offset, into, n, ec);
    }

private:
    std::shared_ptr<const core::ByteSource> file_;
    // Before the lease, which it outlives.
    std::shared_ptr<SocketBudget> budget_;
    SocketBudget::Lease lease_;
};

}  // namespace

// An answer streamed from an open file holds that descriptor for as long as
// its client takes to read it: it takes a share of the streamed-file budget
// for the time, or, with none left, is answered 503 (which the SDKs retry),
// so that slow downloads never take the descriptors that the databases and
// new connections need.
core::Response HttpServer::Impl::hold_streamed_file(core::Response r, const kit::ServiceRow* row) {
    if (!r.file_body || !dynamic_cast<const core::ReadOnlyFile*>(r.file_body->file.get())) return r;
    SocketBudget::Lease lease = streamed_files->acquire();
    if (lease) {
        r.file_body->file =
            std::make_shared<BudgetedFile>(std::move(r.file_body->file), streamed_files, std::move(lease));
        return r;
    }
    if (streamed_files->refusal_to_report(std::chrono::steady_clock::now()))
        spdlog::warn("refusing downloads with 503: {} are streamed from their files, all the descriptor limit "
                     "allows for them",
                     streamed_files->in_use());
    const std::string message = "Please reduce your request rate: velk has no descriptor left to stream another "
                                "download now (" +
                                std::to_string(streamed_files->capacity()) +
                                " are being streamed, the most its descriptor limit allows).";
    if (!row)
        return core::Response{{{"content-type", "text/plain; charset=utf-8"}, {"retry-after", "1"}}, message + "\n",
                              503};
    core::Response busy = main::error_answer(row, core::AwsError::receiver(503, row->busy_code, message),
                                             core::new_uuid_string());
    busy.headers.emplace_back("retry-after", "1");
    return busy;
}

// Bucket websites come before every route and before the guard of the
// server's own surface: a website Host on "/velk-api/health" is the bucket's.
asio::awaitable<std::optional<core::Response>> HttpServer::Impl::answer_website(const HttpRequest& req) {
    auto [path, query] = core::Request::split_target(req.target());
    if (!website::may_serve(*state->catalogue, req[http::field::host], path)) co_return std::nullopt;
    core::Request head;
    head.method = std::string(req.method_string());
    head.path = std::move(path);
    head.query = std::move(query);
    for (const auto& f : req) head.headers.emplace_back(protocol::ascii_lower(f.name_string()), std::string(f.value()));
    auto site = website::route(*state->catalogue, head);
    if (std::holds_alternative<std::monostate>(site)) co_return std::nullopt;
    // The browser view shares the console's origin and shows what the
    // console does: it takes the console's guard, and no link of another
    // site reaches it (a download and a page would tell an object from a
    // missing one). A website host serves its bucket, under a Host this
    // server serves, to its own pages, to pages of this machine and to a
    // link from anywhere, but lets no page of another site embed it (its
    // loads and errors would tell what the bucket holds); a link reaches only
    // a bucket that has a website configuration.
    if (auto refused = main::refuse_foreign_host(*state, head)) co_return main::own_answer(std::move(*refused));
    auto* t = std::get_if<website::Target>(&site);
    if (!t || !t->prefix.empty()) {
        if (auto refused = main::refuse_foreign_origin(*state, head, false))
            co_return main::own_answer(std::move(*refused));
    } else if (auto why = main::foreign_fetch_reason(*state->catalogue, head, true)) {
        co_return main::own_answer(main::text_response(403, *why + "\n"));
    } else {
        t->configured_only = main::is_foreign_navigation(*state->catalogue, head);
    }
    // The browser view is the console's, every answer of it; under a
    // website Host, only the pages the service makes itself are.
    if (auto* now = std::get_if<core::Response>(&site)) co_return main::own_answer(std::move(*now));
    bool view = !t->prefix.empty();
    auto job = [st = state, head = std::move(head), t = std::move(*t)] {
        return website::answer(st->registry, st->account_id, main::own_authority(*st), head, t);
    };
    auto r = co_await run_blocking(*state->pool, std::move(job));
    if (!r) spdlog::error("website job failed error=\"{}\"", r.error().what);
    core::Response out = r ? std::move(*r) : main::text_response(500, "S3 browser failed");
    if (!r || view || out.own_page) co_return main::own_answer(std::move(out));
    co_return out;
}

// The server's own surface answers only its own web origin, and its routes
// are answered here; none: a call for the dispatcher.
asio::awaitable<std::optional<core::Response>> HttpServer::Impl::answer_admin(HttpRequest& req, const RouteMatch& match) {
    using Kind = RouteMatch::Kind;
    auto& pool = *state->pool;
    auto target = core::Request::origin_form(req.target());
    if (match.admin) {
        // What the guard reads: the Host, the Origin, the Fetch Metadata,
        // what a prefetch says it is, the browser's marks and whether it is
        // a worker's script.
        core::Request probe;
        probe.method = std::string(req.method_string());
        probe.path = target.substr(0, target.find('?'));
        for (const auto& f : req) {
            std::string name = protocol::ascii_lower(f.name_string());
            if (name == "host" || name == "origin" || name == "referer" || name == "user-agent" ||
                name.starts_with("sec-fetch-") || name == "sec-purpose" || name == "purpose" ||
                name == "service-worker")
                probe.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        // Only the console's page answers a link alike whatever it names.
        bool page = match.kind == Kind::Handler && match.route == RouteId::InspectionPage;
        if (auto refused = main::refuse_foreign_origin(*state, probe, page)) co_return std::move(*refused);
    }
    if (match.kind == Kind::MethodNotAllowed) {
        core::Response r;
        r.status = 405;
        r.headers = {{"allow", match.allow}};
        co_return r;
    }
    if (match.kind == Kind::Fallback) co_return std::nullopt;

    switch (match.route) {
        case RouteId::InspectionPage:
            co_return main::inspection_page();
        case RouteId::Health:
            co_return inspection::health(*state);
        case RouteId::Trace: {
            auto job = [st = state, request = to_core_request(std::move(req))] {
                return main::trace_handler(*st, request);
            };
            auto r = co_await run_blocking(pool, std::move(job));
            if (!r) co_return main::text_response(500, "trace listing failed");
            // A listing waiting for its turn to be sent.
            core::Response answer = std::move(*r);
            while (auto pending = std::move(answer.pending)) {
                auto next = co_await next_pass(std::move(pending));
                if (!next || !*next) co_return main::text_response(500, "trace listing failed");
                answer = std::move(**next);
            }
            co_return answer;
        }
        case RouteId::Unsupported: {
            auto job = [st = state] { return main::unsupported_handler(*st); };
            auto r = co_await run_blocking(pool, std::move(job));
            co_return r ? std::move(*r) : main::text_response(500, "unsupported-call listing failed");
        }
        case RouteId::Favicon: {
            // A browser's has no icon (a signed request is a call, routed
            // past this).
            core::Response r;
            r.status = 404;
            co_return r;
        }
        case RouteId::Reset: {
            auto job = [st = state] { return main::reset_handler(*st); };
            auto r = co_await run_blocking(pool, std::move(job));
            co_return r ? std::move(*r) : main::text_response(500, "reset failed: " + r.error().what);
        }
        case RouteId::Console:
            co_return co_await answer_console(std::move(req), match);
        case RouteId::Mqtt:
        case RouteId::TopicSocket:
        case RouteId::IotTopicSocket:
            co_return main::text_response(400, "expected a WebSocket upgrade request\n");
        case RouteId::Resources:
            co_return inspection::resources_catalogue(*state->catalogue);
        case RouteId::CollectionRows:
            co_return co_await answer_collection_rows(target, match);
        // A stage's path without a WebSocket upgrade is a call.
        case RouteId::StageApi:
        case RouteId::StageApiStage:
            break;
    }
    co_return std::nullopt;
}

asio::awaitable<core::Response> HttpServer::Impl::answer_console(HttpRequest&& req, const RouteMatch& match) {
    const kit::ConsoleRoute& route = *match.console;
    if (route.serve != kit::ConsoleServe::handler) co_return inspection::not_available();
    auto job = [st = state, row = match.row, handler = route.handler, request = to_core_request(std::move(req))] {
        std::string authority = main::own_authority(*st);
        return handler(
            kit::ConsoleCall{st->registry.find(row->name), st->account_id, request, st->store.get(), authority});
    };
    auto r = co_await run_blocking(*state->pool, std::move(job));
    if (!r) {
        spdlog::error("console job failed path={} error=\"{}\"", route.path, r.error().what);
        co_return kit::console_error(500, route.fault_message);
    }
    co_return std::move(*r);
}

asio::awaitable<core::Response> HttpServer::Impl::answer_collection_rows(std::string_view target,
                                                                        const RouteMatch& match) {
    auto capture = [&](std::string_view name) -> std::string_view {
        for (const auto& [k, v] : match.captures)
            if (k == name) return v;
        return {};
    };
    auto query = target.find('?') == std::string_view::npos ? std::string_view{} : target.substr(target.find('?') + 1);
    auto read = inspection::collection_read(*state->catalogue, state->store.get(), capture("service"),
                                            capture("table"), query);
    if (!read) co_return std::move(read.error());
    auto job = [read = std::move(*read)]() mutable {
        return inspection::collection_rows_query(*read.collection, std::move(read.filter), std::move(read.connection),
                                                 read.offset);
    };
    auto r = co_await run_blocking(*state->pool, std::move(job));
    if (!r) {
        spdlog::error("inspection job failed error=\"{}\"", r.error().what);
        co_return kit::console_error(500, "Inspection task failed");
    }
    co_return inspection::collection_rows_answer(*r);
}

// A call: answered on this thread when it answers at once, else on the
// pool; a waiting answer (a long poll) is parked until its next pass.
asio::awaitable<core::Response> HttpServer::Impl::dispatch(Conn& conn, HttpRequest&& req,
                                                          std::shared_ptr<core::SpooledBody> spooled,
                                                          std::optional<main::RequestHead> head) {
    main::Peer peer;
    peer.protocol = req.version() == 10 ? "HTTP/1.0" : req.version() == 20 ? "HTTP/2.0" : "HTTP/1.1";
    {
        beast::error_code ec;
        auto ep = conn.stream.socket().remote_endpoint(ec);
        if (!ec) peer.address = ep.address().to_string();
    }
    // The job notes the routed service here; this frame outlives it.
    main::DispatchNote note;
    core::Request request = to_core_request(std::move(req));
    request.body_file = std::move(spooled);
    if (!head) head = main::read_head(*state, request, false);
    std::optional<main::Route> route = route_at_once(request, *head);
    std::optional<JobResult<std::optional<core::Response>>> here;
    if (route && main::answers_at_once(*state, *route)) {
        note.row = route->row;
        here = co_await answer_here(request, *route);
    }
    core::Response answer;
    if (here && !*here) co_return dispatch_failed(note, here->error().what);
    if (here && **here) {
        answer = std::move(***here);
    } else {
        auto job = [st = state, request = std::move(request), peer, &note, head = std::move(head),
                    route = std::move(route)]() mutable {
            if (!route) return main::dispatch_request(*st, std::move(request), peer, &note, &*head);
            note.row = route->row;
            return main::dispatch_routed(*st, request, *route, peer);
        };
        auto result = co_await run_blocking(*state->pool, std::move(job));
        if (!result) co_return dispatch_failed(note, result.error().what);
        answer = std::move(*result);
    }
    co_return hold_streamed_file(co_await wait_out(std::move(answer), note), note.row);
}

// A pending answer's next pass: parked until it is due or woken, then run
// as one pool job.
asio::awaitable<JobResult<core::Result<core::Response>>> HttpServer::Impl::next_pass(
    std::shared_ptr<core::PendingAnswer> pending) {
    co_await park(*pending);
    auto pass = [pending, last = stopping.load()] { return pending->resume(last); };
    co_return co_await run_blocking(*state->pool, std::move(pass));
}

core::Response HttpServer::Impl::dispatch_failed(const main::DispatchNote& note, const std::string& what) {
    spdlog::error("dispatcher job failed error=\"{}\"", what);
    return main::error_answer(note.row, core::AwsError::receiver(500, "InternalFailure", "handler panicked"),
                              core::new_uuid_string());
}

// A call that may answer at once (a point read) is routed here: the
// hand-off to a pool thread and back would cost more than the call. Routing
// it is only reading it; a fault while routing is met again, and answered,
// on the pool. None: the pool routes it.
std::optional<main::Route> HttpServer::Impl::route_at_once(const core::Request& request,
                                                          const main::RequestHead& head) {
    if (!main::routes_at_once(*state, request, head)) return std::nullopt;
    auto routing = [&] { return main::resolve_route_at_once(*state, request, &head); };
    auto routed = run_guarded(routing);
    if (!routed) return std::nullopt;
    return std::move(*routed);
}

// Runs the call on a stack of its own: a write that meets its commit group
// being committed is suspended there, not handed to the pool. Nothing here
// waits: a call that meets a database locked by another thread (in memory,
// readers and writers share one lock) is dropped unanswered (none) and goes
// to the pool whole.
asio::awaitable<JobResult<std::optional<core::Response>>> HttpServer::Impl::answer_here(const core::Request& request,
                                                                                       const main::Route& route) {
    auto here = [&] { return main::dispatch_at_once(*state, request, route); };
    co_return co_await AtOnceCall::run(here);
}

// A waiting answer (a long poll) holds no pool thread: it parks here and
// takes a job only for each further pass.
asio::awaitable<core::Response> HttpServer::Impl::wait_out(core::Response answer, const main::DispatchNote& note) {
    while (auto pending = std::move(answer.pending)) {
        auto next = co_await next_pass(std::move(pending));
        if (!next) co_return dispatch_failed(note, next.error().what);
        if (!*next) co_return main::error_answer(note.row, next->error(), core::new_uuid_string());
        answer = std::move(**next);
    }
    co_return answer;
}

}  // namespace velk::server
