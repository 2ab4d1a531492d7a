-- Declares everything the end-to-end tests of the setup script use. The test
-- passes the HTTP executor's URL and the pid file in --set variables.
local shapes = require("shapes")

local orders = velk.sqs.queue("orders", {
    visibility_timeout = 30,
    attributes = {VisibilityTimeout = "5", DelaySeconds = "0"},
    tags = {team = "a"},
})
velk.sqs.queue("plain")
assert(orders.arn == "arn:aws:sqs:" .. velk.region .. ":" .. velk.account_id .. ":orders")

velk.lambda.function_("echo", {
    environment = {GREETING = "hi"},
    handler = function(event, context)
        return {
            echo = event.x,
            arn = context.function_arn,
            greeting = context.environment.GREETING,
            timeout = context.timeout,
            was_null = event.n == velk.null,
            empty = velk.array({}),
        }
    end,
})
velk.lambda.function_("failing", {handler = function() error("handler failed on purpose") end})

-- The commands' functions get a minute: on a busy machine starting python3
-- alone can take longer than the default three seconds.
local roomy = 60
velk.lambda.function_("cmd-echo", {timeout = roomy, executor = shapes.command("/bin/cat")})
velk.lambda.function_("cmd-exit", {timeout = roomy, executor = shapes.command("/bin/sh", "-c", "echo oops >&2; exit 3")})
velk.lambda.function_("cmd-sleep", {
    timeout = 1,
    executor = shapes.command("/bin/sh", "-c", 'sleep 30 & echo $! > "$PID_FILE"; wait'),
})
velk.lambda.function_("cmd-env", {
    timeout = roomy,
    environment = {A = "function", B = "function"},
    executor = {
        command = {"python3", "-c", "import json, os; print(json.dumps({k: os.environ.get(k) for k in "
                                     .. "['A', 'B', 'C', 'AWS_REGION', 'AWS_LAMBDA_FUNCTION_NAME']}))"},
        env = {B = "executor", AWS_REGION = "executor", PID_FILE = velk.vars.pid_file},
    },
})
local cwd = shapes.command("python3", "-c", "import json, os; print(json.dumps(os.getcwd()))")
velk.lambda.function_("cmd-cwd", {timeout = roomy, executor = cwd})
velk.lambda.function_("cmd-cwd-relative", {timeout = roomy, executor = {command = cwd.command, cwd = "work"}})
velk.lambda.function_("cmd-log", {
    timeout = roomy,
    executor = shapes.command("/bin/sh", "-c", "(cat; echo) | sed 's/^/log line /' >&2; echo '{}'"),
})
-- Declared with a function first, then bound again from the script.
velk.lambda.function_("http", {handler = function() return "not yet bound" end})
velk.lambda.bind("http", {url = velk.vars.http_url, headers = {["x-extra"] = "from-setup"}})
velk.lambda.function_("http-fail", {executor = {url = velk.vars.http_url .. "?status=500"}})
velk.lambda.function_("http-slow", {timeout = 1, executor = {url = velk.vars.http_url .. "?sleep=3"}})

-- Any JSON service by operation name, any service by raw request.
local streams = velk.call("kinesis", "ListStreams")
assert(#streams.StreamNames == 0)
local made = velk.request("s3", "PUT", "/setup-bucket")
assert(made.status == 200, made.status)
local ok, err = pcall(velk.request, "s3", "GET", "/no-such-bucket")
assert(not ok and err:find("AWS request failed (404)", 1, true), err)

-- An EventBridge rule whose target is a function run by a command: the
-- command writes the event it was given to the file the test names.
local target = velk.lambda.function_("eb-target", {
    executor = {command = {"/bin/sh", "-c", 'cat > "$OUT_FILE.tmp" && mv "$OUT_FILE.tmp" "$OUT_FILE"; echo "{}"'},
                env = {OUT_FILE = velk.vars.event_file}},
})
velk.call("eventbridge", "PutRule", {Name = "to-command", EventPattern = '{"source":["velk.test"]}'})
local put = velk.call("events", "AWSEvents.PutTargets", {Rule = "to-command", Targets = {{Id = "1", Arn = target.arn}}})
assert(put.FailedEntryCount == 0)
