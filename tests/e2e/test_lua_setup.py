"""The trusted setup script against the real binary: what it declares (queues,
functions, executors of every local kind) is there for the AWS CLI and boto3
once the server listens, a second start declares nothing twice, and a failing
script stops start-up before the server listens."""
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

from harness import ACCOUNT, REGION, SERVER, Server, aws_cli

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup")
FN = f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:"


def copy_scripts(into):
    """The setup scripts in a directory of their own, with a `work` directory
    beside them for the relative working directory."""
    os.makedirs(os.path.join(into, "work"), exist_ok=True)
    for name in os.listdir(SCRIPTS):
        shutil.copy(os.path.join(SCRIPTS, name), into)
    return os.path.realpath(into)


class EchoHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        query = dict(p.split("=", 1) for p in self.path.partition("?")[2].split("&") if "=" in p)
        if "sleep" in query:
            time.sleep(float(query["sleep"]))
        if "status" in query:
            self.send_response(int(query["status"]))
            self.send_header("content-length", "4")
            self.end_headers()
            self.wfile.write(b"oops")
            return
        reply = json.dumps({"got": json.loads(body), "extra": self.headers.get("x-extra"),
                            "function": self.headers.get("x-velk-function-arn"),
                            "type": self.headers.get("content-type")}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return any(line.startswith("State:") and "Z" in line for line in f)
    except FileNotFoundError:
        return True


class SetupScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()
        cls.scripts = tempfile.TemporaryDirectory(prefix="velk-setup-")
        cls.dir = copy_scripts(cls.scripts.name)
        cls.pid_file = os.path.join(cls.dir, "pid")
        cls.event_file = os.path.join(cls.dir, "event.json")
        cls.server = Server("--setup", os.path.join(cls.dir, "main.lua"),
                            "--set", f"http_url=http://127.0.0.1:{cls.http.server_address[1]}/invoke",
                            "--set", f"pid_file={cls.pid_file}",
                            "--set", f"event_file={cls.event_file}",
                            env={"A": "inherited", "B": "inherited", "C": "inherited"}).start()
        cls.lam = cls.server.client("lambda")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.http.shutdown()
        cls.scripts.cleanup()

    def invoke(self, name, payload=None, **kwargs):
        out = self.lam.invoke(FunctionName=name, Payload=json.dumps(payload or {}).encode(), **kwargs)
        return out, json.loads(out["Payload"].read() or b"null")

    def test_declared_queues_are_found_by_the_cli(self):
        url = json.loads(aws_cli(self.server.endpoint, "sqs", "get-queue-url", "--queue-name", "orders").stdout)
        attrs = aws_cli(self.server.endpoint, "sqs", "get-queue-attributes", "--queue-url", url["QueueUrl"],
                        "--attribute-names", "VisibilityTimeout", "DelaySeconds")
        self.assertEqual(json.loads(attrs.stdout)["Attributes"], {"VisibilityTimeout": "30", "DelaySeconds": "0"})
        tags = aws_cli(self.server.endpoint, "sqs", "list-queue-tags", "--queue-url", url["QueueUrl"])
        self.assertEqual(json.loads(tags.stdout)["Tags"], {"team": "a"})
        listed = json.loads(aws_cli(self.server.endpoint, "sqs", "list-queues").stdout)
        self.assertEqual(sorted(u.rsplit("/", 1)[1] for u in listed["QueueUrls"]), ["orders", "plain"])

    def test_raw_requests_of_the_script_reached_their_service(self):
        self.server.client("s3").head_bucket(Bucket="setup-bucket")

    def test_an_inline_lua_function_answers_invoke(self):
        out, payload = self.invoke("echo", {"x": 1, "n": None})
        self.assertEqual(out["StatusCode"], 200)
        self.assertNotIn("FunctionError", out)
        self.assertEqual(payload, {"echo": 1, "arn": FN + "echo", "greeting": "hi", "timeout": 3, "was_null": True,
                                   "empty": []})
        config = self.lam.get_function_configuration(FunctionName="echo")
        self.assertEqual((config["Runtime"], config["Handler"], config["Timeout"], config["MemorySize"]),
                         ("provided.al2023", "external", 3, 128))
        self.assertEqual(config["Role"], f"arn:aws:iam::{ACCOUNT}:role/velk-local")
        out, payload = self.invoke("failing")
        self.assertEqual(out["FunctionError"], "Unhandled")
        self.assertIn("handler failed on purpose", payload["errorMessage"])

    def test_command_executors(self):
        out, payload = self.invoke("cmd-echo", {"hello": ["world", 2]})
        self.assertEqual((out["StatusCode"], payload), (200, {"hello": ["world", 2]}))
        self.assertNotIn("FunctionError", out)

        out, payload = self.invoke("cmd-exit", LogType="Tail")
        self.assertEqual(out["FunctionError"], "Unhandled")
        self.assertEqual(payload["errorMessage"], "Command exited with exit code: 3")

        out, payload = self.invoke("cmd-env")
        self.assertEqual(payload, {"A": "function", "B": "executor", "C": "inherited", "AWS_REGION": REGION,
                                   "AWS_LAMBDA_FUNCTION_NAME": "cmd-env"})

        self.assertEqual(self.invoke("cmd-cwd")[1], self.dir)
        self.assertEqual(self.invoke("cmd-cwd-relative")[1], os.path.join(self.dir, "work"))

    def test_a_timed_out_command_leaves_no_process_behind(self):
        started = time.monotonic()
        out, payload = self.invoke("cmd-sleep")
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(out["FunctionError"], "Unhandled")
        self.assertEqual(payload["errorMessage"], "Function timed out after 1 seconds")
        with open(self.pid_file) as f:
            pid = int(f.read())
        deadline = time.monotonic() + 5
        while not process_gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(process_gone(pid), f"process {pid} survived its function's timeout")

    def test_an_http_executor_bound_by_the_script(self):
        out, payload = self.invoke("http", {"k": "v"})
        self.assertNotIn("FunctionError", out)
        self.assertEqual(payload, {"got": {"k": "v"}, "extra": "from-setup", "function": FN + "http",
                                   "type": "application/json"})
        out, payload = self.invoke("http-fail")
        self.assertEqual(out["FunctionError"], "Unhandled")
        self.assertEqual(payload["errorMessage"], "HTTP executor returned 500 Internal Server Error")
        started = time.monotonic()
        out, payload = self.invoke("http-slow")
        self.assertLess(time.monotonic() - started, 2.5)
        self.assertEqual(payload["errorMessage"], "Function timed out after 1 seconds")

    def test_event_invocation_logs_are_found_by_filter_log_events(self):
        marker = str(uuid.uuid4())
        out = self.lam.invoke(FunctionName="cmd-log", InvocationType="Event",
                              Payload=json.dumps({"marker": marker}).encode())
        self.assertEqual(out["StatusCode"], 202)
        logs = self.server.client("logs")
        deadline = time.monotonic() + 15
        found = []
        while not found and time.monotonic() < deadline:
            try:
                found = logs.filter_log_events(logGroupName="/aws/lambda/cmd-log",
                                               filterPattern=f'"{marker}"').get("events", [])
            except logs.exceptions.ResourceNotFoundException:
                pass
            if not found:
                time.sleep(0.1)
        self.assertEqual([e["message"].strip() for e in found], ['log line {"marker":"%s"}' % marker])

    def test_an_eventbridge_rule_declared_by_the_script_runs_the_command(self):
        events = self.server.client("events")
        out = events.put_events(Entries=[{"Source": "velk.test", "DetailType": "t", "Detail": '{"k": 1}'}])
        self.assertEqual(out["FailedEntryCount"], 0)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.event_file) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(self.event_file) as f:
            event = json.load(f)
        self.assertEqual((event["source"], event["detail-type"], event["detail"]), ("velk.test", "t", {"k": 1}))


def run_to_exit(*args, timeout=30):
    """Starts the server with `args` and waits for it to end by itself."""
    tmp = tempfile.mkdtemp(prefix="velk-setup-")
    try:
        done = subprocess.run([SERVER, "--host", "127.0.0.1", "--port", "0", *args],
                              capture_output=True, text=True, timeout=timeout, cwd=tmp)
        return done
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


class SetupFailureTest(unittest.TestCase):
    def script(self, text):
        tmp = tempfile.TemporaryDirectory(prefix="velk-setup-")
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "setup.lua")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_failing_script_ends_start_up_before_listening(self):
        data = tempfile.TemporaryDirectory(prefix="velk-data-")
        self.addCleanup(data.cleanup)
        cases = [
            ('velk.sqs.queue("early")\nvelk.sqs.queue("q", {visibilty_timeout = 1})',
             "setup.lua:2: Unknown setup option: visibilty_timeout"),
            ('velk.lambda.function_("g", {})', "data did not match any variant of untagged enum Executor"),
            ('velk.lambda.function_("g", {handler = function() end, executor = {url = "http://x"}})',
             "Specify handler or executor, not both"),
            ('velk.lambda.function_("g", {executor = {url = "ftp://x"}})', "executor URL must use http or https"),
            ("local = 1", "setup.lua:1:"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                done = run_to_exit("--data-dir", data.name, "--setup", self.script(text))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                lines = [l for l in done.stderr.splitlines() if l.startswith("error in Lua setup: ")]
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(expected, lines[0])
                self.assertNotIn("velk listening", done.stdout + done.stderr)
        done = run_to_exit("--ephemeral", "--setup", "/nonexistent/setup.lua")
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith("error in Lua setup: "), done.stderr)
        # What the failed script created before its fault stays; the refused
        # queue was never created.
        with Server(data_dir=data.name, ephemeral=False) as server:
            urls = server.client("sqs").list_queues().get("QueueUrls", [])
            self.assertEqual([u.rsplit("/", 1)[1] for u in urls], ["early"])

    def test_the_endpoint_names_the_port_the_system_chose(self):
        path = self.script('local f = assert(io.open(velk.vars.out, "w")) f:write(velk.endpoint) f:close()')
        out = os.path.join(os.path.dirname(path), "endpoint")
        proc = subprocess.Popen([SERVER, "--host", "127.0.0.1", "--port", "0", "--ephemeral", "--setup", path,
                                 "--set", f"out={out}"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            line = ""
            while "velk listening on " not in line:
                line = proc.stdout.readline()
                self.assertTrue(line, "the server ended before listening")
            listening = line.split("velk listening on ", 1)[1].split()[0]
            with open(out) as f:
                self.assertEqual(f.read(), listening)
            self.assertNotEqual(listening, "http://127.0.0.1:0")
        finally:
            proc.terminate()
            proc.wait(20)


class SetupRestartTest(unittest.TestCase):
    def test_a_second_start_declares_nothing_twice(self):
        scripts = tempfile.TemporaryDirectory(prefix="velk-setup-")
        self.addCleanup(scripts.cleanup)
        path = os.path.join(scripts.name, "setup.lua")
        with open(path, "w") as f:
            f.write('velk.sqs.queue("orders", {visibility_timeout = 30, tags = {team = "a"}})\n'
                    'velk.lambda.function_("f", {timeout = tonumber(velk.vars.timeout),\n'
                    '    handler = function(e) return {run = velk.vars.run} end})\n')
        data = tempfile.TemporaryDirectory(prefix="velk-data-")
        self.addCleanup(data.cleanup)
        seen = []
        for run, timeout in (("1", "5"), ("2", "7")):
            with Server("--setup", path, "--set", f"run={run}", "--set", f"timeout={timeout}",
                        data_dir=data.name, ephemeral=False) as server:
                sqs = server.client("sqs")
                lam = server.client("lambda")
                url = sqs.get_queue_url(QueueName="orders")["QueueUrl"]
                # Each start has a port of its own; the queue is the same.
                seen.append((urllib.parse.urlsplit(url).path, len(sqs.list_queues()["QueueUrls"]),
                             sqs.list_queue_tags(QueueUrl=url)["Tags"],
                             len(lam.list_functions()["Functions"]),
                             lam.get_function_configuration(FunctionName="f")["Timeout"],
                             json.loads(lam.invoke(FunctionName="f", Payload=b"{}")["Payload"].read())))
        self.assertEqual(seen[0], (seen[0][0], 1, {"team": "a"}, 1, 5, {"run": "1"}))
        self.assertEqual(seen[1], (seen[0][0], 1, {"team": "a"}, 1, 7, {"run": "2"}))


class SetupEventSourceTest(unittest.TestCase):
    def test_a_mapping_declared_by_the_script_drains_its_queue(self):
        scripts = tempfile.TemporaryDirectory(prefix="velk-setup-")
        self.addCleanup(scripts.cleanup)
        directory = copy_scripts(scripts.name)
        out = os.path.join(directory, "batches")
        data = tempfile.TemporaryDirectory(prefix="velk-data-")
        self.addCleanup(data.cleanup)
        uuids = []
        for start in range(2):
            with Server("--setup", os.path.join(directory, "drain.lua"), "--set", f"out={out}",
                        data_dir=data.name, ephemeral=False) as server:
                mappings = server.client("lambda").list_event_source_mappings()["EventSourceMappings"]
                self.assertEqual(len(mappings), 1)
                self.assertEqual((mappings[0]["BatchSize"], mappings[0]["State"]), (5, "Enabled"))
                self.assertFalse(mappings[0].get("FunctionResponseTypes"))
                uuids.append(mappings[0]["UUID"])
                if start:
                    continue
                sqs = server.client("sqs")
                url = sqs.get_queue_url(QueueName="drain")["QueueUrl"]
                for i in range(12):
                    sqs.send_message(QueueUrl=url, MessageBody=f"m{i}")
                bodies = []
                deadline = time.monotonic() + 30
                while len(bodies) < 12 and time.monotonic() < deadline:
                    time.sleep(0.2)
                    if os.path.exists(out):
                        with open(out) as f:
                            batches = [json.loads(line) for line in f if line.strip()]
                        bodies = [r["body"] for b in batches for r in b["Records"]]
                self.assertEqual(sorted(bodies), sorted(f"m{i}" for i in range(12)))
                self.assertTrue(all(len(b["Records"]) <= 5 for b in batches))
                # Each batch is deleted once its run has ended.
                left = None
                while left != ("0", "0") and time.monotonic() < deadline + 10:
                    attrs = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
                    left = (attrs["ApproximateNumberOfMessages"], attrs["ApproximateNumberOfMessagesNotVisible"])
                    time.sleep(0.1)
                self.assertEqual(left, ("0", "0"))
        self.assertEqual(uuids[0], uuids[1], "a second start updates the mapping it made")


if __name__ == "__main__":
    unittest.main()
