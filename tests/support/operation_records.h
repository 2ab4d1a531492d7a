// Tables of what a service's records read and write, reached through the
// operations that take and return them: a test names each operation's
// handler (core::Result<Res> handler(State&, const core::RequestContext&,
// Req)) and gets the reader of Req and the writer of Res its wire gives, so
// the table holds for whatever records the operations use.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/bind.h"
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace velk::test_support {

template <class S, class Req, class Res>
Req request_of(core::Result<Res> (*)(S&, const core::RequestContext&, Req));
template <class S, class Req, class Res>
Res result_of(core::Result<Res> (*)(S&, const core::RequestContext&, Req));

// The operation's request as a text (the record's fields, or its error) from
// wire input, and the wire output of its result built from a text.
struct RecordCodec {
    std::string (*read)(std::string_view) = nullptr;
    std::string (*write)(std::string_view) = nullptr;  // null: no result record
};

// `Wire` has `template <class R> static std::string read(std::string_view)`
// and `write` alike.
template <class Wire, auto H>
RecordCodec codec_of() {
    using Req = decltype(request_of(H));
    using Res = decltype(result_of(H));
    RecordCodec c{&Wire::template read<Req>};
    if constexpr (!std::is_void_v<Res>) c.write = &Wire::template write<Res>;
    return c;
}

// What `write` gives for the record built from `doc`, the JSON text of the
// record's document (the normalized form the wire readers give).
template <class R, class Write>
std::string write_from_document(std::string_view doc, Write write) {
    auto v = protocol::json::parse(doc);
    if (!v) return "unparsable test input";
    auto r = protocol::bind::bind<R>(*v);
    if (!r) return "not a document of the record: " + r.error().message;
    return write(*r);
}

// The awsJson wire of a record: the record read from the JSON `input`, as
// the document of its fields, or the error as "Code: message"; the bytes of
// the record built from the document `doc`.
struct JsonWire {
    template <class R>
    static std::string read(std::string_view input) {
        auto v = protocol::json::parse(input);
        if (!v) return "unparsable test input";
        auto r = protocol::bind::read_json<R>(*v, "");
        if (!r) return r.error().code + ": " + r.error().message;
        return protocol::json::write(protocol::bind::unbind(*r));
    }
    template <class R>
    static std::string write(std::string_view doc) {
        return write_from_document<R>(doc, [](const R& r) { return protocol::json::write(protocol::bind::write_json(r)); });
    }
};

struct RecordCase {
    std::string_view operation;
    std::string_view in;
    std::string_view out;
};

// Each case's `in` through its operation's reader (or writer) gives `out`.
inline void expect_records(const std::map<std::string_view, RecordCodec>& codecs, std::span<const RecordCase> cases,
                           std::string (*RecordCodec::*side)(std::string_view)) {
    for (const RecordCase& c : cases) {
        auto it = codecs.find(c.operation);
        ASSERT_NE(it, codecs.end()) << c.operation;
        ASSERT_NE(it->second.*side, nullptr) << c.operation;
        EXPECT_EQ((it->second.*side)(c.in), c.out) << c.operation << " " << c.in;
    }
}

}  // namespace velk::test_support
