#!/usr/bin/env python3
"""scripts/setup judges a python3's clients by the SQS protocol they speak.

setup runs here from a copy of the checkout's script in a folder of its own,
so the .venv it may make is that folder's, never the checkout's. Everything
it would install stands in: dpkg-query says every package is installed,
apt-get and sudo only record, and `python3` is this interpreter without its
site packages, importing instead the stand-in packages of the row (each a
boto3 and a botocore that report a version and the protocol botocore's SQS
model names, as the real ones do). A virtual environment it makes is a real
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
        self.system = os.path.join(d, "system-packages")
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
              f'PYTHONPATH={self.system} exec {sys.executable} -S "$@"\n', x)

    def setup(self, index=True, aws=True):
        """Runs the copy of scripts/setup: (exit status, what it wrote to stderr)."""
        aws_path = os.path.join(self.bin, "aws")
        if aws:
            write(aws_path, "#!/bin/sh\n", stat.S_IRWXU)
        elif os.path.exists(aws_path):
            os.remove(aws_path)
        env = {"PATH": self.bin + os.pathsep + "/usr/bin:/bin", "HOME": self.tmp.name,
               "VELK_TEST_INDEX": "yes" if index else "no"}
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
        done = subprocess.run([os.path.join(self.venv, "bin", "python3"), "-c",
                               "import boto3, botocore; print(botocore.__version__)"],
                              capture_output=True, text=True, timeout=60)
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
