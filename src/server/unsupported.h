// The unsupported-call log: which calls an application made that velk cannot
// serve (operations a service does not know, operations it answers "not
// implemented", requests that reach no service). Each distinct call is kept
// once with a count, at most 1,000 of them; every record is also logged as a
// warning.
//
// UnsupportedLog is thread-safe (one mutex). The classification functions
// are pure.
#pragma once

#include "core/request.h"

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velk::server {

// The text between the first "<tag>" and the first "</tag>" after it; a plain
// text search (attributes or prefixes are not recognised).
std::optional<std::string> xml_element_text(std::string_view body, std::string_view tag);

}  // namespace velk::server

namespace velk::server::unsupported {

inline constexpr std::size_t max_calls = 1000;

struct UnsupportedCall {
    std::optional<std::string> service;
    std::optional<std::string> operation;
    std::string method;
    std::string path;
    std::string account_id;
    std::string region;
    std::string reason;  // "unknown_operation", "not_implemented" or "unroutable"

    // Member by member; an absent name sorts before any present one.
    friend auto operator<=>(const UnsupportedCall&, const UnsupportedCall&) = default;
    friend bool operator==(const UnsupportedCall&, const UnsupportedCall&) = default;
};

struct Classification {
    std::string reason;
    std::optional<std::string> operation;
    friend bool operator==(const Classification&, const Classification&) = default;
};

// The dispatcher names the operation once per request and passes it in.
UnsupportedCall call_record(std::optional<std::string> service, const core::Request& request,
                            const core::RequestContext& context, std::string reason,
                            std::optional<std::string> operation);

// An error code as the trace and the log show it: before any ":", after the
// last "#" ("com.amazonaws.sqs#InvalidAction" is "InvalidAction").
std::string normalized_code(std::string_view code);

std::optional<Classification> classify_error_code(std::string_view code, std::string_view message);
// For answers rendered without keeping their error (`core::Response::error`):
// the code and message read back from the body.
std::optional<Classification> classify_reply(const core::Response& response);

// The error code of an answer: the "x-amzn-errortype" header (before any
// ":"), else a JSON body's "__type"/"code"/"Code" (after the last "#"), else
// an XML body's first element named "Code".
std::optional<std::string> reply_error_code(const core::Response& response);

class UnsupportedLog {
public:
    void record(UnsupportedCall call);
    // {"calls":[...],"dropped_calls":n}
    std::string listing() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::map<UnsupportedCall, std::uint64_t> calls_;
    std::uint64_t dropped_calls_ = 0;
};

}  // namespace velk::server::unsupported
