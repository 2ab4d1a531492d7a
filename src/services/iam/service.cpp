// Construction on the service base, and the lookups other parts of the
// program read.
#include "services/iam/service.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/iam/ids.h"
#include "services/iam/operations.h"
#include "services/iam/storage.h"

namespace velk::iam {

namespace {
constexpr kit::Storage kStorage{&migrations, &db::delete_all};
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    return kit::built(IamService::create(deps.store));
}

core::Result<std::shared_ptr<IamService>> IamService::create(core::store::Store& store) {
    return kit::open_service<IamService>(store, kRow, kStorage);
}

IamService::IamService(std::shared_ptr<core::store::ServiceDb> db)
    : ServiceBase(kRow, kStorage, model::entry(), std::move(db)) {}

// The lookups are one indexed read each, on a read connection where the
// database has them (no writer's lock taken). A storage error reads as none.
std::optional<AccessKeyOwnerRow> IamService::find_access_key(std::string_view access_key_id) const {
    // The server front asks for every signed request of every service: an id
    // of another form was never issued here.
    if (access_key_id.size() != kAccessKeyPrefix.size() + 16 || !access_key_id.starts_with(kAccessKeyPrefix))
        return std::nullopt;
    auto row = db_->with_read([&](Db& c) {
        return db::first(
            c, sql::access_key_owner,
            [](const core::sqlite::Statement& st) -> core::Result<AccessKeyOwnerRow> {
                AccessKeyOwnerRow r;
                for (int col = 0; col < 4; ++col) {
                    auto v = VELK_TRY(db::text(st, col));
                    (col == 0   ? r.account_id
                     : col == 1 ? r.user_name
                     : col == 2 ? r.user_id
                                : r.user_path) = std::move(v);
                }
                return r;
            },
            access_key_id, 1);
    });
    if (!row) return std::nullopt;
    return std::move(*row);
}

std::optional<std::string> IamService::account_for_access_key(std::string_view access_key_id) const {
    auto owner = find_access_key(access_key_id);
    if (!owner) return std::nullopt;
    return std::move(owner->account_id);
}

bool IamService::stores_name(const core::RequestContext& ctx, std::string_view, std::string_view parameter,
                             std::string_view value) const {
    std::string_view query = parameter == "UserName"              ? sql::user_exists
                             : parameter == "GroupName"           ? sql::group_exists
                             : parameter == "RoleName"            ? sql::role_exists
                             : parameter == "InstanceProfileName" ? sql::profile_exists
                             : parameter == "PolicyName"          ? sql::inline_policy_name_exists
                                                                  : std::string_view();
    if (query.empty()) return false;
    auto found = db_->with_read([&](Db& c) { return db::scalar(c, query, ctx.account_id, value); });
    return found && *found != 0;
}

std::optional<std::string> IamService::role_id_for_arn(std::string_view role_arn) const {
    // The account is the fifth ":" field, the name what follows the last "/".
    std::size_t pos = 0;
    for (int field = 0; field < 4; ++field) {
        pos = role_arn.find(':', pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    const std::size_t end = role_arn.find(':', pos);
    const std::string_view account = role_arn.substr(pos, end == std::string_view::npos ? end : end - pos);
    const std::size_t slash = role_arn.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? role_arn : role_arn.substr(slash + 1);
    auto id = db_->with_read(
        [&](Db& c) { return db::first(c, sql::role_id_of_role, db::single_text, account, name, 1); });
    if (!id) return std::nullopt;
    return std::move(*id);
}

}  // namespace velk::iam
