// SHA-256 digests in the text form the services hand out.
#pragma once

#include <string>
#include <string_view>

namespace velk::core {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace velk::core
