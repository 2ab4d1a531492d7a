// The two leaves of the Kinesis records that the generic awsJson reader
// would read differently from the service.
//
// Seconds: every Kinesis time is Unix seconds with a fraction (arrival times
// a client compares at millisecond grain), so it is kept as a double rather
// than truncated to whole seconds.
//
// StrictBlob: record data must be canonical standard base64. The tolerant
// reader drops left-over bits, so a malformed text such as "A" would be
// stored as zero bytes and the producer would never learn that its record
// was lost.
#pragma once

#include "core/error.h"
#include "protocol/awsjson.h"
#include "protocol/scalars.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk::kinesis::codec {

struct Seconds {
    static core::Result<std::optional<double>> read(const boost::json::value& v, std::string_view path) {
        auto d = VELK_TRY(protocol::json::read_f64(v, path));
        return std::optional<double>(d);
    }
    static boost::json::value write(const std::optional<double>& d) {
        if (!d) return nullptr;
        return protocol::json::number_value(*d);
    }
};

struct StrictBlob {
    static core::Result<std::string> read(const boost::json::value& v, std::string_view path) {
        const boost::json::string* s = v.if_string();
        std::optional<std::string> bytes;
        if (s) bytes = protocol::base64::decode_canonical(*s);
        if (!bytes) return core::fail(protocol::json::type_error(path, "a base64 string"));
        return std::move(*bytes);
    }
    static boost::json::value write(const std::string& bytes) { return protocol::json::blob_value(bytes); }
};

}  // namespace velk::kinesis::codec
