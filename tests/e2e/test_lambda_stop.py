"""A stop while a function runs: SIGINT (or SIGTERM) while a 30 s command
runs under a 60 s timeout ends its run at the end of the stop grace (SIGTERM,
then SIGKILL for one that ignores it), the server exits well before the run
would have, and what was acknowledged before the signal is there at the next
start; a queued run cut so is retried there, a direct one recorded failed. A
second signal ends the server at once, as safe for the data as kill -9. A
queued run ended by either, a command's or a Lua handler's of the setup
script, runs exactly once more after the next start, and a cut last attempt
not at all. A stop ends an HTTP endpoint's run at the end of the grace, its
connection closed then; and a cut run runs after the next start with what
that start's setup binds to its function, or, bound to nothing, fails at
once in the words a new invocation gets."""
import json
import os
import queue
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from harness import ACCOUNT, REGION, Server
from test_lambda_runs import wait_for

# The stop grace, and what a run still going then is given between SIGTERM
# and SIGKILL, as the README says.
GRACE = 2.0
KILL_AFTER = 1.0
# Room past those for the services' stop and the store's close on a loaded
# machine; still far below the 30 s a run that holds the stop would take.
ROOM = 4.0
# What an HTTP endpoint's run cut at the end of the grace may take past it,
# on a loaded machine, until the endpoint sees its connection closed. The
# cut is at once; the build before waited for libcurl's next progress call,
# which comes once a second while nothing moves, and its endpoint saw the
# close a second after the grace.
CLOSE_ROOM = 0.75

SWITCH_ARN = f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:switch"
UNBOUND = f"No local executor bound to {SWITCH_ARN}; bind one with Lua setup"

# The command: writes who it is (pid and invocation id) where the event says,
# through a rename so that the test never reads half of it, then sleeps. Run
# again with the same file (a retry) it answers at once.
PROGRAM = r'''
import json, os, signal, sys, time
event = json.load(sys.stdin)
path = event["pid_file"]
again = os.path.exists(path)
if event.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(path + ".tmp", "w") as f:
    json.dump({"pid": os.getpid(), "request_id": os.environ["VELK_INVOCATION_ID"], "again": again}, f)
os.replace(path + ".tmp", path)
if not again:
    time.sleep(30)
print(json.dumps({"again": again}))
'''

# A run that counts itself: each run adds a line to the file the event
# names (its invocation id, whether a run came before it, and the argument
# its command was bound with, if any) as it begins.
# The first `fail_runs` runs (none unless the event says) fail at once, the
# next runs for 30 s, a later one answers at once. The command and the Lua
# handler behave the same.
COUNTED = r'''
import json, os, sys, time
event = json.load(sys.stdin)
try:
    with open(event["runs_file"]) as f:
        before = len(f.readlines())
except FileNotFoundError:
    before = 0
with open(event["runs_file"], "a") as f:
    line = {"request_id": os.environ["VELK_INVOCATION_ID"], "again": before > 0}
    if len(sys.argv) > 1:
        line["bound"] = sys.argv[1]
    f.write(json.dumps(line) + "\n")
if before < event.get("fail_runs", 0):
    sys.exit(1)
if before == event.get("fail_runs", 0):
    time.sleep(30)
print(json.dumps({"again": before > 0}))
'''

SCRIPT = r'''
local function looper(event, context)
    local before = 0
    local seen = io.open(event.runs_file, "r")
    if seen then
        for _ in seen:lines() do before = before + 1 end
        seen:close()
    end
    local f = assert(io.open(event.runs_file, "a"))
    f:write(string.format('{"request_id": "%s", "again": %s}\n', context.request_id, tostring(before > 0)))
    f:close()
    local fail_runs = event.fail_runs or 0
    if before < fail_runs then error("failing on purpose") end
    if before == fail_runs then
        local stop = os.time() + 30
        while os.time() < stop do end
    end
    return {again = before > 0}
end
velk.lambda.function_("sleeper", {executor = {command = {"python3", velk.vars.dir .. "/fn.py"}}, timeout = 60})
velk.lambda.function_("counted", {executor = {command = {"python3", velk.vars.dir .. "/counted.py"}}, timeout = 60})
velk.lambda.function_("looper", {timeout = 60, handler = looper})
-- "switch" is bound as this start's variables say, or, without them, not
-- at all (it stays deployed from an earlier start).
local switch = velk.vars.switch
if switch == "command" then
    velk.lambda.function_("switch", {timeout = 60,
        executor = {command = {"python3", velk.vars.dir .. "/counted.py", velk.vars.arg}}})
elseif switch == "url" then
    velk.lambda.function_("switch", {timeout = 60, executor = {url = velk.vars.url}})
elseif switch == "lua" then
    velk.lambda.function_("switch", {timeout = 60, handler = looper})
end
'''


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def runs_of(path):
    """The runs written to `path` so far (whole lines only)."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1]]


class Endpoint:
    """An HTTP executor's endpoint on a port of its own. Each request is put
    on `requests` as it arrives: its invocation id, its event and whether
    the endpoint held it. A held request is never answered: the endpoint
    waits for its connection's end and puts on `closed` when (on the
    monotonic clock) that came, or None if it had not come in 60 s. The
    others are answered at once with {"endpoint": name}."""

    def __init__(self, test, name, hold):
        self.name = name
        self.hold = hold
        self.requests = queue.Queue()
        self.closed = queue.Queue()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/invoke"
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.sock.close)

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            conn.settimeout(60)
            data = b""
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        data += chunk
                    head, _, rest = data.partition(b"\r\n\r\n")
                    fields = {}
                    for line in head.decode("latin-1").split("\r\n")[1:]:
                        name, _, value = line.partition(":")
                        fields[name.strip().lower()] = value.strip()
                    length = int(fields.get("content-length", "0"))
                    while len(rest) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        rest += chunk
                    body, data = rest[:length], rest[length:]
                    self.requests.put({"request_id": fields.get("x-velk-invocation-id"),
                                       "event": json.loads(body), "held": self.hold})
                    if self.hold:
                        try:
                            while conn.recv(65536):
                                pass
                            self.closed.put(time.monotonic())
                        except socket.timeout:
                            self.closed.put(None)
                        return
                    answer = json.dumps({"endpoint": self.name}).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                 b"content-length: %d\r\n\r\n%s" % (len(answer), answer))
            except (OSError, ValueError):
                return

    def next_request(self, timeout=30):
        try:
            return self.requests.get(timeout=timeout)
        except queue.Empty:
            return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class LambdaStopTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="velk-stop-")
        self.addCleanup(tmp.cleanup)
        self.dir = os.path.realpath(tmp.name)
        with open(os.path.join(self.dir, "fn.py"), "w") as f:
            f.write(PROGRAM)
        with open(os.path.join(self.dir, "counted.py"), "w") as f:
            f.write(COUNTED)
        self.script = os.path.join(self.dir, "setup.lua")
        with open(self.script, "w") as f:
            f.write(SCRIPT)
        self.data = os.path.join(self.dir, "data")

    def start(self, **variables):
        sets = [a for k, v in variables.items() for a in ("--set", f"{k}={v}")]
        server = Server("--setup", self.script, "--set", f"dir={self.dir}", *sets, data_dir=self.data,
                        ephemeral=False)
        self.addCleanup(server.close)
        return server.start()

    def write_data(self, server):
        """Data the server acknowledges before the signal."""
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="kept")["QueueUrl"]
        sqs.send_message(QueueUrl=url, MessageBody="before the stop")
        s3 = server.client("s3")
        s3.create_bucket(Bucket="kept")
        s3.put_object(Bucket="kept", Key="object", Body=b"before the stop")

    def assert_data_kept(self, server):
        sqs = server.client("sqs")
        url = sqs.get_queue_url(QueueName="kept")["QueueUrl"]
        got = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=1)["Messages"]
        self.assertEqual([m["Body"] for m in got], ["before the stop"])
        self.assertEqual(server.client("s3").get_object(Bucket="kept", Key="object")["Body"].read(),
                         b"before the stop")

    def begin_run(self, server, kind, ignore_term):
        """Invokes the sleeper (`kind`: "sync" or "async") and returns once
        its command runs: its pid and invocation id."""
        pid_file = os.path.join(self.dir, f"run-{uuid.uuid4()}")
        payload = json.dumps({"pid_file": pid_file, "ignore_term": ignore_term}).encode()
        lam = server.client("lambda", read_timeout=120)
        if kind == "sync":
            # The call is cut with its connection at the end of the grace.
            caller = threading.Thread(target=lambda: self.swallow(lam.invoke, FunctionName="sleeper",
                                                                  Payload=payload), daemon=True)
            caller.start()
            self.addCleanup(caller.join, 30)
        else:
            self.assertEqual(lam.invoke(FunctionName="sleeper", InvocationType="Event",
                                        Payload=payload)["StatusCode"], 202)
        run = wait_for(lambda: read_json(pid_file), timeout=30)
        self.assertTrue(run, "the command never started:\n" + server.output())
        self.assertTrue(alive(run["pid"]))
        return pid_file, run

    @staticmethod
    def swallow(call, **kwargs):
        try:
            call(**kwargs)
        except Exception:
            pass

    def signal_and_wait(self, server, sig=signal.SIGINT):
        started = time.monotonic()
        server.proc.send_signal(sig)
        try:
            code = server.proc.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - started
        # Its log then holds all it printed: the last lines too, which the
        # harness may not have copied yet as the process ends.
        server.stop()
        return code, took

    def invocation(self, server, request_id):
        status, _, data = server.request("GET", "/velk-api/lambda/invocations")
        self.assertEqual(status, 200)
        rows = [r for r in json.loads(data)["invocations"] if r["id"] == request_id]
        return rows[0] if rows else None

    def test_a_stop_ends_a_running_command(self):
        cases = [("sync", False, signal.SIGINT), ("async", True, signal.SIGINT), ("async", False, signal.SIGTERM)]
        for kind, ignore_term, sig in cases:
            with self.subTest(kind=kind, ignore_term=ignore_term, signal=sig.name):
                if os.path.exists(self.data):
                    subprocess.run(["rm", "-rf", self.data], check=True)
                server = self.start()
                self.write_data(server)
                pid_file, run = self.begin_run(server, kind, ignore_term)

                code, took = self.signal_and_wait(server, sig)
                output = server.output()
                bound = GRACE + (KILL_AFTER if ignore_term else 0) + ROOM
                self.assertEqual(code, 0, output[-3000:])
                self.assertLess(took, bound, f"exit {took:.2f} s after {sig.name}:\n{output[-3000:]}")
                self.assertFalse(alive(run["pid"]), "the command outlived the server")
                stopped = [l for l in output.splitlines() if "stop grace" in l and run["request_id"] in l]
                self.assertTrue(stopped, output[-3000:])
                self.assertIn("function=sleeper", stopped[0])
                killed = [l for l in output.splitlines() if "SIGKILL" in l and run["request_id"] in l]
                self.assertEqual(bool(killed), ignore_term, output[-3000:])
                server.stop()

                # The data directory is free and whole; the cut run is a
                # failed attempt: a direct one stays failed, a queued one is
                # run again.
                server = self.start()
                self.assert_data_kept(server)
                row = wait_for(lambda: (lambda r: r if r and r["state"] in ("succeeded", "failed") else None)(
                    self.invocation(server, run["request_id"])))
                self.assertIsNotNone(row, server.output()[-3000:])
                if kind == "sync":
                    self.assertEqual((row["state"], row["attempts"]), ("failed", 1))
                    self.assertEqual(row["result"]["errorMessage"], "Function stopped: the server is shutting down")
                else:
                    self.assertEqual((row["state"], row["attempts"], row["result"]), ("succeeded", 2, {"again": True}))
                    self.assertTrue(read_json(pid_file)["again"])
                server.stop()

    def test_a_second_signal_ends_the_server_at_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                if os.path.exists(self.data):
                    subprocess.run(["rm", "-rf", self.data], check=True)
                server = self.start()
                self.write_data(server)
                # It ignores SIGTERM: without the second signal the stop
                # would take the grace and the kill's bound.
                _, run = self.begin_run(server, "sync", True)
                mark = server.lines_printed()
                server.proc.send_signal(signal.SIGINT)
                server.wait_for_lines("signal received", since=mark)
                code, took = self.signal_and_wait(server, sig)
                output = server.output()
                self.assertEqual(code, 128 + sig, output[-3000:])
                self.assertLess(took, GRACE, f"exit {took:.2f} s after the second signal:\n{output[-3000:]}")
                self.assertIn("second stop signal", output)
                # Its keeper ends the command once the server is gone.
                self.assertTrue(wait_for(lambda: not alive(run["pid"])), "the command outlived the server")
                server.stop()

                server = self.start()
                self.assert_data_kept(server)
                server.stop()

    # Each is ended by one signal (the run cut at the end of the grace: a
    # failed attempt) or by two (the process ends at once, as after kill -9:
    # the run was never seen to end, and its row is queued again with the
    # attempts it had). The attempts the run after the start is recorded as.
    STOPS = [("SIGINT", [signal.SIGINT], 0, 2), ("SIGTERM", [signal.SIGTERM], 0, 2),
             ("SIGINT twice", [signal.SIGINT, signal.SIGINT], 128 + signal.SIGINT, 1)]

    def queue_and_stop(self, function, signals, status, fail_runs=0, variables=None):
        """Queues a run of `function` that fails `fail_runs` times first,
        stops the server with `signals` once the run after those has begun,
        and returns its runs file and invocation id."""
        server = self.start(**(variables or {}))
        runs_file = os.path.join(self.dir, f"runs-{uuid.uuid4()}")
        payload = json.dumps({"runs_file": runs_file, "fail_runs": fail_runs}).encode()
        lam = server.client("lambda")
        self.assertEqual(lam.invoke(FunctionName=function, InvocationType="Event", Payload=payload)["StatusCode"], 202)
        # The run has begun once it has written its line.
        runs = wait_for(lambda: (lambda r: r if len(r) > fail_runs else None)(runs_of(runs_file)), timeout=30)
        self.assertEqual(len(runs or []), fail_runs + 1, server.output()[-3000:])
        request_id = runs[0]["request_id"]

        mark = server.lines_printed()
        for sig in signals[:-1]:
            server.proc.send_signal(sig)
            server.wait_for_lines("signal received", since=mark)
        code, _ = self.signal_and_wait(server, signals[-1])
        output = server.output()
        self.assertEqual(code, status, output[-3000:])
        if len(signals) == 1:
            stopped = [l for l in output.splitlines() if "stop grace" in l and request_id in l]
            self.assertTrue(stopped, output[-3000:])
            self.assertIn(f"function={function}", stopped[0])
        server.stop()
        return runs_file, request_id

    def finished(self, server, request_id):
        row = wait_for(lambda: (lambda r: r if r and r["state"] in ("succeeded", "failed") else None)(
            self.invocation(server, request_id)))
        self.assertIsNotNone(row, server.output()[-3000:])
        return row

    def test_a_cut_queued_run_runs_exactly_once_more(self):
        # "counted" runs a command, "looper" a Lua handler of the setup
        # script.
        for function in ("counted", "looper"):
            for stop, signals, status, attempts in self.STOPS:
                with self.subTest(function=function, stop=stop):
                    if os.path.exists(self.data):
                        subprocess.run(["rm", "-rf", self.data], check=True)
                    runs_file, request_id = self.queue_and_stop(function, signals, status)

                    # It runs once more, and succeeds.
                    server = self.start()
                    row = self.finished(server, request_id)
                    self.assertEqual((row["state"], row["attempts"], row["result"]),
                                     ("succeeded", attempts, {"again": True}),
                                     f"{row}\n{server.output()[-3000:]}")
                    self.assertEqual(runs_of(runs_file), [{"request_id": request_id, "again": False},
                                                          {"request_id": request_id, "again": True}])
                    server.stop()

    def test_a_cut_last_attempt_fails_for_good(self):
        # Two failed runs, then the third and last is cut by the grace:
        # nothing runs it after the start.
        for function in ("counted", "looper"):
            for stop, signals, status, _ in self.STOPS[:2]:
                with self.subTest(function=function, stop=stop):
                    if os.path.exists(self.data):
                        subprocess.run(["rm", "-rf", self.data], check=True)
                    runs_file, request_id = self.queue_and_stop(function, signals, status, fail_runs=2)

                    server = self.start()
                    row = self.finished(server, request_id)
                    self.assertEqual((row["state"], row["attempts"], row["result"]),
                                     ("failed", 3, {"errorMessage": "Function stopped: the server is shutting down",
                                                 "errorType": "ExecutorError"}),
                                     f"{row}\n{server.output()[-3000:]}")
                    self.assertEqual(len(runs_of(runs_file)), 3)
                    server.stop()

    def test_a_stop_ends_an_http_endpoints_run_at_the_end_of_the_grace(self):
        endpoint = Endpoint(self, "held", hold=True)
        for kind in ("sync", "async"):
            with self.subTest(kind=kind):
                if os.path.exists(self.data):
                    subprocess.run(["rm", "-rf", self.data], check=True)
                server = self.start(switch="url", url=endpoint.url)
                lam = server.client("lambda", read_timeout=120)
                payload = json.dumps({"kind": kind}).encode()
                if kind == "sync":
                    caller = threading.Thread(target=lambda: self.swallow(lam.invoke, FunctionName="switch",
                                                                          Payload=payload), daemon=True)
                    caller.start()
                    self.addCleanup(caller.join, 30)
                else:
                    self.assertEqual(lam.invoke(FunctionName="switch", InvocationType="Event",
                                                Payload=payload)["StatusCode"], 202)
                got = endpoint.next_request()
                self.assertIsNotNone(got, server.output()[-3000:])
                self.assertEqual(got["event"], {"kind": kind})
                # 0.2 s into the run, where the build before kept it longest
                # past the grace; nothing is waited for.
                time.sleep(0.2)
                signalled = time.monotonic()
                code, took = self.signal_and_wait(server)
                output = server.output()
                self.assertEqual(code, 0, output[-3000:])
                # The endpoint, which never answers, saw its connection
                # closed: by the cut at the end of the grace, not by the
                # process's end.
                try:
                    closed = endpoint.closed.get(timeout=60)
                except queue.Empty:
                    closed = None
                self.assertIsNotNone(closed, "the endpoint's connection stayed open:\n" + output[-3000:])
                self.assertLess(closed - signalled, GRACE + CLOSE_ROOM,
                                f"closed {closed - signalled:.2f} s after SIGINT:\n{output[-3000:]}")
                self.assertLess(took, GRACE + ROOM, f"exit {took:.2f} s after SIGINT:\n{output[-3000:]}")
                lines = [l for l in output.splitlines() if got["request_id"] in l]
                self.assertTrue([l for l in lines if "stop grace" in l and "its HTTP request is aborted" in l],
                                output[-3000:])
                # The log says what becomes of the run.
                fate = "recorded failed" if kind == "sync" else "queued again for the next start, attempt 1 of 3"
                self.assertTrue([l for l in lines if fate in l], output[-3000:])
                server.stop()

    def test_a_cut_run_runs_again_with_what_the_next_start_binds(self):
        held = Endpoint(self, "old", hold=True)
        fresh = Endpoint(self, "new", hold=False)
        command = lambda arg: {"switch": "command", "arg": arg}
        # How the first start binds "switch" and how the next one does; the
        # next start's binding is what runs the cut run again, or, bound to
        # nothing, the run fails at once and nothing runs.
        cases = [("a command, then another", command("v1"), command("v2")),
                 ("a URL, then another", {"switch": "url", "url": held.url}, {"switch": "url", "url": fresh.url}),
                 ("a command, then a URL", command("v1"), {"switch": "url", "url": fresh.url}),
                 ("a command, then none", command("v1"), {}),
                 ("a URL, then none", {"switch": "url", "url": held.url}, {}),
                 ("a Lua handler, then none", {"switch": "lua"}, {})]
        for name, first, then in cases:
            with self.subTest(name):
                if os.path.exists(self.data):
                    subprocess.run(["rm", "-rf", self.data], check=True)
                server = self.start(**first)
                runs_file = os.path.join(self.dir, f"runs-{uuid.uuid4()}")
                lam = server.client("lambda")
                self.assertEqual(lam.invoke(FunctionName="switch", InvocationType="Event",
                                            Payload=json.dumps({"runs_file": runs_file}).encode())["StatusCode"], 202)
                if first["switch"] == "url":
                    got = held.next_request()
                    self.assertIsNotNone(got, server.output()[-3000:])
                    request_id = got["request_id"]
                else:
                    runs = wait_for(lambda: runs_of(runs_file), timeout=30)
                    self.assertTrue(runs, server.output()[-3000:])
                    request_id = runs[0]["request_id"]
                before = runs_of(runs_file)
                code, _ = self.signal_and_wait(server)
                self.assertEqual(code, 0, server.output()[-3000:])
                server.stop()

                server = self.start(**then)
                row = self.finished(server, request_id)
                output = server.output()
                if then.get("switch") == "command":
                    self.assertEqual((row["state"], row["attempts"], row["result"]), ("succeeded", 2, {"again": True}),
                                     f"{row}\n{output[-3000:]}")
                    self.assertEqual(runs_of(runs_file)[len(before):],
                                     [{"request_id": request_id, "again": True, "bound": then["arg"]}])
                elif then.get("switch") == "url":
                    self.assertEqual((row["state"], row["attempts"], row["result"]),
                                     ("succeeded", 2, {"endpoint": "new"}), f"{row}\n{output[-3000:]}")
                    got = fresh.next_request(timeout=0)
                    self.assertEqual((got or {}).get("request_id"), request_id)
                    self.assertEqual(runs_of(runs_file), before)
                else:
                    self.assertEqual((row["state"], row["attempts"], row["result"]),
                                     ("failed", 1, {"errorMessage": UNBOUND, "errorType": "ExecutorError"}),
                                     f"{row}\n{output[-3000:]}")
                    self.assertEqual(runs_of(runs_file), before)
                    fate = [l for l in output.splitlines() if request_id in l and "failed for good" in l]
                    self.assertTrue(fate, output[-3000:])
                    self.assertIn(UNBOUND, fate[0])
                    # The words a new invocation gets at this start.
                    with self.assertRaises(Exception) as refused:
                        server.client("lambda").invoke(FunctionName="switch", InvocationType="Event", Payload=b"{}")
                    self.assertEqual(refused.exception.response["Error"]["Message"], UNBOUND)
                # Nothing else reached the endpoints.
                self.assertIsNone(held.next_request(timeout=0))
                self.assertIsNone(fresh.next_request(timeout=0))
                server.stop()


if __name__ == "__main__":
    unittest.main()
