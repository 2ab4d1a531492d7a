"""The README's recipes run as written, with exactly the variables they set.

Each code block that follows a `<!-- recipe: NAME -->` line of README.md is
taken from the README as it stands and run: the shell ones in bash, the
Python ones with this interpreter, the JavaScript one with node and the npm
clients of tests/e2e/js. Nothing else reaches them: every process starts from
an empty environment (PATH, and a HOME of its own so that no AWS
configuration of the machine is read) plus what the recipes export, and the
outputs the recipes' comments promise are the outputs expected.

The quick start's recipes name the port `make run` serves (5070); they are
pointed at this test's server by replacing that address alone. They run
twice against one server with a data directory, as `make run` keeps, and
once more after it restarts on that directory: each run prints what the
first did.

The quick start's client lines run first in a shell whose PATH has no aws
and whose python3 has no boto3, as on a fresh Debian 12, and then the shell
and Python quick starts run in that shell with the clients the lines made.
Two things stand in there, as this machine cannot do them: `sudo apt-get`
is recorded, not run, and the virtual environment `python3 -m venv` makes
is given, by a .pth file, the directories of the boto3 and awscli this
interpreter has, and an `aws` that runs that awscli, so that its `pip
install` (run with `--no-index`, as no package index is reached here) finds
them installed. The npm line names the packages the JavaScript recipe
imports, each pinned by tests/e2e/js, whose modules stand for what it
fetches.

The Python quick start also runs by itself on a fresh server, and again
after the reset the README suggests. The WebSocket API the README builds,
on a server with its setup script's function, answers a client's message. The setup script's example starts a
server twice on one data directory. The Lambda deploy recipe runs from a
shell with only PATH and HOME, in a checkout where its server is this
build's, while another server holds the port the quick start names (5070,
here that server's, as above): it must reach its own server, leave nothing in
the checkout and stop what it started.

The boto3 recipes (the Python quick start, the WebSocket API, and the
deploy recipe's worker.py, run by its function) also run with a stand-in of
Debian 12's python3-boto3 (debian_boto3.py: its versions, and a client that
ignores AWS_ENDPOINT_URL and sends the query protocol), and the Python ones
with this boto3 in a shell without AWS_ENDPOINT_URL, while every client is
watched for a call that would leave the machine: an HTTP and HTTPS proxy
that records what reaches it, and a sitecustomize that refuses any
connection or look-up beyond this machine. Nothing may reach either; each
run ends at velk (its answer to the query protocol) or with the recipe's
own stop before any call.

The CI job runs step by step in a workspace of its own: the project under
test is two sample tests and the README's reset fixture as their conftest,
velk is a clone of this checkout where the job's second checkout puts it,
and `GITHUB_ENV` and `GITHUB_PATH` carry over between steps as on a runner.
Three things stand in for the runner, as this machine cannot do them: the
apt-get step is not run (it installs make and python3-venv, which are here),
`make -C velk run` is a stand-in `make` that starts this build's server with
the options the Makefile gives it (building the clone would take minutes),
and the pip line runs with `--no-index`, since no package index is reached
here. The runner's `python3` is this interpreter, and the virtual
environment it makes (in a temporary directory instead of /opt/venv) is
given, by a .pth file, the directories of the boto3 this interpreter has and
of Debian's python3-pytest, so that pip finds both installed there; outside
that environment there is no pytest, as on the runner. Every other line runs
as the README writes it.
"""
import importlib.util
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

import boto3

from debian_boto3 import BOTOCORE_VERSION, Watch, write_stand_in
from harness import SERVER, Server
from test_apigw_websocket import WsClient

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
README = os.path.join(ROOT, "README.md")
JS_MODULES = os.path.join(HERE, "js", "node_modules")
QUICK_START_ADDRESS = "http://127.0.0.1:5070"
MARKER = re.compile(r"^<!-- recipe: ([a-z0-9-]+) -->$")
RECIPES = ("quick-start-clients", "quick-start-npm", "quick-start-shell", "quick-start-python", "quick-start-js", "test-suite-start", "reset-fixture", "ci-job",
           "setup-script", "lambda-deploy", "websocket-setup", "websocket-api")
# A bound on a recipe that should end, so that one that never does fails.
DEADLINE = 120
# Where Debian's python3-pytest is, for an interpreter that has no pytest.
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
# The CI job's virtual environment.
JOB_VENV = "/opt/venv"

# The project the CI job tests: the README's reset fixture as its conftest
# (added below), and two tests, the second of which sees the first's queue
# gone.
SAMPLE_TESTS = """\
import boto3


def test_a_queue_takes_a_message():
    sqs = boto3.client("sqs")
    url = sqs.create_queue(QueueName="jobs")["QueueUrl"]
    sqs.send_message(QueueUrl=url, MessageBody="hi")
    assert sqs.receive_message(QueueUrl=url)["Messages"][0]["Body"] == "hi"


def test_each_test_starts_from_an_empty_velk():
    assert boto3.client("sqs").list_queues().get("QueueUrls", []) == []
    s3 = boto3.client("s3")
    s3.create_bucket(Bucket="files")
    s3.put_object(Bucket="files", Key="a.txt", Body=b"stored")
    assert s3.get_object(Bucket="files", Key="a.txt")["Body"].read() == b"stored"
"""
SAMPLE_TEST_IDS = ["test_app.py::test_a_queue_takes_a_message", "test_app.py::test_each_test_starts_from_an_empty_velk"]


def read_recipes(text):
    """{name: (language, code)} of every marked block; a marker that no
    fenced block follows is an error."""
    lines = text.splitlines()
    found = {}
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        fence = lines[i + 1] if i + 1 < len(lines) else ""
        if not fence.startswith("```") or len(fence) == 3:
            raise AssertionError(f"README line {i + 1}: recipe {m.group(1)} is not followed by a fenced block")
        end = lines.index("```", i + 2)
        found[m.group(1)] = (fence[3:], "\n".join(lines[i + 2:end]) + "\n")
    return found


def promised_outputs(code, comment):
    """What the recipe's comments say it prints: the text after `comment`
    on each line that prints something."""
    return [line.split(comment, 1)[1].strip().removeprefix("prints:").strip()
            for line in code.splitlines() if ("print(" in line or "console.log(" in line) and comment in line]


def clean_env(home, **extra):
    return {"PATH": os.environ["PATH"], "HOME": home, **extra}


def exported(env_dump):
    """The environment `env -0` wrote, without the shell's own variables."""
    env = dict(item.split("=", 1) for item in env_dump.split("\0") if "=" in item)
    for name in ("PWD", "OLDPWD", "SHLVL", "_"):
        env.pop(name, None)
    return env


def group_members(pgid):
    """{pid: command name} of the processes in the process group `pgid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat_line = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
        name = stat_line[stat_line.index("(") + 1:stat_line.rindex(")")]
        if int(stat_line[stat_line.rindex(")") + 2:].split()[2]) == pgid:
            found[int(entry)] = name
    return found


def package_dir(name):
    """The directory that holds the package `name` for the CI job's virtual
    environment: where this interpreter imports it from, else Debian's
    packages when it is there; none when neither has it."""
    spec = importlib.util.find_spec(name)
    if spec and spec.origin:
        return os.path.dirname(os.path.dirname(spec.origin))
    if os.path.isdir(os.path.join(DEBIAN_PACKAGES, name)):
        return DEBIAN_PACKAGES
    return None


def at_exit(commands):
    """Shell lines that run `commands` when the shell exits, however it
    exits, also after the lines that follow set an EXIT trap of their own
    (theirs runs first)."""
    return (f"velk_test_at_exit() {{ {commands}; }}\ntrap velk_test_at_exit EXIT\n"
            'trap() { if [ "$#" -eq 2 ] && [ "$2" = EXIT ]; then builtin trap "$1; velk_test_at_exit" EXIT; '
            'else builtin trap "$@"; fi; }\n')


def js_missing():
    if not shutil.which("node"):
        return "node (Node.js) is not installed; scripts/setup installs it"
    if not os.path.isdir(JS_MODULES):
        return "the JavaScript clients are not installed (no tests/e2e/js/node_modules)"
    return None


class Recipes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as f:
            cls.recipes = read_recipes(f.read())

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-readme-")
        self.dir = self.tmp.name
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)

    def tearDown(self):
        self.tmp.cleanup()

    def recipe(self, name, language):
        self.assertIn(name, self.recipes, f"README.md has no block marked <!-- recipe: {name} -->")
        lang, code = self.recipes[name]
        self.assertEqual(lang, language, name)
        return code

    def run_python(self, code, env, prelude=""):
        path = os.path.join(self.dir, "recipe.py")
        with open(path, "w") as f:
            f.write(code)
        runner = prelude + f"exec(compile(open({path!r}).read(), {path!r}, 'exec'))\n"
        done = subprocess.run([sys.executable, "-c", runner], env=env, cwd=self.dir, capture_output=True,
                              text=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def run_js(self, env, check=True):
        """The JavaScript recipe as app.mjs beside the test clients' modules."""
        if (why := js_missing()):
            if os.environ.get("VELK_E2E_REQUIRE_JS"):
                self.fail(why)
            return None
        app_dir = os.path.join(self.dir, "app")
        os.makedirs(app_dir, exist_ok=True)
        if not os.path.exists(os.path.join(app_dir, "node_modules")):
            os.symlink(os.path.abspath(JS_MODULES), os.path.join(app_dir, "node_modules"))
        code = self.recipe("quick-start-js", "js")
        with open(os.path.join(app_dir, "app.mjs"), "w") as f:
            f.write(code)
        done = subprocess.run(["node", "app.mjs"], env=env, cwd=app_dir, capture_output=True, text=True,
                              timeout=DEADLINE)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.splitlines(), promised_outputs(code, "//"))
        return done

    def check_python_quick_start(self, env):
        code = self.recipe("quick-start-python", "python")
        self.assertEqual(self.run_python(code, env).splitlines(), promised_outputs(code, "#"))

    def test_every_recipe_is_marked(self):
        self.assertEqual(sorted(self.recipes), sorted(RECIPES))

    def test_every_aws_call_of_the_recipes_names_velks_endpoint(self):
        # A CLI that ignores AWS_ENDPOINT_URL (version 1's `aws sqs`, any on
        # a botocore before the variable, Debian 12's awscli 2.9.19) sends a
        # call without --endpoint-url to AWS.
        calls = 0
        for name, (language, code) in self.recipes.items():
            if language != "sh":
                continue
            for line in code.splitlines():
                command = re.sub(r"(?:^|\s)#.*$", "", line)
                if re.search(r"(?:^|[\s;&|(`])aws\s", command):
                    calls += 1
                    self.assertIn("--endpoint-url", command, f"recipe {name}: {line}")
        self.assertGreater(calls, 0)

    def test_the_quick_start_runs_with_its_variables(self):
        with Server(ephemeral=False) as server:
            for run in ("first", "again", "after a restart"):
                with self.subTest(run=run):
                    if run == "after a restart":
                        server.stop()
                        server.start()
                    self.run_quick_start(server)

    def run_quick_start(self, server):
        shell = self.recipe("quick-start-shell", "sh").replace(QUICK_START_ADDRESS, server.endpoint)
        dump = os.path.join(self.dir, "env")
        done = subprocess.run(["bash", "-c", f"set -e\n{shell}env -0 > {dump}\n"], env=clean_env(self.home),
                              cwd=self.dir, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f'"QueueUrl": "{server.endpoint}/123456789012/jobs"', done.stdout)
        with open(dump) as f:
            env = exported(f.read())
        self.assertEqual(env["AWS_ENDPOINT_URL"], server.endpoint)
        self.check_python_quick_start(env)
        self.run_js(env)
        # The recipe gives its clients their region: without AWS_REGION, us-east-1's.
        self.run_js({k: v for k, v in env.items() if k != "AWS_REGION"})
        # Without the endpoint it stops before any call, saying why.
        failed = self.run_js({k: v for k, v in env.items() if k != "AWS_ENDPOINT_URL"}, check=False)
        if failed is not None:
            self.assertEqual(failed.returncode, 1, failed.stderr)
            self.assertEqual(failed.stdout, "")
            self.assertIn("AWS_ENDPOINT_URL is not set", failed.stderr)

    def fresh_shell_path(self, uid=1000, failing=None):
        """A PATH as on a fresh Debian 12: no aws on it, and a python3 that
        imports only the standard library, except that the environment its
        `-m venv` makes holds boto3 and awscli (see the module's comment).
        `id -u` says `uid`; for root there is no sudo, for another user sudo
        records and runs its command; apt-get only records what it was asked.
        `failing` ("apt-get" or "pip") fails as it does without a package."""
        where = {name: package_dir(name) for name in ("boto3", "awscli")}
        for name, found in where.items():
            if found is None or found == DEBIAN_PACKAGES:
                self.fail(f"{name} is not installed for this interpreter (pip install boto3 awscli)")
        # All of this interpreter's package directories, in its order, so that
        # what boto3 and awscli need is found wherever it came from.
        sites = [d for d in sys.path if os.path.basename(d) in ("site-packages", "dist-packages")]
        bin_dir = tempfile.mkdtemp(prefix="fresh-bin-", dir=self.dir)
        pip_fails = ("  cat > \"$venv/bin/pip\" <<'PIP'\n#!/bin/sh\n"
                     "echo 'ERROR: No matching distribution found for boto3' >&2\nexit 1\nPIP\n"
                     if failing == "pip" else "")
        stand_ins = {
            "python3": (f'#!/bin/bash\nif [ "$1 $2" = "-m venv" ]; then\n  {sys.executable} "$@" || exit\n'
                        f'  venv="${{@: -1}}"\n'
                        f'  for site in "$venv"/lib/python3*/site-packages; do\n'
                        f'    printf "%s\\n" {" ".join(dict.fromkeys(sites))} > "$site/clients.pth"\n'
                        f'  done\n'
                        f'  printf "#!%s\\nimport sys\\nfrom awscli.clidriver import main\\nsys.exit(main())\\n" '
                        f'"$venv/bin/python3" > "$venv/bin/aws"\n'
                        f'  chmod +x "$venv/bin/aws"\n{pip_fails}  exit 0\nfi\nexec {sys.executable} -S "$@"\n'),
            "sudo": ('#!/bin/sh\necho "sudo: command not found" >&2\nexit 127\n' if uid == 0 else
                     f'#!/bin/sh\necho "$@" >> {self.dir}/sudo.log\nexec "$@"\n'),
            "id": f'#!/bin/sh\n[ "$1" = -u ] && {{ echo {uid}; exit 0; }}\nexec /usr/bin/id "$@"\n',
            "apt-get": (f'#!/bin/sh\necho "$@" >> {self.dir}/apt-get.log\n' +
                        ('echo "E: Unable to locate package python3-venv" >&2\nexit 100\n'
                         if failing == "apt-get" else "")),
        }
        for name, text in stand_ins.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), stat.S_IRWXU)
        kept = [d for d in os.environ["PATH"].split(os.pathsep)
                if d and not os.path.exists(os.path.join(d, "aws"))]
        return os.pathsep.join([bin_dir] + kept)

    def test_the_quick_start_gets_its_clients_first_in_a_fresh_shell(self):
        path = self.fresh_shell_path()
        fresh = {"PATH": path, "HOME": self.home}
        with Server() as server:
            shell = self.recipe("quick-start-shell", "sh").replace(QUICK_START_ADDRESS, server.endpoint)
            # Without the client lines, the shell and Python quick starts stop as on a fresh machine.
            before = subprocess.run(["bash", "-c", f"set -e\n{shell}"], env=fresh, cwd=self.dir,
                                    capture_output=True, text=True, timeout=DEADLINE)
            self.assertNotEqual(before.returncode, 0, before.stdout)
            self.assertIn("aws: command not found", before.stderr)
            python = self.recipe("quick-start-python", "python")
            with open(os.path.join(self.dir, "app.py"), "w") as f:
                f.write(python)
            before = subprocess.run(["bash", "-c", "python3 app.py"], env=fresh, cwd=self.dir,
                                    capture_output=True, text=True, timeout=DEADLINE)
            self.assertIn("No module named 'boto3'", before.stderr)

            # As pasted, by root (who has no sudo here) and by a user with sudo.
            clients = self.recipe("quick-start-clients", "sh").replace("pip install", "pip install --no-index")
            for uid in (0, 1000):
                with self.subTest(uid=uid):
                    home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
                    for log in ("apt-get.log", "sudo.log"):
                        if os.path.exists(os.path.join(self.dir, log)):
                            os.remove(os.path.join(self.dir, log))
                    user = {"PATH": self.fresh_shell_path(uid), "HOME": home}
                    dump = os.path.join(self.dir, "env")
                    done = subprocess.run(["bash", "-c", f"{clients}{shell}python3 app.py\nenv -0 > {dump}\n"],
                                          env=user, cwd=self.dir, capture_output=True, text=True, timeout=DEADLINE)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertNotIn("command not found", done.stderr)
                    with open(os.path.join(self.dir, "apt-get.log")) as f:
                        self.assertIn("python3-venv", f.read().split())
                    sudo_log = os.path.join(self.dir, "sudo.log")
                    self.assertEqual(os.path.exists(sudo_log), uid != 0)
                    self.assertIn(f'"QueueUrl": "{server.endpoint}/123456789012/jobs"', done.stdout)
                    self.assertEqual(done.stdout.splitlines()[-1:], promised_outputs(python, "#"))
                    with open(dump) as f:
                        env = exported(f.read())
                    # The shell's aws and python3 are the virtual environment's, in the home directory.
                    venv_bin = os.path.join(home, "velk-clients", "bin")
                    self.assertEqual(env["PATH"].split(os.pathsep)[0], venv_bin)
                    self.assertEqual(env["AWS_ENDPOINT_URL"], server.endpoint)
            self.run_js(env)

    def paste(self, code, env, cwd=None):
        """`code` pasted into an interactive bash, and then what the shell
        says after it: its output, the recipe's status (None if the shell
        is gone) and the variables it holds then (None likewise)."""
        dump = os.path.join(self.dir, "pasted-env")
        if os.path.exists(dump):
            os.remove(dump)
        after = f'echo "pasted-status=$?"\nenv -0 > {dump}\n'
        done = subprocess.run(["bash", "-i"], input=code + after, env=env, cwd=cwd or self.dir,
                              capture_output=True, text=True, timeout=DEADLINE)
        printed = done.stdout + done.stderr
        status = re.search(r"^pasted-status=(\d+)$", done.stdout, re.M)
        held = None
        if os.path.exists(dump):
            with open(dump) as f:
                held = exported(f.read())
        return printed, status and int(status.group(1)), held

    def test_the_quick_start_clients_stop_at_their_first_failure_and_leave_the_shell_open(self):
        clients = self.recipe("quick-start-clients", "sh").replace("pip install", "pip install --no-index")
        for failing, uid, message in (("apt-get", 1000, "E: Unable to locate package python3-venv"),
                                      ("pip", 0, "ERROR: No matching distribution found for boto3")):
            with self.subTest(failing=failing, uid=uid):
                home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
                path = self.fresh_shell_path(uid, failing=failing)
                printed, status, held = self.paste(clients, {"PATH": path, "HOME": home})
                self.assertIn(message, printed)
                self.assertIsNotNone(status, f"the shell it was pasted into is gone:\n{printed}")
                self.assertNotEqual(status, 0, printed)
                # Nothing after the failure ran: no environment made after apt-get, no PATH set after pip.
                self.assertEqual(os.path.exists(os.path.join(home, "velk-clients")), failing == "pip")
                self.assertEqual(held["PATH"], path)

    def test_the_npm_line_installs_what_the_javascript_quick_start_imports(self):
        line = self.recipe("quick-start-npm", "sh").strip()
        self.assertTrue(line.startswith("npm install "), line)
        named = dict(arg.rsplit("@", 1) if arg.count("@") == 2 else (arg, None) for arg in line.split()[2:])
        imported = re.findall(r'from "([^"]+)"', self.recipe("quick-start-js", "js"))
        self.assertEqual(sorted(named), sorted(set(imported)))
        # The modules the recipe runs with here are the pinned ones of
        # tests/e2e/js, in the versions its lock file holds (the newest ones
        # may declare another Node.js than the README says).
        with open(os.path.join(HERE, "js", "package.json")) as f:
            pinned = json.load(f)["dependencies"]
        self.assertEqual([name for name in named if name not in pinned], [])
        with open(os.path.join(HERE, "js", "package-lock.json")) as f:
            locked = json.load(f)["packages"]
        self.assertEqual(named, {name: locked[f"node_modules/{name}"]["version"] for name in named})

    def quick_start_env(self, server):
        """What the quick start's `export` lines set, pointed at `server`,
        without the call that creates its queue."""
        shell = self.recipe("quick-start-shell", "sh").replace(QUICK_START_ADDRESS, server.endpoint)
        exports = "".join(line + "\n" for line in shell.splitlines() if line.startswith("export "))
        dump = os.path.join(self.dir, "env")
        done = subprocess.run(["bash", "-c", f"set -e\n{exports}env -0 > {dump}\n"], env=clean_env(self.home),
                              cwd=self.dir, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(dump) as f:
            return exported(f.read())

    def test_the_python_quick_start_runs_alone_on_a_fresh_server_and_after_a_reset(self):
        with Server() as server:
            env = self.quick_start_env(server)
            self.check_python_quick_start(env)
            status, _, body = server.request("POST", "/velk-api/reset")
            self.assertEqual(status, 200, body)
            self.check_python_quick_start(env)

    def test_the_setup_scripts_example_starts_again_on_its_data_directory(self):
        script = os.path.join(self.dir, "setup.lua")
        with open(script, "w") as f:
            f.write(self.recipe("setup-script", "lua"))
        server = Server("--setup", script, ephemeral=False)
        try:
            for run in ("first", "again", "a third time"):
                with self.subTest(run=run):
                    if run != "first":
                        server.stop()
                    # A start the script stops fails here, with its log.
                    server.start()
                    self.assertEqual([s for s in server.client("kinesis").list_streams()["StreamNames"]], ["s"])
                    self.assertEqual([b["Name"] for b in server.client("s3").list_buckets()["Buckets"]], ["bucket"])
                    self.assertEqual(sorted(f["FunctionName"] for f in server.client("lambda").list_functions()["Functions"]),
                                     ["hello", "worker"])
                    self.assertEqual(len(server.client("sqs").list_queues()["QueueUrls"]), 1)
        finally:
            server.close()

    def test_the_websocket_route_answers_with_what_its_function_returns(self):
        script = os.path.join(self.dir, "setup.lua")
        with open(script, "w") as f:
            f.write(self.recipe("websocket-setup", "lua"))
        with Server("--setup", script) as server:
            code = self.recipe("websocket-api", "python").replace("127.0.0.1:5070", f"127.0.0.1:{server.port}")
            printed = self.run_python(code, self.quick_start_env(server)).strip()
            prefix = f"ws://127.0.0.1:{server.port}/"
            self.assertTrue(printed.startswith(prefix), printed)
            client = WsClient(server.port, "/" + printed.removeprefix(prefix))
            try:
                self.assertEqual(client.status, 101, client.body)
                self.assertEqual(client.recv_json()["type"], "ready")
                client.send_text("hello")
                self.assertEqual(client.recv_json(), {"statusCode": 200, "body": "got hello"})
            finally:
                client.close()

    def run_lambda_deploy(self, check, succeeds=True, env=None):
        """Runs the Lambda deploy recipe from a shell with only PATH and HOME,
        in a checkout where its server is this build's, beside the server
        `make run` left serving the quick start's port; then
        check(printed, folder) while its folder is still there. The recipe
        must end by itself, with its server stopped and nothing in the
        checkout."""
        with Server() as other:
            recipe = self.recipe("lambda-deploy", "sh").replace(QUICK_START_ADDRESS, other.endpoint)
            checkout = os.path.join(self.dir, "checkout")
            binary = os.path.join(checkout, "build", "src", "server", "velk-server")
            os.makedirs(os.path.dirname(binary))
            os.symlink(os.path.abspath(SERVER), binary)
            before = sorted(os.listdir(checkout))
            where = os.path.join(self.home, "where")
            log = os.path.join(self.home, "recipe.log")
            # Where the recipe ended up, whatever stopped it, so that its folder is removed.
            script = at_exit(f"pwd > {where}") + recipe
            with open(log, "w") as out:
                proc = subprocess.Popen(["bash", "-c", script], env=env or clean_env(self.home), cwd=checkout,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
            folder = None
            try:
                try:
                    proc.wait(DEADLINE)
                except subprocess.TimeoutExpired:
                    pass
                with open(log) as f:
                    printed = f.read()
                if os.path.exists(where):
                    with open(where) as f:
                        folder = f.read().strip()
                if succeeds:
                    self.assertEqual(proc.returncode, 0, printed)
                else:
                    self.assertNotIn(proc.returncode, (0, None), printed)
                # Its server is stopped: the recipe waited for it.
                self.assertNotIn("velk-server", group_members(proc.pid).values(), printed)
                # Its files are in a folder of its own, none in the checkout.
                self.assertEqual(sorted(os.listdir(checkout)), before)
                self.assertNotEqual(os.path.realpath(folder), os.path.realpath(checkout))
                for name in ("worker.py", "setup.lua", "worker.zip"):
                    self.assertTrue(os.path.exists(os.path.join(folder, name)), name)
                check(printed, folder)
                # Whatever happened, its server's stop was the last thing it waited for.
                self.assertNotIn("velk-server", {name for name in group_members(proc.pid).values()})
                # The other server saw none of it.
                self.assertEqual(other.client("lambda").list_functions()["Functions"], [])
                self.assertNotIn("QueueUrls", other.client("sqs").list_queues())
            finally:
                for pid in group_members(proc.pid):
                    os.kill(pid, signal.SIGKILL)
                if proc.returncode is None:
                    proc.wait()
                if folder and os.path.realpath(folder) != os.path.realpath(checkout) \
                        and os.path.realpath(folder).startswith(os.path.realpath(tempfile.gettempdir()) + os.sep):
                    shutil.rmtree(folder, ignore_errors=True)

    def test_the_lambda_deploy_recipe_runs_from_a_fresh_shell_beside_a_server_on_its_port(self):
        def check(printed, folder):
            self.assertIn('{"ok":true}\n', printed)
            with open(os.path.join(folder, "out.json")) as f:
                self.assertEqual(f.read(), '{"ok":true}')
            # The run's log, as the recipe reads it: what worker.py wrote to standard error.
            self.assertRegex(printed, r"got \{'queue': 'http://127\.0\.0\.1:\d+/123456789012/jobs'\}")
        self.run_lambda_deploy(check)

    def quick_start_python3(self, *options):
        """The python3 of the Quick start's virtual environment in this
        test's home: this interpreter, run with `options`."""
        venv_bin = os.path.join(self.home, "velk-clients", "bin")
        os.makedirs(venv_bin)
        with open(os.path.join(venv_bin, "python3"), "w") as f:
            f.write(f'#!/bin/sh\nexec {" ".join((sys.executable, *options))} "$@"\n')
        os.chmod(os.path.join(venv_bin, "python3"), stat.S_IRWXU)

    def test_the_lambda_deploy_recipe_shows_why_a_run_without_boto3_failed(self):
        # The Quick start's virtual environment, made without its pip line:
        # a python3 that imports only the standard library.
        self.quick_start_python3("-S")

        def check(printed, folder):
            with open(os.path.join(folder, "out.json")) as f:
                self.assertEqual(json.load(f), {"errorMessage": "Command exited with exit code: 1",
                                                "errorType": "ExecutorError"})
            self.assertIn("No module named 'boto3'", printed)
        # The failed run fails the script, once its log is shown.
        self.run_lambda_deploy(check, succeeds=False)

    def debian_boto3(self):
        """Debian 12's boto3 stood in (debian_boto3.py), and the watch on
        what would leave the machine: (its packages, the watch's guard,
        the watch)."""
        packages, guard = write_stand_in(os.path.join(self.dir, "debian-boto3"))
        watch = Watch(self.dir)
        self.addCleanup(watch.close)
        return packages, guard, watch

    def test_the_boto3_recipes_call_velk_alone_with_debian_12s_boto3_or_without_the_variable(self):
        packages, guard, watch = self.debian_boto3()
        # The stand-in is what scripts/check_python_clients takes Debian 12's for.
        judged = subprocess.run([sys.executable, "-c", "import runpy, sys; sys.path.insert(0, sys.argv[1]); "
                                 "print(runpy.run_path(sys.argv[2])['problem']())",
                                 packages, os.path.join(ROOT, "scripts", "check_python_clients")],
                                env=clean_env(self.home), capture_output=True, text=True, timeout=DEADLINE)
        self.assertIn(f"botocore {BOTOCORE_VERSION}", judged.stdout, judged.stderr)
        self.assertIn("AWS_ENDPOINT_URL, which it ignores", judged.stdout)
        with Server() as server:
            variables = self.quick_start_env(server)
            without = {k: v for k, v in variables.items() if k != "AWS_ENDPOINT_URL"}
            # (clients, environment, how the run ends: at velk with its answer, or before any call)
            runs = (("Debian 12's boto3", {**variables, **watch.env(guard, packages)}, "velk"),
                    ("Debian 12's boto3, no AWS_ENDPOINT_URL", {**without, **watch.env(guard, packages)}, "KeyError"),
                    ("this boto3, no AWS_ENDPOINT_URL", {**without, **watch.env(guard)}, "KeyError"))
            for name in ("quick-start-python", "websocket-api"):
                code = self.recipe(name, "python").replace("127.0.0.1:5070", f"127.0.0.1:{server.port}")
                path = os.path.join(self.dir, "recipe.py")
                with open(path, "w") as f:
                    f.write(code)
                for clients, env, ends in runs:
                    with self.subTest(recipe=name, clients=clients):
                        watch.forget()
                        done = subprocess.run([sys.executable, path], env=env, cwd=self.dir, capture_output=True,
                                              text=True, timeout=DEADLINE)
                        self.assertEqual(watch.left(), [], f"{name} with {clients} left the machine:\n{done.stderr}")
                        self.assertNotEqual(done.returncode, 0, done.stdout)
                        last = done.stderr.strip().splitlines()[-1]
                        if ends == "KeyError":
                            self.assertEqual(last, "KeyError: 'AWS_ENDPOINT_URL'", done.stderr)
                        elif name == "quick-start-python":
                            # velk's answer to the query protocol, naming what to update.
                            self.assertRegex(last, r"^botocore\.exceptions\.ClientError: An error occurred "
                                                   r"\(MissingAuthenticationToken\) when calling the CreateQueue "
                                                   r"operation: .*velk's SQS speaks the AWS JSON protocol only",
                                             done.stderr)
                        else:
                            # An answer, and nothing left the machine: velk's. (The stand-in sends the
                            # query form, not REST-JSON, so velk refuses it.)
                            self.assertRegex(last, r"^botocore\.exceptions\.ClientError: An error occurred \(\w*\) "
                                                   r"when calling the CreateApi operation: ", done.stderr)

    def test_the_lambda_deploy_recipe_calls_velk_alone_from_worker_py_with_debian_12s_boto3(self):
        packages, guard, watch = self.debian_boto3()
        # The python3 the recipe finds first is Debian 12's with its boto3;
        # the aws is this interpreter's, watched too.
        venv_bin = os.path.join(self.home, "velk-clients", "bin")
        os.makedirs(venv_bin)
        exports = " ".join(f"{k}={v}" for k, v in watch.env(guard, packages).items())
        with open(os.path.join(venv_bin, "python3"), "w") as f:
            f.write(f'#!/bin/sh\nexport {exports}\nexec {sys.executable} "$@"\n')
        os.chmod(os.path.join(venv_bin, "python3"), stat.S_IRWXU)

        def check(printed, folder):
            self.assertEqual(watch.left(), [], f"the recipe left the machine:\n{printed}")
            with open(os.path.join(folder, "out.json")) as f:
                self.assertEqual(json.load(f), {"errorMessage": "Command exited with exit code: 1",
                                                "errorType": "ExecutorError"})
            # The run's log, which the recipe prints: velk answered worker.py's call.
            self.assertRegex(printed, r"ClientError: An error occurred \(MissingAuthenticationToken\) when calling "
                                      r"the SendMessage operation: .*velk's SQS speaks the AWS JSON protocol only")
        self.run_lambda_deploy(check, succeeds=False, env={**clean_env(self.home), **watch.env(guard)})

    def test_the_lambda_deploy_recipe_stops_at_its_first_call_without_an_aws(self):
        # The Quick start's virtual environment without its pip line's aws,
        # and no aws elsewhere on the PATH.
        self.quick_start_python3()
        path = os.pathsep.join(d for d in os.environ["PATH"].split(os.pathsep)
                               if d and not os.path.exists(os.path.join(d, "aws")))

        def check(printed, folder):
            self.assertEqual(printed.count("aws: command not found"), 1, printed)
            self.assertFalse(os.path.exists(os.path.join(folder, "out.json")), printed)
        self.run_lambda_deploy(check, succeeds=False, env={"PATH": path, "HOME": self.home})

    def test_the_lambda_deploy_recipe_ends_when_its_server_stops(self):
        checkout = os.path.join(self.dir, "checkout")
        binary = os.path.join(checkout, "build", "src", "server", "velk-server")
        os.makedirs(os.path.dirname(binary))
        with open(binary, "w") as f:
            f.write("#!/bin/sh\necho 'velk-server: the port is taken'\nexit 1\n")
        os.chmod(binary, stat.S_IRWXU)
        # The aws the recipe finds first: it records each call it is given.
        venv_bin = os.path.join(self.home, "velk-clients", "bin")
        os.makedirs(venv_bin)
        calls = os.path.join(self.dir, "aws-calls")
        with open(os.path.join(venv_bin, "aws"), "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {calls}\n')
        os.chmod(os.path.join(venv_bin, "aws"), stat.S_IRWXU)
        at_exit_file = os.path.join(self.dir, "env-at-exit")
        script = at_exit(f"env -0 > {at_exit_file}; pwd >> {at_exit_file}.where") + self.recipe("lambda-deploy", "sh")
        done = subprocess.run(["bash", "-c", script], env=clean_env(self.home), cwd=checkout,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE)
        with open(at_exit_file + ".where") as f:
            folder = f.read().strip()
        if folder.startswith(os.path.realpath(tempfile.gettempdir()) + os.sep) and folder != checkout:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertIn("velk-server: the port is taken\n", done.stdout)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertFalse(os.path.exists(calls), "the recipe called aws without its server")
        with open(at_exit_file) as f:
            self.assertNotIn("AWS_ENDPOINT_URL", exported(f.read()))

    def start_recipe(self, script, server, cwd=None, env=None):
        """Runs `script` in bash in a directory where the recipe's
        build/src/server/velk-server is `server` (or in `cwd`, with `env`),
        keeping bash (and the server it started) alive until `stop_recipe`:
        (process, the lines it printed before it was ready, its exported
        variables)."""
        if cwd is None:
            binary = os.path.join(self.dir, "build", "src", "server", "velk-server")
            os.makedirs(os.path.dirname(binary))
            os.symlink(server, binary)
        dump = os.path.join(self.dir, "env")
        # Once the recipe is through: its variables, then wait for the test.
        tail = f"env -0 > {dump}\necho recipe-done\nread _\nkill -INT $!\nwait $!\n"
        proc = subprocess.Popen(["bash", "-c", script + tail], env=env or clean_env(self.home), cwd=cwd or self.dir,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        # A recipe that never gets through (a wait that outlives its server)
        # is ended, with all it started, once the bound has passed.
        overdue = threading.Timer(DEADLINE, os.killpg, (proc.pid, signal.SIGKILL))
        overdue.start()
        printed = []
        try:
            for line in proc.stdout:
                if line.strip() == "recipe-done":
                    break
                printed.append(line)
            else:
                proc.wait()
                how = (f"did not get through in {DEADLINE} s" if proc.returncode == -signal.SIGKILL
                       else f"stopped with {proc.returncode} before it was through")
                self.fail(f"the recipe {how}:\n{''.join(printed)}")
        finally:
            overdue.cancel()
        with open(dump) as f:
            return proc, printed, exported(f.read())

    def stop_recipe(self, proc):
        proc.stdin.write("\n")
        proc.stdin.close()
        self.assertEqual(proc.wait(DEADLINE), 0, proc.stdout.read())

    def test_the_test_suite_recipe_starts_a_server_the_sdks_reach(self):
        proc, printed, env = self.start_recipe(self.recipe("test-suite-start", "sh"), os.path.abspath(SERVER))
        try:
            self.assertRegex(env.get("AWS_ENDPOINT_URL", ""), r"^http://127\.0\.0\.1:\d+$", printed)
            # Its log is outside the checkout it starts from.
            self.assertEqual(sorted(os.listdir(self.dir)), ["build", "env", "home"])
            self.assertEqual({k: v for k, v in env.items() if k.startswith("AWS_") and k != "AWS_ENDPOINT_URL"},
                             {"AWS_ACCESS_KEY_ID": "test", "AWS_SECRET_ACCESS_KEY": "test",
                              "AWS_DEFAULT_REGION": "us-east-1", "AWS_REGION": "us-east-1",
                              "AWS_DEFAULTS_MODE": "legacy"})
            if self.run_js(env) is None:
                boto3.client("sqs", endpoint_url=env["AWS_ENDPOINT_URL"], region_name="us-east-1",
                             aws_access_key_id="test", aws_secret_access_key="test").create_queue(QueueName="jobs")
            self.check_python_quick_start(env)
            self.check_reset_fixture(env)
        finally:
            self.stop_recipe(proc)

    def check_reset_fixture(self, env):
        # The fixture's body runs without pytest: the decorator is all it takes of it.
        prelude = ("import sys, types\npytest = types.ModuleType('pytest')\n"
                   "pytest.fixture = lambda **kwargs: (lambda f: f)\nsys.modules['pytest'] = pytest\n")
        code = self.recipe("reset-fixture", "python") + (
            "import boto3\nsteps = empty_velk()\nnext(steps)\nboto3.client('sqs').create_queue(QueueName='left')\n"
            "next(steps, None)\nprint(boto3.client('sqs').list_queues().get('QueueUrls', []))\n")
        self.assertEqual(self.run_python(code, env, prelude).strip(), "[]")

    def test_the_test_suite_recipe_ends_when_the_server_stops(self):
        stand_in = os.path.join(self.dir, "stops.sh")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\necho 'velk-server: the port is taken'\nexit 1\n")
        os.chmod(stand_in, stat.S_IRWXU)
        binary = os.path.join(self.dir, "build", "src", "server", "velk-server")
        os.makedirs(os.path.dirname(binary))
        os.symlink(stand_in, binary)
        # What the shell holds when it ends, however it ends; and a line
        # standing for the suite that the recipe's lines come before.
        at_exit = os.path.join(self.dir, "env-at-exit")
        script = (f"trap 'env -0 > {at_exit}' EXIT\n" + self.recipe("test-suite-start", "sh")
                  + "echo the suite runs\n")
        done = subprocess.run(["bash", "-c", script], env=clean_env(self.home), cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=DEADLINE)
        self.assertIn("velk-server: the port is taken\n", done.stdout)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertNotIn("the suite runs", done.stdout)
        with open(at_exit) as f:
            env = exported(f.read())
        self.assertNotIn("AWS_ENDPOINT_URL", env)
        # Pasted into a shell, the same lines leave it open, fail and set nothing.
        printed, status, held = self.paste(self.recipe("test-suite-start", "sh"), clean_env(self.home))
        self.assertIn("velk-server: the port is taken\n", printed)
        self.assertIsNotNone(status, f"the shell it was pasted into is gone:\n{printed}")
        self.assertNotEqual(status, 0, printed)
        self.assertNotIn("AWS_ENDPOINT_URL", held)

    def test_the_ci_job_runs_the_projects_tests_and_none_of_velks(self):
        try:
            import yaml
        except ImportError:
            yaml = None
        if yaml is None:
            self.fail("PyYAML is not installed for this interpreter (Debian: python3-yaml)")
        steps = yaml.safe_load(self.recipe("ci-job", "yaml"))["jobs"]["test"]["steps"]
        where = {"boto3": package_dir("boto3"), "pytest": package_dir("pytest")}
        for name, found in where.items():
            if found is None:
                self.fail(f"{name} is not installed for this interpreter nor from Debian's packages "
                          "(python3-pytest; scripts/setup installs it)")
        workspace = os.path.join(self.dir, "workspace")
        venv = os.path.join(self.dir, "venv")
        # The runner's own: make (the stand-in) and python3 (this interpreter).
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "make"), "w") as f:
            f.write('#!/bin/bash\nport=5070 args=()\nfor a in "$@"; do case "$a" in\n'
                    '  PORT=*) port=${a#PORT=} ;; ARGS=*) read -ra args <<< "${a#ARGS=}" ;; esac; done\n'
                    f'exec {os.path.abspath(SERVER)} --host 127.0.0.1 --port "$port" "${{args[@]}}"\n')
        os.chmod(os.path.join(bin_dir, "make"), stat.S_IRWXU)
        # A virtual environment it makes (`python3 -m venv DIR`) sees the
        # packages the pip line asks for, as if pip had fetched them.
        with open(os.path.join(bin_dir, "python3"), "w") as f:
            f.write(f'#!/bin/bash\nif [ "$1 $2" = "-m venv" ]; then\n  {sys.executable} "$@" || exit\n'
                    f'  for site in "${{@: -1}}"/lib/python3*/site-packages; do\n'
                    f'    printf "%s\\n" {" ".join(dict.fromkeys(where.values()))} > "$site/job-packages.pth"\n'
                    f'  done\n  exit 0\nfi\nexec {sys.executable} "$@"\n')
        os.chmod(os.path.join(bin_dir, "python3"), stat.S_IRWXU)
        github_env, github_path = os.path.join(self.dir, "github_env"), os.path.join(self.dir, "github_path")
        open(github_env, "w").close()
        open(github_path, "w").close()

        def step_env(step):
            with open(github_env) as f:
                env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            with open(github_path) as f:
                path = [line.strip() for line in f if line.strip()][::-1]
            env = clean_env(self.home, **env, **{k: str(v) for k, v in step.get("env", {}).items()})
            env["PATH"] = os.pathsep.join(path + [bin_dir, env["PATH"]])
            env.update(GITHUB_ENV=github_env, GITHUB_PATH=github_path, GITHUB_WORKSPACE=workspace)
            return env

        def script(step):
            return "set -e\n" + step["run"].replace(JOB_VENV, venv).replace("pip install", "pip install --no-index")

        server = suite = None
        try:
            for step in steps:
                if "uses" in step:
                    self.assertTrue(step["uses"].startswith("actions/checkout@"), step)
                    if "with" not in step:
                        # The project's own checkout: its tests, with the README's fixture.
                        os.makedirs(workspace)
                        with open(os.path.join(workspace, "conftest.py"), "w") as f:
                            f.write(self.recipe("reset-fixture", "python"))
                        with open(os.path.join(workspace, "test_app.py"), "w") as f:
                            f.write(SAMPLE_TESTS)
                    else:
                        self.assertTrue(step["with"]["repository"].endswith("/velk"), step)
                        clone = subprocess.run(["git", "clone", "--quiet", "--shared", ROOT,
                                                os.path.join(workspace, step["with"]["path"])],
                                               capture_output=True, text=True, timeout=DEADLINE)
                        self.assertEqual(clone.returncode, 0, clone.stderr)
                elif step["run"].startswith("apt-get "):
                    continue
                elif step.get("name") == "Start velk":
                    server, printed, _ = self.start_recipe(script(step), None, cwd=workspace, env=step_env(step))
                else:
                    done = subprocess.run(["bash", "-c", script(step)], env=step_env(step), cwd=workspace,
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                          timeout=DEADLINE)
                    self.assertEqual(done.returncode, 0, f"{step['run']}\n{done.stdout}\n{done.stderr}")
                    if "pytest" in step["run"]:
                        suite, tested = step, done
            self.assertIsNotNone(server, "the job starts no velk")
            self.assertIsNotNone(suite, "the job runs no pytest")
            self.assertRegex(step_env({})["AWS_ENDPOINT_URL"], r"^http://127\.0\.0\.1:\d+$", printed)
            self.assertRegex(tested.stdout, r"(?m)^=+ 2 passed in ", tested.stdout)
            # What that pytest line collects, asked of it with the same options.
            listed = subprocess.run(["bash", "-c", script(suite).rstrip() + " --collect-only -q"], env=step_env(suite),
                                    cwd=workspace, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=DEADLINE)
            self.assertEqual([line for line in listed.stdout.splitlines() if "::" in line], SAMPLE_TEST_IDS,
                             listed.stdout + listed.stderr)
            # The JavaScript clients, given the suite's variables, reach it too.
            self.run_js(step_env(suite))
        finally:
            if server is not None:
                self.stop_recipe(server)


if __name__ == "__main__":
    unittest.main()
