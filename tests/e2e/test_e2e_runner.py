"""run.py's verdict on a suite whose clients are missing: a JavaScript suite
without node or the npm clients is skipped (ctest's Skipped), or fails when
VELK_E2E_REQUIRE_JS says they must be there; a Python suite without boto3,
or with one whose botocore sends SQS's query protocol, fails. Each case runs
a copy of run.py (and of the script that judges the Python clients) from a
directory of its own, where the npm clients are not installed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP_STATUS = 77
NO_CLIENTS = "the JavaScript clients are not installed (no tests/e2e/js/node_modules)"
NO_NODE = "node (Node.js) is not installed"


class MissingClients(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-runner-")
        self.addCleanup(self.tmp.cleanup)
        self.e2e = os.path.join(self.tmp.name, "tests", "e2e")
        os.makedirs(os.path.join(self.e2e, "js"))
        shutil.copy(os.path.join(HERE, "run.py"), self.e2e)
        os.mkdir(os.path.join(self.tmp.name, "scripts"))
        shutil.copy(os.path.join(HERE, "..", "..", "scripts", "check_python_clients"),
                    os.path.join(self.tmp.name, "scripts"))
        self.suite = os.path.join(self.e2e, "js", "x.test.mjs")
        with open(self.suite, "w") as f:
            f.write("import test from 'node:test';\ntest('x', () => {});\n")

    def run_py(self, *args, env=None):
        environment = {k: v for k, v in os.environ.items() if k != "VELK_E2E_REQUIRE_JS"}
        environment.update(env or {})
        return subprocess.run([sys.executable, os.path.join(self.e2e, "run.py"), *args],
                              capture_output=True, text=True, timeout=120, env=environment, cwd=self.tmp.name)

    def test_javascript_suites_without_their_clients(self):
        cases = [("no npm clients", {}, NO_CLIENTS)]
        # Without node on the PATH (run.py itself runs by its full path).
        cases.append(("no node", {"PATH": self.tmp.name}, NO_NODE))
        if not shutil.which("node"):
            cases = [(name, env, NO_NODE) for name, env, _ in cases]
        for name, env, message in cases:
            for required, status in ((False, SKIP_STATUS), (True, 1)):
                with self.subTest(name, required=required):
                    out = self.run_py("node", self.suite, env=dict(env, **({"VELK_E2E_REQUIRE_JS": "1"}
                                                                          if required else {})))
                    self.assertEqual(out.returncode, status, out.stderr)
                    self.assertIn(message, out.stderr)

    def test_a_python_suite_without_boto3_fails(self):
        fake = os.path.join(self.tmp.name, "fake")
        os.mkdir(fake)
        with open(os.path.join(fake, "boto3.py"), "w") as f:
            f.write("raise ImportError('no boto3 here')\n")
        out = self.run_py("unittest", "test_anything", env={"PYTHONPATH": fake})
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("boto3 is not installed", out.stderr)

    def test_a_python_suite_with_debian_12s_boto3_fails_naming_it(self):
        # Stand-ins that report the versions of Debian 12's python3-boto3 and python3-botocore.
        fake = os.path.join(self.tmp.name, "fake")
        os.makedirs(os.path.join(fake, "botocore"))
        with open(os.path.join(fake, "boto3.py"), "w") as f:
            f.write("__version__ = '1.26.27'\n")
        with open(os.path.join(fake, "botocore", "__init__.py"), "w") as f:
            f.write("__version__ = '1.29.27'\n")
        out = self.run_py("unittest", "test_anything", env={"PYTHONPATH": fake})
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("has botocore 1.29.27 (boto3 1.26.27), which predates SQS's JSON protocol "
                      "(botocore 1.31.81 is the first to speak it) and AWS_ENDPOINT_URL, which it ignores (botocore "
                      "1.31.0 is the first to read it): its SQS calls would be answered 400; install current "
                      "boto3 and awscli", out.stderr)


if __name__ == "__main__":
    unittest.main()
