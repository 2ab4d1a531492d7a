#include "server/http_io.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace velk::server {

asio::awaitable<IoResult> write_response(beast::tcp_stream& stream, HttpResponse& res) {
    co_return co_await http::async_write(stream, res, use_tuple);
}

asio::awaitable<IoResult> write_response_header(beast::tcp_stream& stream, HttpResponse& res) {
    http::response_serializer<http::string_body> sr{res};
    co_return co_await http::async_write_header(stream, sr, use_tuple);
}

asio::awaitable<IoResult> write_continue(beast::tcp_stream& stream, unsigned version) {
    http::response<http::empty_body> cont{http::status::continue_, version};
    co_return co_await http::async_write(stream, cont, use_tuple);
}

}  // namespace velk::server
