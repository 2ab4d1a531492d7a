// STS's catalogue row (kit/row.h): what the server knows of the service, and
// the name and namespace its own code reads. Built after IAM (rank 20),
// whose lookups it takes.
#pragma once

#include "kit/row.h"
#include "services/sts/generated_credentials.h"
#include "services/sts/settings.h"

namespace velk::sts {

// Opens the "sts" database through the store and takes IAM's lookups from
// the services built before it (service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace storage {
// The "sts" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace storage

// Requests whose Action is one of STS's eight (service.cpp): how requests
// whose credential scope names no service find STS.
bool claims(const core::Request& request);

// The inspection console does not page through the "sts" database.
inline constexpr kit::ServiceRow kRow{
    .name = "sts",
    .rank = 30,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "https://sts.amazonaws.com/doc/2011-06-15/",
    .api_version = "2011-06-15",
    .factory = &make_service,
    .migrations = &storage::migrations,
    .claims = &claims,
    .settings = kSettings,
    .issues_credentials = model::kIssuesCredentials,
};

}  // namespace velk::sts
