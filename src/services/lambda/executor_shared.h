// Pieces the HTTP and container executors share.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velk::lambda::executor {

// Exactly one JSON value, JSON white space around it allowed; else the
// reader's description of the fault.
std::expected<boost::json::value, std::string> parse_one_value(std::string_view text);

// The reason phrase of an HTTP status, "<unknown status code>" for others.
std::string_view reason_phrase(long status);

// libcurl's global set-up, done once per process.
void curl_init_once();

// A POST of `body` to `url` with `headers` that follows no redirect and
// raises no signal; failures are described in `error`
// (CURL_ERROR_SIZE bytes). The body, headers and buffer must outlive the
// transfer.
void set_post(void* curl, const std::string& url, std::string_view body, void* headers, char* error);

}  // namespace velk::lambda::executor
