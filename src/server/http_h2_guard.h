// What an HTTP/2 connection's bytes go through on their way to nghttp2: the
// frames pass as they come, except header blocks (a HEADERS frame and its
// CONTINUATIONs), which are held until they end and then passed whole.
//
// A whole block can be read before nghttp2 decodes it, and two kinds of
// block are passed changed, with their stream named as oversized so that
// the session refuses it alone (its header list is too large whatever the
// rest holds):
// - nghttp2's decoder takes no string longer than 64 KiB: a field that long
//   would end the whole connection (COMPRESSION_ERROR). Such a string is
//   passed as a shorter one of the same effect on the connection's HPACK
//   table (an entry larger than any table, so the table is emptied as the
//   long one would empty it).
// - A block of more fields than a header list of the limit can hold (each
//   counts 32 bytes besides its name and value): past that many, the fields
//   that leave the table as it is are dropped (a few hundred bytes naming a
//   large table entry over and over would otherwise be decoded whole).
// A block that is not what it should be (too many pieces, interrupted,
// malformed) passes as it came, for nghttp2 to answer as the protocol says.
//
// One guard per connection, used from the connection's strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::server::h2 {

// The client's SETTINGS_MAX_FRAME_SIZE is ours (never raised from the
// protocol's default), and nghttp2 takes no more than this many
// CONTINUATIONs for one block.
inline constexpr std::size_t guard_frame_limit = 16384;
inline constexpr std::size_t guard_max_continuations = 8;

class HeaderBlockGuard {
public:
    // Takes the bytes to hand on; false when the receiver has failed, and
    // the rest is not wanted.
    using Pass = std::function<bool(const std::uint8_t*, std::size_t)>;

    // `longest_string`: a string of an encoded length above this is passed
    // shortened; `most_fields`: the fields a block may hold.
    HeaderBlockGuard(std::size_t longest_string, std::size_t most_fields);

    // The connection's bytes from the first (the client's preface).
    bool feed(const std::uint8_t* data, std::size_t n, const Pass& pass);

    // A header block has begun and not yet been passed on.
    bool in_header_block() const { return in_block_; }
    // How many header blocks have begun so far.
    std::uint64_t blocks_begun() const { return blocks_begun_; }
    // The stream of the block being passed now, when the block was changed;
    // 0 otherwise.
    std::int32_t oversized_stream() const { return oversized_stream_; }
    // The bytes of header blocks seen so far (the frames' payloads).
    std::uint64_t header_bytes() const { return header_bytes_; }
    // A frame's header has begun and not yet come whole.
    bool frame_head_partial() const { return head_have_ > 0; }

    // Into `out`, the block fragment with each string longer than `longest`
    // shortened, and the fields past `most_fields` that change no table
    // dropped; false when nothing is changed, or when the fragment cannot
    // be read (nghttp2 then gets it as it is and answers it).
    static bool shorten(std::string_view fragment, std::size_t longest, std::size_t most_fields,
                        std::string& out);

private:
    bool frame_done(const Pass& pass);
    bool flush_block(const Pass& pass);
    bool end_block(const Pass& pass);

    const std::size_t longest_string_;
    const std::size_t most_fields_;
    std::size_t preface_left_;
    // The current frame's header as it arrives, and what is left of its
    // payload.
    std::uint8_t head_[9]{};
    std::size_t head_have_ = 0;
    std::size_t payload_left_ = 0;
    bool passing_ = false;  // the current frame's payload goes on as it comes
    // The header block being held: its frames as they came.
    bool in_block_ = false;
    std::int32_t block_stream_ = 0;
    std::uint8_t block_flags_ = 0;
    std::size_t block_frames_ = 0;
    std::vector<std::uint8_t> held_;
    std::int32_t oversized_stream_ = 0;
    std::uint64_t header_bytes_ = 0;
    std::uint64_t blocks_begun_ = 0;
};

}  // namespace velk::server::h2
