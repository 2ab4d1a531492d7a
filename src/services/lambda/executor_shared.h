// Pieces the HTTP and container executors share.
#pragma once

#include "services/lambda/executor.h"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velk::lambda::executor {

// Exactly one JSON value, JSON white space around it allowed; else the
// reader's description of the fault.
std::expected<boost::json::value, std::string> parse_one_value(std::string_view text);

// Credentials for the code a function runs, so that an SDK inside it signs
// its calls (and they land in the function's own account): the access key
// id is the account id of the function's ARN. `env` is the environment
// being built; names that `configured` (the function's configuration and
// the executor's own settings) gives are left as they are. An inherited
// session token would not belong to these keys and is dropped.
void give_credentials(StringMap& env, std::string_view arn, const StringMap& configured);

// The reason phrase of an HTTP status, "<unknown status code>" for others.
std::string_view reason_phrase(long status);

// libcurl's global set-up, done once per process.
void curl_init_once();

// A POST of `body` to `url` with `headers` that follows no redirect and
// raises no signal; failures are described in `error`
// (CURL_ERROR_SIZE bytes). The body, headers and buffer must outlive the
// transfer.
void set_post(void* curl, const std::string& url, std::string_view body, void* headers, char* error);

struct Transfer {
    int code = 0;  // the transfer's CURLcode
    // Ended by the cutoff: the transfer was given up, its connection closed.
    bool cut = false;
};

// Runs the transfer set up on `curl` (an easy handle) to its end, on the
// calling thread. Once `cutoff` (if any) is cut it is given up at once,
// its connection closed, whatever it is waiting for. Kept-alive
// connections stay with the thread for its next transfers.
Transfer perform_transfer(void* curl, const process::Cutoff* cutoff);

}  // namespace velk::lambda::executor
