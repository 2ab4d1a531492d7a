// The setup script host over real in-memory SQS and Lambda services: the
// velk table, executor descriptions, the declarations and the in-process
// calls, each script run through the same entry start-up uses.
#include "server/setup/host.h"

#include "kit/row.h"
#include "server/catalogue.h"

#include "core/store.h"
#include "kit/service.h"
#include "protocol/json.h"
#include "server/lua/call.h"
#include "server/lua/convert.h"
#include "server/lua/state.h"
#include "services/lambda/executor.h"
#include "services/lambda/invoke.h"
#include "services/lambda/generated_shapes.h"
#include "services/lambda/operations.h"
#include "services/lambda/service.h"
#include "services/sqs/service.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

using namespace velk;
namespace setup = velk::server::setup;

namespace {

struct ScriptFixture : ::testing::Test {
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<sqs::SqsService> sqs;
    std::shared_ptr<lambda::LambdaService> lambda;
    kit::ServiceRegistry registry;
    core::RequestContext ctx;
    std::filesystem::path dir;

    void SetUp() override {
        auto s = sqs::SqsService::create(*store);
        ASSERT_TRUE(s) << s.error().display();
        sqs = *s;
        auto l = lambda::LambdaService::create(*store);
        ASSERT_TRUE(l) << l.error().display();
        lambda = *l;
        lambda->connect_event_sources(sqs);
        registry.add(sqs);
        registry.add(lambda);
        ctx.account_id = "123456789012";
        ctx.region = "eu-west-3";
        ctx.request_id = "setup";
        ctx.endpoint = "http://127.0.0.1:4566";
        dir = std::filesystem::temp_directory_path() /
              ("velk-setup-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static std::span<const kit::ServiceRow* const> rows() { return server::Catalogue::linked().rows(); }

    void write(const std::filesystem::path& name, const std::string& text) {
        std::filesystem::create_directories((dir / name).parent_path());
        std::ofstream(dir / name) << text;
    }

    std::expected<setup::InterceptorTablePtr, std::string> run(const std::string& script,
                                                               setup::Variables vars = {}) {
        write("setup.lua", script);
        return setup::build_velk_table(dir / "setup.lua", ctx, vars, registry, rows());
    }

    // The error text of a script expected to fail.
    std::string failure(const std::string& script) {
        auto r = run(script);
        EXPECT_FALSE(r) << script;
        return r ? std::string() : r.error();
    }

    std::string invoke(const std::string& function, const std::string& payload) {
        lambda::model::InvocationRequest req;
        req.function_name = function;
        req.payload = payload;
        auto r = lambda::service::invoke(*lambda, ctx, std::move(req));
        EXPECT_TRUE(r) << r.error().display();
        if (!r) return {};
        std::string out = r->payload.value_or("");
        if (auto parsed = protocol::json::parse(out)) out = protocol::json::write(*parsed);
        return (r->function_error ? "error " : "") + out;
    }
};

#define EXPECT_CONTAINS(text, part) EXPECT_NE(std::string(text).find(part), std::string::npos) << (text)

TEST_F(ScriptFixture, TheVelkTableHoldsTheContextVariablesNullAndArray) {
    auto r = run(R"(
        assert(velk.account_id == "123456789012")
        assert(velk.region == "eu-west-3")
        assert(velk.endpoint == "http://127.0.0.1:4566")
        assert(velk.vars.k == "second", velk.vars.k)
        assert(velk.vars.n == "1" and type(velk.vars.n) == "string")
        assert(velk.null ~= nil and type(velk.null) == "userdata")
        local t = {}
        assert(velk.array(t) == t)
        assert(getmetatable(t) ~= nil)
        assert(not pcall(velk.array, 1))
        assert(velk.lambda["function"] == nil and velk.lambda.function_ ~= nil)
        assert(debug == nil)
        assert(package.cpath == "")
    )",
                 {{"k", "first"}, {"n", "1"}, {"k", "second"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)->empty());
    ASSERT_TRUE(run("assert(next(velk.vars) == nil)")) << "no --set gives an empty table";
}

TEST_F(ScriptFixture, RequireFindsModulesNextToTheScriptFirst) {
    write("helper.lua", "return {name = 'file'}");
    write("pkg/init.lua", "return {name = 'dir'}");
    std::string canonical = std::filesystem::canonical(dir).string();
    auto r = run(R"(
        assert(require("helper").name == "file")
        assert(require("pkg").name == "dir")
        assert(package.path:sub(1, #velk.vars.dir + 7) == velk.vars.dir .. "/?.lua;", package.path)
        error("stop")
    )",
                 {{"dir", canonical}});
    ASSERT_FALSE(r);
    // Lua shortens long chunk names from the front.
    std::string named = dir.filename().string().substr(dir.filename().string().size() - 20);
    EXPECT_CONTAINS(r.error(), named + "/setup.lua:5: stop");
    // A script given by a relative path is still named by its absolute one.
    write("setup2.lua", "assert(require('helper').name == 'file') error('rel')");
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto relative = setup::build_velk_table("setup2.lua", ctx, {}, registry, rows());
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(relative);
    EXPECT_CONTAINS(relative.error(), named + "/setup2.lua:1: rel");
}

TEST_F(ScriptFixture, ScriptFaultsComeBackAsText) {
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"error('boom')", "setup.lua:1: boom"},
        {"local x = ", "setup.lua:1:"},
        // A fault of a call names the script and the line of the call.
        {"velk.sqs.queue('q', {visibilty_timeout = 1})", "setup.lua:1: Unknown setup option: visibilty_timeout"},
        {"\n\nvelk.sqs.queue()", "setup.lua:3: bad argument #1 to 'queue'"},
        {"velk.sqs.queue()", "bad argument #1 to 'queue' (string expected, got no value)"},
        {"\nstring.find('x', '[a')", "setup.lua:2: malformed pattern (missing ']')"},
        {"velk.lambda.function_('f')", "bad argument #2 to 'function_' (table expected, got no value)"},
        {"velk.lambda.function_('f', {})", "data did not match any variant of untagged enum Executor"},
        {"velk.lambda.function_('f', {handler = function() end, executor = {url = 'http://x'}})",
         "Specify handler or executor, not both"},
        {"velk.lambda.function_('f', {executor = {url = 'ftp://x'}})", "executor URL must use http or https"},
        {"velk.lambda.function_('f', {executor = {command = {'true'}}, timeout = -1})", "timeout"},
        {"velk.lambda.bind('absent', {command = {'true'}})", "ResourceNotFoundException: "},
        {"velk.lambda.bind('absent', function() end)", "unsupported value type `function`"},
        {"velk.lambda.event_source({arn = 'a'}, {arn = 'b'}, {batchsize = 1})", "Unknown setup option: batchsize"},
        {"velk.lambda.event_source({}, {arn = 'b'})", "field 'arn'"},
        {"velk.call('s3', 'ListBuckets')", "Use velk.request for services using Query/XML protocols"},
        {"velk.call('EventBridge', 'ListEventBuses')", "Use velk.request for services using Query/XML protocols"},
        {"velk.call('kinesis', 'ListStreams')", "Service unavailable: kinesis"},
        {"velk.call('eventbridge', 'ListEventBuses')", "Service unavailable: events"},
        {"velk.call('sqs', 'Nope')", "InvalidAction: "},
        {"velk.request('nope', 'GET', '/')", "Unknown service: nope"},
        {"velk.request('sqs', 'GET', '/', {header = {}})", "Unknown setup option: header"},
        {"velk.request('lambda', 'GET', '/2015-03-31/functions/none')", "AWS request failed (404): "},
        {"local s = 'x' for i = 1, 40 do s = s .. s end", "not enough memory: the setup script may hold 256 MiB"},
    };
    for (const auto& c : cases) EXPECT_CONTAINS(failure(c.script), c.expected);
    EXPECT_CONTAINS(setup::build_velk_table(dir / "absent.lua", ctx, {}, registry, rows()).error(),
                    "No such file or directory");
    write("bad.lua", "return '\xff'");
    EXPECT_CONTAINS(setup::build_velk_table(dir / "bad.lua", ctx, {}, registry, rows()).error(), "UTF-8");
}

TEST_F(ScriptFixture, QueuesAreCreatedOnceAndBroughtToTheDeclaredSettings) {
    const char* script = R"(
        local q = velk.sqs.queue("orders", {visibility_timeout = 30, attributes = {VisibilityTimeout = "5",
                                            DelaySeconds = "2"}, tags = {team = "a"}})
        assert(q.name == "orders")
        assert(q.arn == "arn:aws:sqs:eu-west-3:123456789012:orders", q.arn)
        assert(q.url:find("orders", 1, true), q.url)
        local again = velk.sqs.queue("orders")
        assert(again.url == q.url)
        local a = velk.call("sqs", "GetQueueAttributes", {QueueUrl = q.url, AttributeNames = {"All"}})
        assert(a.Attributes.VisibilityTimeout == "30", a.Attributes.VisibilityTimeout)
        assert(a.Attributes.DelaySeconds == "2")
        velk.sqs.queue("orders", {tags = {owner = "b"}})
        local t = velk.call("sqs", "ListQueueTags", {QueueUrl = q.url})
        assert(t.Tags.team == "a" and t.Tags.owner == "b")
    )";
    auto r = run(script);
    ASSERT_TRUE(r) << r.error();
    auto listed = sqs->call(ctx, "ListQueues", boost::json::object());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("QueueUrls").as_array().size(), 1u);
    // A misspelt option creates nothing.
    EXPECT_CONTAINS(failure("velk.sqs.queue('other', {visibilty_timeout = 1})"), "Unknown setup option");
    listed = sqs->call(ctx, "ListQueues", boost::json::object());
    EXPECT_EQ(listed->at("QueueUrls").as_array().size(), 1u);
}

// A long poll through velk.request waits its time, as it does over HTTP,
// and gets the message sent while it waits, rather than answering empty at
// once. The message is sent only once the poll is seen waiting on the queue.
TEST_F(ScriptFixture, RequestLongPollWaitsForAMessageSentLater) {
    auto created = sqs->call(ctx, "CreateQueue", boost::json::object{{"QueueName", "polled"}});
    ASSERT_TRUE(created) << created.error().display();
    std::string url(created->at("QueueUrl").as_string());
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // The one queue of a fresh store has id 1; nothing else polls.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sqs->state().wakeup.waiting(1) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        auto r = sqs->call(ctx, "SendMessage", boost::json::object{{"QueueUrl", url}, {"MessageBody", "late"}});
        sent = r.has_value();
    });
    auto r = run(R"(
        local reply = velk.request("sqs", "POST", "/", {
            headers = {["X-Amz-Target"] = "AmazonSQS.ReceiveMessage", ["Content-Type"] = "application/x-amz-json-1.0"},
            body = {QueueUrl = ")" + url + R"(", WaitTimeSeconds = 20}})
        assert(reply.status == 200, reply.status)
        assert(reply.body:find('"Body":"late"', 1, true), reply.body)
    )");
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(r) << r.error();
}

TEST_F(ScriptFixture, InProcessCallsConvertNullAndEmptyArrays) {
    auto r = run(R"(
        local listed = velk.call("sqs", "ListQueues")
        assert(type(listed) == "table")
        local fns = velk.call("lambda", "ListFunctions", {})
        assert(#fns.Functions == 0 and getmetatable(fns.Functions) ~= nil, "an empty array stays an array")
        local reply = velk.request("sqs", "POST", "/", {headers = {["X-Amz-Target"] = "AmazonSQS.ListQueues",
            ["Content-Type"] = "application/x-amz-json-1.0"}, body = {}})
        assert(reply.status == 200, reply.status)
        assert(type(reply.body) == "string")
        local named = false
        for _, h in ipairs(reply.headers) do
            assert(#h == 2)
            if h[1] == "content-type" then named = true end
        end
        assert(named)
    )");
    ASSERT_TRUE(r) << r.error();
}

TEST_F(ScriptFixture, FunctionsAreCreatedWithFixedMembersAndUpdatedInPlace) {
    auto r = run(R"(
        local f = velk.lambda.function_("f", {executor = {command = {"/bin/cat"}}})
        assert(f.name == "f")
        assert(f.arn == "arn:aws:lambda:eu-west-3:123456789012:function:f", f.arn)
        local c = velk.call("lambda", "GetFunctionConfiguration", {FunctionName = "f"})
        assert(c.Runtime == "provided.al2023" and c.Handler == "external", c.Runtime)
        assert(c.Timeout == 3 and c.MemorySize == 128, c.Timeout)
        assert(c.Role == "arn:aws:iam::123456789012:role/velk-local", c.Role)
        velk.lambda.function_("f", {executor = {command = {"/bin/cat"}, cwd = "sub"}, timeout = 9,
                                    environment = {A = "1"}})
        c = velk.call("lambda", "GetFunctionConfiguration", {FunctionName = "f"})
        assert(c.Timeout == 9 and c.Runtime == "provided.al2023", c.Timeout)
        assert(c.Environment.Variables.A == "1")
        assert(velk.lambda.bind("f", {command = {"/bin/cat"}}).name == "f")
    )");
    ASSERT_TRUE(r) << r.error();
    auto bound = lambda->bound_executor("arn:aws:lambda:eu-west-3:123456789012:function:f");
    ASSERT_TRUE(bound);
    const auto& command = std::get<lambda::CommandExecutor>(bound->kind);
    EXPECT_EQ(command.cwd, std::filesystem::canonical(dir).string()) << "no cwd: the script's directory";
    EXPECT_EQ(invoke("f", R"({"x":1})"), R"({"x":1})");
}

TEST_F(ScriptFixture, InlineHandlersRunUnderTheGuardAndTheirDeadline) {
    auto r = run(R"(
        velk.lambda.function_("echo", {handler = function(e, c)
            return {echo = e.x, arn = c.function_arn, none = e.n == velk.null, t = c.timeout} end})
        velk.lambda.function_("setup", {handler = function() return velk.sqs.queue("x") end})
        velk.lambda.function_("slow", {timeout = 1, handler = function() while true do end end})
        velk.lambda.function_("fn", {handler = function() return print end})
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(invoke("echo", R"({"x":1,"n":null})"),
              R"({"arn":"arn:aws:lambda:eu-west-3:123456789012:function:echo","echo":1,"none":true,"t":3})");
    EXPECT_CONTAINS(invoke("setup", "{}"), "Velk setup APIs cannot be called from runtime callbacks");
    auto slow = invoke("slow", "{}");
    EXPECT_TRUE(slow.starts_with("error ")) << slow;
    EXPECT_CONTAINS(invoke("fn", "{}"), "unsupported value type `function`");
    // The state still serves once a callback has failed.
    EXPECT_EQ(invoke("echo", R"({"x":2})").find(R"("echo":2)") != std::string::npos, true);
    // The same call in the script body works.
    ASSERT_TRUE(run("velk.sqs.queue('x')"));
}

TEST_F(ScriptFixture, EachHandlerRegistrationGetsItsOwnKey) {
    auto r = run(R"(
        local h = function() return 1 end
        velk.lambda.function_("a", {handler = h})
        velk.lambda.function_("b", {handler = h})
    )");
    ASSERT_TRUE(r) << r.error();
    auto a = lambda->bound_executor("arn:aws:lambda:eu-west-3:123456789012:function:a");
    auto b = lambda->bound_executor("arn:aws:lambda:eu-west-3:123456789012:function:b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(std::get<lambda::InlineExecutor>(a->kind).key, std::get<lambda::InlineExecutor>(b->kind).key);
}

TEST_F(ScriptFixture, EventSourcesAreCreatedOnceAndResetToTheDeclaredSettings) {
    auto r = run(R"(
        local q = velk.sqs.queue("src")
        local f = velk.lambda.function_("sink", {handler = function() return nil end})
        local created = velk.lambda.event_source(q, f)
        assert(created.BatchSize == 10 and created.State ~= "Disabled", created.State)
        assert(created.FunctionResponseTypes == nil or #created.FunctionResponseTypes == 0)
        local reported = velk.lambda.event_source(q, f, {report_batch_item_failures = true, enabled = false})
        assert(reported.UUID == created.UUID)
        assert(reported.FunctionResponseTypes[1] == "ReportBatchItemFailures")
        local plain = velk.lambda.event_source(q, f, {batch_size = 3})
        assert(plain.UUID == created.UUID and plain.BatchSize == 3)
        assert(plain.FunctionResponseTypes == nil or #plain.FunctionResponseTypes == 0)
        local listed = velk.call("lambda", "ListEventSourceMappings", {})
        assert(#listed.EventSourceMappings == 1)
        local other = velk.sqs.queue("other")
        local off = velk.lambda.event_source(other, f, {enabled = false})
        assert(off.UUID ~= created.UUID and (off.State == "Disabled" or off.State == "Disabling"), off.State)
    )");
    ASSERT_TRUE(r) << r.error();
}

// ---- executor descriptions ----

int mark_as_array(lua_State* L) {
    server::lua::mark_array(L, 1);
    lua_settop(L, 1);
    return 1;
}

TEST(ExecutorDescriptions, EachFormAndEachRefusal) {
    struct Case {
        const char* lua;
        const char* read;       // the executor as JSON, or the reading error
        const char* validated;  // the validator's message, or "" when valid
    };
    const Case cases[] = {
        {R"({command = {"echo", "hi"}})", R"({"command":["echo","hi"],"cwd":null,"env":{}})", ""},
        {R"({command = {"echo"}, cwd = "d", env = {B = "2", A = "1"}})",
         R"({"command":["echo"],"cwd":"d","env":{"A":"1","B":"2"}})", ""},
        {R"({command = {"echo", 1}})", "data did not match any variant of untagged enum Executor", ""},
        {R"({command = "echo"})", "data did not match any variant of untagged enum Executor", ""},
        {R"({command = {"a"}, url = "http://x"})", "data did not match any variant of untagged enum Executor", ""},
        {R"({command = {}})", "data did not match any variant of untagged enum Executor", ""},
        {R"({command = array({})})", R"({"command":[],"cwd":null,"env":{}})",
         "command must be a nonempty argv array without NULs"},
        {R"({command = {""}})", R"({"command":[""],"cwd":null,"env":{}})",
         "command must be a nonempty argv array without NULs"},
        {R"({command = {"a"}, env = {["A=B"] = "x"}})", R"({"command":["a"],"cwd":null,"env":{"A=B":"x"}})",
         "invalid command environment"},
        {R"({command = {"a"}, env = {A = 1}})", "data did not match any variant of untagged enum Executor", ""},
        {R"({url = "http://x"})", R"({"headers":{},"url":"http://x"})", ""},
        {R"({url = "https://x", headers = {h = "v"}})", R"({"headers":{"h":"v"},"url":"https://x"})", ""},
        {R"({url = "ftp://x"})", R"({"headers":{},"url":"ftp://x"})", "executor URL must use http or https"},
        {R"({inline = "key"})", R"({"inline":"key"})", ""},
        {R"({container = "img"})", R"({"container":"img","warm":false})", ""},
        {R"({container = "img", warm = true})", R"({"container":"img","warm":true})", ""},
        {R"({container = "img", warm = 1})", "data did not match any variant of untagged enum Executor", ""},
        {R"({container = "  "})", R"({"container":"  ","warm":false})",
         "RIE executor requires a nonempty container image name"},
        {R"({})", "data did not match any variant of untagged enum Executor", ""},
        {R"({"echo", "hi"})", "data did not match any variant of untagged enum Executor", ""},
        {R"(nil)", "data did not match any variant of untagged enum Executor", ""},
        {R"(function() end)", "unsupported value type `function`", ""},
    };
    auto state = server::lua::open_state();
    lua_State* L = state.get();
    lua_register(L, "array", mark_as_array);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lua);
        ASSERT_EQ(luaL_loadstring(L, (std::string("return ") + c.lua).c_str()), LUA_OK);
        ASSERT_TRUE(server::lua::pcall(L, 0, 1));
        // What the setup functions hand Lambda: the Lua value as JSON, read
        // by Lambda's executor reader.
        auto document = server::lua::to_json(L, -1);
        auto read = document ? lambda::executor::read_Executor(*document)
                             : std::expected<lambda::Executor, std::string>(std::unexpected(document.error()));
        lua_pop(L, 1);
        if (!read) {
            EXPECT_EQ(read.error(), c.read);
            continue;
        }
        boost::json::object written = lambda::executor::write_Executor(*read);
        EXPECT_EQ(protocol::json::write(written), c.read);
        auto bad = lambda::executor::validate_executor(*read);
        EXPECT_EQ(bad.value_or(""), c.validated);
    }
}

TEST(SetupReplies, ReplyStatusAndBodyDecideTheResult) {
    core::Response empty;
    empty.status = 204;
    EXPECT_TRUE(setup::response_json_or_error(empty)->is_null());
    core::Response ok;
    ok.body = R"({"a":[]})";
    EXPECT_EQ(protocol::json::write(*setup::response_json_or_error(ok)), R"({"a":[]})");
    core::Response garbled;
    garbled.body = "{";
    EXPECT_FALSE(setup::response_json_or_error(garbled));
    core::Response failed;
    failed.status = 404;
    failed.body = "nope\xff";
    EXPECT_EQ(setup::response_json_or_error(failed).error(), "AWS request failed (404): nope\xEF\xBF\xBD");
}

}  // namespace
