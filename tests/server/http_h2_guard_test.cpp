#include "server/http_h2_guard.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velk::server::h2 {
namespace {

constexpr std::size_t kGuardLongest = 64 * 1024;
constexpr std::size_t kGuardMostFields = 2048;

std::string guard_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    for (int shift : {16, 8, 0}) out.push_back(static_cast<char>(payload.size() >> shift));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
    return out + payload;
}

std::string guard_int(std::uint64_t n, int prefix, std::uint8_t first) {
    const std::uint64_t mask = (1u << prefix) - 1;
    std::string out;
    if (n < mask) return std::string(1, static_cast<char>(first | n));
    out.push_back(static_cast<char>(first | mask));
    for (n -= mask; n >= 128; n >>= 7) out.push_back(static_cast<char>((n & 127) | 128));
    out.push_back(static_cast<char>(n));
    return out;
}

// A literal with a name of its own, neither string Huffman-coded.
std::string guard_literal(std::uint8_t kind, const std::string& name, const std::string& value) {
    return std::string(1, static_cast<char>(kind)) + guard_int(name.size(), 7, 0) + name +
           guard_int(value.size(), 7, 0) + value;
}

// The block in a HEADERS frame (END_STREAM, with `pad` bytes of padding
// and priority fields when asked) and CONTINUATIONs of at most 16 KiB.
std::string guard_block(std::uint32_t stream, const std::string& block, std::size_t pad = 0,
                        bool priority = false) {
    std::string out;
    std::size_t at = 0;
    bool first = true;
    do {
        std::string before, after;
        std::uint8_t flags = first ? 0x1 : 0;
        if (first && pad) {
            before.push_back(static_cast<char>(pad));
            after.assign(pad, '\0');
            flags |= 0x8;
        }
        if (first && priority) {
            before += std::string("\x00\x00\x00\x00\x0f", 5);
            flags |= 0x20;
        }
        std::string piece = block.substr(at, 16384 - before.size() - after.size());
        at += piece.size();
        if (at == block.size()) flags |= 0x4;
        out += guard_frame(first ? 0x1 : 0x9, flags, stream, before + piece + after);
        first = false;
    } while (at < block.size());
    return out;
}

const std::string kGuardPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Passed {
    std::string bytes;
    std::vector<std::pair<std::size_t, std::int32_t>> oversized;  // (offset, stream) while passing
};

// Feeds `input` in pieces of `piece` bytes and gathers what is passed on.
Passed guard_run(const std::string& input, std::size_t piece) {
    HeaderBlockGuard guard(kGuardLongest, kGuardMostFields);
    Passed out;
    auto pass = [&](const std::uint8_t* d, std::size_t n) {
        if (guard.oversized_stream() != 0) out.oversized.emplace_back(out.bytes.size(), guard.oversized_stream());
        out.bytes.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    for (std::size_t at = 0; at < input.size(); at += piece) {
        std::size_t n = std::min(piece, input.size() - at);
        EXPECT_TRUE(guard.feed(reinterpret_cast<const std::uint8_t*>(input.data() + at), n, pass));
    }
    EXPECT_FALSE(guard.in_header_block());
    return out;
}

// The fields of `block`, decoded by nghttp2 with `inflater`'s table.
std::vector<std::pair<std::string, std::string>> guard_decode(nghttp2_hd_inflater* inflater,
                                                              const std::string& block) {
    std::vector<std::pair<std::string, std::string>> fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        EXPECT_GE(n, 0);
        if (n < 0) break;
        in += n;
        left -= static_cast<std::size_t>(n);
        if (flags & NGHTTP2_HD_INFLATE_EMIT)
            fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    }
    nghttp2_hd_inflate_end_headers(inflater);
    return fields;
}

// The header block fragments of the frames in `bytes` (after the preface),
// one per block, and each block's frame kinds and flags.
std::vector<std::string> guard_fragments(const std::string& bytes, std::vector<std::string>* shapes = nullptr) {
    std::vector<std::string> blocks;
    std::string shape;
    for (std::size_t at = kGuardPreface.size(); at + 9 <= bytes.size();) {
        std::size_t length = (std::size_t{static_cast<std::uint8_t>(bytes[at])} << 16) |
                             (std::size_t{static_cast<std::uint8_t>(bytes[at + 1])} << 8) |
                             static_cast<std::uint8_t>(bytes[at + 2]);
        auto type = static_cast<std::uint8_t>(bytes[at + 3]);
        auto flags = static_cast<std::uint8_t>(bytes[at + 4]);
        std::string payload = bytes.substr(at + 9, length);
        at += 9 + length;
        if (type != 0x1 && type != 0x9) continue;
        if (type == 0x1) {
            blocks.emplace_back();
            shape.clear();
            std::size_t begin = 0, end = payload.size();
            if (flags & 0x8) {
                begin = 1;
                end -= static_cast<std::uint8_t>(payload[0]);
            }
            if (flags & 0x20) begin += 5;
            payload = payload.substr(begin, end - begin);
        }
        blocks.back() += payload;
        shape += std::to_string(type) + ":" + std::to_string(flags) + " ";
        if ((flags & 0x4) && shapes) shapes->push_back(shape);
    }
    return blocks;
}

TEST(Http2HeaderGuard, WhatNeedsNoShorteningPassesAsItCameHoweverItIsCut) {
    const std::string head = guard_literal(0x40, ":path", "/velk-api/health") + guard_literal(0, "x-a", "1");
    std::string many;
    for (int i = 0; i < 40; ++i) many += guard_literal(0, "x-many-" + std::to_string(i), std::string(1000, 'm'));
    const std::string input = kGuardPreface + guard_frame(0x4, 0, 0, "") + guard_block(1, head) +
                              guard_frame(0x0, 0x1, 1, std::string(20000, 'd')) +
                              // a block of three frames with padding and priority
                              guard_block(3, many, 3, true) + guard_frame(0x8, 0, 0, std::string("\x00\x00\x10\x00", 4)) +
                              // a string of exactly the longest taken passes as it is
                              guard_block(5, guard_literal(0, "x-long", std::string(kGuardLongest, 'l')));
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{16393}, input.size()}) {
        SCOPED_TRACE(piece);
        Passed out = guard_run(input, piece);
        EXPECT_EQ(out.bytes, input);
        EXPECT_TRUE(out.oversized.empty());
    }
}

TEST(Http2HeaderGuard, LongStringsAreShortenedToAnEntryNoTableHolds) {
    // An entry in the table; then a block of nine frames with a long value,
    // a long name and an ordinary field of 14,000 bytes; then one whose long
    // value was to be indexed.
    const std::string seed = guard_literal(0x40, "x-seed", "s");
    const std::string first = std::string("\x82\xbe") + guard_literal(0, "x-big", std::string(66000, 'b')) +
                              guard_literal(0x10, std::string(66000, 'n'), "v") +
                              guard_literal(0, "x-plain", std::string(14000, 'p'));
    const std::string second =
        guard_literal(0x40, "x-indexed", std::string(70000, 'i')) + guard_literal(0, "x-after", "a");
    const std::string window = guard_frame(0x8, 0, 0, std::string("\x00\x00\x10\x00", 4));
    const std::string first_frames = guard_block(7, first, 2);
    ASSERT_EQ(first_frames.size(), first.size() + 3 + 9 * 9);
    const std::string input = kGuardPreface + first_frames + guard_block(9, second) + window;
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, input.size()}) {
        SCOPED_TRACE(piece);
        Passed out = guard_run(input, piece);
        std::vector<std::string> shapes;
        auto blocks = guard_fragments(out.bytes, &shapes);
        ASSERT_EQ(blocks.size(), 2u);
        ASSERT_EQ(out.oversized.size(), 2u);
        EXPECT_EQ(out.oversized[0], std::make_pair(kGuardPreface.size(), std::int32_t{7}));
        EXPECT_EQ(out.oversized[1].second, 9);
        // END_STREAM kept, padding gone, END_HEADERS on the last frame.
        EXPECT_EQ(shapes, (std::vector<std::string>{"1:1 9:4 ", "1:5 "}));
        EXPECT_TRUE(out.bytes.ends_with(window));

        nghttp2_hd_inflater* inflater = nullptr;
        ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
        guard_decode(inflater, seed);
        EXPECT_EQ(nghttp2_hd_inflate_get_num_table_entries(inflater), 62u);
        auto fields = guard_decode(inflater, blocks[0]);
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[1], std::make_pair(std::string("x-seed"), std::string("s")));
        EXPECT_EQ(fields[2], std::make_pair(std::string("x-big"), std::string(4097, 'x')));
        EXPECT_EQ(fields[3], std::make_pair(std::string(4097, 'x'), std::string("v")));
        EXPECT_EQ(fields[4], std::make_pair(std::string("x-plain"), std::string(14000, 'p')));
        EXPECT_EQ(nghttp2_hd_inflate_get_num_table_entries(inflater), 62u);
        fields = guard_decode(inflater, blocks[1]);
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], std::make_pair(std::string("x-indexed"), std::string(4097, 'x')));
        // The indexed stand-in emptied the table, as the long field would.
        EXPECT_EQ(nghttp2_hd_inflate_get_num_table_entries(inflater), 61u);
        nghttp2_hd_inflate_del(inflater);
    }
}

TEST(Http2HeaderGuard, FieldsPastTheMostThatChangeNoTableGo) {
    // A table size update and 2,048 fields that name the static table, then
    // more of them and literals without indexing (they go) and a literal to
    // be indexed (it stays, as the table is what it changes).
    std::string block = std::string("\x3f\xe1\x1f") /* size 4096 */ + std::string(kGuardMostFields, '\x82');
    block += std::string(5000, '\x84') + guard_literal(0, "x-gone", "g") + guard_literal(0x40, "x-kept", "k") +
             std::string(100, '\x86') + guard_literal(0x10, "x-gone-too", std::string(70000, 'z'));
    const std::string input = kGuardPreface + guard_block(1, block);
    Passed out = guard_run(input, input.size());
    ASSERT_EQ(out.oversized.size(), 1u);
    auto blocks = guard_fragments(out.bytes);
    ASSERT_EQ(blocks.size(), 1u);
    nghttp2_hd_inflater* inflater = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
    auto fields = guard_decode(inflater, blocks[0]);
    ASSERT_EQ(fields.size(), kGuardMostFields + 1);
    EXPECT_EQ(fields.back(), std::make_pair(std::string("x-kept"), std::string("k")));
    EXPECT_EQ(nghttp2_hd_inflate_get_num_table_entries(inflater), 62u);
    nghttp2_hd_inflate_del(inflater);
    // As many as the most pass as they came, in one frame or in several.
    const std::string most = kGuardPreface + guard_block(3, std::string(kGuardMostFields, '\x82')) +
                             guard_block(5, std::string(kGuardMostFields - 1, '\x82') + guard_literal(0, "a", "b"));
    EXPECT_EQ(guard_run(most, most.size()).bytes, most);
}

TEST(Http2HeaderGuard, BlocksThatGoWrongPassAsTheyCame) {
    std::string flood = guard_frame(0x1, 0x1, 1, "\x82");
    for (int i = 0; i < 20; ++i) flood += guard_frame(0x9, 0, 1, guard_literal(0, "x-f", std::string(70000 / 20, 'f')));
    const std::string cases[] = {
        // more CONTINUATIONs than nghttp2 takes
        flood,
        // a block cut by another frame
        guard_frame(0x1, 0x1, 1, "\x82") + guard_frame(0x0, 0x1, 1, "x"),
        // a CONTINUATION of another stream
        guard_frame(0x1, 0x1, 1, "\x82") + guard_frame(0x9, 0x4, 3, "\x82"),
        // a string longer than its block
        guard_block(1, guard_int(0, 4, 0) + guard_int(100000, 7, 0) + "short"),
        // padding longer than the frame
        guard_frame(0x1, 0x5 | 0x8, 1, std::string("\x09\x82", 2)),
        // a frame larger than the largest frame
        guard_frame(0x1, 0x5, 1, guard_literal(0, "x-huge", std::string(20000, 'h'))),
    };
    for (const auto& c : cases) {
        HeaderBlockGuard guard(kGuardLongest, kGuardMostFields);
        std::string out;
        const std::string input = kGuardPreface + c;
        EXPECT_TRUE(guard.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                               [&](const std::uint8_t* d, std::size_t n) {
                                   EXPECT_EQ(guard.oversized_stream(), 0);
                                   out.append(reinterpret_cast<const char*>(d), n);
                                   return true;
                               }));
        EXPECT_EQ(out, input);
    }
}

TEST(Http2HeaderGuard, HeldBlocksAndTheirBytesAreCounted) {
    HeaderBlockGuard guard(kGuardLongest, kGuardMostFields);
    const std::string block = guard_block(1, guard_literal(0, "x-a", std::string(30000, 'a')));
    const std::string input = kGuardPreface + block;
    std::size_t passed = 0;
    auto pass = [&](const std::uint8_t*, std::size_t n) {
        passed += n;
        return true;
    };
    auto* in = reinterpret_cast<const std::uint8_t*>(input.data());
    ASSERT_TRUE(guard.feed(in, input.size() - 1, pass));
    EXPECT_TRUE(guard.in_header_block());
    EXPECT_EQ(passed, kGuardPreface.size());
    EXPECT_EQ(guard.blocks_begun(), 1u);
    ASSERT_TRUE(guard.feed(in + input.size() - 1, 1, pass));
    EXPECT_FALSE(guard.in_header_block());
    EXPECT_EQ(passed, input.size());
    EXPECT_EQ(guard.header_bytes(), block.size() - 2 * 9);
    // A receiver that fails stops the guard.
    HeaderBlockGuard failing(kGuardLongest, kGuardMostFields);
    EXPECT_FALSE(failing.feed(in, input.size(), [](const std::uint8_t*, std::size_t) { return false; }));
}

}  // namespace
}  // namespace velk::server::h2
