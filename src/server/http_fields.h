// Rules for header names and values crossing the HTTP layer. Pure.
#pragma once

#include <string>
#include <string_view>

namespace velk::server {

// An RFC 9110 token: one or more of the visible characters other than
// delimiters.
bool valid_header_name(std::string_view name);

// What may go out as a header value: tab, blank, visible ASCII and bytes
// 0x80 and above; never CR, LF, NUL, other control bytes or DEL.
bool valid_header_value(std::string_view value);

// What a service is shown of an incoming header: only tab and 0x20-0x7E;
// a header with any other byte is left out.
bool visible_ascii_value(std::string_view value);

// "100-continue" in any letter case.
bool is_100_continue(std::string_view expect);

}  // namespace velk::server
