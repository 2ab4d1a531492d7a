"""What a user's script or function does never takes the server with it:
Lua stuck inside one C call (a backtracking pattern, a huge concatenation)
ends at its deadline with its error and the next callback is served at
once; an inline handler is held to its function's memory size; a stop
ends the server within its bound whatever Lua runs, during start-up too;
a command's log never fails its run; a handler's text that is not UTF-8
is answered as U+FFFD."""
import base64
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import boto3
from botocore.config import Config

from harness import SERVER, Server, assert_peak_growth_below, reset_peak_memory, sanitized

BACKTRACK = 'string.find(string.rep("a", 40), string.rep("a*", 30) .. "b")'

SETUP = """
velk.sqs.queue("q")
local function mark(name) local f = io.open(velk.vars.dir .. "/" .. name, "w") f:write("1") f:close() end
velk.intercept_request("sqs", "GetQueueAttributes", function(req, ctx) return %(backtrack)s end)
velk.intercept_request("sqs", "ListQueueTags", function(req, ctx)
  local s = string.rep("x", 1 << 20) while true do s = s .. s end
end)
velk.intercept_request("sqs", "ListQueues", function(req, ctx)
  return {status = 200, headers = {["content-type"] = "application/x-amz-json-1.0"}, body = '{"QueueUrls":["intercepted"]}'}
end)
velk.lambda.function_("stuck", {handler = function(event, ctx) return %(backtrack)s end})
velk.lambda.function_("stuck-long", {timeout = 60, handler = function(event, ctx) mark("stuck-long") return %(backtrack)s end})
velk.lambda.function_("doubling", {memory_size = 128, handler = function(event, ctx)
  local s = "x" for i = 1, 40 do s = s .. s end return #s
end})
velk.lambda.function_("waiting", {timeout = 120, handler = function(event, ctx)
  os.execute("echo $$ > " .. velk.vars.dir .. "/waiting.pid; exec sleep 60")
end})
velk.lambda.function_("plain", {handler = function(event, ctx) return {ok = true, memory = ctx.memory_size} end})
velk.lambda.function_("bytes", {handler = function(event, ctx) return "\\255\\254" end})
velk.lambda.function_("noisy", {executor = {command = {%(python)s, "-c",
  "import sys; sys.stdin.read(); sys.stderr.write('x' * (7 << 20)); sys.stderr.flush(); print('{\\"e\\":7}')"}}})
""" % {"backtrack": BACKTRACK, "python": json.dumps(sys.executable)}

# A stop's bound: the 2 s grace, 2 s more at most for what still runs then,
# and room for a busy machine.
STOP_BOUND = 2 + 2 + 6


def one_attempt(server, service):
    return boto3.client(service, endpoint_url=server.endpoint, region_name="us-east-1",
                        aws_access_key_id="test", aws_secret_access_key="test",
                        config=Config(retries={"total_max_attempts": 1}, read_timeout=60))


def limit_address_space(pid):
    """Holds the server to 2 GiB of address space above what it has mapped,
    so that a Lua allocation without a bound fails there instead of taking
    the machine. AddressSanitizer maps terabytes of shadow and checks the
    memory itself, so its build runs without."""
    if sanitized(pid):
        return
    with open(f"/proc/{pid}/status") as f:
        size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    limit = size + (2 << 30)
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, limit))


class LuaBoundsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="velk-lua-bounds-")
        path = os.path.join(self.dir.name, "setup.lua")
        with open(path, "w") as f:
            f.write(SETUP)
        self.server = Server("--setup", path, "--set", f"dir={self.dir.name}").start()
        limit_address_space(self.server.proc.pid)
        self.sqs = one_attempt(self.server, "sqs")
        self.lam = one_attempt(self.server, "lambda")
        self.url = self.sqs.get_queue_url(QueueName="q")["QueueUrl"]

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def invoke(self, name, **kwargs):
        out = self.lam.invoke(FunctionName=name, Payload=b"{}", **kwargs)
        return out, out["Payload"].read()

    def assert_served_normally(self):
        self.assertEqual(self.sqs.list_queues()["QueueUrls"], ["intercepted"])
        out, body = self.invoke("plain")
        self.assertNotIn("FunctionError", out)
        self.assertEqual(json.loads(body), {"ok": True, "memory": 128})

    def test_lua_stuck_in_one_c_call_ends_at_its_deadline_and_the_next_is_served(self):
        began = time.monotonic()
        with self.assertRaises(self.sqs.exceptions.ClientError) as caught:
            self.sqs.get_queue_attributes(QueueUrl=self.url, AttributeNames=["All"])
        self.assertEqual(caught.exception.response["Error"]["Message"], "Lua callback timed out")
        self.assertLess(time.monotonic() - began, 1 + 5)
        self.assert_served_normally()

        with self.assertRaises(self.sqs.exceptions.ClientError) as caught:
            self.sqs.list_queue_tags(QueueUrl=self.url)
        self.assertEqual(caught.exception.response["Error"]["Message"], "Lua callback ran out of memory")
        self.assert_served_normally()

        began = time.monotonic()
        out, body = self.invoke("stuck")
        self.assertEqual(out["FunctionError"], "Unhandled")
        self.assertEqual(json.loads(body)["errorMessage"], "Function timed out after 3 seconds")
        self.assertLess(time.monotonic() - began, 3 + 5)
        self.assert_served_normally()

    def test_a_handler_past_its_memory_size_fails_as_aws_answers_and_the_server_stays(self):
        since = reset_peak_memory(self.server.proc.pid)
        out, body = self.invoke("doubling")
        self.assertEqual(out["FunctionError"], "Unhandled")
        error = json.loads(body)
        self.assertEqual(error["errorType"], "Runtime.OutOfMemory")
        self.assertRegex(error["errorMessage"], r"^RequestId: \S+ Error: Runtime exited with error: signal: killed$")
        # 128 MiB for the handler's strings, one copy more while the last
        # concatenation is refused, and room for the server's own.
        assert_peak_growth_below(self, self.server.proc.pid, since, 512 << 20, "a handler of 128 MiB")
        self.assert_served_normally()

    def invoke_in_background(self, name, started):
        """Invokes `name` on a thread of its own and returns that thread once
        the file `started` (which the handler writes first) has content."""
        caller = threading.Thread(target=lambda: self.swallow(lambda: self.invoke(name)), daemon=True)
        caller.start()
        path = os.path.join(self.dir.name, started)

        def written():
            try:
                with open(path) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None

        deadline = time.monotonic() + 30
        while not written() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(written(), f"the handler of {name} never ran")
        return caller

    def sigterm_ends_the_server(self):
        began = time.monotonic()
        self.server.proc.send_signal(signal.SIGTERM)
        try:
            status = self.server.proc.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            self.fail(f"one SIGTERM did not end the server within {STOP_BOUND} s:\n" + self.server.output())
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - began, STOP_BOUND)

    def test_one_sigterm_ends_the_server_while_a_handler_is_stuck_in_a_pattern(self):
        caller = self.invoke_in_background("stuck-long", "stuck-long")
        self.sigterm_ends_the_server()
        caller.join(60)

    def test_the_stop_ends_the_process_when_lua_waits_in_the_system(self):
        # A handler in os.execute is out of every Lua check and holds the
        # setup state's call lock; the process ends all the same, once its
        # last handles of the state are let go or 2 s after the grace.
        caller = self.invoke_in_background("waiting", "waiting.pid")
        with open(os.path.join(self.dir.name, "waiting.pid")) as f:
            sleeper = int(f.read())
        self.addCleanup(lambda: self.swallow(lambda: os.kill(sleeper, signal.SIGKILL)))
        self.sigterm_ends_the_server()
        # The command the handler waits for goes too, and with it what it
        # holds of the server (the client's connection ends).
        self.swallow(lambda: os.kill(sleeper, signal.SIGKILL))
        caller.join(60)

    @staticmethod
    def swallow(call):
        try:
            call()
        except Exception:
            pass

    def test_a_commands_log_is_cut_and_never_fails_its_run(self):
        out, body = self.invoke("noisy", LogType="Tail")
        self.assertNotIn("FunctionError", out, body)
        self.assertEqual(json.loads(body), {"e": 7})
        self.assertEqual(base64.b64decode(out["LogResult"]), b"x" * 4096)
        # The run's log keeps its last MiB, and says what was cut before it.
        events = self.server.client("logs").filter_log_events(logGroupName="/aws/lambda/noisy")["events"]
        self.assertEqual([e["message"] for e in events],
                         [f"[velk cut the first {(7 << 20) - (1 << 20)} bytes of this run's log; its last "
                          f"{1 << 20} bytes follow]", "x" * (1 << 20)])

    def test_a_handlers_text_that_is_not_utf8_is_answered_as_replacement_characters(self):
        out, body = self.invoke("bytes")
        self.assertNotIn("FunctionError", out)
        self.assertEqual(json.loads(body.decode("utf-8")), "\ufffd\ufffd")


class SetupScriptStopTest(unittest.TestCase):
    """A stop while the setup script runs: the process is not the script's."""

    def start(self, script):
        self.dir = tempfile.TemporaryDirectory(prefix="velk-setup-stop-")
        self.addCleanup(self.dir.cleanup)
        path = os.path.join(self.dir.name, "setup.lua")
        mark = os.path.join(self.dir.name, "running")
        with open(path, "w") as f:
            f.write(f'local f = io.open({json.dumps(mark)}, "w") f:close()\n{script}\n')
        log = open(os.path.join(self.dir.name, "server.log"), "wb")
        self.addCleanup(log.close)
        # Standard input stays open and unwritten: a script that reads it
        # waits in the system, where no Lua check reaches it.
        proc = subprocess.Popen([SERVER, "--ephemeral", "--port", "0", "--setup", path], stdin=subprocess.PIPE,
                                stdout=log, stderr=subprocess.STDOUT, cwd=self.dir.name)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.addCleanup(proc.stdin.close)
        deadline = time.monotonic() + 60
        while not os.path.exists(mark) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(mark), "the setup script never ran")
        return proc

    def output(self):
        with open(os.path.join(self.dir.name, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, proc, bound):
        try:
            return proc.wait(bound)
        except subprocess.TimeoutExpired:
            self.fail(f"the server still runs {bound} s after the signal:\n" + self.output())

    def test_one_sigint_stops_an_endless_script_and_start_up(self):
        proc = self.start("while true do end")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(self.wait(proc, STOP_BOUND), 0, self.output())
        self.assertIn("stop signal during the setup script", self.output())

    def test_two_sigints_end_the_process_at_once(self):
        proc = self.start("io.read()")
        proc.send_signal(signal.SIGINT)
        # The first is taken (its line printed) before the second is sent:
        # two signals sent together may come as one.
        deadline = time.monotonic() + 30
        while "stop signal during the setup script" not in self.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        # Well before the grace would end it.
        self.assertEqual(self.wait(proc, STOP_BOUND), 128 + signal.SIGINT, self.output())
        self.assertIn("second stop signal: exiting at once", self.output())

    def test_a_script_waiting_in_the_system_is_ended_with_the_grace(self):
        proc = self.start("io.read()")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait(proc, STOP_BOUND), 128 + signal.SIGTERM, self.output())
        self.assertIn("the setup script still runs at the end of the stop grace", self.output())


if __name__ == "__main__":
    unittest.main()
