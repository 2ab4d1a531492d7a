#include "server/websocket_upgrade.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace velk::server::websocket {

namespace http = boost::beast::http;

boost::asio::awaitable<void> handle_upgrade(std::shared_ptr<main::AppState>, RouteMatch,
                                            boost::beast::tcp_stream& stream,
                                            http::request<http::string_body>&& request) {
    http::response<http::string_body> res{http::status::not_implemented, request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "velk does not implement WebSocket connections yet\n";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, boost::asio::as_tuple(boost::asio::use_awaitable));
    boost::beast::error_code ec;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

void close_all(const std::shared_ptr<main::AppState>&) {}

}  // namespace velk::server::websocket
