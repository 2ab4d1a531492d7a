// A service that exists only in the tests, laid out as a service directory
// is: its row and the few functions the row names. It has no factory, so
// the server stands it in, answering 501 "NotImplemented" in its protocol
// (awsQuery, in a namespace of its own). The server is given nothing else
// about it: the tests add this row to the linked ones.
#pragma once

#include "kit/row.h"

namespace velk::widgets {

// Unsigned requests on "/widgets/...".
bool claims(const core::Request& request);

// GET "/velk-api/widgets/census": {"account":...,"service":...} of the call.
core::Response census(const kit::ConsoleCall& call);
// POST "/velk-api/widgets/jam": always faults.
core::Response jam(const kit::ConsoleCall& call);

inline constexpr kit::ConsoleRoute kConsoleRoutes[] = {
    kit::console_handler("/velk-api/widgets/census", kit::ConsoleMethod::get, &census, "Widget census failed"),
    kit::console_handler("/velk-api/widgets/jam", kit::ConsoleMethod::post, &jam, "Widget jam failed"),
    kit::console_not_built("/velk-api/widgets/audit", kit::ConsoleMethod::post),
    kit::console_claimed("/velk-api/widgets/outbox"),
};

// The table of the "widgets" database the inspection console pages through.
inline constexpr std::string_view kGadgetsJson[] = {"spec"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "gadgets", .json_columns = kGadgetsJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "widgets",
    // Between EventBridge (60) and S3 (70).
    .rank = 65,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "https://widgets.velk.test/doc/2024-06-01/",
    .api_version = "2024-06-01",
    .max_body_bytes = 4096,
    .factory = nullptr,
    .claims = &claims,
    .console = kConsoleRoutes,
    .collections = kCollections,
};

}  // namespace velk::widgets
