#include "server/http_io.h"

#include "core/pages.h"
#include "server/dispatcher.h"
#include "core/store.h"

#include <spdlog/spdlog.h>

#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace velk::server {

asio::awaitable<IoResult> read_some_bytes(beast::tcp_stream& stream, asio::mutable_buffer into) {
    co_return co_await stream.async_read_some(into, use_tuple);
}

asio::awaitable<IoResult> read_request_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              RequestParser& parser) {
    co_return co_await http::async_read_header(stream, buffer, parser, use_tuple);
}

asio::awaitable<IoResult> read_request_part(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            RequestParser& parser, std::size_t framing_limit) {
    // The parser takes body bytes as they come; what it leaves in the buffer
    // wanting more is framing: a chunk line, or the last chunk with its
    // trailers, which it takes only whole. So that framing is bounded here,
    // before it is whole, and never reaches the parser's fields larger than
    // they can hold.
    std::size_t used = 0;
    for (;;) {
        if (buffer.size() > 0) {
            beast::error_code ec;
            std::size_t n = parser.put(buffer.data(), ec);
            buffer.consume(n);
            used += n;
            if (ec != http::error::need_more) co_return IoResult{ec, used};
            if (used > 0) co_return IoResult{beast::error_code{}, used};
        }
        if (buffer.size() >= framing_limit) co_return IoResult{http::error::header_limit, used};
        auto want = std::min(read_chunk, framing_limit - buffer.size());
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), use_tuple);
        if (ec == asio::error::eof) {
            parser.put_eof(ec);
            if (!ec) ec = http::error::partial_message;
        }
        if (ec) co_return IoResult{ec, used};
        buffer.commit(n);
    }
}

asio::awaitable<beast::error_code> read_sized_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   std::string& body, std::size_t length,
                                                   std::chrono::milliseconds idle_timeout, std::uint64_t* have_out) {
    // Each read is bounded so that one connection's transfer yields the I/O
    // thread to the others now and then.
    constexpr std::size_t largest_read = 4 * 1024 * 1024;
    body.clear();
    // Left unfilled: every byte is written by the copy or the reads below
    // before anyone reads the body. The size is `length`, not the callback's
    // second argument: GCC 12's library passes the grown capacity there.
    body.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
    core::platform::advise_large_pages(body.data(), length);
    std::size_t have = asio::buffer_copy(asio::buffer(body.data(), length), buffer.data());
    buffer.consume(have);
    if (have_out) *have_out = have;
    while (have < length) {
        stream.expires_after(idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(
            asio::buffer(body.data() + have, std::min(length - have, largest_read)), use_tuple);
        if (ec) co_return ec;
        have += n;
        if (have_out) *have_out = have;
    }
    co_return beast::error_code{};
}

asio::awaitable<beast::error_code> read_sized_body_to_file(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                           core::SpooledBody& file, std::uint64_t length,
                                                           std::chrono::milliseconds idle_timeout,
                                                           std::error_code& keep_ec, std::uint64_t* have_out) {
    // Large enough that a fast client costs few system calls per megabyte.
    constexpr std::size_t piece = 1024 * 1024;
    std::uint64_t have = 0;
    {
        // What the header read already buffered comes first.
        auto held = buffer.data();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(held.size(), length));
        if (n > 0 && !file.append(static_cast<const char*>(held.data()), n, keep_ec)) co_return beast::error_code{};
        buffer.consume(n);
        have = n;
        if (have_out) *have_out = have;
    }
    auto into = std::make_unique_for_overwrite<char[]>(piece);
    while (have < length) {
        stream.expires_after(idle_timeout);
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - have, piece));
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.get(), want), use_tuple);
        if (ec) co_return ec;
        if (!file.append(into.get(), n, keep_ec)) co_return beast::error_code{};
        have += n;
        if (have_out) *have_out = have;
    }
    co_return beast::error_code{};
}

HttpServer::Impl::SpoolDir::SpoolDir(const main::AppState& state) : state_(state) {
    if (state.store && !state.store->ephemeral()) get();
}

const std::optional<std::filesystem::path>& HttpServer::Impl::SpoolDir::get() {
    std::call_once(once_, [this] { dir_ = prepare_spool_dir(state_); });
    return dir_;
}

std::optional<std::filesystem::path> HttpServer::Impl::prepare_spool_dir(const main::AppState& state) {
    if (!state.store) return std::nullopt;
    auto dir = state.store->blob_dir("spool");
    if (!dir) {
        spdlog::warn("large request bodies are held in memory: {}", dir.error().display());
        return std::nullopt;
    }
    // Bodies of uploads a crash or kill cut short: nothing refers to them.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
        std::error_code rec;
        std::filesystem::remove(entry.path(), rec);
    }
    std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    return *dir;
}

RouteMatch HttpServer::Impl::match_head(std::string_view path, const core::Request& head) const {
    auto scope = main::credential_scope(*state->catalogue, head);
    return match_route(head.method, path, *state->catalogue,
                       scope ? std::optional<std::string_view>(scope->service) : std::nullopt);
}

HttpServer::Impl::BodyPlan HttpServer::Impl::body_plan(const main::RequestHead& head, const RouteMatch& match) {
    main::BodyLimits limits = main::body_limits(*state, head);
    BodyPlan plan;
    plan.in_memory = limits.in_memory;
    plan.may_spool = limits.in_file > 0 && match.kind == RouteMatch::Kind::Fallback && spool_dir.get();
    plan.limit = plan.may_spool ? std::max(limits.in_memory, limits.in_file) : limits.in_memory;
    return plan;
}

core::AwsError HttpServer::Impl::body_keep_error(const std::error_code& ec) {
    return core::store::is_no_space(ec.value()) ? core::store::disk_full_error()
                                                : core::error::storage_error("cannot keep the request body: " + ec.message());
}

// After refusing a request whose body is not going to be read, read and drop
// what the client still sends for a short while, so that it sees the answer
// instead of a reset connection.
asio::awaitable<void> HttpServer::Impl::linger_close(Conn& conn) {
    beast::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.expires_after(std::chrono::seconds(10));
    std::vector<char> sink(64 * 1024);
    std::uint64_t total = 0;
    while (total < 2 * body_limit) {
        auto [rec, n] = co_await read_some_bytes(conn.stream, asio::buffer(sink));
        if (rec) break;
        total += n;
    }
    conn.stream.socket().close(ec);
}

}  // namespace velk::server
