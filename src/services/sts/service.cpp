// The STS entry (awsQuery), construction, the account of issued keys and the
// reset.
#include "services/sts/service.h"

#include "core/store.h"
#include "protocol/scalars.h"
#include "services/iam/lookup.h"
#include "services/sts/operations.h"
#include "services/sts/settings.h"
#include "services/sts/storage.h"

#include <algorithm>
#include <iterator>

namespace velk::sts {

namespace {

constexpr std::string_view kActions[] = {
    "AssumeRole",       "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity", "DecodeAuthorizationMessage",
    "GetAccessKeyInfo", "GetCallerIdentity",  "GetFederationToken",        "GetSessionToken"};

}  // namespace

bool is_sts_action(std::string_view action) {
    return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

protocol::Pairs parameter_list(const core::Request& request) {
    auto params = protocol::query::parse_pairs(request.query);
    protocol::query::append_pairs(params, protocol::query::parse_pairs(protocol::utf8::lossy(request.body)));
    return params;
}

bool claims(const core::Request& request) {
    const auto params = parameter_list(request);
    auto action = protocol::find_pair(params, "Action");
    return action && is_sts_action(*action);
}

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto example = example_credentials_setting(deps);
    if (!example) return core::fail(std::move(example.error()));
    auto sts = StsService::create(deps.store, kit::find_implementation<iam::Lookups>(deps.built), std::move(*example));
    if (!sts) return core::fail(std::move(sts.error()));
    return std::shared_ptr<kit::Service>(std::move(*sts));
}

core::Result<std::shared_ptr<StsService>> StsService::create(core::store::Store& store,
                                                             std::shared_ptr<const iam::Lookups> iam,
                                                             ExampleCredentials example) {
    auto db = store.db(kRow.name, storage::migrations());
    if (!db) return core::fail(std::move(db.error()));
    return std::make_shared<StsService>(std::move(*db), std::move(iam), std::move(example));
}

kit::Call StsService::resolve(const core::Request& req) const { return model::resolve(req); }

core::Result<core::Response> StsService::handle(const core::RequestContext& ctx, const core::Request&,
                                                const kit::Call& call) {
    return model::answer(*this, ctx, call);
}

core::Response StsService::handle_request(const core::RequestContext& ctx, const core::Request& req) {
    return model::answer(*this, ctx, model::resolve(req));
}

bool StsService::claims_request(const core::Request& req) const { return claims(req); }

std::optional<std::string> StsService::account_for_access_key(std::string_view access_key_id) const {
    // Asked for every signed request: a key that cannot be a session key
    // costs no read (only issue_role_session writes sessions, and every key
    // it makes has this form).
    if (access_key_id.size() != service::kSessionKeyPrefix.size() + 16 ||
        !access_key_id.starts_with(service::kSessionKeyPrefix))
        return std::nullopt;
    auto account = db_->with_read([&](storage::Db& db) { return storage::session_account(db, access_key_id); });
    if (!account) return std::nullopt;
    return std::move(*account);
}

core::Result<void> StsService::reset() {
    return db_->with_transaction([](storage::Db& db) { return storage::delete_all_sessions(db); });
}

}  // namespace velk::sts
