"""Lua stuck inside one C function of the standard library, where stock Lua
runs no hook: a table.move over a huge range, a finalizer that loops and a
gsub replacement that copies for ever. Each ends at its deadline in an
inline handler, an interceptor and a service written in Lua, and a trivial
call after it is answered. A replacement past a handler's memory is
refused with its memory given back, run after run; and a command a handler
leaves running holds neither the port nor a client's connection."""
import json
import os
import signal
import socket
import tempfile
import unittest

from harness import Server, assert_peak_growth_below, reset_peak_memory
from test_lua_bounds import one_attempt

# The code of each case, as one Lua expression statement.
STUCK = {
    "move": 'table.move({}, 1, 1e12, 2)',
    "gc": 'setmetatable({}, {__gc = function() while true do end end}) collectgarbage()',
    "gsub": 'string.gsub(("a"):rep(1 << 20), "", ("%0"):rep(2000))',
}

# Each case as an interceptor of its own SQS operation.
OPERATIONS = {"move": "GetQueueAttributes", "gc": "ListQueueTags", "gsub": "TagQueue"}

SETUP = "\n".join(
    ['velk.sqs.queue("q")',
     'velk.intercept_request("sqs", "ListQueues", function(req, ctx)',
     '  return {status = 200, headers = {["content-type"] = "application/x-amz-json-1.0"},',
     '          body = \'{"QueueUrls":["intercepted"]}\'}',
     'end)',
     'velk.lambda.function_("plain", {handler = function(event, ctx) return {ok = true} end})',
     'velk.lambda.function_("replace", {memory_size = 128, handler = function(event, ctx)',
     '  return #string.gsub(("a"):rep(10000), ".+", ("%0"):rep(event.copies))',
     'end})',
     'velk.lambda.function_("doubled", {memory_size = 128, handler = function(event, ctx)',
     '  local s = "x" for i = 1, event.doublings do s = s .. s end',
     '  return #string.gsub(s, event.pattern, event.with)',
     'end})',
     'velk.lambda.function_("background", {handler = function(event, ctx)',
     '  return os.execute("sleep 60 & echo $! > " .. velk.vars.dir .. "/sleep.pid")',
     'end})']
    + [f'velk.lambda.function_("{name}", {{timeout = 1, handler = function(event, ctx) {code} return 1 end}})'
       for name, code in STUCK.items()]
    + [f'velk.intercept_request("sqs", "{OPERATIONS[name]}", function(req, ctx) {code} return nil end)'
       for name, code in STUCK.items()])

SERVICE = "{\n" + "".join(f"  {name.capitalize()} = function(ctx, input) {code} return {{}} end,\n"
                          for name, code in STUCK.items()) + "  Ping = function() return {Pong = true} end,\n}\n"


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))


class LuaStuckInC(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="velk-lua-stuck-")
        setup = os.path.join(cls.dir.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        bundle = os.path.join(cls.dir.name, "bundle")
        os.mkdir(bundle)
        with open(os.path.join(bundle, "manifest.json"), "w") as f:
            json.dump({"version": 1, "services": [{"service": "stuck", "script": "stuck.lua",
                                                   "target_prefix": "Stuck.", "json_version": "1.0"}]}, f)
        with open(os.path.join(bundle, "stuck.lua"), "w") as f:
            f.write(SERVICE)
        cls.server = Server("--setup", setup, "--set", f"dir={cls.dir.name}", "--lua-services", bundle).start()
        cls.sqs = one_attempt(cls.server, "sqs")
        cls.lam = one_attempt(cls.server, "lambda")
        cls.url = cls.sqs.get_queue_url(QueueName="q")["QueueUrl"]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.dir.cleanup()

    def invoke(self, name, payload=None):
        out = self.lam.invoke(FunctionName=name, Payload=json.dumps(payload or {}).encode())
        return out, json.loads(out["Payload"].read())

    def call_service(self, operation):
        status, _, body = self.server.request("POST", "/", {"x-amz-target": "Stuck." + operation,
                                                            "content-type": "application/x-amz-json-1.0"}, b"{}",
                                              timeout=60)
        return status, json.loads(body)

    def intercepted(self, operation):
        call = {"GetQueueAttributes": lambda: self.sqs.get_queue_attributes(QueueUrl=self.url),
                "ListQueueTags": lambda: self.sqs.list_queue_tags(QueueUrl=self.url),
                "TagQueue": lambda: self.sqs.tag_queue(QueueUrl=self.url, Tags={"a": "b"})}[operation]
        with self.assertRaises(self.sqs.exceptions.ClientError) as caught:
            call()
        return caught.exception.response["Error"]["Message"]

    def test_a_handler_stuck_in_c_ends_and_the_next_is_answered(self):
        for name in STUCK:
            with self.subTest(name):
                out, body = self.invoke(name)
                self.assertEqual(out.get("FunctionError"), "Unhandled", body)
                self.assertEqual(body["errorMessage"], "Function timed out after 1 seconds")
                out, body = self.invoke("plain")
                self.assertNotIn("FunctionError", out, body)
                self.assertEqual(body, {"ok": True})

    def test_an_interceptor_stuck_in_c_ends_and_the_next_is_answered(self):
        for name, operation in OPERATIONS.items():
            with self.subTest(name):
                self.assertEqual(self.intercepted(operation), "Lua callback timed out")
                self.assertEqual(self.sqs.list_queues()["QueueUrls"], ["intercepted"])
                out, body = self.invoke("plain")
                self.assertEqual(body, {"ok": True})

    def test_a_lua_service_stuck_in_c_ends_and_the_next_is_answered(self):
        for name in STUCK:
            with self.subTest(name):
                status, body = self.call_service(name.capitalize())
                self.assertEqual(status, 500, body)
                self.assertEqual(body, {"__type": "InternalFailure", "message": "Lua service: Lua service timed out"})
                status, body = self.call_service("Ping")
                self.assertEqual((status, body), (200, {"Pong": True}))

    def test_a_replacement_past_the_memory_size_is_refused_within_the_peak(self):
        for copies in (100000, 300000):
            with self.subTest(copies=copies):
                since = reset_peak_memory(self.server.proc.pid)
                out, body = self.invoke("replace", {"copies": copies})
                self.assertEqual(out.get("FunctionError"), "Unhandled", body)
                self.assertEqual(body["errorType"], "Runtime.OutOfMemory", body)
                assert_peak_growth_below(self, self.server.proc.pid, since, 512 << 20, "a handler of 128 MiB")
                self.assertEqual(self.invoke("plain")[1], {"ok": True})

    def test_refused_replacements_give_their_memory_back(self):
        # 64 MiB of subject in a handler of 128 MiB: its replacement does
        # not fit, run after run.
        pid = self.server.proc.pid
        after = []
        for run in range(20):
            out, body = self.invoke("doubled", {"doublings": 26, "pattern": "^x", "with": "y"})
            self.assertEqual(body.get("errorType"), "Runtime.OutOfMemory", body)
            after.append(rss(pid))
        # The first runs settle the allocator's heaps; from then on it stays
        # where it is, well under one run's subject.
        self.assertLess(max(after[2:]) - after[2], 48 << 20, [a >> 20 for a in after])
        # An anchored replacement that matches nothing makes no copy.
        for run in range(3):
            out, body = self.invoke("doubled", {"doublings": 26, "pattern": "^y", "with": "z"})
            self.assertNotIn("FunctionError", out, body)
            self.assertEqual(body, 64 << 20)


class CommandsKeepNoDescriptor(unittest.TestCase):
    def test_a_command_left_running_holds_neither_the_port_nor_a_restart(self):
        tmp = tempfile.TemporaryDirectory(prefix="velk-lua-exec-")
        self.addCleanup(tmp.cleanup)
        setup = os.path.join(tmp.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        server = Server("--setup", setup, "--set", f"dir={tmp.name}").start()
        self.addCleanup(server.close)
        pid_file = os.path.join(tmp.name, "sleep.pid")

        def kill_sleeper():
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        self.addCleanup(kill_sleeper)
        # A client connection held open over the run: the command must not
        # keep it either.
        held = socket.create_connection(("127.0.0.1", server.port))
        self.addCleanup(held.close)
        lam = one_attempt(server, "lambda")
        out = lam.invoke(FunctionName="background", Payload=b"{}")
        self.assertNotIn("FunctionError", out)
        self.assertTrue(os.path.exists(pid_file))
        port = server.port
        self.assertEqual(server.stop(), 0, server.output())
        # The port is closed with the server: nothing accepts on it.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10).close()
        # The held connection was closed by the server's end: reading gives
        # its end (or a reset), never a wait.
        held.settimeout(30)
        try:
            self.assertEqual(held.recv(1), b"")
        except ConnectionResetError:
            pass
        # A restart on the same port binds it.
        again = Server("--setup", setup, "--set", f"dir={tmp.name}")
        again.args[again.args.index("--port") + 1] = str(port)
        self.addCleanup(again.close)
        again.start()
        self.assertEqual(again.port, port)
        self.assertEqual(one_attempt(again, "lambda").invoke(FunctionName="plain", Payload=b"{}")["StatusCode"], 200)


if __name__ == "__main__":
    unittest.main()
