#include "load_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace velk::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Connection::Stream {
    Stream(const std::string& host, const std::string& port) : stream(ioc), host(host + ":" + port) {}
    asio::io_context ioc;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::string host;

    void write_request(http::request<http::string_body>& req);
};

Connection::Connection(const std::string& host, const std::string& port)
    : stream_(std::make_unique<Stream>(host, port)) {
    tcp::resolver resolver(stream_->ioc);
    stream_->stream.connect(resolver.resolve(host, port));
    stream_->stream.socket().set_option(tcp::no_delay(true));
}

Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

// Sends `req` with the Host, keep-alive and length headers filled in, and
// readies the buffer for the response.
void Connection::Stream::write_request(http::request<http::string_body>& req) {
    req.set(http::field::host, host);
    req.keep_alive(true);
    req.prepare_payload();
    http::write(stream, req);
    buffer.clear();
}

http::response<http::string_body> Connection::send(http::request<http::string_body>& req) {
    auto& s = *stream_;
    s.write_request(req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 32);
    http::read(s.stream, s.buffer, parser);
    return parser.release();
}

std::pair<unsigned, std::size_t> Connection::send_into(http::request<http::string_body>& req, std::string& sink) {
    auto& s = *stream_;
    s.write_request(req);
    http::response_parser<http::empty_body> parser;
    parser.body_limit(std::uint64_t{1} << 32);
    parser.skip(req.method() == http::verb::head);
    http::read_header(s.stream, s.buffer, parser);
    std::size_t length = static_cast<std::size_t>(parser.content_length().value_or(0));
    std::size_t have = std::min(length, s.buffer.size());
    std::size_t kept = std::min(have, sink.size());
    asio::buffer_copy(asio::buffer(sink.data(), kept), s.buffer.data());
    s.buffer.consume(have);
    while (have < length) {
        std::size_t at = std::min(have, sink.size());
        std::size_t room = sink.size() - at;
        if (room == 0) {
            char drop[65536];
            have += s.stream.read_some(asio::buffer(drop, std::min(sizeof drop, length - have)));
            continue;
        }
        have += s.stream.read_some(asio::buffer(sink.data() + at, std::min(room, length - have)));
    }
    return {parser.get().result_int(), length};
}

std::pair<unsigned, std::string> Connection::post(const char* content_type, const std::string& target,
                                                  const std::string& auth, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::content_type, content_type);
    if (!target.empty()) req.set("x-amz-target", target);
    req.set(http::field::authorization, auth);
    req.body() = body;
    auto res = send(req);
    return {res.result_int(), std::move(res.body())};
}

}  // namespace velk::bench
