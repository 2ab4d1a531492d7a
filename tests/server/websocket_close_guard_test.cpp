// A close that the server begins while its read waits on the socket, with
// the client's bytes arriving in the meantime. Beast's close holds the
// writing side until its close frame is written and then waits for the
// reading side; a read that finds a frame error in those bytes waits for
// the writing side, holding the reading side. The order of the two is fixed
// here by Beast's test stream on one thread: the read's bytes are there
// before the close's write ends, as a busy machine can have it.
#include "server/websocket_close_guard.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velk::server {
namespace websocket_close_guard {

namespace ws = beast::websocket;
using TestStream = beast::test::stream;

class CloseDuringRead : public ::testing::Test {
protected:
    void SetUp() override {
        raw_.connect(client_.next_layer());
        beast::error_code accepted, shook;
        server_.async_accept([&](beast::error_code ec) { accepted = ec; });
        client_.async_handshake("localhost", "/", [&](beast::error_code ec) { shook = ec; });
        ioc_.run();
        ioc_.restart();
        ASSERT_FALSE(accepted) << accepted.message();
        ASSERT_FALSE(shook) << shook.message();
    }

    // Runs every handler that is ready, and those they make ready, without
    // waiting for anything.
    void settle() {
        for (int i = 0; i < 100 && ioc_.poll() > 0; ++i) ioc_.restart();
        ioc_.restart();
    }

    // A server read under way on the socket.
    void read(asio::cancellation_slot slot = {}) {
        server_.async_read_some(
            buffer_, 1024,
            asio::bind_cancellation_slot(slot, [this](beast::error_code ec, std::size_t) { read_ended_ = ec; }));
        settle();
    }

    // Bytes from the client, as one masked frame (the server checks the mask).
    void client_sends(unsigned char first, std::string payload, bool long_length = false) {
        std::string f(1, static_cast<char>(first));
        if (long_length) {
            f += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
        } else {
            f += static_cast<char>(0x80 | payload.size());
        }
        f += std::string(4, '\0');  // a zero mask leaves the payload as it is
        f += payload;
        asio::write(client_.next_layer(), asio::buffer(f));
    }

    void close(asio::cancellation_slot slot = {}) {
        server_.next_layer().begin_close();
        server_.async_close(ws::close_code::going_away,
                            asio::bind_cancellation_slot(slot, [this](beast::error_code ec) {
                                close_ended_ = ec;
                                server_.next_layer().end_close();
                            }));
    }

    // What the client was sent after the handshake starts with a close frame.
    bool client_got_close() {
        auto sent = client_.next_layer().str();
        return !sent.empty() && static_cast<unsigned char>(sent[0]) == 0x88;
    }

    asio::io_context ioc_;
    TestStream raw_{ioc_};
    ws::stream<CloseGuard<TestStream>> server_{raw_};
    ws::stream<TestStream> client_{ioc_};
    beast::flat_buffer buffer_;
    std::optional<beast::error_code> read_ended_;
    std::optional<beast::error_code> close_ended_;
};

// A frame error (a 4-byte frame whose length is written in the 64-bit form)
// reaches the read before the close frame is written: the read is handed
// its bytes once the close waits for the reading side, and the close reads
// them, so both end at once.
TEST_F(CloseDuringRead, AFrameErrorThatComesWhileTheCloseFrameIsWrittenEndsBoth) {
    read();
    ASSERT_FALSE(read_ended_);
    client_sends(0x82, "abcd", true);
    close();
    settle();
    EXPECT_TRUE(read_ended_.has_value());
    EXPECT_TRUE(close_ended_.has_value());
    EXPECT_TRUE(client_got_close());
}

// The client's own close frame in the same place: the close ends cleanly,
// its handshake done.
TEST_F(CloseDuringRead, TheClientsCloseThatComesWhileTheCloseFrameIsWrittenEndsTheCloseCleanly) {
    read();
    ASSERT_FALSE(read_ended_);
    client_sends(0x88, std::string("\x03\xe8", 2));
    close();
    settle();
    ASSERT_TRUE(close_ended_.has_value());
    EXPECT_FALSE(*close_ended_) << close_ended_->message();
    EXPECT_TRUE(read_ended_.has_value());
    EXPECT_TRUE(client_got_close());
}

// Text that is not UTF-8 in the rest of a frame the read has begun, after
// the close frame is out: Beast's read fails the connection from the middle
// of the frame, waiting for the writing side while it holds the reading
// side, and the close waits for the reading side. Nothing on the socket ends
// that; cancelling the two (as the connection's close grace does) does.
TEST_F(CloseDuringRead, CancellingTheReadAndTheCloseEndsTheirWaitForEachOther) {
    asio::cancellation_signal read_cancel, close_cancel;
    std::string text = "a\xff\xfe\xfd";
    std::string head;
    head += static_cast<char>(0x81);
    head += static_cast<char>(0x80 | text.size());
    head += std::string(4, '\0');
    asio::write(client_.next_layer(), asio::buffer(head + text.substr(0, 1)));
    read();
    ASSERT_TRUE(read_ended_.has_value());
    ASSERT_FALSE(*read_ended_) << read_ended_->message();
    read_ended_.reset();
    read(read_cancel.slot());
    ASSERT_FALSE(read_ended_);
    close(close_cancel.slot());
    settle();
    ASSERT_TRUE(client_got_close());
    asio::write(client_.next_layer(), asio::buffer(text.substr(1)));
    settle();
    EXPECT_FALSE(read_ended_.has_value());
    EXPECT_FALSE(close_ended_.has_value());
    close_cancel.emit(asio::cancellation_type::terminal);
    read_cancel.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_TRUE(read_ended_.has_value());
    EXPECT_TRUE(close_ended_.has_value());
}

}  // namespace websocket_close_guard
}  // namespace velk::server
