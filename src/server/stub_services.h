// Stand-ins for the services that velk does not emulate yet: the catalogue
// rows without a factory.
//
// Each is registered under its AWS signing name and answers every call with
// 501 "NotImplemented" ("velk does not implement {service}:{operation} yet")
// in its service's wire protocol, so that an SDK gets a clear answer and the
// call shows up in the unsupported-call log, rather than the 400 "cannot
// route" an unregistered name would get. Each keeps the request claims of its
// row, so unsigned calls reach the right stand-in. A stand-in has no state:
// reset succeeds and changes nothing.
#pragma once

#include "server/catalogue.h"
#include "server/service.h"

#include <memory>
#include <optional>
#include <string>

namespace velk::server {

std::shared_ptr<Service> make_stub_service(const ServiceRow& row);

// Whether `service` is a stand-in rather than the service itself.
bool is_stand_in(const Service& service);

// Operation naming that belongs to services not built yet: Lambda names an
// operation from its route table, S3 from its own routing. None until then.
std::optional<std::string> lambda_operation_name(const core::Request& request);
std::optional<std::string> s3_operation_name(const core::Request& request);

}  // namespace velk::server
