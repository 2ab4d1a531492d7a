#include "server/http_io.h"


#include <algorithm>
#include <array>
#include <memory>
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

// The stream's own deadline is off while the watch has the write: a client
// that takes bytes is never cut, however long the whole answer takes it.
asio::awaitable<IoResult> write_under_watch(beast::tcp_stream& stream, const std::array<asio::const_buffer, 2>& buffers,
                                        const std::shared_ptr<WriteWatch>& watch) {
    stream.expires_never();
    co_return co_await write_watched(stream.socket(), buffers, watch);
}

}  // namespace

asio::awaitable<IoResult> write_response(beast::tcp_stream& stream, HttpResponse& res,
                                         const std::shared_ptr<WriteWatch>& watch) {
    std::string head = header_text(res);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(res.body())};
    co_return co_await write_under_watch(stream, buffers, watch);
}

asio::awaitable<IoResult> write_response_header(beast::tcp_stream& stream, HttpResponse& res,
                                                const std::shared_ptr<WriteWatch>& watch) {
    std::string head = header_text(res);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
    co_return co_await write_under_watch(stream, buffers, watch);
}

asio::awaitable<IoResult> write_response_file(beast::tcp_stream& stream, HttpResponse& res,
                                             const core::FileBody& file, const std::shared_ptr<WriteWatch>& watch) {
    // One piece in memory at a time, whatever the file's size; large enough
    // that the reads and writes cost few system calls per megabyte.
    constexpr std::size_t piece = 256 * 1024;
    std::string head = header_text(res);
    auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    std::uint64_t done = 0;
    std::size_t written = 0;
    bool first = true;
    while (first || done < file.length) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, file.length - done));
        std::size_t have = 0;
        std::error_code rec;
        while (have < want) {
            std::size_t n = file.file->read_at(file.offset + done + have, buffer.get() + have, want - have, rec);
            if (rec || n == 0) break;
            have += n;
        }
        // A file that cannot give its declared bytes ends the connection:
        // the client sees a short body, never other bytes in their place.
        if (have < want) co_return IoResult{boost::system::errc::make_error_code(boost::system::errc::io_error), written};
        std::array<asio::const_buffer, 2> buffers{first ? asio::buffer(head) : asio::const_buffer(),
                                                  asio::buffer(buffer.get(), have)};
        auto [ec, n] = co_await write_under_watch(stream, buffers, watch);
        written += n;
        if (ec) co_return IoResult{ec, written};
        done += have;
        first = false;
    }
    co_return IoResult{beast::error_code{}, written};
}

// As a message of the one type the other answers have, through the same
// write: its empty body puts the same bytes on the wire as Beast's
// empty_body.
asio::awaitable<IoResult> write_continue(beast::tcp_stream& stream, unsigned version,
                                         const std::shared_ptr<WriteWatch>& watch) {
    HttpResponse cont{http::status::continue_, version};
    co_return co_await write_response(stream, cont, watch);
}

}  // namespace velk::server
