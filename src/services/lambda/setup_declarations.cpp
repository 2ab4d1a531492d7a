// velk.lambda.function_, velk.lambda.bind's check and
// velk.lambda.event_source (kit/declarations.h): each resource looked up
// first, created when missing, else updated only where it differs, through
// the service's own operations and with its defaults.
#include "services/lambda/service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velk::lambda {

namespace {

namespace json = boost::json;

// What a declared function gets when the script leaves a setting out, and
// the placeholders a function made by the script is created with (its code
// is whatever executor the script binds to it).
constexpr std::int64_t kDefaultTimeout = 3;
constexpr std::int64_t kDefaultMemorySize = 128;
constexpr std::int64_t kDefaultBatchSize = 10;
constexpr std::string_view kDeclaredRuntime = "provided.al2023";
constexpr std::string_view kDeclaredHandler = "external";
constexpr std::string_view kDeclaredRole = "velk-local";

const json::value* member_of(const json::value& v, std::string_view name) {
    const auto* o = v.if_object();
    return o ? o->if_contains(name) : nullptr;
}

// Whether the function's configuration (GetFunctionConfiguration) holds
// every setting the declaration makes; a function without environment
// variables may answer without "Environment".
bool already_configured(const json::value& current, const json::object& declared) {
    for (std::string_view name : {"Timeout", "MemorySize", "Description"}) {
        const json::value* have = member_of(current, name);
        const json::value* want = declared.if_contains(name);
        if (!want) continue;
        if (!have) {
            if (name == "Description" && want->is_string() && want->get_string().empty()) continue;
            return false;
        }
        if (want->is_number() && have->is_number()) {
            if (want->to_number<double>() != have->to_number<double>()) return false;
        } else if (*want != *have) {
            return false;
        }
    }
    auto variables = [](const json::value* environment) {
        const json::value* vars = environment ? member_of(*environment, "Variables") : nullptr;
        const json::object* o = vars ? vars->if_object() : nullptr;
        return o ? *o : json::object();
    };
    return variables(member_of(current, "Environment")) == variables(declared.if_contains("Environment"));
}

// Whether a listed mapping already has the declared batch size, state and
// response types.
bool mapping_as_declared(const json::value& mapping, const json::object& declared, bool report_failures) {
    const json::value* batch = member_of(mapping, "BatchSize");
    const json::value* want_batch = declared.if_contains("BatchSize");
    if (!batch || !want_batch || !batch->is_number() || batch->to_number<double>() != want_batch->to_number<double>())
        return false;
    const json::value* state = member_of(mapping, "State");
    const json::value* enabled = declared.if_contains("Enabled");
    const bool want_enabled = enabled && enabled->is_bool() && enabled->get_bool();
    if (!state || !state->is_string() || (state->get_string() == "Enabled") != want_enabled) return false;
    if (state->get_string() != "Enabled" && state->get_string() != "Disabled") return false;
    const json::value* types = member_of(mapping, "FunctionResponseTypes");
    const bool reports = types && types->is_array() && !types->get_array().empty();
    return reports == report_failures;
}

}  // namespace

core::Result<kit::DeclaredFunction> LambdaService::declare_function(const core::RequestContext& ctx,
                                                                    const kit::FunctionDeclaration& function) {
    json::object variables;
    for (const auto& [k, v] : function.environment.value_or(kit::DeclaredTexts{})) variables[k] = v;
    json::object config{{"FunctionName", function.name},
                        {"Timeout", function.timeout.value_or(kDefaultTimeout)},
                        {"MemorySize", function.memory_size.value_or(kDefaultMemorySize)},
                        {"Description", function.description.value_or("")},
                        {"Environment", json::object{{"Variables", std::move(variables)}}}};
    core::Result<json::value> result;
    auto existing = call(ctx, "GetFunctionConfiguration", json::object{{"FunctionName", function.name}});
    if (existing && already_configured(*existing, config)) {
        result = std::move(*existing);
    } else if (existing) {
        result = call(ctx, "UpdateFunctionConfiguration", config);
    } else if (existing.error().code == "ResourceNotFoundException") {
        config["Runtime"] = kDeclaredRuntime;
        config["Handler"] = kDeclaredHandler;
        config["Role"] = "arn:aws:iam::" + ctx.account_id + ":role/" + std::string(kDeclaredRole);
        config["Code"] = json::object{{"ZipFile", ""}};
        result = call(ctx, "CreateFunction", config);
    } else {
        return core::fail(std::move(existing.error()));
    }
    if (!result) return core::fail(std::move(result.error()));
    kit::DeclaredFunction out{function.name, std::nullopt};
    if (const json::value* arn = member_of(*result, "FunctionArn"); arn && arn->is_string())
        out.arn = std::string(arn->get_string());
    return out;
}

core::Result<void> LambdaService::require_function(const core::RequestContext& ctx, std::string_view function) {
    VELK_TRY(call(ctx, "GetFunctionConfiguration", json::object{{"FunctionName", function}}));
    return {};
}

core::Result<json::value> LambdaService::declare_event_source(const core::RequestContext& ctx,
                                                              const kit::EventSourceDeclaration& mapping) {
    const bool report_failures = mapping.report_batch_item_failures.value_or(false);
    json::object request{{"EventSourceArn", mapping.source_arn},
                         {"FunctionName", mapping.function},
                         {"BatchSize", mapping.batch_size.value_or(kDefaultBatchSize)},
                         {"Enabled", mapping.enabled.value_or(true)}};
    if (report_failures) request["FunctionResponseTypes"] = json::array{"ReportBatchItemFailures"};

    auto listed =
        VELK_TRY(call(ctx, "ListEventSourceMappings",
                      json::object{{"EventSourceArn", mapping.source_arn}, {"FunctionName", mapping.function}}));
    const json::value* found = member_of(listed, "EventSourceMappings");
    const json::array* mappings = found ? found->if_array() : nullptr;
    if (!mappings || mappings->empty()) return call(ctx, "CreateEventSourceMapping", request);
    if (mapping_as_declared(mappings->front(), request, report_failures)) return mappings->front();
    request.erase("EventSourceArn");
    const json::value* uuid = member_of(mappings->front(), "UUID");
    request["UUID"] = uuid ? *uuid : json::value(nullptr);
    request["FunctionResponseTypes"] = report_failures ? json::array{"ReportBatchItemFailures"} : json::array{};
    return call(ctx, "UpdateEventSourceMapping", request);
}

}  // namespace velk::lambda
