// The SSM service object: the awsJson 1.1 entry and the Parameter Store
// operations velk carries out (parameters with versions, labels, paths and
// tags); every other SSM operation reads its request and answers 501.
//
// All state lives in the "ssm" database; the object holds its handle and
// the key SecureString values are digested under when shown without
// decryption (kept in that database, read once). Every method may be called
// from any thread: each operation runs in one transaction under the
// database's locks, or on a read snapshot.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/ssm/generated_declarations.h"
#include "services/ssm/row.h"

#include <memory>
#include <string>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::ssm {

class SsmService final : public kit::ServiceBase<SsmService> {
public:
    // Opens the "ssm" database through the store, migrating it when needed,
    // and reads (or first makes) its digest key as the database opens.
    static core::Result<std::shared_ptr<SsmService>> create(core::store::Store& store);
    explicit SsmService(std::shared_ptr<core::store::ServiceDb> db);

    // The random key of the opaque SecureString values (values.cpp).
    const std::string& digest_key() const;

private:
    std::string digest_key_;
};

using Service = SsmService;

}  // namespace velk::ssm
