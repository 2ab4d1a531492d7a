// Construction on the service base, the requests STS claims and the account
// of the keys it issued.
#include "services/sts/service.h"

#include "core/store.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "services/iam/lookup.h"
#include "services/sts/operations.h"
#include "services/sts/settings.h"
#include "services/sts/storage.h"

namespace velk::sts {

namespace {

constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all_sessions};

// The query string's pairs, then the form body's, read as lossy UTF-8
// whatever the method and content type.
protocol::Pairs parameter_list(const core::Request& request) {
    auto params = protocol::query::parse_pairs(request.query);
    protocol::query::append_pairs(params, protocol::query::parse_pairs(protocol::utf8::lossy(request.body)));
    return params;
}

}  // namespace

bool claims(const core::Request& request) {
    const auto params = parameter_list(request);
    auto action = protocol::find_pair(params, "Action");
    return action && model::is_action(*action);
}

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto example = VELK_TRY(example_credentials_setting(deps));
    return kit::built(
        StsService::create(deps.store, kit::find_implementation<iam::Lookups>(deps.built), std::move(example)));
}

core::Result<std::shared_ptr<StsService>> StsService::create(core::store::Store& store,
                                                             std::shared_ptr<const iam::Lookups> iam,
                                                             ExampleCredentials example) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    return std::make_shared<StsService>(std::move(db), std::move(iam), std::move(example));
}

StsService::StsService(std::shared_ptr<core::store::ServiceDb> db, std::shared_ptr<const iam::Lookups> iam,
                       ExampleCredentials example)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)), iam_(std::move(iam)), example_(std::move(example)) {}

bool StsService::claims_request(const core::Request& req) const { return claims(req); }

bool StsService::stores_name(const core::RequestContext&, std::string_view, std::string_view parameter,
                             std::string_view value) const {
    return parameter == "RoleArn" && iam_ && iam_->role_id_for_arn(value).has_value();
}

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

}  // namespace velk::sts
