// The SSM service object: the awsJson 1.1 entry and the Parameter Store
// operations velk carries out (parameters with versions, labels, paths and
// tags); every other SSM operation reads its request and answers 501.
//
// All state lives in the "ssm" database; the object holds only its handle
// and the key SecureString values are digested under when shown without
// decryption (read from that database once). Every method may be called
// from any thread: each operation runs in one transaction under the
// database's locks, or on a read snapshot.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"
#include "services/ssm/row.h"

#include <memory>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::ssm {

class SsmService final : public kit::Service {
public:
    // Opens the "ssm" database through the store, migrating it when needed.
    static core::Result<std::shared_ptr<SsmService>> create(core::store::Store& store);
    SsmService(std::shared_ptr<core::store::ServiceDb> db, std::string digest_key)
        : db_(std::move(db)), digest_key_(std::move(digest_key)) {}

    std::string_view name() const override { return kRow.name; }
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    // Empties both tables in one transaction; tag sequence numbers keep
    // increasing.
    core::Result<void> reset() override;

    // The entry, both steps: always an answer, errors rendered as awsJson 1.1
    // errors.
    core::Response handle_request(const core::RequestContext& ctx, const core::Request& req);

    core::store::ServiceDb& db() const { return *db_; }
    // The random key of the opaque SecureString values (values.cpp).
    const std::string& digest_key() const { return digest_key_; }

private:
    std::shared_ptr<core::store::ServiceDb> db_;
    std::string digest_key_;
};

using Service = SsmService;

}  // namespace velk::ssm
