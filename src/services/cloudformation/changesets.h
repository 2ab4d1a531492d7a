// The change-set actions: CreateChangeSet plans a create or update of one
// stack and keeps the plan, with its template, parameters and tags, inside
// the stack's document; ExecuteChangeSet runs that stored template through
// the provisioning engine (engine.h); DescribeChangeSet, ListChangeSets and
// DeleteChangeSet read and drop them.
//
// Create, execute and delete hold `Backend::lock` from their first check to
// their last save, as the other changing stack actions do; describe and list
// take no lock and may see the saves of a running execution.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/generated_declarations.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/records.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace velk::cloudformation {

core::Result<gen::CreateChangeSetOutput> create_change_set(Backend& b, const core::RequestContext& ctx,
                                                           gen::CreateChangeSetInput in);
core::Result<gen::DescribeChangeSetOutput> describe_change_set(Backend& b, const core::RequestContext& ctx,
                                                               const gen::DescribeChangeSetInput& in);
core::Result<gen::ListChangeSetsOutput> list_change_sets(Backend& b, const core::RequestContext& ctx,
                                                         const gen::ListChangeSetsInput& in);
core::Result<gen::ExecuteChangeSetOutput> execute_change_set(Backend& b, const core::RequestContext& ctx,
                                                             const gen::ExecuteChangeSetInput& in);
core::Result<gen::DeleteChangeSetOutput> delete_change_set(Backend& b, const core::RequestContext& ctx,
                                                           const gen::DeleteChangeSetInput& in);

// What `aws cloudformation deploy` asks of a stack before it plans an
// update: the parameters, resource types and description of the stack's
// template or of a TemplateBody. Stack sets are not answered.
core::Result<gen::GetTemplateSummaryOutput> get_template_summary(Backend& b, const core::RequestContext& ctx,
                                                                 const gen::GetTemplateSummaryInput& in);

// The stack holding a change set and the set's place in its `change_sets`.
struct FoundChangeSet {
    StackState stack;
    std::size_t index = 0;
};

// The change set whose name or id is `name_or_id`: in the one stack
// `stack_key` names (its own "does not exist" error when there is none), or
// without it in every stack of the account and region, deleted ones
// included, in ascending order of stack name; the first match wins.
// "ChangeSet [{}] does not exist" when nothing matches.
core::Result<FoundChangeSet> find_change_set(Backend& b, const core::RequestContext& ctx,
                                             const std::optional<std::string>& stack_key, std::string_view name_or_id);

// Not empty; ASCII letters, digits, "-" and "_" only.
bool is_valid_change_set_name(std::string_view name);

}  // namespace velk::cloudformation
