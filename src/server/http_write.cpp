#include "server/http_io.h"

#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace velk::server {

namespace {

// The status line and fields, byte for byte as Beast's serializer puts them
// on the wire. Our answers always carry their whole body with its length
// declared, so none of the serializer's framing work (chunking, trailers,
// body readers) applies; writing the header ourselves spares the build that
// machinery's instantiation and the answer a pass through it.
std::string header_text(const HttpResponse& res) {
    std::string out;
    out.reserve(256);
    out += "HTTP/";
    out += static_cast<char>('0' + res.version() / 10);
    out += '.';
    out += static_cast<char>('0' + res.version() % 10);
    out += ' ';
    out += std::to_string(res.result_int());
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& field : res) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace

asio::awaitable<IoResult> write_response(beast::tcp_stream& stream, HttpResponse& res) {
    std::string head = header_text(res);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(res.body())};
    co_return co_await asio::async_write(stream, buffers, use_tuple);
}

asio::awaitable<IoResult> write_response_header(beast::tcp_stream& stream, HttpResponse& res) {
    std::string head = header_text(res);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
    co_return co_await asio::async_write(stream, buffers, use_tuple);
}

// As a message of the one type the other answers have, through the same
// write: its empty body puts the same bytes on the wire as Beast's
// empty_body.
asio::awaitable<IoResult> write_continue(beast::tcp_stream& stream, unsigned version) {
    HttpResponse cont{http::status::continue_, version};
    co_return co_await write_response(stream, cont);
}

}  // namespace velk::server
