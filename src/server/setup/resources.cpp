// velk.sqs.queue, velk.lambda.function_, velk.lambda.bind and
// velk.lambda.event_source: declarations the script can run on every start.
// Each looks the resource up first and creates it only when it is missing,
// then brings it to the declared settings.
#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/setup/functions.h"
#include "server/setup/host.h"
#include "kit/function_executors.h"
#include "kit/service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <lua.hpp>

#include <functional>
#include <limits>

namespace velk::server::setup {

namespace json = boost::json;

namespace {

json::object string_object(const StringMap& map) {
    json::object out;
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// The members of `wanted` whose value `current` (a JSON object of texts)
// does not hold already: what a declaration still has to write. A start
// whose resources all stand as declared writes nothing, so that it also
// works while the disk is full.
json::object missing_from(const StringMap& wanted, const json::value* current) {
    const json::object* have = current ? current->if_object() : nullptr;
    json::object out;
    for (const auto& [k, v] : wanted) {
        const json::value* now = have ? have->if_contains(k) : nullptr;
        if (!now || !now->is_string() || now->get_string() != v) out[k] = v;
    }
    return out;
}

const json::value* member_of(const json::value& v, std::string_view name) {
    const auto* o = v.if_object();
    return o ? o->if_contains(name) : nullptr;
}

// The queue URL of a lookup or creation result.
std::expected<std::string, std::string> queue_url_of(const json::value& result) {
    const auto* o = result.if_object();
    const json::value* url = o ? o->if_contains("QueueUrl") : nullptr;
    if (!url || !url->is_string()) return std::unexpected(std::string("Missing queue URL"));
    return std::string(url->get_string());
}

int velk_queue(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto name = arg_string(L, 1, "queue");
        if (!name) return std::unexpected(name.error());
        if (auto t = arg_table(L, 2, "queue", true); !t) return std::unexpected(t.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        if (auto k = check_option_keys(L, 2, {"visibility_timeout", "attributes", "tags"}); !k)
            return std::unexpected(k.error());
        auto attributes = option_string_map(L, 2, "attributes");
        if (!attributes) return std::unexpected(attributes.error());
        StringMap attrs = attributes->value_or(StringMap{});
        auto visibility = option_integer(L, 2, "visibility_timeout", std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max());
        if (!visibility) return std::unexpected(visibility.error());
        if (*visibility) attrs["VisibilityTimeout"] = std::to_string(**visibility);
        auto tags_read = option_string_map(L, 2, "tags");
        if (!tags_read) return std::unexpected(tags_read.error());
        StringMap tags = tags_read->value_or(StringMap{});

        Host& host = host_of(L);
        auto sqs = service_of(host, kQueueService);
        if (!sqs) return std::unexpected("Service unavailable: " + std::string(kQueueService));
        auto sqs_call = [&](std::string_view operation, const json::value& input) {
            return call_displayed(host, kQueueService, operation, input);
        };
        std::expected<json::value, std::string> found;
        bool created = false;
        auto looked_up = call_operation(host, *sqs, "GetQueueUrl", json::object{{"QueueName", *name}});
        if (looked_up) {
            found = std::move(*looked_up);
        } else if (looked_up.error().code == "AWS.SimpleQueueService.NonExistentQueue") {
            created = true;
            found = sqs_call("CreateQueue",
                             json::object{{"QueueName", *name},
                                          {"Attributes", string_object(attrs)},
                                          {"tags", string_object(tags)}});
        } else {
            return std::unexpected(looked_up.error().display());
        }
        if (!found) return std::unexpected(found.error());
        auto url = queue_url_of(*found);
        if (!url) return std::unexpected(url.error());
        json::object set_attrs = created ? json::object() : string_object(attrs);
        json::object set_tags = created ? json::object() : string_object(tags);
        if (!set_attrs.empty()) {
            auto current = sqs_call("GetQueueAttributes",
                                    json::object{{"QueueUrl", *url}, {"AttributeNames", json::array{"All"}}});
            if (!current) return std::unexpected(current.error());
            set_attrs = missing_from(attrs, member_of(*current, "Attributes"));
        }
        if (!set_tags.empty()) {
            auto current = sqs_call("ListQueueTags", json::object{{"QueueUrl", *url}});
            if (!current) return std::unexpected(current.error());
            set_tags = missing_from(tags, member_of(*current, "Tags"));
        }
        if (!set_attrs.empty()) {
            auto set = sqs_call("SetQueueAttributes", json::object{{"QueueUrl", *url}, {"Attributes", set_attrs}});
            if (!set) return std::unexpected(set.error());
        }
        if (!set_tags.empty()) {
            auto tagged = sqs_call("TagQueue", json::object{{"QueueUrl", *url}, {"Tags", set_tags}});
            if (!tagged) return std::unexpected(tagged.error());
        }
        std::string arn = "arn:aws:sqs:" + host.context.region + ":" + host.context.account_id + ":" + *name;
        return push_result(L, json::object{{"name", *name}, {"url", *url}, {"arn", arn}});
    });
}

using ExecutorRead = std::expected<std::shared_ptr<const kit::PreparedExecutor>, std::string>;

// The executor the Lua value at `index` describes (one of the table forms;
// functions are no descriptions), read and checked.
ExecutorRead describe_executor(lua_State* L, int index, const Host& host, const kit::FunctionExecutors& executors) {
    auto document = lua::to_json(L, index);
    if (!document) return std::unexpected(document.error());
    return executors.describe(*document, host.directory);
}

std::expected<void, std::string> bind_to(Host& host, kit::FunctionExecutors& executors, const std::string& name,
                                         const kit::PreparedExecutor& executor) {
    auto bound = executors.bind(host.context, name, executor);
    if (!bound) return std::unexpected(bound.error().display());
    return {};
}

// The deadline of an inline handler: the function's timeout from the
// invocation context, 3 seconds when it has none.
std::chrono::seconds inline_timeout(const json::value& context) {
    const auto* o = context.if_object();
    const json::value* t = o ? o->if_contains("timeout") : nullptr;
    if (t && t->is_uint64()) return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(t->get_uint64(), 1u << 30)));
    if (t && t->is_int64() && t->get_int64() >= 0)
        return std::chrono::seconds(std::min<std::int64_t>(t->get_int64(), 1 << 30));
    return std::chrono::seconds(3);
}

// Registers the function on top of the stack (popping it) as an inline
// handler that runs under the setup state's call lock.
ExecutorRead register_lua_handler(lua_State* L, Host& host, const kit::FunctionExecutors& executors) {
    auto state = host.state.lock();
    if (!state) {
        lua_pop(L, 1);
        return std::unexpected(std::string("the setup state is gone"));
    }
    auto callback = std::make_shared<const RegisteredCallback>(std::move(state), L);
    auto handler = std::make_shared<std::function<std::expected<json::value, std::string>(
        const json::value&, const json::value&)>>(
        [callback](const json::value& event, const json::value& context) {
            return callback->call(event, context, inline_timeout(context));
        });
    return executors.inline_handler(std::move(handler));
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

int velk_function(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto name = arg_string(L, 1, "function_");
        if (!name) return std::unexpected(name.error());
        if (auto t = arg_table(L, 2, "function_", false); !t) return std::unexpected(t.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        if (auto k = check_option_keys(L, 2, {"timeout", "memory_size", "description", "environment", "handler",
                                              "executor"});
            !k)
            return std::unexpected(k.error());
        Host& host = host_of(L);
        auto executors = host.executors.lock();
        if (!executors) return std::unexpected("Service unavailable: " + std::string(kFunctionService));

        ExecutorRead executor;
        int handler_type = push_option(L, 2, "handler");
        if (handler_type == LUA_TFUNCTION) {
            int executor_type = push_option(L, 2, "executor");
            lua_pop(L, 1);
            if (executor_type != LUA_TNIL) {
                lua_pop(L, 1);
                return std::unexpected(std::string("Specify handler or executor, not both"));
            }
            executor = register_lua_handler(L, host, *executors);
        } else if (handler_type != LUA_TNIL) {
            std::string e = std::string("error converting option handler: function expected, got ") +
                            luaL_typename(L, -1);
            lua_pop(L, 1);
            return std::unexpected(std::move(e));
        } else {
            lua_pop(L, 1);
            push_option(L, 2, "executor");
            executor = describe_executor(L, -1, host, *executors);
            lua_pop(L, 1);
        }
        if (!executor) return std::unexpected(executor.error());

        auto timeout = option_integer(L, 2, "timeout", 0, std::numeric_limits<std::uint32_t>::max());
        if (!timeout) return std::unexpected(timeout.error());
        auto memory = option_integer(L, 2, "memory_size", 0, std::numeric_limits<std::uint32_t>::max());
        if (!memory) return std::unexpected(memory.error());
        auto description = option_string(L, 2, "description");
        if (!description) return std::unexpected(description.error());
        auto environment = option_string_map(L, 2, "environment");
        if (!environment) return std::unexpected(environment.error());
        json::object config{
            {"FunctionName", *name},
            {"Timeout", timeout->value_or(3)},
            {"MemorySize", memory->value_or(128)},
            {"Description", description->value_or("")},
            {"Environment", json::object{{"Variables", string_object(environment->value_or(StringMap{}))}}}};

        auto lambda = service_of(host, kFunctionService);
        if (!lambda) return std::unexpected("Service unavailable: " + std::string(kFunctionService));
        auto lambda_call = [&](std::string_view operation, const json::value& input) {
            return call_displayed(host, kFunctionService, operation, input);
        };
        std::expected<json::value, std::string> result;
        auto existing = call_operation(host, *lambda, "GetFunctionConfiguration", json::object{{"FunctionName", *name}});
        if (existing && already_configured(*existing, config)) {
            result = std::move(*existing);
        } else if (existing) {
            result = lambda_call("UpdateFunctionConfiguration", config);
        } else if (existing.error().code == "ResourceNotFoundException") {
            config["Runtime"] = "provided.al2023";
            config["Handler"] = "external";
            config["Role"] = "arn:aws:iam::" + host.context.account_id + ":role/velk-local";
            config["Code"] = json::object{{"ZipFile", ""}};
            result = lambda_call("CreateFunction", config);
        } else {
            return std::unexpected(existing.error().display());
        }
        if (!result) return std::unexpected(result.error());
        if (auto b = bind_to(host, *executors, *name, **executor); !b) return std::unexpected(b.error());
        json::value arn = nullptr;
        if (const auto* o = result->if_object())
            if (const auto* a = o->if_contains("FunctionArn")) arn = *a;
        return push_result(L, json::object{{"name", *name}, {"arn", arn}});
    });
}

int velk_bind(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto name = arg_string(L, 1, "bind");
        if (!name) return std::unexpected(name.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        Host& host = host_of(L);
        auto executors = host.executors.lock();
        if (!executors) return std::unexpected("Service unavailable: " + std::string(kFunctionService));
        auto executor = describe_executor(L, 2, host, *executors);
        if (!executor) return std::unexpected(executor.error());
        // Binding by name alone would accept a function that does not exist.
        auto exists =
            call_displayed(host, kFunctionService, "GetFunctionConfiguration", json::object{{"FunctionName", *name}});
        if (!exists) return std::unexpected(exists.error());
        if (auto b = bind_to(host, *executors, *name, **executor); !b) return std::unexpected(b.error());
        return push_result(L, json::object{{"name", *name}});
    });
}

std::expected<std::string, std::string> arn_field(lua_State* L, int arg) {
    push_option(L, arg, "arn");
    std::expected<std::string, std::string> out;
    if (lua_type(L, -1) == LUA_TSTRING)
        out = lua::value_text(L, -1);
    else
        out = std::unexpected("bad argument #" + std::to_string(arg) + " to 'event_source' (field 'arn': string expected, got " +
                              luaL_typename(L, -1) + ")");
    lua_pop(L, 1);
    return out;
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

int velk_event_source(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        if (auto t = arg_table(L, 1, "event_source", false); !t) return std::unexpected(t.error());
        if (auto t = arg_table(L, 2, "event_source", false); !t) return std::unexpected(t.error());
        if (auto t = arg_table(L, 3, "event_source", true); !t) return std::unexpected(t.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        if (auto k = check_option_keys(L, 3, {"batch_size", "enabled", "report_batch_item_failures"}); !k)
            return std::unexpected(k.error());
        auto source = arn_field(L, 1);
        if (!source) return std::unexpected(source.error());
        auto function = arn_field(L, 2);
        if (!function) return std::unexpected(function.error());
        auto batch = option_integer(L, 3, "batch_size", 0, std::numeric_limits<std::uint32_t>::max());
        if (!batch) return std::unexpected(batch.error());
        auto enabled = option_bool(L, 3, "enabled");
        if (!enabled) return std::unexpected(enabled.error());
        auto report = option_bool(L, 3, "report_batch_item_failures");
        if (!report) return std::unexpected(report.error());
        bool report_failures = report->value_or(false);

        json::object request{{"EventSourceArn", *source},
                             {"FunctionName", *function},
                             {"BatchSize", batch->value_or(10)},
                             {"Enabled", enabled->value_or(true)}};
        if (report_failures) request["FunctionResponseTypes"] = json::array{"ReportBatchItemFailures"};

        Host& host = host_of(L);
        auto lambda_call = [&](std::string_view operation, const json::value& input) {
            return call_displayed(host, kFunctionService, operation, input);
        };
        auto listed = lambda_call("ListEventSourceMappings",
                                  json::object{{"EventSourceArn", *source}, {"FunctionName", *function}});
        if (!listed) return std::unexpected(listed.error());
        const json::array* mappings = nullptr;
        if (const auto* o = listed->if_object())
            if (const auto* m = o->if_contains("EventSourceMappings")) mappings = m->if_array();
        std::expected<json::value, std::string> result;
        if (mappings && !mappings->empty() && mapping_as_declared(mappings->front(), request, report_failures)) {
            result = mappings->front();
        } else if (mappings && !mappings->empty()) {
            request.erase("EventSourceArn");
            const auto* first = mappings->front().if_object();
            const json::value* uuid = first ? first->if_contains("UUID") : nullptr;
            request["UUID"] = uuid ? *uuid : json::value(nullptr);
            request["FunctionResponseTypes"] =
                report_failures ? json::array{"ReportBatchItemFailures"} : json::array{};
            result = lambda_call("UpdateEventSourceMapping", request);
        } else {
            result = lambda_call("CreateEventSourceMapping", request);
        }
        if (!result) return std::unexpected(result.error());
        return push_result(L, *result);
    });
}

}  // namespace

void set_resource_functions(lua_State* L, int host_index, int sqs_index, int lambda_index) {
    push_closure(L, host_index, velk_queue);
    lua_setfield(L, sqs_index, "queue");
    push_closure(L, host_index, velk_function);
    lua_setfield(L, lambda_index, "function_");
    push_closure(L, host_index, velk_bind);
    lua_setfield(L, lambda_index, "bind");
    push_closure(L, host_index, velk_event_source);
    lua_setfield(L, lambda_index, "event_source");
}

}  // namespace velk::server::setup
