// Rules for header names and values crossing the HTTP layer. Pure.
#pragma once

#include <cstddef>
#include <optional>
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

// Why a request head's Host makes it a bad request (400): more than one
// Host field, or, in HTTP/1.1 (`minor` 1), none or an empty one. HTTP/1.0
// needs none. `hosts`: how many Host fields; `host`: the first one's value.
std::optional<std::string_view> host_form_error(unsigned minor, std::size_t hosts, std::string_view host);

// The authority of an absolute-form request target ("http://velk:5070/x":
// "velk:5070", without any userinfo), which is the request's Host whatever
// its Host field says; none for a target of any other form.
std::optional<std::string_view> absolute_form_authority(std::string_view target);

}  // namespace velk::server
