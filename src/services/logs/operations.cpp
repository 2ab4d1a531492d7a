// The Logs operation table: every operation of the model, in ascending order
// of name. Nine are the service's own functions (groups.cpp, tags.cpp,
// events.cpp); the others read their request (so malformed input gets its
// 400) and answer 501, but for the two whose answers are event streams,
// which answer 501 at once. Every row reads and writes the records
// generated from the service model (generated_shapes.h).
#include "services/logs/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/logs/generated_operations.h"
#include "services/logs/generated_tables.h"
#include "services/logs/service.h"

namespace velk::logs::model {

namespace {

namespace kit = velk::kit;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<LogsService> kRows[] = {
    kit::op<service::create_log_group>("CreateLogGroup"),
    kit::op<service::delete_log_group>("DeleteLogGroup", kit::frees),
    kit::op<service::delete_retention_policy>("DeleteRetentionPolicy"),
    kit::op<service::describe_log_groups>("DescribeLogGroups"),
    kit::op<service::filter_log_events>("FilterLogEvents"),
    kit::op<service::list_tags_for_resource>("ListTagsForResource"),
    kit::op<service::put_retention_policy>("PutRetentionPolicy"),
    kit::op<service::tag_resource>("TagResource"),
    kit::op<service::untag_resource>("UntagResource"),
};
constexpr auto kOperations = kit::with_rows(logs::model::model_operations<LogsService>, kRows);

constexpr kit::Table<LogsService> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Table<LogsService>& operation_table() { return kTable; }

const velk::kit::Entry<LogsService>& entry() {
    static constexpr auto kEntry = velk::kit::json_entry<kTable, kJson>();
    return kEntry;
}

}  // namespace velk::logs::model
