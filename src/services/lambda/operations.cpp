// The Lambda operation table: every operation of the model, in ascending
// order of name. Nineteen are the service's own functions (functions.cpp,
// permissions.cpp, invoke.cpp, event_sources.cpp); the others read their
// request (so malformed input gets its 400) and answer 501.
#include "services/lambda/operations.h"

#include "protocol/kit.h"
#include "services/lambda/model_tables.h"
#include "services/lambda/routes.h"
#include "services/lambda/event_sources.h"
#include "services/lambda/invoke.h"
#include "services/lambda/service.h"

namespace velk::lambda::model {

namespace {

namespace kit = protocol::kit;

// UpdateEventSourceMapping tells a FunctionResponseTypes list sent empty
// (which clears the stored one) from none sent (which keeps it); the decoded
// request cannot, so this row looks at the input itself.
core::Result<boost::json::value> run_update_event_source_mapping(LambdaService& s, const core::RequestContext& ctx,
                                                                 const kit::Call&, const kit::Input& input) {
    const boost::json::value* raw = input.json != nullptr ? input.json : input.document;
    const boost::json::value* types = raw != nullptr && raw->is_object()
                                          ? raw->get_object().if_contains("FunctionResponseTypes")
                                          : nullptr;
    auto req = kit::detail::read_request<UpdateEventSourceMappingRequest>(input);
    if (!req) return core::fail(std::move(req.error()));
    std::optional<std::vector<std::string>> response_types;
    if (types != nullptr && !types->is_null()) response_types = req->function_response_types;
    auto out = event_sources::update_mapping(s, ctx, std::move(*req), std::move(response_types));
    if (!out) return core::fail(std::move(out.error()));
    return protocol::bind::unbind(*out);
}

constexpr kit::Operation<LambdaService> update_event_source_mapping_row() {
    return {"UpdateEventSourceMapping", &protocol::bind::shape_of<UpdateEventSourceMappingRequest>,
            &protocol::bind::shape_of<EventSourceMappingConfiguration>, &run_update_event_source_mapping};
}

constexpr kit::Operation<LambdaService> kOperations[] = {
    kit::not_implemented<LambdaService, AddLayerVersionPermissionRequest>("AddLayerVersionPermission"),
    kit::op<service::add_permission>("AddPermission"),
    kit::not_implemented<LambdaService, CheckpointDurableExecutionRequest>("CheckpointDurableExecution"),
    kit::not_implemented<LambdaService, CreateAliasRequest>("CreateAlias"),
    kit::not_implemented<LambdaService, CreateCapacityProviderRequest>("CreateCapacityProvider"),
    kit::not_implemented<LambdaService, CreateCodeSigningConfigRequest>("CreateCodeSigningConfig"),
    kit::op<service::create_event_source_mapping>("CreateEventSourceMapping"),
    kit::op<service::create_function>("CreateFunction"),
    kit::not_implemented<LambdaService, CreateFunctionUrlConfigRequest>("CreateFunctionUrlConfig"),
    kit::not_implemented<LambdaService, DeleteAliasRequest>("DeleteAlias"),
    kit::not_implemented<LambdaService, DeleteCapacityProviderRequest>("DeleteCapacityProvider"),
    kit::not_implemented<LambdaService, DeleteCodeSigningConfigRequest>("DeleteCodeSigningConfig"),
    kit::op<service::delete_event_source_mapping>("DeleteEventSourceMapping", kit::frees),
    kit::op<service::delete_function>("DeleteFunction", kit::frees),
    kit::not_implemented<LambdaService, DeleteFunctionCodeSigningConfigRequest>("DeleteFunctionCodeSigningConfig"),
    kit::not_implemented<LambdaService, DeleteFunctionConcurrencyRequest>("DeleteFunctionConcurrency"),
    kit::not_implemented<LambdaService, DeleteFunctionEventInvokeConfigRequest>("DeleteFunctionEventInvokeConfig"),
    kit::not_implemented<LambdaService, DeleteFunctionUrlConfigRequest>("DeleteFunctionUrlConfig"),
    kit::not_implemented<LambdaService, DeleteLayerVersionRequest>("DeleteLayerVersion"),
    kit::not_implemented<LambdaService, DeleteProvisionedConcurrencyConfigRequest>("DeleteProvisionedConcurrencyConfig"),
    kit::not_implemented<LambdaService, GetAccountSettingsRequest>("GetAccountSettings"),
    kit::not_implemented<LambdaService, GetAliasRequest>("GetAlias"),
    kit::not_implemented<LambdaService, GetCapacityProviderRequest>("GetCapacityProvider"),
    kit::not_implemented<LambdaService, GetCodeSigningConfigRequest>("GetCodeSigningConfig"),
    kit::not_implemented<LambdaService, GetDurableExecutionRequest>("GetDurableExecution"),
    kit::not_implemented<LambdaService, GetDurableExecutionHistoryRequest>("GetDurableExecutionHistory"),
    kit::not_implemented<LambdaService, GetDurableExecutionStateRequest>("GetDurableExecutionState"),
    kit::op<service::get_event_source_mapping>("GetEventSourceMapping"),
    kit::op<service::get_function>("GetFunction"),
    kit::not_implemented<LambdaService, GetFunctionCodeSigningConfigRequest>("GetFunctionCodeSigningConfig"),
    kit::not_implemented<LambdaService, GetFunctionConcurrencyRequest>("GetFunctionConcurrency"),
    kit::op<service::get_function_configuration>("GetFunctionConfiguration"),
    kit::not_implemented<LambdaService, GetFunctionEventInvokeConfigRequest>("GetFunctionEventInvokeConfig"),
    kit::not_implemented<LambdaService, GetFunctionRecursionConfigRequest>("GetFunctionRecursionConfig"),
    kit::not_implemented<LambdaService, GetFunctionScalingConfigRequest>("GetFunctionScalingConfig"),
    kit::not_implemented<LambdaService, GetFunctionUrlConfigRequest>("GetFunctionUrlConfig"),
    kit::not_implemented<LambdaService, GetLayerVersionRequest>("GetLayerVersion"),
    kit::not_implemented<LambdaService, GetLayerVersionByArnRequest>("GetLayerVersionByArn"),
    kit::not_implemented<LambdaService, GetLayerVersionPolicyRequest>("GetLayerVersionPolicy"),
    kit::op<service::get_policy>("GetPolicy"),
    kit::not_implemented<LambdaService, GetProvisionedConcurrencyConfigRequest>("GetProvisionedConcurrencyConfig"),
    kit::not_implemented<LambdaService, GetRuntimeManagementConfigRequest>("GetRuntimeManagementConfig"),
    kit::op<service::invoke>("Invoke"),
    kit::not_implemented<LambdaService, InvokeAsyncRequest>("InvokeAsync"),
    kit::not_implemented<LambdaService, InvokeWithResponseStreamRequest>("InvokeWithResponseStream"),
    kit::not_implemented<LambdaService, ListAliasesRequest>("ListAliases"),
    kit::not_implemented<LambdaService, ListCapacityProvidersRequest>("ListCapacityProviders"),
    kit::not_implemented<LambdaService, ListCodeSigningConfigsRequest>("ListCodeSigningConfigs"),
    kit::not_implemented<LambdaService, ListDurableExecutionsByFunctionRequest>("ListDurableExecutionsByFunction"),
    kit::op<service::list_event_source_mappings>("ListEventSourceMappings"),
    kit::not_implemented<LambdaService, ListFunctionEventInvokeConfigsRequest>("ListFunctionEventInvokeConfigs"),
    kit::not_implemented<LambdaService, ListFunctionUrlConfigsRequest>("ListFunctionUrlConfigs"),
    kit::not_implemented<LambdaService, ListFunctionVersionsByCapacityProviderRequest>("ListFunctionVersionsByCapacityProvider"),
    kit::op<service::list_functions>("ListFunctions"),
    kit::not_implemented<LambdaService, ListFunctionsByCodeSigningConfigRequest>("ListFunctionsByCodeSigningConfig"),
    kit::not_implemented<LambdaService, ListLayerVersionsRequest>("ListLayerVersions"),
    kit::not_implemented<LambdaService, ListLayersRequest>("ListLayers"),
    kit::not_implemented<LambdaService, ListProvisionedConcurrencyConfigsRequest>("ListProvisionedConcurrencyConfigs"),
    kit::op<service::list_tags>("ListTags"),
    kit::not_implemented<LambdaService, ListVersionsByFunctionRequest>("ListVersionsByFunction"),
    kit::not_implemented<LambdaService, PublishLayerVersionRequest>("PublishLayerVersion"),
    kit::not_implemented<LambdaService, PublishVersionRequest>("PublishVersion"),
    kit::not_implemented<LambdaService, PutFunctionCodeSigningConfigRequest>("PutFunctionCodeSigningConfig"),
    kit::not_implemented<LambdaService, PutFunctionConcurrencyRequest>("PutFunctionConcurrency"),
    kit::not_implemented<LambdaService, PutFunctionEventInvokeConfigRequest>("PutFunctionEventInvokeConfig"),
    kit::not_implemented<LambdaService, PutFunctionRecursionConfigRequest>("PutFunctionRecursionConfig"),
    kit::not_implemented<LambdaService, PutFunctionScalingConfigRequest>("PutFunctionScalingConfig"),
    kit::not_implemented<LambdaService, PutProvisionedConcurrencyConfigRequest>("PutProvisionedConcurrencyConfig"),
    kit::not_implemented<LambdaService, PutRuntimeManagementConfigRequest>("PutRuntimeManagementConfig"),
    kit::not_implemented<LambdaService, RemoveLayerVersionPermissionRequest>("RemoveLayerVersionPermission"),
    kit::op<service::remove_permission>("RemovePermission", kit::frees),
    kit::not_implemented<LambdaService, SendDurableExecutionCallbackFailureRequest>("SendDurableExecutionCallbackFailure"),
    kit::not_implemented<LambdaService, SendDurableExecutionCallbackHeartbeatRequest>("SendDurableExecutionCallbackHeartbeat"),
    kit::not_implemented<LambdaService, SendDurableExecutionCallbackSuccessRequest>("SendDurableExecutionCallbackSuccess"),
    kit::not_implemented<LambdaService, StopDurableExecutionRequest>("StopDurableExecution"),
    kit::op<service::tag_resource>("TagResource"),
    kit::op<service::untag_resource>("UntagResource", kit::frees),
    kit::not_implemented<LambdaService, UpdateAliasRequest>("UpdateAlias"),
    kit::not_implemented<LambdaService, UpdateCapacityProviderRequest>("UpdateCapacityProvider"),
    kit::not_implemented<LambdaService, UpdateCodeSigningConfigRequest>("UpdateCodeSigningConfig"),
    update_event_source_mapping_row(),
    kit::op<service::update_function_code>("UpdateFunctionCode"),
    kit::op<service::update_function_configuration>("UpdateFunctionConfiguration"),
    kit::not_implemented<LambdaService, UpdateFunctionEventInvokeConfigRequest>("UpdateFunctionEventInvokeConfig"),
    kit::not_implemented<LambdaService, UpdateFunctionUrlConfigRequest>("UpdateFunctionUrlConfig"),
};

constexpr kit::Table<LambdaService> kTable{kRow.name, kOperations};

static_assert(std::size(kOperations) == std::size(ROUTES), "one route per operation");

}  // namespace

const kit::Table<LambdaService>& operation_table() { return kTable; }

core::Result<boost::json::value> call_operation(LambdaService& s, const core::RequestContext& ctx,
                                                std::string_view operation, const boost::json::value& input) {
    return kit::run_json(kTable, s, ctx, operation, input);
}

velk::kit::Call resolve(const core::Request& request) {
    return kit::resolve_rest(kTable, ROUTES, request, kit::RestBody::json);
}

core::Response answer(LambdaService& s, const core::RequestContext& ctx, const core::Request& request,
                      const velk::kit::Call& call) {
    return kit::answer_rest(kTable, s, ctx, request, call, kit::RestBody::json);
}

}  // namespace velk::lambda::model
