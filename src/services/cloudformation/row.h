// CloudFormation's catalogue row (kit/row.h).
#pragma once

#include "kit/row.h"

namespace velk::cloudformation {

// Opens the "cloudformation" database; provisioning reaches the services
// built before it through their in-process doorway (service.h).
core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps);

namespace stack_store {
// The "cloudformation" database's migrations (stack_store.h), which start-up opens ahead of the factory.
std::span<const core::store::Migration> migrations();
}  // namespace stack_store
// The tables of the "cloudformation" database the inspection console pages
// through: the stacks as whole documents, their records put back into
// their bodies (the view "stack_documents", stack_store.cpp).
inline constexpr std::string_view kStacksJson[] = {"body"};
inline constexpr std::string_view kStacksOrder[] = {"account_id", "region", "name"};
inline constexpr kit::ConsoleCollection kCollections[] = {
    {.table = "stacks", .source = "stack_documents", .key_order = kStacksOrder, .json_columns = kStacksJson},
};

inline constexpr kit::ServiceRow kRow{
    .name = "cloudformation",
    // Last: its factory is given every other service (and, once they exist,
    // the Lua-defined ones).
    .rank = kit::kRankLast,
    .protocol = kit::WireProtocol::aws_query,
    .xml_namespace = "http://cloudformation.amazonaws.com/doc/2010-05-15/",
    .api_version = "2010-05-15",
    .factory = &make_service,
    .migrations = &stack_store::migrations,
    .collections = kCollections,
    .console_position = 1,
};

}  // namespace velk::cloudformation
