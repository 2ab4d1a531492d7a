#include "server/http_fields.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

namespace velk::server {
namespace {

TEST(HttpFields, HeaderNames) {
    EXPECT_TRUE(valid_header_name("x-amz-meta-a"));
    EXPECT_TRUE(valid_header_name("Content-Type"));
    EXPECT_TRUE(valid_header_name("a!#$%&'*+-.^_`|~9"));
    EXPECT_FALSE(valid_header_name(""));
    EXPECT_FALSE(valid_header_name("bad name"));
    EXPECT_FALSE(valid_header_name("bad:name"));
    EXPECT_FALSE(valid_header_name("bad\r\nname"));
    EXPECT_FALSE(valid_header_name("caf\xc3\xa9"));
}

TEST(HttpFields, OutgoingValues) {
    EXPECT_TRUE(valid_header_value(""));
    EXPECT_TRUE(valid_header_value("text/plain; charset=utf-8"));
    EXPECT_TRUE(valid_header_value("a\tb"));
    EXPECT_TRUE(valid_header_value("caf\xc3\xa9"));
    EXPECT_FALSE(valid_header_value("a\r\nInjected: yes"));
    EXPECT_FALSE(valid_header_value("a\nb"));
    EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(valid_header_value("a\x7f"));
}

TEST(HttpFields, IncomingValuesKeepBytesOutsideAscii) {
    EXPECT_TRUE(service_header_value("authorization", "AWS4-HMAC-SHA256 Credential=x"));
    EXPECT_TRUE(service_header_value("x-amz-meta-a", "a\tb ~"));
    EXPECT_TRUE(service_header_value("x-amz-meta-a", "caf\xc3\xa9"));
    EXPECT_TRUE(service_header_value("content-disposition", "caf\xe9"));
    EXPECT_FALSE(service_header_value("x-amz-meta-a", "a\x7f"));
    EXPECT_FALSE(service_header_value("x-amz-meta-a", "a\x01"));
    // The fields the front finds and guards a request by stay visible ASCII.
    EXPECT_TRUE(service_header_value("host", "localhost:5070"));
    EXPECT_FALSE(service_header_value("host", "caf\xc3\xa9.example"));
    EXPECT_FALSE(service_header_value("origin", "http://caf\xc3\xa9.example"));
}

TEST(HttpFields, ExpectContinue) {
    EXPECT_TRUE(is_100_continue("100-continue"));
    EXPECT_TRUE(is_100_continue("100-Continue"));
    EXPECT_FALSE(is_100_continue("100-continue "));
    EXPECT_FALSE(is_100_continue(""));
}

// The Host forms that make a request bad: the minor version, how many Host
// fields and the first one's value in, the refusal out.
TEST(HttpFields, HostForms) {
    struct Case {
        unsigned minor;
        std::size_t hosts;
        std::string_view host;
        bool bad;
    } cases[] = {
        {1, 1, "127.0.0.1:5070", false}, {1, 0, "", true},  {1, 1, "", true},  {1, 2, "127.0.0.1", true},
        {0, 0, "", false},               {0, 1, "", false}, {0, 2, "a", true}, {0, 1, "velk", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_form_error(c.minor, c.hosts, c.host).has_value(), c.bad)
            << c.minor << " " << c.hosts << " " << c.host;
}

TEST(HttpFields, AbsoluteFormAuthority) {
    EXPECT_EQ(absolute_form_authority("http://evil.example:5070/velk-api/health"), "evil.example:5070");
    EXPECT_EQ(absolute_form_authority("HTTP://127.0.0.1?x"), "127.0.0.1");
    EXPECT_EQ(absolute_form_authority("http://[::1]:5070"), "[::1]:5070");
    EXPECT_EQ(absolute_form_authority("http://user:pw@velk:1/x"), "velk:1");
    EXPECT_EQ(absolute_form_authority("http:///x"), "");
    EXPECT_FALSE(absolute_form_authority("/velk-api/health"));
    EXPECT_FALSE(absolute_form_authority("*"));
    EXPECT_FALSE(absolute_form_authority("127.0.0.1:5070"));
    EXPECT_FALSE(absolute_form_authority(""));
}

// Each Transfer-Encoding list (one or more fields) with the status it is
// refused with; 0: accepted, the body chunked.
TEST(HttpFields, TransferEncodingRefusals) {
    struct Case {
        std::vector<std::string_view> values;
        bool content_length;
        int status;
    } cases[] = {
        {{"chunked"}, false, 0},
        {{"Chunked"}, false, 0},
        {{" chunked "}, false, 0},
        {{", chunked,"}, false, 0},
        {{"chunked"}, true, 400},
        {{"gzip"}, false, 400},
        {{"identity"}, false, 400},
        {{"xchunked"}, false, 400},
        {{""}, false, 400},
        {{"chunked;q=1"}, false, 400},
        {{"chunked, chunked"}, false, 400},
        {{"chunked", "chunked"}, false, 400},
        {{"chunked, gzip"}, false, 400},
        {{"gzip"}, true, 400},
        {{"gzip, chunked"}, false, 501},
        {{"gzip", "chunked"}, false, 501},
        {{"deflate, gzip, chunked"}, false, 501},
    };
    for (const auto& c : cases) {
        auto refusal = transfer_encoding_refusal(c.values, c.content_length);
        std::string shown;
        for (auto v : c.values) shown += "[" + std::string(v) + "]";
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << shown << " content-length " << c.content_length;
        if (refusal) {
            EXPECT_FALSE(refusal->message.empty());
        }
    }
}

TEST(HttpFields, FramingFieldRefusals) {
    struct Case {
        std::vector<std::string_view> codings;
        std::vector<std::string_view> lengths;
        std::string_view says;  // empty: no refusal
    } cases[] = {
        {{}, {}, ""},
        {{}, {"5"}, ""},
        {{}, {"5", "5"}, ""},
        {{}, {"5, 5"}, ""},
        {{}, {"0"}, ""},
        {{}, {"18446744073709551615"}, "not a length"},
        {{}, {"99999999999999999999"}, "not a length"},
        {{}, {"5", "6"}, "different lengths"},
        {{}, {"5, 6"}, "different lengths"},
        {{}, {"12a"}, "not a length"},
        {{}, {"-1"}, "not a length"},
        {{}, {""}, "not a length"},
        {{}, {"5,"}, "not a length"},
        {{"chunked"}, {}, ""},
        {{"chunked"}, {"5"}, "both Content-Length and Transfer-Encoding"},
        {{"gzip"}, {"5"}, "both Content-Length and Transfer-Encoding"},
        {{"chunked", "chunked"}, {}, "applied only once"},
        {{"chunked", "gzip"}, {}, "must be chunked"},
    };
    for (const auto& c : cases) {
        auto refusal = framing_fields_refusal(c.codings, c.lengths);
        std::string shown;
        for (auto v : c.codings) shown += "TE[" + std::string(v) + "]";
        for (auto v : c.lengths) shown += "CL[" + std::string(v) + "]";
        if (c.says.empty()) {
            EXPECT_FALSE(refusal) << shown;
            continue;
        }
        ASSERT_TRUE(refusal) << shown;
        EXPECT_EQ(refusal->status, 400) << shown;
        EXPECT_NE(refusal->message.find(c.says), std::string_view::npos) << shown << ": " << refusal->message;
    }
}

// The rest of a head the parser stopped short of.
TEST(HttpFields, HeadLines) {
    auto rest = head_lines("Content-Length: 5\r\nX-Amz-Target:  Svc.Op \r\nnot a field\r\n: empty\r\n"
                           "Host:127.0.0.1\r\n\r\nbody: not a field\r\n");
    EXPECT_TRUE(rest.ended);
    ASSERT_EQ(rest.fields.size(), 3u);
    using Field = std::pair<std::string_view, std::string_view>;
    EXPECT_EQ(rest.fields[0], Field("Content-Length", "5"));
    EXPECT_EQ(rest.fields[1], Field("X-Amz-Target", "Svc.Op"));
    EXPECT_EQ(rest.fields[2], Field("Host", "127.0.0.1"));
    // Not whole yet: the fields so far, and a line without its end left out.
    auto partial = head_lines("A: 1\r\nB: 2");
    EXPECT_FALSE(partial.ended);
    ASSERT_EQ(partial.fields.size(), 1u);
    EXPECT_EQ(partial.fields[0].first, "A");
    // Bare LF ends lines too: the head's end is found, not waited for.
    EXPECT_TRUE(head_lines("A: 1\n\n").ended);
    EXPECT_FALSE(head_lines("").ended);
}

// The framing a parser stopped at, read again for what was wrong with it.
TEST(HttpFields, ChunkedBodyFaults) {
    using namespace std::literals;
    const std::string size = "bad chunk size";
    struct Case {
        std::string pending;
        bool after_data;
        std::string says;
    } cases[] = {
        {"-2\r\nab\r\n0\r\n\r\n", false, size},
        {"0x2\r\nab\r\n0\r\n\r\n", false, size},
        {"2 \r\nab\r\n0\r\n\r\n", false, size},
        {"10000000000000000\r\n", false, size},
        {"\r\n-2\r\nab\r\n", true, size},
        {"\r\n\r\n", true, size},
        {"bc\r\n0\r\n\r\n", true, "chunk data longer than its chunk size"},
        {std::string("2;a\x00" "b\r\nab\r\n"sv), false, "bad character in a chunk extension"},
        {"2;a\rb\r\nab\r\n", false, "bad character in a chunk extension"},
        {"2;=x\r\nab\r\n", false, "malformed chunk extension"},
        {std::string("0\r\nX-T: a\x00" "b\r\n\r\n"sv), false, "bad character in a trailer field"},
        {"\r\n0\r\nX-T: a\rb\r\n\r\n", true, "bad character in a trailer field"},
        {"0;a=\"q\"\r\nX-T: a\x01\r\n\r\n", false, "bad character in a trailer field"},
        {"0\r\nContent-Length: 5\r\n\r\n", false, "the trailer field Content-Length frames the message"},
        {"0\r\ntransfer-encoding: chunked\r\n\r\n", false, "the trailer field transfer-encoding frames"},
        {"0\r\nX T: 1\r\n\r\n", false, "malformed trailer field"},
    };
    for (const auto& c : cases) {
        std::string fault = chunked_body_fault(c.pending, c.after_data);
        EXPECT_TRUE(fault.starts_with("malformed chunked body: ")) << fault;
        EXPECT_NE(fault.find(c.says), std::string::npos) << c.pending << " -> " << fault;
    }
}

TEST(HttpFields, ConnectionSpecificFields) {
    for (std::string_view name : {"Connection", "keep-alive", "Proxy-Connection", "TE", "transfer-encoding", "upgrade"})
        EXPECT_TRUE(connection_specific_field(name)) << name;
    for (std::string_view name : {"content-length", "set-cookie", "trailer", "tea", "x-upgrade"})
        EXPECT_FALSE(connection_specific_field(name)) << name;
}

// The count an answer's fields are held to is nghttp2's own, to the byte,
// at each length where an HPACK integer would take one byte more.
TEST(HttpFields, HeaderBlockBytesAreWhatNghttp2Counts) {
    nghttp2_hd_deflater* deflater = nullptr;
    ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
    for (std::size_t name_size : {1u, 10u, 126u, 127u, 128u, 254u, 255u, 16510u, 16511u}) {
        for (std::size_t value_size : {0u, 1u, 126u, 127u, 128u, 16510u, 16511u, 61429u, 65533u}) {
            std::string name(name_size, 'n'), value(value_size, 'v');
            nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
            // nghttp2 adds 12 for table size updates, once a block.
            EXPECT_EQ(header_block_bytes(name, value) + 12, nghttp2_hd_deflate_bound(deflater, &nv, 1))
                << name_size << " " << value_size;
        }
    }
    nghttp2_hd_deflate_del(deflater);
}

}  // namespace
}  // namespace velk::server
