// The SSM operation table: every operation of the model (with the
// cloud-connector operations its overlay adds), in ascending order of name.
// The generated rows read each request and answer 501; the Parameter Store
// and tag rows below take their place.
#include "services/ssm/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/ssm/generated_operations.h"
#include "services/ssm/generated_tables.h"
#include "services/ssm/parameters.h"
#include "services/ssm/service.h"

namespace velk::ssm::model {

namespace {

namespace kit = velk::kit;
namespace ps = ssm::parameters;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<SsmService> kRows[] = {
    kit::op<ps::add_tags_to_resource>("AddTagsToResource"),
    kit::op<ps::delete_parameter>("DeleteParameter", kit::frees),
    kit::op<ps::delete_parameters>("DeleteParameters", kit::frees),
    kit::op<ps::describe_parameters>("DescribeParameters"),
    kit::op<ps::get_parameter>("GetParameter"),
    kit::op<ps::get_parameter_history>("GetParameterHistory"),
    kit::op<ps::get_parameters>("GetParameters"),
    kit::op<ps::get_parameters_by_path>("GetParametersByPath"),
    kit::op<ps::label_parameter_version>("LabelParameterVersion"),
    kit::op<ps::list_tags_for_resource>("ListTagsForResource"),
    kit::op<ps::put_parameter>("PutParameter"),
    kit::op<ps::remove_tags_from_resource>("RemoveTagsFromResource", kit::frees),
    kit::op<ps::unlabel_parameter_version>("UnlabelParameterVersion"),
};

constexpr auto kOperations = kit::with_rows(ssm::model::model_operations<SsmService>, kRows);

constexpr kit::Table<SsmService> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Table<SsmService>& operation_table() { return kTable; }

const velk::kit::Entry<SsmService>& entry() {
    static constexpr auto kEntry = velk::kit::json_entry<kTable, kJson>();
    return kEntry;
}

}  // namespace velk::ssm::model
