// Compiled by rows_check.cmake, never linked: a service's rows laid over the
// generated ones (kit::with_rows) compile when each names an operation of the
// model once, and fail the build otherwise. ROWS_CASE picks the rows.
#include "protocol/generated_logs_operations.h"
#include "kit/runner.h"

namespace velk::testgen::logs {
namespace {

struct State {};

core::Result<DescribeLogGroupsResponse> describe_log_groups(State&, const core::RequestContext&,
                                                            DescribeLogGroupsRequest) {
    return DescribeLogGroupsResponse{};
}

namespace kit = velk::kit;

#if ROWS_CASE == 0
constexpr kit::Operation<State> kRows[] = {kit::op<describe_log_groups>("DescribeLogGroups")};
#elif ROWS_CASE == 1
constexpr kit::Operation<State> kRows[] = {kit::op<describe_log_groups>("DescribeLogGroup")};
#else
constexpr kit::Operation<State> kRows[] = {kit::op<describe_log_groups>("DescribeLogGroups"),
                                           kit::op<describe_log_groups>("DescribeLogGroups")};
#endif

constexpr auto kOperations = kit::with_rows(model_operations<State>, kRows);
static_assert(kOperations.size() == 113);

}  // namespace
}  // namespace velk::testgen::logs
