// The Lambda operation table: every operation of the model, in ascending
// order of name. Nineteen are the service's own functions (functions.cpp,
// permissions.cpp, invoke.cpp, event_sources.cpp); the others read their
// request (so malformed input gets its 400) and answer 501.
#include "services/lambda/operations.h"

#include "protocol/json.h"
#include "kit/runner.h"
#include "services/lambda/generated_operations.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/generated_routes.h"
#include "services/lambda/event_sources.h"
#include "services/lambda/invoke.h"
#include "services/lambda/service.h"

namespace velk::lambda::model {

namespace {

namespace kit = velk::kit;

// UpdateEventSourceMapping tells a FunctionResponseTypes list sent empty
// (which clears the stored one) from none sent (which keeps it); the decoded
// request cannot, so this row looks at the input itself: the JSON given in
// process, or over HTTP the body the record was read from (read once more
// here, for this one operation, once it is known to be a JSON object).
core::Result<boost::json::value> run_update_event_source_mapping(LambdaService& s, const core::RequestContext& ctx,
                                                                 const kit::RowCall&, const kit::Input& input) {
    auto req = VELK_TRY(kit::detail::read_request<UpdateEventSourceMappingRequest>(input));
    std::optional<boost::json::value> body;
    if (input.rest != nullptr && !input.rest->bytes.empty())
        if (auto parsed = protocol::json::parse(input.rest->bytes)) body = std::move(*parsed);
    const boost::json::value* raw = input.json != nullptr ? input.json : body ? &*body : input.document;
    const boost::json::value* types = raw != nullptr && raw->is_object()
                                          ? raw->get_object().if_contains("FunctionResponseTypes")
                                          : nullptr;
    std::optional<std::vector<std::string>> response_types;
    if (types != nullptr && !types->is_null()) response_types = req.function_response_types;
    auto out = VELK_TRY(event_sources::update_mapping(s, ctx, std::move(req), std::move(response_types)));
    return protocol::bind::unbind(out);
}

constexpr kit::Operation<LambdaService> update_event_source_mapping_row() {
    return {"UpdateEventSourceMapping", &protocol::bind::shape_of<UpdateEventSourceMappingRequest>,
            &protocol::bind::shape_of<EventSourceMappingConfiguration>, &run_update_event_source_mapping};
}

constexpr kit::Operation<LambdaService> kRows[] = {
    kit::op<service::add_permission>("AddPermission"),
    kit::op<service::create_event_source_mapping>("CreateEventSourceMapping"),
    kit::op<service::create_function>("CreateFunction"),
    kit::op<service::delete_event_source_mapping>("DeleteEventSourceMapping", kit::frees),
    kit::op<service::delete_function>("DeleteFunction", kit::frees),
    kit::op<service::get_event_source_mapping>("GetEventSourceMapping"),
    kit::op<service::get_function>("GetFunction"),
    kit::op<service::get_function_configuration>("GetFunctionConfiguration"),
    kit::op<service::get_policy>("GetPolicy"),
    kit::op<service::invoke>("Invoke"),
    kit::op<service::list_event_source_mappings>("ListEventSourceMappings"),
    kit::op<service::list_functions>("ListFunctions"),
    kit::op<service::list_tags>("ListTags"),
    kit::op<service::remove_permission>("RemovePermission", kit::frees),
    kit::op<service::tag_resource>("TagResource"),
    kit::op<service::untag_resource>("UntagResource", kit::frees),
    update_event_source_mapping_row(),
    kit::op<service::update_function_code>("UpdateFunctionCode"),
    kit::op<service::update_function_configuration>("UpdateFunctionConfiguration"),
};
constexpr auto kOperations = kit::with_rows(lambda::model::model_operations<LambdaService>, kRows);

constexpr kit::Table<LambdaService> kTable{kRow.name, kOperations, kRow.storage_error_code};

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
