// Stand-ins for the services that velk does not emulate yet: the catalogue
// rows without a factory.
//
// Each is registered under its AWS signing name and answers every call with
// 501 "NotImplemented" ("velk does not implement {service}:{operation} yet")
// in its service's wire protocol, so that an SDK gets a clear answer and the
// call shows up in the unsupported-call log, rather than the 400 "cannot
// route" an unregistered name would get. Each keeps the request claims of its
// row (its claims function and its claimed console routes), so unsigned
// calls reach the right stand-in. A stand-in has no state: reset succeeds and
// changes nothing.
#pragma once

#include "kit/row.h"
#include "kit/service.h"

#include <memory>

namespace velk::server {

// `row` must outlive the stand-in (rows are constants).
std::shared_ptr<kit::Service> make_stub_service(const kit::ServiceRow& row);

// Whether `service` is a stand-in rather than the service itself.
bool is_stand_in(const kit::Service& service);

}  // namespace velk::server
