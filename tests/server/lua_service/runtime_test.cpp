#include "server/lua_service/host.h"

#include "core/store.h"
#include "protocol/json.h"

#include "bundle_dir.h"

#include <gtest/gtest.h>

namespace velk::server::lua_service {
namespace {

namespace json = boost::json;

constexpr std::string_view kScript = R"(
local helper = require("lib.helper")
counter = counter or 0
return {
  Echo = function(ctx, input, docs) return input end,
  Context = function(ctx) return {account = ctx.account_id, region = ctx.region, id = ctx.request_id} end,
  Helpers = function()
    return {id = velk.id("res-"), uuid = velk.uuid(), sha = velk.sha256("abc"),
            b64 = velk.decode_base64("aGk="), arr = velk.array(), doubled = helper.double(21),
            decoded = velk.json_decode('{"a":[1,null]}')}
  end,
  BadBase64 = function() return velk.decode_base64("aGk") end,
  BadJson = function(ctx, input) return velk.json_decode("{", input.code) end,
  Fail = function(ctx, input) velk.error(input.code, input.message, input.status) end,
  Count = function() counter = counter + 1; return counter end,
  Put = function(ctx, input, docs) docs.put(input.ns, input.id, input.value) end,
  PutThenFail = function(ctx, input, docs) docs.put(input.ns, input.id, input.value); error("broken") end,
  PutFunction = function(ctx, input, docs) docs.put(input.ns, input.id, function() end) end,
  Get = function(ctx, input, docs) local v = docs.get(input.ns, input.id); if v == nil then return "absent" end; return v end,
  GetNumbers = function(ctx, input, docs) return docs.get(1, 2) end,
  GetNil = function(ctx, input, docs) return docs.get(nil, "x") end,
  List = function(ctx, input, docs) return docs.list(input.ns) end,
  Delete = function(ctx, input, docs) docs.delete(input.ns, input.id) end,
  Keep = function(ctx, input, docs) kept = docs end,
  UseKept = function() return kept.get("a", "b") end,
  NotAFunction = 5,
  RequireOutside = function() return require("outside") end,
  Hog = function() local s = "x" for i = 1, 40 do s = s .. s end return #s end,
}
)";

struct Service {
    test::BundleDir dir;
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<LuaServiceHost> host;

    explicit Service(std::string_view script = kScript) {
        dir.write("manifest.json",
                  R"({"version":1,"services":[{"service":"things","script":"things.lua","target_prefix":"Things.",)"
                  R"("json_version":"1.0"}]})");
        dir.write("things.lua", script);
        dir.write("lib/helper.lua", "return {double = function(n) return n * 2 end}");
        auto hosts = load_bundle(dir.root(), store);
        EXPECT_TRUE(hosts);
        host = (*hosts)[0];
    }

    core::Result<json::value> call(std::string_view op, std::string_view input = "{}") {
        core::RequestContext ctx{"123456789012", "eu-west-1", "req-1", "http://localhost", std::nullopt};
        return run_lua_service(*host, ctx, op, *protocol::json::parse(input));
    }
    std::string text(std::string_view op, std::string_view input = "{}") {
        auto r = call(op, input);
        return r ? protocol::json::write(*r) : "error " + r.error().display();
    }
};

TEST(LuaRuntime, ScriptApiFunctions) {
    Service s;
    auto helpers = s.call("Helpers");
    ASSERT_TRUE(helpers) << helpers.error().display();
    const auto& o = helpers->get_object();
    std::string id(o.at("id").get_string());
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(id.starts_with("res-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    EXPECT_EQ(o.at("uuid").get_string().size(), 36u);
    EXPECT_EQ(o.at("sha"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(o.at("b64"), "hi");
    EXPECT_EQ(protocol::json::write(o.at("arr")), "[]");
    EXPECT_EQ(o.at("doubled"), 42);
    EXPECT_EQ(protocol::json::write(o.at("decoded")), R"({"a":[1,null]})");
    EXPECT_EQ(s.text("Context"), R"({"account":"123456789012","id":"req-1","region":"eu-west-1"})");
    EXPECT_EQ(s.text("Echo", R"({"b":1,"a":{}})"), R"({"a":{},"b":1})");
}

TEST(LuaRuntime, FailuresBecomeAwsErrors) {
    Service s;
    struct Case {
        const char* op;
        const char* input;
        const char* code;
        int status;
        const char* message;  // a prefix
    };
    const Case cases[] = {
        {"Fail", R"({"code":"ThrottlingException","message":"slow","status":429})", "ThrottlingException", 429, "slow"},
        {"Fail", R"({"code":"Nope","message":"m"})", "Nope", 400, "m"},
        {"Fail", R"({"code":"Nope","message":"m","status":70000})", "InternalFailure", 500, "Lua service: bad argument #3"},
        {"BadJson", "{}", "InvalidParameterException", 400, "Invalid JSON document"},
        {"BadJson", R"({"code":"MyCode"})", "MyCode", 400, "Invalid JSON document"},
        {"BadBase64", "{}", "InternalFailure", 500, "Lua service: "},
        {"Missing", "{}", "NotImplemented", 501, "velk does not implement things:Missing yet"},
        {"NotAFunction", "{}", "InternalFailure", 500, "Lua service: "},
        {"GetNil", "{}", "InternalFailure", 500, "Lua service: bad argument #1 to 'get'"},
        {"PutFunction", R"({"ns":"a","id":"b"})", "InternalFailure", 500,
         "Lua service: unsupported value type `function`"},
        {"RequireOutside", "{}", "InternalFailure", 500, "Lua service: "},
        // Past the handler's memory bound; the next request is served.
        {"Hog", "{}", "InternalFailure", 500, "Lua service: not enough memory"},
        {"Fail", R"({"code":"Nope","message":"after"})", "Nope", 400, "after"},
    };
    // A module beside the server's working directory is not the bundle's.
    std::ofstream("outside.lua") << "return 1";
    for (const auto& c : cases) {
        auto r = s.call(c.op, c.input);
        ASSERT_FALSE(r) << c.op << " " << c.input;
        EXPECT_EQ(r.error().code, c.code) << c.op << " " << c.input;
        EXPECT_EQ(r.error().status, c.status) << c.op << " " << c.input;
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.op << ": " << r.error().message;
    }
    std::filesystem::remove("outside.lua");
}

TEST(LuaRuntime, DocumentsAreTransactional) {
    Service s;
    EXPECT_EQ(s.text("Get", R"({"ns":"a","id":"x"})"), R"("absent")");
    EXPECT_EQ(s.text("Put", R"({"ns":"a","id":"x","value":{"b":1,"a":2}})"), "null");
    EXPECT_EQ(s.text("Get", R"({"ns":"a","id":"x"})"), R"({"a":2,"b":1})");
    EXPECT_EQ(s.text("Put", R"({"ns":"a","id":"x","value":[]})"), "null");
    EXPECT_EQ(s.text("Get", R"({"ns":"a","id":"x"})"), "[]");
    // A failing handler leaves nothing behind, nor does a failed conversion.
    EXPECT_FALSE(s.call("PutThenFail", R"({"ns":"a","id":"x","value":1})"));
    EXPECT_FALSE(s.call("PutFunction", R"({"ns":"a","id":"x"})"));
    EXPECT_EQ(s.text("Get", R"({"ns":"a","id":"x"})"), "[]");
    // A stored null is the null sentinel, not nil.
    EXPECT_EQ(s.text("Put", R"({"ns":"a","id":"n"})"), "null");
    EXPECT_EQ(s.text("Get", R"({"ns":"a","id":"n"})"), "null");
    for (const char* id : {"b", "a", "B"})
        s.call("Put", std::string(R"({"ns":"l","id":")") + id + R"(","value":")" + id + R"("})");
    EXPECT_EQ(s.text("List", R"({"ns":"l"})"), R"(["B","a","b"])");
    EXPECT_EQ(s.text("List", R"({"ns":"empty"})"), "[]");
    s.call("Put", R"({"ns":"1","id":"2","value":"numbers"})");
    EXPECT_EQ(s.text("GetNumbers"), R"("numbers")");
    s.call("Delete", R"({"ns":"l","id":"a"})");
    s.call("Delete", R"({"ns":"l","id":"never"})");
    EXPECT_EQ(s.text("List", R"({"ns":"l"})"), R"(["B","b"])");
    // The documents table lives for its own call only.
    EXPECT_EQ(s.text("Keep"), "null");
    auto kept = s.call("UseKept");
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message.starts_with("Lua service: ")) << kept.error().message;
}

TEST(LuaRuntime, StateSurvivesRequestsAndReset) {
    Service s;
    EXPECT_EQ(s.text("Count"), "1");
    EXPECT_EQ(s.text("Count"), "2");
    s.call("Put", R"({"ns":"a","id":"x","value":1})");
    ASSERT_TRUE(s.host->reset());
    EXPECT_EQ(s.text("Get", R"({"ns":"a","id":"x"})"), R"("absent")");
    EXPECT_EQ(s.text("Count"), "3");
}

TEST(LuaRuntime, ResetBeforeAnyRequestOpensNothing) {
    Service s;
    ASSERT_TRUE(s.host->reset());
    EXPECT_EQ(s.store->raw_connection("things"), nullptr);
}

TEST(LuaRuntime, ScriptThatIsNoTableFailsEveryRequest) {
    Service s("return 'text'");
    for (int i = 0; i < 2; ++i) {
        auto r = s.call("Any");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "InternalFailure");
        EXPECT_TRUE(r.error().message.starts_with("Lua service: ")) << r.error().message;
    }
    Service statements("local t = {Ping = function() return 'pong' end}\nreturn t");
    EXPECT_EQ(statements.text("Ping"), R"("pong")");
}

}  // namespace
}  // namespace velk::server::lua_service
