"""The README's recipes run as written, with exactly the variables they set.

Each code block that follows a `<!-- recipe: NAME -->` line of README.md is
taken from the README as it stands and run: the shell ones in bash, the
Python ones with this interpreter, the JavaScript one with node and the npm
clients of tests/e2e/js. Nothing else reaches them: every process starts from
an empty environment (PATH, and a HOME of its own so that no AWS
configuration of the machine is read) plus what the recipes export, and the
outputs the recipes' comments promise are the outputs expected.

The quick start's recipes name the port `make run` serves (5070); they are
pointed at this test's server by replacing that address alone.
"""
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

from harness import SERVER, Server

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
JS_MODULES = os.path.join(HERE, "js", "node_modules")
QUICK_START_ADDRESS = "http://127.0.0.1:5070"
MARKER = re.compile(r"^<!-- recipe: ([a-z0-9-]+) -->$")
RECIPES = ("quick-start-shell", "quick-start-python", "quick-start-js", "test-suite-start", "reset-fixture", "ci-job")
# A bound on a recipe that should end, so that one that never does fails.
DEADLINE = 120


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

    def test_the_quick_start_runs_with_its_variables(self):
        with Server() as server:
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
            # The SDK v3 reads AWS_REGION alone, as the README says.
            without = {k: v for k, v in env.items() if k != "AWS_REGION"}
            failed = self.run_js(without, check=False)
            if failed is not None:
                self.assertNotEqual(failed.returncode, 0)
                self.assertIn("Region is missing", failed.stderr)

    def start_recipe(self, script, server):
        """Runs `script` in bash in a directory where the recipe's
        build/src/server/velk-server is `server`, keeping bash (and the
        server it started) alive until `stop_recipe`: (process, the lines it
        printed before it was ready, its exported variables)."""
        binary = os.path.join(self.dir, "build", "src", "server", "velk-server")
        os.makedirs(os.path.dirname(binary))
        os.symlink(server, binary)
        dump = os.path.join(self.dir, "env")
        # Once the recipe is through: its variables, then wait for the test.
        tail = f"env -0 > {dump}\necho recipe-done\nread _\nkill -INT $!\nwait $!\n"
        proc = subprocess.Popen(["bash", "-c", script + tail], env=clean_env(self.home), cwd=self.dir,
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
            self.assertEqual({k: v for k, v in env.items() if k.startswith("AWS_") and k != "AWS_ENDPOINT_URL"},
                             {"AWS_ACCESS_KEY_ID": "test", "AWS_SECRET_ACCESS_KEY": "test",
                              "AWS_DEFAULT_REGION": "us-east-1", "AWS_REGION": "us-east-1"})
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
        proc, printed, env = self.start_recipe(self.recipe("test-suite-start", "sh"), stand_in)
        self.assertIn("velk-server: the port is taken\n", printed)
        self.assertEqual(env.get("AWS_ENDPOINT_URL"), "")
        proc.stdin.write("\n")
        proc.stdin.close()
        proc.wait(DEADLINE)

    def test_the_ci_job_starts_velk_and_gives_the_suite_its_variables(self):
        try:
            import yaml
        except ImportError:
            yaml = None
        if yaml is None:
            self.fail("PyYAML is not installed for this interpreter (Debian: python3-yaml)")
        job = yaml.safe_load(self.recipe("ci-job", "yaml"))
        steps = job["jobs"]["test"]["steps"]
        [start] = [s for s in steps if s.get("name") == "Start velk"]
        [suite] = [s for s in steps if "pytest" in s.get("run", "")]
        # `make -C velk run PORT=.. ARGS=..` stands for the server it starts
        # (the Makefile's `run`: --host, --port, then ARGS).
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "make"), "w") as f:
            f.write('#!/bin/bash\nport=5070 args=()\nfor a in "$@"; do case "$a" in\n'
                    '  PORT=*) port=${a#PORT=} ;; ARGS=*) read -ra args <<< "${a#ARGS=}" ;; esac; done\n'
                    f'exec {os.path.abspath(SERVER)} --host 127.0.0.1 --port "$port" "${{args[@]}}"\n')
        os.chmod(os.path.join(bin_dir, "make"), stat.S_IRWXU)
        github_env = os.path.join(self.dir, "github_env")
        open(github_env, "w").close()
        script = f"export PATH={bin_dir}:$PATH GITHUB_ENV={github_env}\nset -e\n" + start["run"]
        proc, printed, _ = self.start_recipe(script, os.path.abspath(SERVER))
        try:
            with open(github_env) as f:
                env = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            self.assertRegex(env.get("AWS_ENDPOINT_URL", ""), r"^http://127\.0\.0\.1:\d+$", printed)
            env = clean_env(self.home, **env, **{k: str(v) for k, v in suite["env"].items()})
            self.run_js(env)
            self.check_python_quick_start(env)
        finally:
            self.stop_recipe(proc)


if __name__ == "__main__":
    unittest.main()
