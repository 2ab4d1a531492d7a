// The service catalogue: one row per AWS service velk emulates, the one place
// that says what each service is. Start-up constructs the services from it
// (a row with a factory is built; a row without one gets a stand-in that
// answers "not implemented"), the stand-ins and the dispatcher render errors
// in the row's wire protocol, and the HTTP layer bounds request bodies by it.
//
// Adding a service: declare its factory (`server::ServiceFactory`) in
// `services/<name>/service.h` and name it in the service's row in
// catalogue.cpp, replacing the row's nullptr.
//
// The table is constant and read without a lock from any thread.
#pragma once

#include "core/request.h"
#include "protocol/errors.h"
#include "server/service.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace velk::server {

struct ServiceRow {
    std::string_view name;  // the SigV4 signing name, also the registry key
    protocol::WireProtocol protocol;
    std::string_view xml_namespace;  // of the awsQuery and REST-XML documents; empty for JSON protocols
    std::string_view api_version;
    // The largest request body the service accepts; a longer one is refused
    // before it is read whole.
    std::uint64_t max_body_bytes;
    ServiceFactory factory;  // nullptr: not built yet, a stand-in answers
    // The requests the service recognises as its own when they neither are
    // signed nor name a service in their host; nullptr claims nothing.
    bool (*claims)(const core::Request& request);
};

// Every row, in the order start-up constructs the services: each factory may
// take handles of the services before it.
std::span<const ServiceRow> service_catalogue();

// The row of the service registered under `name`; none for a name of no row
// (Lua-defined services, unknown names).
const ServiceRow* find_service_row(std::string_view name);

// The largest request body any service accepts.
std::uint64_t largest_body_bytes();

}  // namespace velk::server
