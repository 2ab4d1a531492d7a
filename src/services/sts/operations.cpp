// The STS action table: the eight actions, laid over the generated row of
// each (which reads its input, then answers 501).
#include "services/sts/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/sts/generated_constraints.h"
#include "services/sts/generated_operations.h"
#include "services/sts/generated_tables.h"
#include "services/sts/service.h"

namespace velk::sts::model {

namespace {

namespace kit = velk::kit;
namespace op = sts::service;
using S = StsService;

constexpr kit::QueryOptions kQuery{.xml_namespace = kRow.xml_namespace, .constraints = kConstraints};

constexpr kit::Operation<S> kRows[] = {
    kit::op<op::assume_role>("AssumeRole"),
    kit::op<op::assume_role_with_saml>("AssumeRoleWithSAML"),
    kit::op<op::assume_role_with_web_identity>("AssumeRoleWithWebIdentity"),
    kit::op<op::decode_authorization_message>("DecodeAuthorizationMessage"),
    kit::op<op::get_access_key_info>("GetAccessKeyInfo"),
    kit::op<op::get_caller_identity>("GetCallerIdentity"),
    kit::op<op::get_federation_token>("GetFederationToken"),
    kit::op<op::get_session_token>("GetSessionToken"),
};
constexpr auto kOperations = kit::with_rows(model_operations<S>, kRows);

constexpr kit::Table<S> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Entry<S>& entry() {
    static constexpr auto kEntry = velk::kit::query_entry<kTable, kQuery>();
    return kEntry;
}

bool is_action(std::string_view action) { return kTable.find(action) != nullptr; }

}  // namespace velk::sts::model
