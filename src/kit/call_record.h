// The call record: what a protocol entry reads of a request before anything
// runs (kit/runner.h makes and answers it; the dispatcher keeps it between
// the two steps as `kit::Call`). Plain data, light enough for the headers
// that only carry a record.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/query.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::kit {

// What the protocols read of a request before anything runs.
struct JsonCall {
    std::string operation;
    boost::json::value input;  // the parsed body; an empty body is {}
};

struct QueryCall {
    std::string operation;  // Action
    std::optional<std::string> version;
    protocol::Pairs params;  // the query string's pairs, then the form body's
};

// One route: method and path template. Labels are "{Name}" (one path
// segment, percent-decoded) or "{Name+}" (the rest of the path, slashes
// included). A query part ("?uploads", "?list-type=2") names parameters the
// request must carry (with that value when one is given); a matching route
// with such requirements is taken before a plain route, wherever the two
// stand in the table. A required header counts as such a requirement: a
// route naming one is taken only when the request carries that header.
struct Route {
    std::string_view operation;
    std::string_view method;  // upper case, compared exactly
    std::string_view path;
    std::uint16_t status = 200;  // the success status unless a status_code member sets it
    std::string_view header{};   // lower case; empty: none required
};

// How strictly a request path is held against route templates. The
// defaults suit the JSON services; S3 clients send "PUT /bkt/" for a bucket,
// and an empty segment is no bucket there.
struct PathRules {
    // A path may end in one "/" more than a template that is not the root.
    bool trailing_slash = false;
    // A label holds at least one character, and only the path's first "/"
    // precedes its first segment ("//bkt" starts with an empty one).
    bool strict_segments = false;
    // The path's one final "/" ends it and opens no empty segment: older SDKs
    // list with "GET /2015-03-31/functions/", which AWS serves as the listing,
    // not as a read of the function named "". S3 keys keep theirs.
    bool drop_trailing_slash = true;
};

struct RouteMatch {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> labels;  // name (without "+"), decoded value
    protocol::Pairs query;
};

// What a handler of a REST-XML row (kit/runner.h, `xml_op`) may read
// besides its record: the request, its route match, the body by reference
// (a content encoding the entry undid already undone) and that encoding's
// trailers.
struct RestRequest {
    const core::Request& request;
    const RouteMatch& match;
    std::string_view body;
    const core::HeaderList& trailers;
    // The body as a file, where the entry left it in one (`body` is then
    // empty): large uploads are never held in memory.
    std::shared_ptr<core::SpooledBody> body_file = nullptr;
};

// A request as its entry reads it before anything runs: the operation it
// names, the row of the service's table that runs it and the input the
// protocol read (the parsed awsJson body, the awsQuery parameters, the REST
// route match). An entry is two steps: resolve (request -> record, the
// dispatcher's `kit::Service::resolve`) and answer (record -> response);
// nothing the record holds is read from the request again, and the trace
// names the operation from it.
struct CallRecord {
    // The operation as the trace, the interceptors and the unsupported-call
    // log name it; none when the request names none the entry could read.
    std::optional<std::string> operation;
    // The table row that runs the call, type-erased (`row_of` gives it back
    // typed); null when the service's table has none of that name.
    const void* row = nullptr;
    // The row answers at once (`Operation::quick`): the server may answer
    // the call on the thread that read the request.
    bool quick = false;
    std::variant<std::monostate, JsonCall, QueryCall, RouteMatch> input;
    // A request the entry could not read: what its answer step renders.
    std::optional<core::AwsError> error;
    // The body as a content encoding the entry undoes before routing left it
    // (S3's aws-chunked framing) or as the entry's own resolve step rewrote
    // it (a REST-JSON service's adjust step), read in place of the request's
    // own; none: the request's body as it came.
    std::optional<std::string> body;
    // Fields that encoding carried after the body (its trailers), names in
    // lower case.
    core::HeaderList trailers;
    // The body as a file, where the entry takes it as one (the request's own
    // file, or the file that encoding was undone into); `body` is then none.
    std::shared_ptr<core::SpooledBody> body_file;
};

}  // namespace velk::kit
