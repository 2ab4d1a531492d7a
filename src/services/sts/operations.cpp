// The STS action table.
#include "services/sts/operations.h"

#include "protocol/kit.h"
#include "services/sts/generated_tables.h"
#include "services/sts/service.h"

namespace velk::sts::model {

namespace {

namespace kit = protocol::kit;
namespace sts = sts::service;

constexpr kit::QueryOptions kQuery{.xml_namespace = kRow.xml_namespace};

constexpr kit::Operation<StsService> kOperations[] = {
    kit::op<sts::assume_role>("AssumeRole"),
    kit::op<sts::assume_role_with_saml>("AssumeRoleWithSAML"),
    kit::op<sts::assume_role_with_web_identity>("AssumeRoleWithWebIdentity"),
    kit::op<sts::decode_authorization_message>("DecodeAuthorizationMessage"),
    kit::op<sts::get_access_key_info>("GetAccessKeyInfo"),
    kit::op<sts::get_caller_identity>("GetCallerIdentity"),
    kit::op<sts::get_federation_token>("GetFederationToken"),
    kit::op<sts::get_session_token>("GetSessionToken"),
};

constexpr kit::Table<StsService> kTable{kRow.name, kOperations};

}  // namespace

const protocol::kit::Table<StsService>& operation_table() { return kTable; }

velk::kit::Call resolve(const core::Request& request) { return kit::resolve_query(kTable, request); }

core::Response answer(StsService& s, const core::RequestContext& ctx, const velk::kit::Call& call) {
    return kit::answer_query(kTable, s, ctx, call, kQuery);
}

}  // namespace velk::sts::model
