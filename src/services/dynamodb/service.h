// The DynamoDB service object: the awsJson 1.0 entry (x-amz-target
// "DynamoDB_20120810.{Operation}") over the operation table, and the reset.
// All state lives in the "dynamodb" database; copies of the shared handle
// share it. Any thread may call `handle`; every operation serialises on the
// database's locks for its own transaction only.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/dynamodb/row.h"
#include "services/dynamodb/operations.h"

#include <memory>
#include <string_view>

namespace velk::core::store {
class Store;
}

namespace velk::dynamodb {

class DynamoDbService final : public kit::ServiceBase<DynamoDbService, ServiceState> {
public:
    // Opens (and migrates) the "dynamodb" database through the store.
    static core::Result<std::shared_ptr<DynamoDbService>> create(core::store::Store& store);
    explicit DynamoDbService(std::shared_ptr<ServiceState> state);

    // Empties every table through the table cache, which forgets them too.
    core::Result<void> reset() override;

    // Builds on the secondary indexes that are not complete yet (a store
    // written before indexes were stored, restored tables, indexes added to
    // tables holding items), a few thousand items a pass, each few hundred
    // in a transaction of their own.
    void build_indexes();
};

}  // namespace velk::dynamodb
