// velk.sqs.queue, velk.lambda.function_, velk.lambda.bind and
// velk.lambda.event_source: declarations the script can run on every start.
// Each reads its Lua arguments and hands the declaration to the interface
// its service publishes (kit/declarations.h), which looks the resource up,
// creates it only when it is missing and brings it to the declared settings.
#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/setup/functions.h"
#include "server/setup/host.h"
#include "kit/declarations.h"
#include "kit/function_executors.h"

#include <boost/json/object.hpp>

#include <lua.hpp>

#include <functional>
#include <limits>

namespace velk::server::setup {

namespace json = boost::json;

namespace {

std::string unavailable(std::string_view service) { return "Service unavailable: " + std::string(service); }

int velk_queue(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto name = arg_string(L, 1, "queue");
        if (!name) return std::unexpected(name.error());
        if (auto t = arg_table(L, 2, "queue", true); !t) return std::unexpected(t.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        if (auto k = check_option_keys(L, 2, {"visibility_timeout", "attributes", "tags"}); !k)
            return std::unexpected(k.error());
        kit::QueueDeclaration queue{.name = *name};
        auto attributes = option_string_map(L, 2, "attributes");
        if (!attributes) return std::unexpected(attributes.error());
        queue.attributes = attributes->value_or(StringMap{});
        auto visibility = option_integer(L, 2, "visibility_timeout", std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max());
        if (!visibility) return std::unexpected(visibility.error());
        queue.visibility_timeout = *visibility;
        auto tags = option_string_map(L, 2, "tags");
        if (!tags) return std::unexpected(tags.error());
        queue.tags = tags->value_or(StringMap{});

        Host& host = host_of(L);
        auto queues = host.queues.lock();
        if (!queues) return std::unexpected(unavailable(kQueueService));
        auto declared = queues->declare_queue(host.context, queue);
        if (!declared) return std::unexpected(declared.error().display());
        return push_result(L, json::object{{"name", declared->name}, {"url", declared->url}, {"arn", declared->arn}});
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

// What an inline handler may allocate: the function's memory size (MiB)
// from the invocation context, 128 MiB when it has none.
std::size_t inline_memory(const json::value& context) {
    constexpr std::uint64_t kDefault = 128, kMost = 1u << 20;
    const auto* o = context.if_object();
    const json::value* m = o ? o->if_contains("memory_size") : nullptr;
    std::uint64_t mib = kDefault;
    if (m && m->is_uint64()) mib = m->get_uint64();
    if (m && m->is_int64() && m->get_int64() >= 0) mib = static_cast<std::uint64_t>(m->get_int64());
    return static_cast<std::size_t>(std::min(mib, kMost)) << 20;
}

// Registers the function on top of the stack as an inline handler that runs
// under the setup state's call lock.
ExecutorRead register_lua_handler(lua_State* L, Host& host, const kit::FunctionExecutors& executors) {
    auto state = host.state.lock();
    if (!state) return std::unexpected(std::string("the setup state is gone"));
    auto callback = std::make_shared<const RegisteredCallback>(std::move(state), L);
    auto handler = std::make_shared<std::function<std::expected<json::value, std::string>(
        const json::value&, const json::value&)>>(
        [callback](const json::value& event, const json::value& context) {
            return callback->call(event, context, inline_timeout(context), inline_memory(context),
                                  kit::kScriptOutOfMemory.data());
        });
    return executors.inline_handler(std::move(handler));
}

// The executor a declaration's options give: a Lua function as its
// `handler`, or the description in its `executor`, never both.
ExecutorRead declared_executor(lua_State* L, int options, Host& host, const kit::FunctionExecutors& executors) {
    lua::StackTop top(L);
    int handler_type = push_option(L, options, "handler");
    if (handler_type == LUA_TFUNCTION) {
        if (push_option(L, options, "executor") != LUA_TNIL)
            return std::unexpected(std::string("Specify handler or executor, not both"));
        lua_pop(L, 1);
        return register_lua_handler(L, host, executors);
    }
    if (handler_type != LUA_TNIL)
        return std::unexpected(std::string("error converting option handler: function expected, got ") +
                               luaL_typename(L, -1));
    push_option(L, options, "executor");
    return describe_executor(L, -1, host, executors);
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
        if (!executors) return std::unexpected(unavailable(kFunctionService));
        auto executor = declared_executor(L, 2, host, *executors);
        if (!executor) return std::unexpected(executor.error());

        kit::FunctionDeclaration function{.name = *name};
        auto timeout = option_integer(L, 2, "timeout", 0, std::numeric_limits<std::uint32_t>::max());
        if (!timeout) return std::unexpected(timeout.error());
        function.timeout = *timeout;
        auto memory = option_integer(L, 2, "memory_size", 0, std::numeric_limits<std::uint32_t>::max());
        if (!memory) return std::unexpected(memory.error());
        function.memory_size = *memory;
        auto description = option_string(L, 2, "description");
        if (!description) return std::unexpected(description.error());
        function.description = *description;
        auto environment = option_string_map(L, 2, "environment");
        if (!environment) return std::unexpected(environment.error());
        function.environment = *environment;

        auto functions = host.functions.lock();
        if (!functions) return std::unexpected(unavailable(kFunctionService));
        auto declared = functions->declare_function(host.context, function);
        if (!declared) return std::unexpected(declared.error().display());
        if (auto b = bind_to(host, *executors, *name, **executor); !b) return std::unexpected(b.error());
        json::value arn = nullptr;
        if (declared->arn) arn = *declared->arn;
        return push_result(L, json::object{{"name", declared->name}, {"arn", std::move(arn)}});
    });
}

int velk_bind(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto name = arg_string(L, 1, "bind");
        if (!name) return std::unexpected(name.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        Host& host = host_of(L);
        auto executors = host.executors.lock();
        if (!executors) return std::unexpected(unavailable(kFunctionService));
        auto executor = describe_executor(L, 2, host, *executors);
        if (!executor) return std::unexpected(executor.error());
        auto functions = host.functions.lock();
        if (!functions) return std::unexpected(unavailable(kFunctionService));
        if (auto exists = functions->require_function(host.context, *name); !exists)
            return std::unexpected(exists.error().display());
        if (auto b = bind_to(host, *executors, *name, **executor); !b) return std::unexpected(b.error());
        return push_result(L, json::object{{"name", *name}});
    });
}

std::expected<std::string, std::string> arn_field(lua_State* L, int arg) {
    lua::StackTop top(L);
    push_option(L, arg, "arn");
    if (lua_type(L, -1) == LUA_TSTRING) return lua::value_text(L, -1);
    return std::unexpected("bad argument #" + std::to_string(arg) +
                           " to 'event_source' (field 'arn': string expected, got " + luaL_typename(L, -1) + ")");
}

int velk_event_source(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        if (auto t = arg_table(L, 1, "event_source", false); !t) return std::unexpected(t.error());
        if (auto t = arg_table(L, 2, "event_source", false); !t) return std::unexpected(t.error());
        if (auto t = arg_table(L, 3, "event_source", true); !t) return std::unexpected(t.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        if (auto k = check_option_keys(L, 3, {"batch_size", "enabled", "report_batch_item_failures"}); !k)
            return std::unexpected(k.error());
        kit::EventSourceDeclaration mapping;
        auto source = arn_field(L, 1);
        if (!source) return std::unexpected(source.error());
        mapping.source_arn = std::move(*source);
        auto function = arn_field(L, 2);
        if (!function) return std::unexpected(function.error());
        mapping.function = std::move(*function);
        auto batch = option_integer(L, 3, "batch_size", 0, std::numeric_limits<std::uint32_t>::max());
        if (!batch) return std::unexpected(batch.error());
        mapping.batch_size = *batch;
        auto enabled = option_bool(L, 3, "enabled");
        if (!enabled) return std::unexpected(enabled.error());
        mapping.enabled = *enabled;
        auto report = option_bool(L, 3, "report_batch_item_failures");
        if (!report) return std::unexpected(report.error());
        mapping.report_batch_item_failures = *report;

        Host& host = host_of(L);
        auto functions = host.functions.lock();
        if (!functions) return std::unexpected(unavailable(kFunctionService));
        auto declared = functions->declare_event_source(host.context, mapping);
        if (!declared) return std::unexpected(declared.error().display());
        return push_result(L, *declared);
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
