// The Secrets Manager operation table: every operation of the model, in
// ascending order of name. The three replication operations read their
// request (so malformed input gets its 400) and answer 501.
#include "services/secretsmanager/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/secretsmanager/generated_operations.h"
#include "services/secretsmanager/generated_tables.h"
#include "services/secretsmanager/service.h"

namespace velk::secretsmanager::model {

namespace {

namespace kit = velk::kit;
namespace sm = secretsmanager::secrets;

constexpr kit::JsonOptions kJson{.version = kRow.json_version()};

constexpr kit::Operation<SecretsManagerService> kRows[] = {
    kit::op<sm::batch_get_secret_value>("BatchGetSecretValue"),
    kit::op<sm::cancel_rotate_secret>("CancelRotateSecret"),
    kit::op<sm::create_secret>("CreateSecret"),
    kit::op<sm::delete_resource_policy>("DeleteResourcePolicy", kit::frees),
    kit::op<sm::delete_secret>("DeleteSecret", kit::frees),
    kit::op<sm::describe_secret>("DescribeSecret"),
    kit::op<sm::get_random_password>("GetRandomPassword"),
    kit::op<sm::get_resource_policy>("GetResourcePolicy"),
    kit::op<sm::get_secret_value>("GetSecretValue"),
    kit::op<sm::list_secret_version_ids>("ListSecretVersionIds"),
    kit::op<sm::list_secrets>("ListSecrets"),
    kit::op<sm::put_resource_policy>("PutResourcePolicy"),
    kit::op<sm::put_secret_value>("PutSecretValue"),
    kit::op<sm::restore_secret>("RestoreSecret"),
    kit::op<sm::rotate_secret>("RotateSecret"),
    kit::op<sm::tag_resource>("TagResource"),
    kit::op<sm::untag_resource>("UntagResource", kit::frees),
    kit::op<sm::update_secret>("UpdateSecret"),
    kit::op<sm::update_secret_version_stage>("UpdateSecretVersionStage"),
    kit::op<sm::validate_resource_policy>("ValidateResourcePolicy"),
};
constexpr auto kOperations = kit::with_rows(secretsmanager::model::model_operations<SecretsManagerService>, kRows);

constexpr kit::Table<SecretsManagerService> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Table<SecretsManagerService>& operation_table() { return kTable; }

const velk::kit::Entry<SecretsManagerService>& entry() {
    static constexpr auto kEntry = velk::kit::json_entry<kTable, kJson>();
    return kEntry;
}

}  // namespace velk::secretsmanager::model
