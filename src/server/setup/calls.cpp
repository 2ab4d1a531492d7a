// velk.call and velk.request: any operation of the server's own services,
// in process, with the setup context, through the kit's doorway (by
// operation name, or as a request). Neither goes through the dispatcher, so
// no trace entry and no interceptor sees them.
#include "kit/row.h"
#include "kit/service.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/setup/functions.h"
#include "server/setup/host.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <lua.hpp>


namespace velk::server::setup {

namespace json = boost::json;

namespace {

// The service `velk.call` names: a row's name or the other name its row
// gives scripts; none for a name of no row.
const kit::ServiceRow* called_row(const Host& host, std::string_view name) {
    for (const kit::ServiceRow* row : host.rows)
        if (row->name == name || (!row->script_name.empty() && row->script_name == name)) return row;
    return nullptr;
}

// The operation a call names: "Prefix.Operation" names the operation after
// the last dot, as an x-amz-target does.
std::string_view operation_of(std::string_view named) {
    auto dot = named.rfind('.');
    return dot == std::string_view::npos ? named : named.substr(dot + 1);
}

std::shared_ptr<kit::Service> registered(Host& host, std::string_view name) { return service_of(host, name); }

int velk_call(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto service = arg_string(L, 1, "call");
        if (!service) return std::unexpected(service.error());
        auto operation = arg_string(L, 2, "call");
        if (!operation) return std::unexpected(operation.error());
        json::value input = json::object();
        if (lua_type(L, 3) > LUA_TNIL) {
            auto converted = lua::to_json(L, 3);
            if (!converted) return std::unexpected(converted.error());
            input = std::move(*converted);
        }
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());

        Host& host = host_of(L);
        // velk.call speaks JSON; services that answer in XML take velk.request.
        const kit::ServiceRow* row = called_row(host, *service);
        if (!row || (row->protocol != kit::WireProtocol::aws_json_1_0 &&
                     row->protocol != kit::WireProtocol::aws_json_1_1 &&
                     row->protocol != kit::WireProtocol::rest_json))
            return std::unexpected(std::string("Use velk.request for services using Query/XML protocols"));
        auto result = call_displayed(host, row->name, operation_of(*operation), input);
        if (!result) return std::unexpected(result.error());
        return push_result(L, *result);
    });
}

int velk_request(lua_State* L) {
    return trampoline_where(L, [&]() -> std::expected<int, std::string> {
        auto service = arg_string(L, 1, "request");
        if (!service) return std::unexpected(service.error());
        auto method = arg_string(L, 2, "request");
        if (!method) return std::unexpected(method.error());
        auto path = arg_string(L, 3, "request");
        if (!path) return std::unexpected(path.error());
        if (auto t = arg_table(L, 4, "request", true); !t) return std::unexpected(t.error());
        if (auto g = refuse_in_runtime_callback(L); !g) return std::unexpected(g.error());
        if (auto k = check_option_keys(L, 4, {"headers", "body", "query"}); !k) return std::unexpected(k.error());
        auto headers = option_string_map(L, 4, "headers");
        if (!headers) return std::unexpected(headers.error());

        std::string body;
        int body_type = push_option(L, 4, "body");
        if (body_type == LUA_TSTRING) {
            std::size_t n = 0;
            const char* s = lua_tolstring(L, -1, &n);
            body.assign(s, n);
        } else if (body_type != LUA_TNIL) {
            auto converted = lua::to_json(L, -1);
            if (!converted) {
                lua_pop(L, 1);
                return std::unexpected(converted.error());
            }
            body = protocol::json::write(*converted);
        }
        lua_pop(L, 1);

        Host& host = host_of(L);
        auto found = registered(host, *service);
        if (!found) return std::unexpected("Unknown service: " + *service);
        auto query = option_string(L, 4, "query");
        if (!query) return std::unexpected(query.error());

        core::Request request;
        request.method = *method;
        request.path = *path;
        request.query = query->value_or("");
        // Names lower-cased (ASCII only), in ascending order of the names as given.
        for (const auto& [name, value] : headers->value_or(StringMap{})) {
            std::string lower = name;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            request.headers.emplace_back(std::move(lower), value);
        }
        request.body = std::move(body);

        // As over HTTP: a long poll waits its time rather than answering empty.
        auto reply = kit::call_request(*found, host.context, request);
        if (!reply) return std::unexpected(reply.error().display());
        auto reply_body = reply_body_or_error(*reply);
        if (!reply_body) return std::unexpected(reply_body.error());
        json::array reply_headers;
        for (const auto& [name, value] : reply->headers) {
            json::array pair;
            pair.emplace_back(name);
            pair.emplace_back(value);
            reply_headers.emplace_back(std::move(pair));
        }
        json::object out;
        out["status"] = reply->status;
        out["headers"] = std::move(reply_headers);
        out["body"] = protocol::utf8::lossy(*reply_body);
        return push_result(L, out);
    });
}

}  // namespace

void set_call_functions(lua_State* L, int host_index, int velk_index) {
    push_closure(L, host_index, velk_call);
    lua_setfield(L, velk_index, "call");
    push_closure(L, host_index, velk_request);
    lua_setfield(L, velk_index, "request");
}

}  // namespace velk::server::setup
