// The one leaf of the control plane's records that the generic reader would
// read differently from the service: an integration's timeout is kept as
// given whatever its size (the model's 32-bit integer with a range the
// control plane never checks), and a value that is not a non-negative
// integer stands for no timeout given (so for the default), as every other
// member of the wrong kind does (kit::JsonBodyRules::loose_values).
#pragma once

#include "core/error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::apigatewayv2::codec {

struct Millis {
    static core::Result<std::optional<std::uint64_t>> read(const boost::json::value& v, std::string_view) {
        if (v.is_uint64()) return std::optional<std::uint64_t>(v.get_uint64());
        if (v.is_int64() && v.get_int64() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get_int64()));
        return std::optional<std::uint64_t>();
    }
    static boost::json::value write(const std::optional<std::uint64_t>& v) {
        if (!v) return nullptr;
        return *v;
    }
};

}  // namespace velk::apigatewayv2::codec
