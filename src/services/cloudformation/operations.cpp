// The action table: CloudFormation's awsQuery entry over the stack actions
// (handlers.h). Every action of the model without a handler here reads its
// input, then answers 501.
#include "kit/entry.h"
#include "kit/runner.h"
#include "services/cloudformation/changesets.h"
#include "services/cloudformation/generated_operations.h"
#include "services/cloudformation/generated_tables.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/row.h"
#include "services/cloudformation/service.h"

namespace velk::cloudformation {

namespace {

namespace kit = velk::kit;

// An action that writes, with the space of deleted stacks given back around
// it while the disk is tight (give_back_deleted_stacks).
template <auto H, class F = decltype(H)>
struct RoomKept;
template <auto H, class Res, class Req>
struct RoomKept<H, core::Result<Res> (*)(Backend&, const core::RequestContext&, Req)> {
    static core::Result<Res> run(Backend& b, const core::RequestContext& ctx, Req in) {
        give_back_deleted_stacks(b);
        auto out = H(b, ctx, std::forward<Req>(in));
        b.deleted_rows_kept = true;
        give_back_deleted_stacks(b);
        return out;
    }
};
template <auto H>
inline constexpr auto room_kept = &RoomKept<H>::run;

constexpr kit::Operation<Backend> kRows[] = {
    kit::op<room_kept<create_stack>>("CreateStack"),
    kit::op<room_kept<delete_stack>>("DeleteStack", kit::frees),
    kit::op<describe_stack_events>("DescribeStackEvents"),
    kit::op<describe_stack_resources>("DescribeStackResources"),
    kit::op<describe_stacks>("DescribeStacks"),
    kit::op<get_stack_policy>("GetStackPolicy"),
    kit::op<get_template>("GetTemplate"),
    kit::op<list_exports_action>("ListExports"),
    kit::op<list_stack_resources>("ListStackResources"),
    kit::op<list_stacks>("ListStacks"),
    kit::op<room_kept<set_stack_policy>>("SetStackPolicy"),
    kit::op<room_kept<update_stack>>("UpdateStack"),
    kit::op<room_kept<update_termination_protection>>("UpdateTerminationProtection"),
    // Change sets.
    kit::op<room_kept<create_change_set>>("CreateChangeSet"),
    kit::op<room_kept<delete_change_set>>("DeleteChangeSet"),
    kit::op<describe_change_set>("DescribeChangeSet"),
    kit::op<room_kept<execute_change_set>>("ExecuteChangeSet"),
    kit::op<list_change_sets>("ListChangeSets"),
    // What `aws cloudformation deploy` reads before it updates a stack.
    kit::op<get_template_summary>("GetTemplateSummary"),
};

// Every other action of the model reads its input, then answers 501.
constexpr auto kOperations = kit::with_rows(generated::model_operations<Backend>, kRows);
constexpr kit::Table<Backend> kTable{kRow.name, kOperations, kRow.storage_error_code};
constexpr kit::QueryOptions kQuery{.xml_namespace = kRow.xml_namespace};

}  // namespace

const velk::kit::Entry<Backend>& entry() {
    static constexpr auto kEntry = velk::kit::query_entry<kTable, kQuery>();
    return kEntry;
}

}  // namespace velk::cloudformation
