#include "server/lua_service/host.h"
#include "server/lua_service/wire.h"

#include "core/store.h"
#include "protocol/json.h"

#include "bundle_dir.h"

#include <gtest/gtest.h>

namespace velk::server::lua_wire {
namespace {

namespace json = boost::json;

constexpr std::string_view kRestModel = R"({
  "metadata": {"protocol": "rest-json"},
  "operations": {
    "GetThing": {"http": {"method": "GET", "requestUri": "/things/{Name}"}, "input": {"shape": "GetThingInput"}},
    "AGetThing": {"http": {"method": "GET", "requestUri": "/first/{Id}"}, "input": {"shape": "ById"}},
    "BGetThing": {"http": {"method": "GET", "requestUri": "/first/{Id}"}, "input": {"shape": "ById"}},
    "PutThing": {"http": {"method": "PUT", "requestUri": "/things/{Name}/size/{Size}"}, "input": {"shape": "PutThingInput"}}
  },
  "shapes": {
    "GetThingInput": {"type": "structure", "required": ["Name"], "members": {
      "Name": {"shape": "String", "location": "uri", "locationName": "Name"},
      "Verbose": {"shape": "Boolean", "location": "querystring", "locationName": "verbose"},
      "Trace": {"shape": "String", "location": "header", "locationName": "X-Trace-Id"}}},
    "ById": {"type": "structure", "members": {"Id": {"shape": "String", "location": "uri"}}},
    "PutThingInput": {"type": "structure", "required": ["Name", "Colour"], "members": {
      "Name": {"shape": "String", "location": "uri"},
      "Size": {"shape": "Integer", "location": "uri"},
      "Colour": {"shape": "String"},
      "Count": {"shape": "Integer"}}},
    "String": {"type": "string"},
    "Boolean": {"type": "boolean"},
    "Integer": {"type": "integer"}
  }
})";

constexpr std::string_view kQueryModel = R"({
  "metadata": {"protocol": "query", "apiVersion": "2020-01-01", "xmlNamespace": "urn:things"},
  "operations": {
    "GetThing": {"input": {"shape": "GetThingInput"}, "output": {"shape": "GetThingOutput"}},
    "Tag": {"input": {"shape": "TagInput"}}
  },
  "shapes": {
    "GetThingInput": {"type": "structure", "required": ["Name"], "members": {
      "Name": {"shape": "String"},
      "Items": {"shape": "Strings"},
      "Flat": {"shape": "Strings", "flattened": true},
      "Limit": {"shape": "Integer"},
      "Filter": {"shape": "Filter"}}},
    "Filter": {"type": "structure", "members": {"Key": {"shape": "String"}}},
    "TagInput": {"type": "structure", "members": {"Tags": {"shape": "Tags"}}},
    "Tags": {"type": "map"},
    "GetThingOutput": {"type": "structure", "members": {"Name": {"shape": "String"}}},
    "Strings": {"type": "list", "member": {"shape": "String"}},
    "String": {"type": "string"},
    "Integer": {"type": "integer"}
  }
})";

struct Fixture {
    test::BundleDir dir;
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<lua_service::LuaServiceHost> host;

    Fixture(std::string_view protocol, std::string_view model) {
        dir.write("manifest.json", std::string(R"({"version":1,"services":[{"service":"things","script":"s.lua",)") +
                                       R"("protocol":")" + std::string(protocol) + R"(","model":"m.json"}]})");
        dir.write("m.json", model);
        dir.write("s.lua", "{}");
        auto hosts = lua_service::load_bundle(dir.root(), store);
        EXPECT_TRUE(hosts) << hosts.error().display();
        host = (*hosts)[0];
    }
};

core::Request request(std::string method, std::string target, std::string body = {},
                      core::HeaderList headers = {}) {
    core::Request r;
    r.method = std::move(method);
    auto [path, query] = core::Request::split_target(target);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

struct DecodeCase {
    const char* what;
    core::Request req;
    std::string operation;     // success: the operation
    std::string input;         // success: the input as canonical JSON
    std::string code;          // failure: the code
    std::string message;       // failure: the message
    std::uint16_t status = 400;
};

void expect_decodes(const lua_service::LuaServiceHost& host, const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        auto d = decode_request(host, c.req);
        if (c.code.empty()) {
            ASSERT_TRUE(d) << c.what << ": " << d.error().display();
            EXPECT_EQ(d->operation, c.operation) << c.what;
            EXPECT_EQ(protocol::json::write(json::value(d->input)), c.input) << c.what;
        } else {
            ASSERT_FALSE(d) << c.what;
            EXPECT_EQ(d.error().code, c.code) << c.what;
            EXPECT_EQ(d.error().message, c.message) << c.what;
            EXPECT_EQ(d.error().status, c.status) << c.what;
            EXPECT_TRUE(d.error().sender) << c.what;
        }
    }
}

TEST(LuaWireRest, DecodesRoutesLabelsQueryAndHeaders) {
    Fixture f("rest-json", kRestModel);
    expect_decodes(*f.host, {
        {"label decoded", request("GET", "/things/abc%20def"), "GetThing", R"({"Name":"abc def"})", "", ""},
        {"query and header", request("GET", "/things/a?verbose=true", "", {{"x-trace-id", "t-1"}}), "GetThing",
         R"({"Name":"a","Trace":"t-1","Verbose":true})", "", ""},
        {"bad boolean", request("GET", "/things/a?verbose=True"), "", "", "ValidationException", "Invalid boolean"},
        {"trailing slash", request("GET", "/things/a/"), "", "", "UnknownOperationException", "Unknown route", 404},
        {"no route", request("GET", "/nothing"), "", "", "UnknownOperationException", "Unknown route", 404},
        {"name order wins", request("GET", "/first/x"), "AGetThing", R"({"Id":"x"})", "", ""},
        {"integer label usable", request("PUT", "/things/a/size/12", R"({"Colour":"red"})"), "PutThing",
         R"({"Colour":"red","Name":"a","Size":12})", "", ""},
        {"integer label invalid", request("PUT", "/things/a/size/big", R"({"Colour":"red"})"), "", "",
         "ValidationException", "Invalid integer"},
        {"missing required", request("PUT", "/things/a/size/1", "{}"), "", "", "ValidationException",
         "The request must contain the parameter Colour."},
        {"body fraction for integer", request("PUT", "/things/a/size/1", R"({"Colour":"r","Count":5.0})"), "", "",
         "ValidationException", "Incorrect parameter type"},
        {"body not JSON", request("PUT", "/things/a/size/1", "{"), "", "", "ValidationException", "Invalid JSON body"},
        {"body an array", request("PUT", "/things/a/size/1", "[]"), "", "", "ValidationException",
         "Expected an object"},
    });
    EXPECT_TRUE(claims_request(*f.host, request("GET", "/things/a")));
    EXPECT_FALSE(claims_request(*f.host, request("POST", "/things/a")));
    EXPECT_EQ(query_action(*f.host, request("GET", "/things/a")), "GetThing");
}

TEST(LuaWireQuery, DecodesListsStructuresAndScalars) {
    Fixture f("query", kQueryModel);
    auto form = [](std::string body) {
        return request("POST", "/", std::move(body), {{"content-type", "application/x-www-form-urlencoded"}});
    };
    expect_decodes(*f.host, {
        {"lists stop at a gap", form("Action=GetThing&Name=n&Items.member.1=a&Items.member.2=b&Items.member.4=d"),
         "GetThing", R"({"Items":["a","b"],"Name":"n"})", "", ""},
        {"flattened list", form("Action=GetThing&Name=n&Flat.1=x&Flat.2=y"), "GetThing",
         R"({"Flat":["x","y"],"Name":"n"})", "", ""},
        {"nested absent", form("Action=GetThing&Name=n"), "GetThing", R"({"Name":"n"})", "", ""},
        {"nested present", form("Action=GetThing&Name=n&Filter.Key=k&Limit=-3"), "GetThing",
         R"({"Filter":{"Key":"k"},"Limit":-3,"Name":"n"})", "", ""},
        {"bad integer", form("Action=GetThing&Name=n&Limit=1.5"), "", "", "InvalidParameterValue", "Invalid integer"},
        {"missing required", form("Action=GetThing"), "", "", "MissingParameter",
         "The request must contain the parameter Name."},
        {"no action", form("Name=n"), "", "", "InvalidParameterValue", "Action is required"},
        {"unknown action", form("Action=Nope"), "", "", "InvalidAction", "Unknown action"},
        {"map refused", form("Action=Tag&Tags.entry.1.key=x"), "", "", "InvalidParameterValue",
         "Query maps are unsupported"},
        {"map not sent", form("Action=Tag"), "Tag", "{}", "", ""},
    });
    EXPECT_TRUE(claims_request(*f.host, form("Action=GetThing&Version=2020-01-01")));
    EXPECT_FALSE(claims_request(*f.host, form("Action=GetThing")));
    EXPECT_FALSE(claims_request(*f.host, form("Action=Nope&Version=2020-01-01")));
    // The URL's Version wins over the body's.
    EXPECT_TRUE(claims_request(
        *f.host, request("POST", "/?Version=2020-01-01", "Action=GetThing&Version=1999-01-01")));
    EXPECT_EQ(query_action(*f.host, form("Action=GetThing")), "GetThing");
}

TEST(LuaWire, ScalarsFollowTheirShapeType) {
    auto model = protocol::json::parse(R"({"shapes":{"I":{"type":"long"},"F":{"type":"double"},
        "B":{"type":"boolean"},"T":{"type":"timestamp"},"S":{"type":"string"}}})");
    ASSERT_TRUE(model);
    auto ref = [](const char* shape) { return json::value(json::object{{"shape", shape}}); };
    const std::tuple<const char*, const char*, const char*> ok[] = {
        {"I", "-9223372036854775808", "-9223372036854775808"}, {"I", "+7", "7"},
        {"F", "1.5e2", "1.5E2"}, {"B", "false", "false"}, {"T", "1700000000", "1700000000"},
        {"T", "2023-11-14T22:13:20Z", "1700000000"}, {"S", "x y", "\"x y\""}, {"Z", "5", "\"5\""},
    };
    for (const auto& [shape, text, expected] : ok) {
        auto v = check_scalar(*model, ref(shape), text);
        ASSERT_TRUE(v) << shape << " " << text;
        EXPECT_EQ(*v, *protocol::json::parse(expected)) << shape << " " << text;
    }
    const std::tuple<const char*, const char*, const char*> bad[] = {
        {"I", "", "Invalid integer"},     {"I", "-", "Invalid integer"},
        {"I", "9223372036854775808", "Invalid integer"}, {"I", "1 ", "Invalid integer"},
        {"F", "inf", "Invalid number"},   {"F", "nan", "Invalid number"}, {"F", "1e999", "Invalid number"},
        {"B", "True", "Invalid boolean"}, {"T", "yesterday", "Invalid timestamp"},
    };
    for (const auto& [shape, text, message] : bad) {
        auto v = check_scalar(*model, ref(shape), text);
        ASSERT_FALSE(v) << shape << " " << text;
        EXPECT_EQ(v.error().code, "InvalidParameterValue");
        EXPECT_EQ(v.error().message, message) << shape << " " << text;
    }
}

}  // namespace
}  // namespace velk::server::lua_wire
