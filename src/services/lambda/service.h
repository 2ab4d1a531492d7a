// The Lambda service object: the REST-JSON entry over the generated route
// and operation tables, the operations velk carries out on functions (their
// configuration, code digest, permissions and tags), the invocation listing
// of the inspection console, and reset.
//
// All state lives in the "lambda" database; the object holds only its
// handle. Every method may be called from any thread: each store access
// takes the database's locks for one read or for the whole transaction of
// one write, and a change (load, revision check, merge, check, write) is one
// transaction, so concurrent changes never lose each other.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"
#include "services/lambda/row.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

// The wire records the operations take and give, generated from the service
// model (model.h, which the callers of these operations include).
namespace velk::lambda::model {
struct AddPermissionRequest;
struct AddPermissionResponse;
struct CreateFunctionRequest;
struct DeleteFunctionRequest;
struct DeleteFunctionResponse;
struct FunctionConfiguration;
struct GetFunctionConfigurationRequest;
struct GetFunctionRequest;
struct GetFunctionResponse;
struct GetPolicyRequest;
struct GetPolicyResponse;
struct ListFunctionsRequest;
struct ListFunctionsResponse;
struct ListTagsRequest;
struct ListTagsResponse;
struct RemovePermissionRequest;
struct TagResourceRequest;
struct UntagResourceRequest;
struct UpdateFunctionCodeRequest;
struct UpdateFunctionConfigurationRequest;
}  // namespace velk::lambda::model

namespace velk::lambda {

class LambdaService final : public kit::Service {
public:
    // Opens the "lambda" database through the store, migrating it when
    // needed, and settles the invocations a restart interrupted: running
    // asynchronous ones are queued again, running direct ones failed.
    static core::Result<std::shared_ptr<LambdaService>> create(core::store::Store& store);
    explicit LambdaService(std::shared_ptr<core::store::ServiceDb> db) : db_(std::move(db)) {}

    std::string_view name() const override { return kRow.name; }
    // The route of the request in the model's route table, its labels and
    // query; the console's listing path is the service's own.
    kit::Call resolve(const core::Request& req) const override;
    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    bool claims_request(const core::Request& req) const override;
    // Empties the mappings, functions and invocations in one transaction.
    core::Result<void> reset() override;

    core::store::ServiceDb& db() const { return *db_; }

private:
    std::shared_ptr<core::store::ServiceDb> db_;
};

namespace storage {
struct FunctionRow;
}

namespace service {

// The stored row of the function `arn` (configuration, tags, policy) in one
// read: 404 naming the ARN when there is none.
core::Result<storage::FunctionRow> load_function_row(LambdaService& s, const std::string& arn);

// ---- functions ----
core::Result<model::FunctionConfiguration> create_function(LambdaService& s, const core::RequestContext& ctx,
                                                           model::CreateFunctionRequest req);
core::Result<model::GetFunctionResponse> get_function(LambdaService& s, const core::RequestContext& ctx,
                                                      model::GetFunctionRequest req);
core::Result<model::FunctionConfiguration> get_function_configuration(LambdaService& s, const core::RequestContext& ctx,
                                                                      model::GetFunctionConfigurationRequest req);
core::Result<model::ListFunctionsResponse> list_functions(LambdaService& s, const core::RequestContext& ctx,
                                                          model::ListFunctionsRequest req);
core::Result<model::FunctionConfiguration> update_function_code(LambdaService& s, const core::RequestContext& ctx,
                                                                model::UpdateFunctionCodeRequest req);
core::Result<model::FunctionConfiguration> update_function_configuration(
    LambdaService& s, const core::RequestContext& ctx, model::UpdateFunctionConfigurationRequest req);
core::Result<model::DeleteFunctionResponse> delete_function(LambdaService& s, const core::RequestContext& ctx,
                                                            model::DeleteFunctionRequest req);

// ---- permissions and tags ----
core::Result<model::AddPermissionResponse> add_permission(LambdaService& s, const core::RequestContext& ctx,
                                                          model::AddPermissionRequest req);
core::Result<model::GetPolicyResponse> get_policy(LambdaService& s, const core::RequestContext& ctx,
                                                  model::GetPolicyRequest req);
core::Result<void> remove_permission(LambdaService& s, const core::RequestContext& ctx,
                                     model::RemovePermissionRequest req);
core::Result<void> tag_resource(LambdaService& s, const core::RequestContext& ctx, model::TagResourceRequest req);
core::Result<void> untag_resource(LambdaService& s, const core::RequestContext& ctx, model::UntagResourceRequest req);
core::Result<model::ListTagsResponse> list_tags(LambdaService& s, const core::RequestContext& ctx,
                                                model::ListTagsRequest req);

// ---- inspection ----

// {"invocations": [...]}: the newest 100 invocations of the caller's account
// and region, newest first.
core::Result<boost::json::value> list_invocations(LambdaService& s, const core::RequestContext& ctx);

}  // namespace service

}  // namespace velk::lambda
