// The defaults written once: the region a request without one runs in and
// the port the server listens on unless told otherwise.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk::core {

inline constexpr std::string_view kDefaultRegion = "us-east-1";
inline constexpr std::uint16_t kDefaultPort = 5070;
inline constexpr std::string_view kDefaultPortText = "5070";
// The server's own base URL before the listener is bound.
inline constexpr std::string_view kDefaultEndpoint = "http://localhost:5070";

}  // namespace velk::core
