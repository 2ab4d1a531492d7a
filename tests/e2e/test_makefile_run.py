"""`make run` hands HOST, PORT and DATA_DIR to velk-server as one word each,
whatever they hold: a data directory whose name has a space or a quote is
that directory, not two arguments. ARGS stays shell words.

The command is the one make itself prints for `make -n run` (make hands
each recipe line to the shell as printed), started from the checkout:
building or configuring here would disturb the build the suite runs from."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SERVER = os.environ.get("VELK_SERVER")
LISTENING = re.compile(r"velk listening on (http://\S+) \((.*)\)")


def server_line(**variables):
    done = subprocess.run(["make", "-n", "-C", ROOT, "run", *(f"{k}={v}" for k, v in variables.items())],
                          capture_output=True, text=True, check=True)
    [line] = [l for l in done.stdout.splitlines() if "src/server/velk-server" in l]
    return line


class MakeRun(unittest.TestCase):
    def run_line(self, line):
        # The checkout's build, or the one the suite was given.
        if SERVER:
            line = re.sub(r"^\./\S*/velk-server", lambda _: "'" + SERVER.replace("'", "'\\''") + "'", line)
        proc = subprocess.Popen(["sh", "-c", line], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        lines = []
        found = threading.Event()

        def read():
            for l in proc.stdout:
                lines.append(l)
                if LISTENING.search(l):
                    found.set()
            found.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            found.wait(60)
            listening = [m for l in lines if (m := LISTENING.search(l))]
            self.assertTrue(listening, "".join(lines))
            return listening[0].group(2)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGINT)
            proc.wait(60)
            reader.join(10)
            proc.stdout.close()

    def test_a_data_directory_with_a_space_or_a_quote(self):
        with tempfile.TemporaryDirectory(prefix="velk-make-") as tmp:
            for name in ("my data", "it's here", 'two  "spaces"'):
                with self.subTest(name=name):
                    data = os.path.join(tmp, name)
                    label = self.run_line(server_line(PORT=0, DATA_DIR=data))
                    self.assertEqual(label, f"data: {data}")
                    self.assertTrue(os.path.isdir(data), os.listdir(tmp))

    def test_host_and_port_are_one_word_and_args_are_shell_words(self):
        with tempfile.TemporaryDirectory(prefix="velk-make-") as tmp:
            line = server_line(HOST="127.0.0.1", PORT=0, DATA_DIR=os.path.join(tmp, "d"),
                               ARGS="--ephemeral --allow-host 'example.internal'")
            self.assertEqual(self.run_line(line), "ephemeral")
            self.assertFalse(os.path.exists(os.path.join(tmp, "d")))


if __name__ == "__main__":
    unittest.main()
