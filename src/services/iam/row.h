// IAM's catalogue row (kit/row.h).
#pragma once

#include "kit/row.h"
#include "services/iam/generated_credentials.h"

namespace velk::iam {

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

// The "iam" database's migrations (storage.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
// The tables of the "iam" database the inspection console pages through;
// access keys are not among them.
inline constexpr std::string_view kRolesJson[] = {"assume_role_policy"};
inline constexpr std::string_view kPolicyVersionsJson[] = {"document"};
inline constexpr std::string_view kInlinePoliciesJson[] = {"document"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "users"},
    {.table = "groups"},
    {.table = "roles", .json_columns = kRolesJson},
    {.table = "policies"},
    {.table = "policy_versions", .json_columns = kPolicyVersionsJson},
    {.table = "inline_policies", .json_columns = kInlinePoliciesJson},
    {.table = "attachments"},
    {.table = "group_members"},
    {.table = "instance_profiles"},
    {.table = "profile_roles"},
    {.table = "tags"},
    {.table = "account_aliases"},
};

inline constexpr kit::ServiceRow kRow{
    .name = "iam",
    .rank = 20,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "https://iam.amazonaws.com/doc/2010-05-08/",
    .api_version = "2010-05-08",
    .storage_error_code = "ServiceFailure",
    .factory = &make_service,
    .migrations = &migrations,
    .collections = kCollections,
    .console_position = 11,
    .issues_credentials = model::kIssuesCredentials,
};

}  // namespace velk::iam
