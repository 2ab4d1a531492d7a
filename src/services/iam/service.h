// The IAM service object: the awsQuery entry, the in-process doorway and the
// reset (the service base), the account of an IAM access key for the server
// front, and the lookups STS reads (lookup.h). Reset empties the thirteen
// tables of every account in one transaction; tag sequence numbers keep
// increasing.
//
// All state lives in the "iam" database; the object holds only its handle.
// Every method may be called from any thread: each action runs its checks
// that need no stored state first, then one transaction under the database's
// locks, rolled back whenever the action fails or faults.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/iam/lookup.h"
#include "services/iam/row.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::iam {

class IamService final : public kit::ServiceBase<IamService>, public Lookups {
public:
    // Opens the "iam" database through the store, migrating it when needed.
    static core::Result<std::shared_ptr<IamService>> create(core::store::Store& store);
    explicit IamService(std::shared_ptr<core::store::ServiceDb> db);

    // The owner's account of a key IAM issued, in any account and whatever its
    // status; none for any other key or a storage error.
    std::optional<std::string> account_for_access_key(std::string_view access_key_id) const override;

    std::optional<AccessKeyOwnerRow> find_access_key(std::string_view access_key_id) const override;
    std::optional<std::string> role_id_for_arn(std::string_view role_arn) const override;

    // Whether the caller's account holds a user, group, role or instance
    // profile of this name, or an inline policy of this name of any owner,
    // as `parameter` names one: the name rules, asked where a name is made,
    // never refuse a call that names what an earlier build stored under a
    // name they would refuse (kit/constraints.h).
    bool stores_name(const core::RequestContext& ctx, std::string_view operation, std::string_view parameter,
                     std::string_view value) const;
};

using Service = IamService;

}  // namespace velk::iam
