// The CloudWatch Logs API model: the table of every operation name the
// service recognises, with the reading of each request and the writing of
// each response.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace velk::logs {
class LogsService;
}

namespace velk::logs::model {

// Matches `operation` exactly, reads its request from `body`, runs it and
// writes the awsJson 1.1 success answer. Names outside the table are
// InvalidAction; recognised operations velk does not carry out read their
// request first and then answer 501 NotImplemented.
core::Result<core::Response> dispatch(LogsService& s, const core::RequestContext& ctx, std::string_view operation,
                                      const boost::json::value& body);

}  // namespace velk::logs::model
