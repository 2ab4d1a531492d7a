#include "server/http_io.h"
#include "protocol/scalars.h"

#include "server/admin.h"
#include "server/dispatcher.h"
#include "server/http_fields.h"

#include "core/store.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velk::server {

core::Response HttpServer::Impl::body_too_large(const HttpRequest& head) {
    core::Request probe;
    probe.method = std::string(head.method_string());
    std::tie(probe.path, probe.query) = core::Request::split_target(head.target());
    for (const auto& f : head) probe.headers.emplace_back(protocol::ascii_lower(f.name_string()), std::string(f.value()));
    return main::body_too_large(*state, probe);
}

namespace {

// Whether the parser refused the request's head as not HTTP: a control byte
// in the target or in a header value, a header name that is not a token, a
// bad request line, framing headers that contradict each other. A peer that
// closed, reset or went silent is not among them.
bool malformed_head(const beast::error_code& ec) {
    using E = http::error;
    for (E e : {E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field, E::bad_value,
                E::bad_content_length, E::bad_transfer_encoding, E::bad_obs_fold, E::multiple_content_length})
        if (ec == e) return true;
    return false;
}

// Whether the parser refused the head at a framing field: a
// Transfer-Encoding or a Content-Length beside another, or a Content-Length
// that is not a length.
bool framing_field_refused(const beast::error_code& ec) {
    return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
           ec == http::error::multiple_content_length;
}

// Whether the parser refused a chunked body's framing: a chunk line, a chunk
// extension or a trailer field that is not what HTTP/1.1 allows (the
// trailers are fields, refused as a head's are).
bool malformed_chunked(const beast::error_code& ec) {
    return ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension || malformed_head(ec);
}

std::string_view buffer_text(const beast::flat_buffer& b) {
    return {static_cast<const char*>(b.data().data()), b.size()};
}

// Whether what has come so far may still become the preface.
bool is_http2_preface_start(std::string_view have) {
    return !have.empty() && http2_preface.starts_with(have.substr(0, http2_preface.size()));
}

// Chunk extensions and trailers are header material: with the request's
// header they must fit the header limit. Extensions are counted as they
// arrive, and framing is bounded by what is left of the limit while it is
// read; trailers, which the parser counts and drops, are counted whole once
// the message is complete.
bool header_material_too_large(const RequestParser& parser) {
    std::size_t total = parser.trailer_bytes();
    for (const auto& f : parser.get()) total += f.name_string().size() + f.value().size() + 4;
    return total > header_limit;
}

// Until `attempt` has the memory a body needs, tried again each time memory
// is given back; false when the idle timeout passes first: the body stalls,
// as one whose client stopped sending does, and the connection ends.
asio::awaitable<bool> wait_for_body_memory(beast::tcp_stream& stream, std::chrono::milliseconds limit,
                                           const std::function<bool(std::function<void()>)>& attempt) {
    struct Waiter {
        explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
        asio::steady_timer timer;
        bool woken = false;
    };
    auto ex = stream.get_executor();
    auto waiter = std::make_shared<Waiter>(ex);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool first = true;
    for (;;) {
        waiter->woken = false;
        // Called from whichever thread gives memory back: the wake is
        // carried to this connection's own.
        auto wake = [ex, weak = std::weak_ptr<Waiter>(waiter)] {
            asio::post(ex, [weak] {
                if (auto w = weak.lock()) {
                    w->woken = true;
                    w->timer.cancel();
                }
            });
        };
        if (attempt(wake)) co_return true;
        if (std::exchange(first, false)) spdlog::debug("HTTP/1.1 request body waits for memory");
        if (!waiter->woken) {
            waiter->timer.expires_at(deadline);
            co_await waiter->timer.async_wait(use_tuple);
        }
        if (!waiter->woken) co_return false;
    }
}

// A body that holds part of the budget, as it is read: once it has stalled
// while other bodies wait for memory, its read is cancelled and `revoked`
// set, so that the connection answers busy and its memory goes back.
struct HoldWatch {
    explicit HoldWatch(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    const BodySink* body = nullptr;
    std::uint64_t have = 0;
    std::uint64_t length = 0;  // 0: not known
    HoldProgress progress;
    bool revoked = false;
    bool done = false;
};

// `keep`: the connection, which the socket belongs to.
asio::awaitable<void> watch_hold(std::shared_ptr<HoldWatch> w, std::shared_ptr<void> keep, tcp::socket& socket,
                                 BodyMemory& memory) {
    auto connection = std::move(keep);
    w->progress.start(w->have, w->length, memory.hold_step(), HoldProgress::clock::now());
    while (!w->done) {
        w->timer.expires_after(BodyMemory::kHoldCheck);
        co_await w->timer.async_wait(use_tuple);
        if (w->done) break;
        auto now = HoldProgress::clock::now();
        w->progress.note(w->have, now);
        if (w->body->holds_budget() && memory.contended() && w->progress.stalled(now)) {
            spdlog::debug("HTTP/1.1 request body holds memory without arriving; answered busy");
            w->revoked = true;
            beast::error_code ec;
            socket.cancel(ec);
            break;
        }
    }
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer(read_buffer_limit);
    BodyMemory::Account body_memory_account(body_memory);
    // A client that takes none of an answer for the idle timeout is cut,
    // reset so that the system keeps none of it; one that takes bytes is
    // never cut, however long the whole answer takes it.
    conn->watch = WriteWatch::make(
        conn->stream.socket(), settings.idle_timeout,
        [weak = std::weak_ptr<Conn>(conn)](WriteWatch::clock::duration took_nothing_for) {
            auto c = weak.lock();
            if (!c) return;
            spdlog::info("closing HTTP/1.1 connection: the client took nothing of its answer for {:.1f} s",
                         std::chrono::duration<double>(took_nothing_for).count());
            cut_socket(c->stream.socket());
        });
    // Writes an error answer that ends the connection; a client that stops
    // reading cannot hold the write open for longer than the idle timeout.
    // Each is velk's own answer, whatever service the request was for.
    auto refuse = [&](core::Response r, unsigned version, bool drain) -> asio::awaitable<void> {
        auto res = into_http_response(main::own_answer(std::move(r)), version, false);
        res.keep_alive(false);
        auto [wec, wn] = co_await write_response(conn->stream, res, conn->watch);
        if (!wec && drain) co_await linger_close(*conn);
    };
    bool first = true;
    for (;;) {
        conn->busy = false;
        await_request(conn);
        if (stopping) break;
        // A new connection's first request has the header's time from the
        // connection's start, not from its first byte.
        const bool opening = first;
        if (buffer.size() == 0) {
            // Idle between requests until the next one's first byte.
            conn->stream.expires_after(opening ? settings.header_timeout : settings.idle_timeout);
            auto [iec, in] = co_await read_some_bytes(conn->stream, buffer.prepare(read_chunk));
            if (iec) break;
            buffer.commit(in);
        }
        if (std::exchange(first, false)) {
            // The connection's first bytes decide its protocol: HTTP/2's
            // preface (a client with prior knowledge), else HTTP/1.1.
            beast::error_code pec;
            while (!pec && buffer.size() < http2_preface.size() && is_http2_preface_start(buffer_text(buffer))) {
                std::size_t pn = 0;
                std::tie(pec, pn) = co_await read_some_bytes(conn->stream, buffer.prepare(read_chunk));
                buffer.commit(pn);
            }
            if (pec) break;
            if (buffer_text(buffer).starts_with(http2_preface)) {
                begin_request(*conn);
                conn->stream.expires_never();
                co_await serve_http2(conn, std::string(buffer_text(buffer)));
                break;
            }
        }

        std::size_t extension_budget = 0;
        // A chunk's data has been taken whole: the CRLF that ends it comes
        // next (the parser reads it with the next chunk line, and, before the
        // last chunk's trailers are whole, again with them).
        bool after_data = false;
        auto on_chunk_header = [&](std::uint64_t size, std::string_view extensions, beast::error_code& cec) {
            if (size > 0) after_data = false;
            if (extensions.size() > extension_budget)
                cec = http::error::header_limit;
            else
                extension_budget -= extensions.size();
        };
        RequestParser parser;
        parser.header_limit(header_limit);
        parser.body_limit(file_body_limit);
        parser.on_chunk_header(on_chunk_header);

        if (!opening) conn->stream.expires_after(settings.header_timeout);
        auto [ec, n] = co_await read_request_header(conn->stream, buffer, parser);
        conn->busy = true;
        begin_request(*conn);
        if (ec == http::error::body_limit) {
            co_await refuse(body_too_large(parser.get()), parser.get().version(), true);
            break;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            co_await refuse(main::text_response(431, "request header fields too large\n"), 11, true);
            break;
        }
        if (framing_field_refused(ec)) {
            // The parser stops at the framing field that contradicts an
            // earlier one, before the rest of the head: that rest is read,
            // bounded as a head is, so that the answer is in the error form
            // of the service the whole head routes to and says what all of
            // its framing fields make of the body.
            // The fields are views into the buffer, which a read may move:
            // they are taken once no read is to come, however the reads end
            // (the head's end, its limit, a close, a reset, the timeout).
            while (!head_lines(buffer_text(buffer)).ended && buffer.size() < header_limit) {
                auto [rec, rn] = co_await read_some_bytes(conn->stream, buffer.prepare(read_chunk));
                if (rec) break;
                buffer.commit(rn);
            }
            const HeadLines rest = head_lines(buffer_text(buffer));
            auto& partial = parser.get();
            std::vector<std::string_view> codings, lengths;
            auto note = [&](std::string_view name, std::string_view value) {
                if (protocol::ascii_iequals(name, "transfer-encoding")) codings.push_back(value);
                if (protocol::ascii_iequals(name, "content-length")) lengths.push_back(value);
            };
            for (const auto& f : partial) note(f.name_string(), f.value());
            for (const auto& [name, value] : rest.fields) note(name, value);
            auto refusal = framing_fields_refusal(codings, lengths)
                               .value_or(FramingRefusal{400, "malformed Content-Length or Transfer-Encoding"});
            co_await refuse(main::framing_error(main::read_head(*state, head_of(partial, rest.fields)), refusal.status,
                                                refusal.message),
                            partial.version(), true);
            break;
        }
        if (malformed_head(ec)) {
            // Answered, as hardened servers do, so that the client learns why
            // rather than seeing the connection drop; nothing more is read
            // from it as a request.
            co_await refuse(main::text_response(400, "malformed request\n"), 11, true);
            break;
        }
        if (ec) break;  // closed, reset or timed out: nothing to answer
        extension_budget = n < header_limit ? header_limit - n : 0;

        auto& head = parser.get();
        unsigned version = head.version();
        {
            // The Host as HTTP/1.1 defines it: exactly one, naming a host;
            // an absolute-form target's authority is the Host, whatever the
            // field says.
            std::size_t hosts = head.count(http::field::host);
            auto bad = host_form_error(version % 10, hosts, head[http::field::host]);
            auto authority = absolute_form_authority(head.target());
            if (!bad && authority && authority->empty()) bad = "an absolute-form target must name a host\n";
            if (bad) {
                co_await refuse(main::text_response(400, std::string(*bad)), version, true);
                break;
            }
            if (authority) head.set(http::field::host, std::string(*authority));
        }
        if (auto codings = head.equal_range(http::field::transfer_encoding); codings.first != codings.second) {
            // The body's length is known only from a single final chunked
            // (RFC 9112 6.3); otherwise the body would be read as the next
            // request, or a coded body taken as plain. The parser ignores
            // any other list, so it is refused here, and the connection ends.
            std::vector<std::string_view> values;
            for (auto it = codings.first; it != codings.second; ++it) values.push_back(it->value());
            auto refusal = transfer_encoding_refusal(values, head.find(http::field::content_length) != head.end());
            if (!refusal && !parser.chunked()) refusal = FramingRefusal{400, "malformed Transfer-Encoding"};
            if (refusal) {
                co_await refuse(main::framing_error(main::read_head(*state, head_of(head)), refusal->status,
                                                    refusal->message),
                                version, true);
                break;
            }
        }
        bool expects_continue = is_100_continue(head[http::field::expect]);
        bool head_request = head.method() == http::verb::head;
        std::string_view target = core::Request::origin_form(head.target());
        const core::Request probe = head_of(head);
        RouteMatch match = match_head(target.substr(0, target.find('?')), probe);
        // A body too large to be worth holding goes to a file as it arrives,
        // where the service it routes to takes bodies as files. Digested
        // unless a content coding makes the bytes something other than the
        // content.
        std::optional<BodySink> body;
        std::error_code keep_ec;
        bool digest = head.find(http::field::content_encoding) == head.end();
        auto on_chunk_body = [&](std::uint64_t remain, std::string_view data, beast::error_code& cec) -> std::size_t {
            if (body->append(data)) {
                after_data = data.size() == remain;
                return data.size();
            }
            cec = beast::errc::make_error_code(beast::errc::io_error);
            return 0;
        };
        // Where the head routes, read once when there is a body to read: the
        // body's limits and refusals, then the dispatcher's route, start from it.
        std::optional<main::RequestHead> route_head;
        if (!parser.is_done()) {
            // The service's own limits, known from the header: a longer body
            // is refused before it is read (and never buffered).
            route_head = main::read_head(*state, probe);
            const BodyPlan plan = body_plan(*route_head, match);
            if (plan.limit < file_body_limit) {
                auto length = parser.content_length();
                if (length && *length > plan.limit) {
                    co_await refuse(main::body_too_large(*route_head), version, true);
                    break;
                }
                parser.body_limit(plan.limit);
            }
            body.emplace(body_memory_account, plan.may_spool ? &*spool_dir.get() : nullptr, digest);
            parser.on_chunk_body(on_chunk_body);
            auto sized = parser.content_length();
            if (sized && parser.chunked()) sized.reset();
            bool to_file = sized && plan.to_file_at_once(*sized);
            // A body held in memory is not read until its memory is had (a
            // client that expects 100 Continue hears it only then).
            // A body that cannot have its memory within the bound is
            // answered busy, which the SDKs retry.
            const auto admission_bound = BodyMemory::admission_bound(settings.idle_timeout);
            if (sized && !to_file && !body->reserve(*sized)) {
                bool had = co_await wait_for_body_memory(
                    conn->stream, admission_bound,
                    [&](std::function<void()> wake) { return body->reserve(*sized, wake); });
                if (!had) {
                    body.reset();
                    co_await refuse(main::body_busy(*route_head), version, true);
                    break;
                }
            }
            if (expects_continue) {
                auto [wec, wn] = co_await write_continue(conn->stream, version, conn->watch);
                if (wec) break;
            }
            // The body may take as long as it likes while it keeps coming,
            // and while it holds part of the budget, as long as it keeps
            // coming at a useful rate whenever others wait.
            std::shared_ptr<HoldWatch> hold;
            struct EndHold {
                std::shared_ptr<HoldWatch>& w;
                ~EndHold() {
                    if (!w) return;
                    w->done = true;
                    w->timer.cancel();
                }
            } end_hold{hold};
            if (!to_file && (!sized || *sized > BodyMemory::kConnectionAllowance)) {
                hold = std::make_shared<HoldWatch>(conn->stream.get_executor());
                hold->body = &*body;
                hold->length = sized ? *sized : 0;
                asio::co_spawn(conn->stream.get_executor(), watch_hold(hold, conn, conn->stream.socket(), body_memory),
                               [this, conn](std::exception_ptr fault) {
                                   if (!fault) return;
                                   log_connection_fault("HTTP/1.1", fault);
                                   end_connection(conn);
                               });
            }
            beast::error_code bec;
            std::uint64_t sized_have = 0;
            if (to_file) {
                if (body->to_file())
                    bec = co_await read_sized_body_to_file(conn->stream, buffer, body->file(), *sized,
                                                           settings.idle_timeout, keep_ec, &sized_have);
            } else if (sized) {
                // The header read refused a length over the limit.
                bec = co_await read_sized_body(conn->stream, buffer, body->held_for(*sized),
                                               static_cast<std::size_t>(*sized), settings.idle_timeout,
                                               hold ? &hold->have : &sized_have);
                if (hold) sized_have = hold->have;
            } else {
                bool stalled = false;
                while (!bec && !parser.is_done()) {
                    // Of unknown length, the body takes memory as it comes: the
                    // socket is not read while there is none.
                    if (!body->admitted() && !body->room()) {
                        stalled = !co_await wait_for_body_memory(
                            conn->stream, admission_bound,
                            [&](std::function<void()> wake) { return body->room(wake); });
                        if (stalled) break;
                    }
                    conn->stream.expires_after(settings.idle_timeout);
                    std::size_t got = 0;
                    std::tie(bec, got) = co_await read_request_part(conn->stream, buffer, parser,
                                                                    std::max(extension_budget, read_chunk));
                    hold->have += got;
                }
                if (stalled) {
                    body.reset();
                    co_await refuse(main::body_busy(*route_head), version, true);
                    break;
                }
            }
            if (hold && hold->revoked && bec) {
                // Its memory goes back now, not after the close.
                hold->done = true;
                hold->timer.cancel();
                hold.reset();
                body.reset();
                co_await refuse(main::body_busy(*route_head), version, true);
                break;
            }
            if (!keep_ec) keep_ec = body->error();
            if (keep_ec) {
                // The rest of the body is not read: the connection ends.
                co_await refuse(main::body_not_kept(*route_head, body_keep_error(keep_ec)), version, false);
                break;
            }
            if (!bec && header_material_too_large(parser)) bec = http::error::header_limit;
            if (bec == http::error::header_limit || bec == http::error::buffer_overflow) {
                co_await refuse(main::text_response(431, "request header fields too large\n"), version, true);
                break;
            }
            if (malformed_chunked(bec)) {
                // The parser stopped at the start of the framing it refused.
                co_await refuse(main::framing_error(*route_head, 400, chunked_body_fault(buffer_text(buffer), after_data)),
                                version, true);
                break;
            }
            if (bec == asio::error::eof || bec == http::error::partial_message) {
                // The client closed its sending side before the body's end:
                // it may still read the answer.
                std::string why = sized ? fmt::format("the request body ended early: {} of the {} bytes its "
                                                      "Content-Length gives came",
                                                      sized_have, *sized)
                                        : std::string("the request body ended early, before its last chunk");
                spdlog::info("HTTP/1.1 {}; answered 400", why);
                co_await refuse(main::body_incomplete(*route_head, why), version, true);
                break;
            }
            if (bec) {
                co_await refuse(main::body_too_large(*route_head), version, bec == http::error::body_limit);
                break;
            }
        }
        conn->stream.expires_never();

        HttpRequest req = parser.release();
        std::shared_ptr<core::SpooledBody> spooled;
        if (body) {
            req.body() = body->take_held();
            spooled = body->take_file();
        }
        bool client_keep_alive = req.keep_alive();
        if (is_websocket_route(match) && co_await take_over(*conn, req, match, buffer)) break;

        // Answering may take long (a long poll); that is not idleness.
        conn->stream.expires_never();
        core::Response reply =
            co_await answer(*conn, std::move(req), std::move(match), std::move(spooled), std::move(route_head));
        // Answered: the body's memory is free for others.
        body.reset();

        std::optional<core::FileBody> file;
        HttpResponse res = into_http_response(std::move(reply), version, head_request, file);
        bool keep = client_keep_alive && res.keep_alive() && !stopping;
        res.keep_alive(keep);
        beast::error_code wec;
        if (head_request) {
            std::tie(wec, std::ignore) = co_await write_response_header(conn->stream, res, conn->watch);
        } else if (file) {
            std::tie(wec, std::ignore) = co_await write_response_file(conn->stream, res, *file, conn->watch);
        } else {
            std::tie(wec, std::ignore) = co_await write_response(conn->stream, res, conn->watch);
        }
        if (wec || !keep) break;
    }
    conn->watch->end();
    end_connection(conn);
}

}  // namespace velk::server
