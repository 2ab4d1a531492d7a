// What a client sees of a Lua service, whole: status, headers (as a set) and
// body of the answer to one request, over each protocol a Lua service
// speaks, for successes, decoding errors and errors the handler raises. A
// change of how requests are read or answers written must leave every line
// of this table as it stands.
#include "server/lua_service/host.h"

#include "core/store.h"

#include "bundle_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

// Its own namespace: the sources of this directory are compiled in batches.
namespace velk::server::lua_service::answers {
namespace {

constexpr std::string_view kScript = R"(
return {
  Echo = function(ctx, input) return input end,
  Nothing = function() return nil end,
  Fail = function(ctx, input) velk.error(input.Code, input.Message, input.Status) end,
  Crash = function() error("broken") end,
  GetThing = function(ctx, input)
    return {Name = input.Name, Items = {"a", "<b>"}, When = 0, Extra = "left out",
            Nested = {Key = "k", Other = 1}}
  end,
  Ping = function() return {Ignored = true} end,
  NotImplementedHere = 5,
}
)";

constexpr std::string_view kQueryModel = R"({
  "metadata": {"protocol": "query", "apiVersion": "2020-01-01", "xmlNamespace": "urn:things"},
  "operations": {
    "GetThing": {"input": {"shape": "GetThingInput"}, "output": {"shape": "GetThingOutput"}},
    "Ping": {"input": {"shape": "Empty"}},
    "Fail": {"input": {"shape": "FailInput"}, "output": {"shape": "Empty"}},
    "Echo": {"input": {"shape": "EchoInput"}, "output": {"shape": "EchoOutput"}}
  },
  "shapes": {
    "GetThingInput": {"type": "structure", "required": ["Name"], "members": {
      "Name": {"shape": "String"}, "Limit": {"shape": "Integer"}}},
    "GetThingOutput": {"type": "structure", "resultWrapper": "ThingResult", "members": {
      "Name": {"shape": "String"}, "Items": {"shape": "Strings", "locationName": "ItemSet"},
      "When": {"shape": "Time"}, "Nested": {"shape": "Nested"}}},
    "Nested": {"type": "structure", "members": {"Key": {"shape": "String"}}},
    "EchoInput": {"type": "structure", "members": {"Value": {"shape": "String"}}},
    "EchoOutput": {"type": "structure", "members": {"Value": {"shape": "String"}}},
    "FailInput": {"type": "structure", "members": {
      "Code": {"shape": "String"}, "Message": {"shape": "String"}, "Status": {"shape": "Integer"}}},
    "Strings": {"type": "list", "member": {"shape": "String", "locationName": "item"}},
    "Empty": {"type": "structure", "members": {}},
    "Time": {"type": "timestamp"},
    "String": {"type": "string"},
    "Integer": {"type": "integer"}
  }
})";

constexpr std::string_view kRestModel = R"({
  "metadata": {"protocol": "rest-json"},
  "operations": {
    "Echo": {"http": {"method": "PUT", "requestUri": "/echo/{Name}"}, "input": {"shape": "EchoInput"}},
    "Fail": {"http": {"method": "POST", "requestUri": "/fail"}, "input": {"shape": "FailInput"}},
    "Nothing": {"http": {"method": "GET", "requestUri": "/nothing"}}
  },
  "shapes": {
    "EchoInput": {"type": "structure", "required": ["Name"], "members": {
      "Name": {"shape": "String", "location": "uri"},
      "Size": {"shape": "Integer", "location": "querystring", "locationName": "size"},
      "Trace": {"shape": "String", "location": "header", "locationName": "X-Trace"},
      "Text": {"shape": "String"}}},
    "FailInput": {"type": "structure", "members": {
      "Code": {"shape": "String"}, "Message": {"shape": "String"}, "Status": {"shape": "Integer"}}},
    "String": {"type": "string"},
    "Integer": {"type": "integer"}
  }
})";

struct Bundle {
    test::BundleDir dir;
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::vector<std::shared_ptr<LuaServiceHost>> hosts;

    Bundle() {
        dir.write("manifest.json", R"({"version":1,"services":[
            {"service":"widgets","script":"s.lua","target_prefix":"Widgets_2020.","json_version":"1.0"},
            {"service":"gadgets","script":"s.lua","target_prefix":"Gadgets.","json_version":"1.1"},
            {"service":"things","script":"s.lua","protocol":"query","model":"query.json"},
            {"service":"notes","script":"s.lua","protocol":"rest-json","model":"rest.json"}]})");
        dir.write("s.lua", kScript);
        dir.write("query.json", kQueryModel);
        dir.write("rest.json", kRestModel);
        auto loaded = load_bundle(dir.root(), store);
        EXPECT_TRUE(loaded) << loaded.error().display();
        if (loaded) hosts = std::move(*loaded);
    }
    LuaServiceHost& host(std::string_view name) {
        for (auto& h : hosts)
            if (h->name() == name) return *h;
        throw std::runtime_error("no host");
    }
};

core::Request request(std::string method, std::string target, std::string body, core::HeaderList headers = {}) {
    core::Request r;
    r.method = std::move(method);
    auto [path, query] = core::Request::split_target(target);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

core::Request json_call(std::string target, std::string body) {
    return request("POST", "/", std::move(body), {{"x-amz-target", std::move(target)}});
}

core::Request form(std::string body) {
    return request("POST", "/", std::move(body), {{"content-type", "application/x-www-form-urlencoded"}});
}

struct Case {
    const char* what;
    const char* service;
    core::Request req;
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;  // every header, any order
    std::string body;
};

constexpr const char* kJson10 = "application/x-amz-json-1.0";
constexpr const char* kJson11 = "application/x-amz-json-1.1";

TEST(LuaServiceAnswers, EveryProtocolAnswersAsBefore) {
    Bundle b;
    const std::vector<Case> cases = {
        // json
        {"json success", "widgets", json_call("Widgets_2020.Echo", R"({"b":1,"a":[true,null]})"), 200,
         {{"content-type", kJson10}, {"x-amzn-requestid", "req-1"}}, R"({"a":[true,null],"b":1})"},
        {"json version 1.1, null result", "gadgets", json_call("Gadgets.Nothing", "{}"), 200,
         {{"content-type", kJson11}, {"x-amzn-requestid", "req-1"}}, "null"},
        {"json target is only the prefix", "widgets", json_call("Widgets_2020.", "{}"), 400,
         {{"content-type", kJson10}, {"x-amzn-requestid", "req-1"}},
         R"({"__type":"UnknownOperationException","message":"Expected target prefix Widgets_2020."})"},
        {"json other prefix", "widgets", json_call("Other.Echo", "{}"), 400,
         {{"content-type", kJson10}, {"x-amzn-requestid", "req-1"}},
         R"({"__type":"UnknownOperationException","message":"Expected target prefix Widgets_2020."})"},
        {"json body an array", "widgets", json_call("Widgets_2020.Echo", "[]"), 400,
         {{"content-type", kJson10}, {"x-amzn-requestid", "req-1"}},
         R"({"__type":"SerializationException","message":"Expected an object"})"},
        {"json handler error", "widgets",
         json_call("Widgets_2020.Fail", R"({"Code":"ConflictException","Message":"taken","Status":409})"), 409,
         {{"content-type", kJson10}, {"x-amzn-requestid", "req-1"}},
         R"({"__type":"ConflictException","message":"taken"})"},
        {"json unknown handler", "gadgets", json_call("Gadgets.Missing", "{}"), 501,
         {{"content-type", kJson11}, {"x-amzn-requestid", "req-1"}}, ""},
        {"json Lua failure", "gadgets", json_call("Gadgets.Crash", "{}"), 500,
         {{"content-type", kJson11}, {"x-amzn-requestid", "req-1"}}, ""},
        // query
        {"query success with wrapper, list, timestamp", "things", form("Action=GetThing&Version=2020-01-01&Name=n"),
         200, {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}},
         R"(<GetThingResponse xmlns="urn:things"><ThingResult><ItemSet><item>a</item><item>&lt;b&gt;</item></ItemSet>)"
         R"(<Name>n</Name><Nested><Key>k</Key></Nested><When>1970-01-01T00:00:00Z</When></ThingResult>)"
         R"(<ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata></GetThingResponse>)"},
        {"query without output", "things", form("Action=Ping&Version=2020-01-01"), 200,
         {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}},
         R"(<PingResponse xmlns="urn:things"><ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata>)"
         R"(</PingResponse>)"},
        {"query result without wrapper", "things", form("Action=Echo&Value=v"), 200,
         {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}},
         R"(<EchoResponse xmlns="urn:things"><EchoResult><Value>v</Value></EchoResult>)"
         R"(<ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata></EchoResponse>)"},
        {"query missing parameter", "things", form("Action=GetThing"), 400,
         {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}}, ""},
        {"query bad integer", "things", form("Action=GetThing&Name=n&Limit=x"), 400,
         {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}}, ""},
        {"query no action", "things", form("Name=n"), 400,
         {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}}, ""},
        {"query handler error", "things",
         form("Action=Fail&Code=Throttling&Message=slow%20down&Status=400"), 400,
         {{"content-type", "text/xml"}, {"x-amzn-requestid", "req-1"}}, ""},
        // rest-json
        {"rest success", "notes",
         request("PUT", "/echo/a%20b?size=3", R"({"Text":"t"})", {{"x-trace", "tr"}}), 200,
         {{"content-type", "application/json"}, {"x-amzn-requestid", "req-1"}},
         R"({"Name":"a b","Size":3,"Text":"t","Trace":"tr"})"},
        {"rest null result", "notes", request("GET", "/nothing", ""), 200,
         {{"content-type", "application/json"}, {"x-amzn-requestid", "req-1"}}, "null"},
        {"rest no route", "notes", request("GET", "/echo/a", ""), 404,
         {{"content-type", "application/json"}, {"x-amzn-requestid", "req-1"},
          {"x-amzn-errortype", "UnknownOperationException"}},
         R"({"__type":"UnknownOperationException","message":"Unknown route"})"},
        {"rest bad query value", "notes", request("PUT", "/echo/a?size=big", ""), 400,
         {{"content-type", "application/json"}, {"x-amzn-requestid", "req-1"},
          {"x-amzn-errortype", "ValidationException"}},
         R"({"__type":"ValidationException","message":"Invalid integer"})"},
        {"rest body not JSON", "notes", request("PUT", "/echo/a", "{"), 400,
         {{"content-type", "application/json"}, {"x-amzn-requestid", "req-1"},
          {"x-amzn-errortype", "ValidationException"}},
         R"({"__type":"ValidationException","message":"Invalid JSON body"})"},
        {"rest handler error keeps its code", "notes",
         request("POST", "/fail", R"({"Code":"InvalidParameterValue","Message":"no","Status":409})"), 409,
         {{"content-type", "application/json"}, {"x-amzn-requestid", "req-1"},
          {"x-amzn-errortype", "InvalidParameterValue"}},
         R"({"__type":"InvalidParameterValue","message":"no"})"},
    };
    core::RequestContext ctx{"123456789012", "eu-west-1", "req-1", "http://localhost", std::nullopt};
    for (const auto& c : cases) {
        auto answer = b.host(c.service).handle(ctx, c.req);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().display();
        EXPECT_EQ(answer->status, c.status) << c.what;
        auto headers = answer->headers;
        auto want = c.headers;
        std::sort(headers.begin(), headers.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(headers, want) << c.what;
        // An error body of the query protocol and of a failure whose text
        // names a script line is checked by its parts below.
        if (!c.body.empty()) {
            EXPECT_EQ(answer->body, c.body) << c.what;
        }
        EXPECT_EQ(answer->error.has_value(), c.status >= 400) << c.what;
    }
}

TEST(LuaServiceAnswers, QueryErrorsCarryCodeMessageAndFault) {
    Bundle b;
    core::RequestContext ctx{"123456789012", "eu-west-1", "req-1", "http://localhost", std::nullopt};
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"Action=GetThing", "MissingParameter", "The request must contain the parameter Name.", "Sender"},
        {"Action=GetThing&Name=n&Limit=x", "InvalidParameterValue", "Invalid integer", "Sender"},
        {"Name=n", "InvalidParameterValue", "Action is required", "Sender"},
        {"Action=Nope", "InvalidAction", "Unknown action", "Sender"},
        {"Action=Fail&Code=Throttling&Message=slow%20down&Status=400", "Throttling", "slow down", "Sender"},
        {"Action=Fail&Code=Boom&Message=down&Status=503", "Boom", "down", "Sender"},  // a script's error is the client's
    };
    for (const auto& [body, code, message, fault] : cases) {
        auto answer = b.host("things").handle(ctx, form(body));
        ASSERT_TRUE(answer) << body;
        const std::string& xml = answer->body;
        EXPECT_NE(xml.find("<ErrorResponse xmlns=\"urn:things\">"), std::string::npos) << xml;
        EXPECT_NE(xml.find(std::string("<Type>") + fault + "</Type>"), std::string::npos) << xml;
        EXPECT_NE(xml.find(std::string("<Code>") + code + "</Code>"), std::string::npos) << xml;
        EXPECT_NE(xml.find(std::string("<Message>") + message + "</Message>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<RequestId>req-1</RequestId>"), std::string::npos) << xml;
    }
}

TEST(LuaServiceAnswers, FailuresOfTheScriptAreInternalOrNotImplemented) {
    Bundle b;
    core::RequestContext ctx{"123456789012", "eu-west-1", "req-1", "http://localhost", std::nullopt};
    auto missing = b.host("gadgets").handle(ctx, json_call("Gadgets.Missing", "{}"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->error->code, "NotImplemented");
    auto crash = b.host("gadgets").handle(ctx, json_call("Gadgets.Crash", "{}"));
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->error->code, "InternalFailure");
    EXPECT_TRUE(crash->error->message.starts_with("Lua service: ")) << crash->error->message;
    EXPECT_NE(crash->body.find("\"__type\":\"InternalFailure\""), std::string::npos) << crash->body;
}

}  // namespace
}  // namespace velk::server::lua_service::answers
