// IAM's catalogue row (kit/row.h).
#pragma once

#include "kit/row.h"

namespace velk::iam {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

inline constexpr kit::ServiceRow kRow{
    .name = "iam",
    .rank = 20,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "https://iam.amazonaws.com/doc/2010-05-08/",
    .api_version = "2010-05-08",
    .factory = &make_service,
};

}  // namespace velk::iam
