// The reads and writes of one connection's HTTP messages, as coroutines the
// session awaits. Each Beast operation is instantiated once, in
// http_read.cpp or http_write.cpp, rather than in the session's own source:
// the session's control flow and the operations' templates then compile in
// parallel, and a change to one does not rebuild the other.
//
// Private to the HTTP layer's sources.
#pragma once

#include "server/http_server_impl.h"
#include "server/write_watch.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>

namespace velk::server {

// Beast's request parser, except that a chunked body's trailer fields join
// no message: the parser would add them to the header's fields, where they
// would choose the operation, set an object's metadata or reach a function
// as if the client had sent them in the head. No trailer field is one velk
// reads (RFC 9110 6.5.1 lets none be merged unless its definition allows
// it); they are still parsed, checked and bounded as a head's are.
class RequestParser : public http::request_parser<http::string_body> {
public:
    // What the trailer fields read so far would take as header fields.
    std::size_t trailer_bytes() const { return trailer_bytes_; }

private:
    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       beast::error_code& ec) override {
        ec = {};
        if (is_header_done())
            trailer_bytes_ += name_string.size() + value.size() + 4;
        else
            get().insert(name, name_string, value);
    }
    std::size_t trailer_bytes_ = 0;
};
// The error and the count of bytes moved, as Beast's operations report them.
using IoResult = std::tuple<beast::error_code, std::size_t>;

// What the socket has now, at least one byte, into `into`.
asio::awaitable<IoResult> read_some_bytes(beast::tcp_stream& stream, asio::mutable_buffer into);
// Until the parser has the request's whole header.
asio::awaitable<IoResult> read_request_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              RequestParser& parser);
// One further piece of the body (or of its chunk framing and trailers).
// Framing that grows to `framing_limit` bytes before it is whole (a chunk
// line, the trailer section) is refused as `header_limit`.
asio::awaitable<IoResult> read_request_part(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            RequestParser& parser, std::size_t framing_limit);
// A body of declared length is read straight into the request's own string:
// no pass through the read buffer and the parser (which would copy every
// byte once more, after zero-filling its place), and reads as large as the
// socket has data for. What the header read already buffered comes first.
// Each read gets `idle_timeout`. `have`, when given, follows the bytes read.
asio::awaitable<beast::error_code> read_sized_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   std::string& body, std::size_t length,
                                                   std::chrono::milliseconds idle_timeout,
                                                   std::uint64_t* have = nullptr);

// The same into a file, a bounded piece at a time: the memory used does not
// grow with the body. A failure to write the file stops the read with
// `keep_ec` set. `have`, when given, follows the bytes read.
asio::awaitable<beast::error_code> read_sized_body_to_file(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                           core::SpooledBody& file, std::uint64_t length,
                                                           std::chrono::milliseconds idle_timeout,
                                                           std::error_code& keep_ec, std::uint64_t* have = nullptr);

// The answers' writes go under the connection's write watch: a client that
// takes bytes, however slowly, gets the whole answer; one that takes nothing
// for the idle timeout while a write waits is cut (see `WriteWatch`).
asio::awaitable<IoResult> write_response(beast::tcp_stream& stream, HttpResponse& res,
                                         const std::shared_ptr<WriteWatch>& watch);
// The header, then the file's bytes read and sent a bounded piece at a
// time. A file that ends early or fails to read is an error: the caller
// closes the connection.
asio::awaitable<IoResult> write_response_file(beast::tcp_stream& stream, HttpResponse& res,
                                             const core::FileBody& file, const std::shared_ptr<WriteWatch>& watch);
// The header alone: the answer to HEAD, whose body is only declared.
asio::awaitable<IoResult> write_response_header(beast::tcp_stream& stream, HttpResponse& res,
                                                const std::shared_ptr<WriteWatch>& watch);
// The interim "100 Continue" of a request that expects it.
asio::awaitable<IoResult> write_continue(beast::tcp_stream& stream, unsigned version,
                                         const std::shared_ptr<WriteWatch>& watch);

}  // namespace velk::server
