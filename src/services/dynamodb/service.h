// The DynamoDB service object: the awsJson 1.0 entry (x-amz-target
// "DynamoDB_20120810.{Operation}") over the operation table, and the reset.
// All state lives in the "dynamodb" database; copies of the shared handle
// share it. Any thread may call `handle`; every operation serialises on the
// database's locks for its own transaction only.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"
#include "services/dynamodb/row.h"
#include "services/dynamodb/operations.h"

#include <memory>
#include <string_view>

namespace velk::core::store {
class Store;
}

namespace velk::dynamodb {

class DynamoDbService final : public kit::Service {
public:
    // Opens (and migrates) the "dynamodb" database through the store.
    static core::Result<std::shared_ptr<DynamoDbService>> create(core::store::Store& store);
    explicit DynamoDbService(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

    std::string_view name() const override { return kRow.name; }
    // The target and the parsed body against the operation table.
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    core::Result<void> reset() override;

    // The entry, both steps: always an answer, errors rendered as awsJson 1.0
    // errors.
    core::Response handle_request(const core::RequestContext& ctx, const core::Request& req);

private:
    std::shared_ptr<ServiceState> state_;
};

}  // namespace velk::dynamodb
