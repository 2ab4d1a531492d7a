"""Runs one end-to-end suite for ctest and tells ctest what happened.

    run.py unittest MODULE      a test_*.py module, with unittest
    run.py node FILE            a *.test.mjs file, with node's test runner

Exit status: 0 when every test ran and passed; SKIP_STATUS when none failed
but some could not run (ctest then reports the suite as skipped, not
passed, and the reasons are printed); 1 on any failure, on a suite that ran
no test at all, and on a missing prerequisite (named in the message).

The JavaScript suites are the exception: without node or the npm clients
(`make run` installs neither) they are skipped, naming what is missing,
unless VELK_E2E_REQUIRE_JS is set (`make test` sets it, so a CI run that
lost them fails).
"""
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import unittest

# ctest's SKIP_RETURN_CODE for every end-to-end suite (tests/e2e/CMakeLists.txt).
SKIP_STATUS = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def missing(message):
    print("e2e: " + message, file=sys.stderr, flush=True)
    return 1


def clients_beside_the_interpreter():
    """In a virtual environment (the one scripts/setup makes, or one given as
    PYTHON), the aws command pip installed sits beside the interpreter and
    is found first, activated or not."""
    if sys.prefix != sys.base_prefix:
        bin_dir = os.path.dirname(sys.executable)
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")


def clients_problem():
    """What scripts/check_python_clients finds wrong with this interpreter's
    boto3 (the harness's client), or None."""
    path = os.path.join(HERE, "..", "..", "scripts", "check_python_clients")
    loader = importlib.machinery.SourceFileLoader("check_python_clients", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module.problem()


def run_unittest(module):
    clients_beside_the_interpreter()
    problem = clients_problem()
    if problem == "imports no boto3":
        return missing(f"boto3 is not installed for {sys.executable}; install it with pip install boto3 awscli "
                       "into a virtual environment and give make its interpreter: "
                       "make test PYTHON=/path/to/venv/bin/python3")
    if problem:
        # Debian 12's python3-boto3: every SQS call would fail, and not say why.
        return missing(f"{sys.executable} {problem}: its SQS calls would be answered 400; install current boto3 and "
                       "awscli with pip into a virtual environment (scripts/setup makes .venv) and give make its "
                       "interpreter: make test PYTHON=/path/to/venv/bin/python3")
    sys.path.insert(0, HERE)
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)
    sys.stderr.flush()
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print(f"e2e: {module} ran no test", file=sys.stderr)
        return 1
    if result.skipped:
        print(f"e2e: {len(result.skipped)} of {result.testsRun} tests of {module} could not run:", file=sys.stderr)
        for test, reason in result.skipped:
            print(f"  SKIPPED {test.id()}: {reason}", file=sys.stderr)
        return SKIP_STATUS
    return 0


TAP_COUNT = re.compile(r"^# (tests|suites|pass|fail|cancelled|skipped|skip|todo) (\d+)\s*$")


def missing_js(message):
    if os.environ.get("VELK_E2E_REQUIRE_JS"):
        return missing(message)
    print(f"e2e: SKIPPED: {message}", file=sys.stderr, flush=True)
    return SKIP_STATUS


def run_node(path):
    node = shutil.which("node")
    if not node:
        return missing_js("node (Node.js) is not installed; scripts/setup installs it")
    modules = os.path.join(HERE, "js", "node_modules")
    if not os.path.isdir(modules):
        return missing_js("the JavaScript clients are not installed (no tests/e2e/js/node_modules); "
                          "scripts/setup installs them with npm ci")
    # TAP gives the counts in closing lines that do not change between
    # versions of node; the lines go to the log unchanged.
    proc = subprocess.Popen([node, "--test", "--test-reporter=tap", path], cwd=os.path.dirname(path),
                            stdout=subprocess.PIPE, text=True)
    counts = {}
    skipped = []
    for line in proc.stdout:
        sys.stdout.write(line)
        m = TAP_COUNT.match(line)
        if m:
            counts[m.group(1)] = int(m.group(2))
        elif re.search(r"# (SKIP|TODO)\b", line):
            skipped.append(line.strip())
    status = proc.wait()
    sys.stdout.flush()
    if status != 0 or counts.get("fail", 0) or counts.get("cancelled", 0):
        return status or 1
    not_run = counts.get("skipped", 0) + counts.get("skip", 0) + counts.get("todo", 0)
    if counts.get("pass", 0) + not_run == 0:
        print(f"e2e: {path} ran no test", file=sys.stderr)
        return 1
    if not_run:
        print(f"e2e: tests of {os.path.basename(path)} could not run:", file=sys.stderr)
        for line in skipped:
            print("  " + line, file=sys.stderr)
        return SKIP_STATUS
    return 0


def main(argv):
    if len(argv) != 3 or argv[1] not in ("unittest", "node"):
        print(__doc__, file=sys.stderr)
        return 2
    return run_unittest(argv[2]) if argv[1] == "unittest" else run_node(argv[2])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
