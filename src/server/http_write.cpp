#include "server/http_io.h"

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

// As a message of the one type the other answers have: its empty body puts
// the same bytes on the wire as Beast's empty_body, without a second
// instantiation of the serializer and its write operation.
asio::awaitable<IoResult> write_continue(beast::tcp_stream& stream, unsigned version) {
    HttpResponse cont{http::status::continue_, version};
    co_return co_await write_response(stream, cont);
}

}  // namespace velk::server
