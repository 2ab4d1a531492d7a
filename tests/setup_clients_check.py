#!/usr/bin/env python3
"""scripts/setup judges a python3's clients by the SQS protocol they speak.

setup runs here from a copy of the checkout's script in a folder of its own,
so the .venv it may make is that folder's, never the checkout's. Everything
it would install stands in: dpkg-query says every package is installed,
apt-get and sudo only record, and `python3` is a virtual environment of this
interpreter whose site packages stand for the system's: the stand-in
packages of the row (each a boto3 and a botocore that report a version and
the protocol botocore's SQS model names, as the real ones do). It reads an
outer PYTHONPATH as any python3 does, so that one holding an older boto3
shows wherever setup lets it in. A virtual environment it makes is a real
one, whose `pip` records what it is asked and then does what pip does with
or without a package index: without one it fails as pip does; with one it is
satisfied by a boto3 the environment already imports (so a
--system-site-packages that lets Debian's old one in shows), else it
installs current stand-ins and an aws.

Stand-ins rather than Debian 12's own packages: those (python3-boto3
1.26.27, python3-botocore 1.29.27) import only beside Debian's requests,
urllib3 1.26, jmespath, dateutil and s3transfer, ten packages fetched from
Debian's mirror at every run; what setup reads of them is the two versions
and the model's protocol, which the stand-ins report.

    setup_clients_check.py ROOT    (ctest: setup.clients)
"""
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-")
                       else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# botocore's version, boto3's, and what botocore's SQS model says it speaks.
DEBIAN_12 = ("1.29.27", "1.26.27", "query")
CURRENT = ("1.43.11", "1.43.11", "json")
# A later release that went back to the query protocol for a while.
BACK_TO_QUERY = ("1.34.46", "1.34.46", "query")


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode:
        os.chmod(path, mode)


def stand_in_clients(site, clients):
    botocore_version, boto3_version, protocol = clients
    write(os.path.join(site, "boto3", "__init__.py"), f"import botocore\n__version__ = {boto3_version!r}\n")
    write(os.path.join(site, "botocore", "__init__.py"), f"__version__ = {botocore_version!r}\n")
    write(os.path.join(site, "botocore", "session.py"),
          "class _Model:\n    protocol = %r\n\n\nclass _Session:\n    def get_service_model(self, name):\n"
          "        return _Model()\n\n\ndef get_session():\n    return _Session()\n" % protocol)


class SetupClients(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        """A checkout of its own, stand-ins and logs."""
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-setup-")
        self.addCleanup(self.tmp.cleanup)
        d = self.tmp.name
        self.checkout = os.path.join(d, "checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        for name in ("setup", "check_python_clients"):
            shutil.copy(os.path.join(ROOT, "scripts", name), os.path.join(self.checkout, "scripts", name))
        self.venv = os.path.join(self.checkout, ".venv")
        self.log = os.path.join(d, "log")
        os.mkdir(self.log)
        # The system's python3 and its packages.
        system_python = os.path.join(d, "system-python")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", system_python], check=True, timeout=120)
        self.system = glob.glob(os.path.join(system_python, "lib", "python3*", "site-packages"))[0]
        self.bin = os.path.join(d, "bin")
        x = stat.S_IRWXU
        write(os.path.join(self.bin, "dpkg-query"), "#!/bin/sh\necho 'install ok installed'\n", x)
        write(os.path.join(self.bin, "apt-get"), f'#!/bin/sh\necho "$@" >> {self.log}/apt-get\n', x)
        write(os.path.join(self.bin, "sudo"), '#!/bin/sh\nexec "$@"\n', x)
        # What pip does in the environment, its site packages and scripts being $site and $bin.
        install = ("import sys; sys.path.insert(0, sys.argv[1]); import setup_clients_check as t; "
                   "t.stand_in_clients(sys.argv[2], t.CURRENT)")
        pip = f"""#!/bin/bash
INSTALL='{install}'
echo "$@" >> {self.log}/pip
bin=$(dirname "$0")
if [ "$VELK_TEST_INDEX" != yes ]; then
  echo "ERROR: Could not find a version that satisfies the requirement boto3 (from versions: none)" >&2
  exit 1
fi
if "$bin/python3" -c 'import boto3' 2>/dev/null; then
  echo "Requirement already satisfied: boto3"
  exit 0
fi
site=$(echo "$bin"/../lib/python3*/site-packages)
{sys.executable} -S -c "$INSTALL" {os.path.dirname(os.path.abspath(__file__))} "$site"
printf '#!/bin/sh\\n' > "$bin/aws"; chmod +x "$bin/aws"
"""
        venv = (f'shift 2\necho "$@" >> {self.log}/venv\n{sys.executable} -m venv --without-pip "$@" || exit\n'
                'dir="${@: -1}"\n'
                'for a in "$@"; do [ "$a" = --system-site-packages ] || continue\n'
                f'  for site in "$dir"/lib/python3*/site-packages; do echo {self.system} > "$site/system.pth"; done\n'
                'done\n'
                f"cat > \"$dir/bin/pip\" <<'EOF'\n{pip}EOF\nchmod +x \"$dir/bin/pip\"\nexit 0\n")
        write(os.path.join(self.bin, "python3"),
              f'#!/bin/bash\nif [ "$1 $2" = "-m venv" ]; then\n{venv}fi\n'
              f'exec {system_python}/bin/python3 "$@"\n', x)

    def setup(self, index=True, aws=True, pythonpath=None):
        """Runs the copy of scripts/setup, with `pythonpath` as its outer
        PYTHONPATH: (exit status, what it wrote to stderr)."""
        aws_path = os.path.join(self.bin, "aws")
        if aws:
            write(aws_path, "#!/bin/sh\n", stat.S_IRWXU)
        elif os.path.exists(aws_path):
            os.remove(aws_path)
        env = {"PATH": self.bin + os.pathsep + "/usr/bin:/bin", "HOME": self.tmp.name,
               "VELK_TEST_INDEX": "yes" if index else "no"}
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        done = subprocess.run(["bash", os.path.join(self.checkout, "scripts", "setup"), "--without-js-tests"],
                              env=env, capture_output=True, text=True, timeout=300)
        return done.returncode, done.stderr

    def logged(self, name):
        path = os.path.join(self.log, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def venv_botocore(self):
        """The botocore of setup's .venv, as the tests import it: without an
        outer PYTHONPATH (ctest drops it)."""
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        done = subprocess.run([os.path.join(self.venv, "bin", "python3"), "-c",
                               "import boto3, botocore; print(botocore.__version__)"],
                              env=env, capture_output=True, text=True, timeout=60)
        return done.stdout.strip()

    def test_clients_that_speak_the_query_protocol_get_a_virtual_environment_of_current_ones(self):
        for clients, said in ((DEBIAN_12, "botocore 1.29.27 (boto3 1.26.27), which predates SQS's JSON protocol "
                                          "(botocore 1.31.81 is the first to speak it)"),
                              (BACK_TO_QUERY, "botocore 1.34.46 (boto3 1.34.46), which speaks SQS's query protocol")):
            with self.subTest(botocore=clients[0]):
                self.fresh()
                stand_in_clients(self.system, clients)
                status, err = self.setup()
                self.assertEqual(status, 0, err)
                self.assertIn(f"setup: python3 has {said}", err)
                self.assertIn("without the system's Python packages", err)
                self.assertIn(f"boto3 and the aws CLI are in {self.venv}", err)
                # Made apart from the system's packages, so pip installed current clients in it.
                self.assertEqual([line for line in self.logged("venv") if "--system-site-packages" in line], [])
                self.assertEqual(self.logged("pip"), [
                    "install --disable-pip-version-check --retries 1 --timeout 20 boto3 awscli"])
                self.assertEqual(self.venv_botocore(), CURRENT[0])
                self.assertTrue(os.access(os.path.join(self.venv, "bin", "aws"), os.X_OK))
                # Run again, it keeps that environment.
                status, err = self.setup()
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(len(self.logged("pip")), 1)

    def test_without_a_package_index_it_says_why_and_what_to_do_and_goes_on(self):
        stand_in_clients(self.system, DEBIAN_12)
        status, err = self.setup(index=False)
        self.assertEqual(status, 0, err)
        self.assertIn("ERROR: Could not find a version that satisfies the requirement boto3", err)
        for needed in ("setup: could not install boto3 and awscli", "no package index reachable?",
                       "the build goes on", "PIP_INDEX_URL", "pip download boto3 awscli -d wheels",
                       "--no-index --find-links wheels boto3 awscli",
                       "make test PYTHON=/path/to/venv/bin/python3"):
            self.assertIn(needed, " ".join(err.split()))
        self.assertFalse(os.path.exists(self.venv))

    def test_clients_that_speak_the_json_protocol_are_kept(self):
        stand_in_clients(self.system, CURRENT)
        status, err = self.setup()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.logged("venv"), [])
        self.assertFalse(os.path.exists(self.venv))

    def test_an_outer_pythonpath_holding_older_clients_is_left_out(self):
        for system, venv_made in ((CURRENT, False), (DEBIAN_12, True)):
            with self.subTest(system_botocore=system[0]):
                self.fresh()
                stand_in_clients(self.system, system)
                outer = os.path.join(self.tmp.name, "outer")
                stand_in_clients(outer, DEBIAN_12)
                status, err = self.setup(pythonpath=outer)
                self.assertEqual(status, 0, err)
                if not venv_made:
                    # python3's own clients are current: nothing to do.
                    self.assertEqual(err, "")
                    self.assertFalse(os.path.exists(self.venv))
                    continue
                self.assertIn("setup: python3 has botocore 1.29.27 (boto3 1.26.27)", err)
                self.assertIn(f"boto3 and the aws CLI are in {self.venv}", err)
                self.assertNotIn("still", err)
                # pip in .venv was not satisfied by the outer boto3: it installed current ones.
                self.assertEqual(self.logged("pip"), [
                    "install --disable-pip-version-check --retries 1 --timeout 20 boto3 awscli"])
                self.assertEqual(self.venv_botocore(), CURRENT[0])

    def test_clients_without_an_aws_command_get_a_virtual_environment(self):
        if any(os.path.exists(os.path.join(d, "aws")) for d in ("/usr/bin", "/bin")):
            self.skipTest("an aws command is installed in /usr/bin")
        stand_in_clients(self.system, CURRENT)
        status, err = self.setup(aws=False)
        self.assertEqual(status, 0, err)
        self.assertIn("setup: python3 has no aws command beside it or on the PATH", err)
        self.assertTrue(os.access(os.path.join(self.venv, "bin", "aws"), os.X_OK))


if __name__ == "__main__":
    # A skipped case is ctest's Skipped (77), not a pass.
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)
