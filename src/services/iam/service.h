// The IAM service object: the awsQuery entry, the account of an IAM access
// key for the server front, the lookups STS reads (lookup.h), and the reset.
//
// All state lives in the "iam" database; the object holds only its handle.
// Every method may be called from any thread: each action runs its checks
// that need no stored state first, then one transaction under the database's
// locks, rolled back whenever the action fails or faults.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"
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

class IamService final : public kit::Service, public Lookups {
public:
    // Opens the "iam" database through the store, migrating it when needed.
    static core::Result<std::shared_ptr<IamService>> create(core::store::Store& store);
    explicit IamService(std::shared_ptr<core::store::ServiceDb> db) : db_(std::move(db)) {}

    std::string_view name() const override { return kRow.name; }
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    // The owner's account of a key IAM issued, in any account and whatever its
    // status; none for any other key or a storage error.
    std::optional<std::string> account_for_access_key(std::string_view access_key_id) const override;
    // Empties the thirteen tables of every account in one transaction; tag
    // sequence numbers keep increasing.
    core::Result<void> reset() override;

    std::optional<AccessKeyOwnerRow> find_access_key(std::string_view access_key_id) const override;
    std::optional<std::string> role_id_for_arn(std::string_view role_arn) const override;

    // The entry, both steps: always an answer, errors as awsQuery errors in
    // the IAM namespace.
    core::Response handle_request(const core::RequestContext& ctx, const core::Request& req);

    core::store::ServiceDb& db() const { return *db_; }

private:
    std::shared_ptr<core::store::ServiceDb> db_;
};

using Service = IamService;

}  // namespace velk::iam
