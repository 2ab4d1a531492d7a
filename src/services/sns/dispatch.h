// The SNS entry over the kit's awsQuery codec and the action table
// (operations.cpp): every
// action of the API is recognised; any other name is InvalidAction.
#pragma once

#include "core/request.h"
#include "kit/service_base.h"
#include "services/sns/service.h"

namespace velk::sns::service {

// The awsQuery entry over the action table (kit/service_base.h): parameters
// from the query string, then the form body; "Action" picks the row; every
// error becomes the awsQuery ErrorResponse document.
const kit::Entry<ServiceState>& entry();

}  // namespace velk::sns::service
