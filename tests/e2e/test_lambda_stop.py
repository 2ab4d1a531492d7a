"""A stop while a function runs: SIGINT (or SIGTERM) while a 30 s command
runs under a 60 s timeout ends its run at the end of the stop grace (SIGTERM,
then SIGKILL for one that ignores it), the server exits well before the run
would have, and what was acknowledged before the signal is there at the next
start; a queued run cut so is retried there, a direct one recorded failed. A
second signal ends the server at once, as safe for the data as kill -9."""
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from harness import Server
from test_lambda_runs import wait_for

# The stop grace, and what a run still going then is given between SIGTERM
# and SIGKILL, as the README says.
GRACE = 2.0
KILL_AFTER = 1.0
# Room past those for the services' stop and the store's close on a loaded
# machine; still far below the 30 s a run that holds the stop would take.
ROOM = 4.0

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

SCRIPT = r'''
velk.lambda.function_("sleeper", {executor = {command = {"python3", velk.vars.dir .. "/fn.py"}}, timeout = 60})
'''


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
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
        self.script = os.path.join(self.dir, "setup.lua")
        with open(self.script, "w") as f:
            f.write(SCRIPT)
        self.data = os.path.join(self.dir, "data")

    def start(self):
        server = Server("--setup", self.script, "--set", f"dir={self.dir}", data_dir=self.data, ephemeral=False)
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
        return code, time.monotonic() - started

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


if __name__ == "__main__":
    unittest.main()
