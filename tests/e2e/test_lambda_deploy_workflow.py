"""A function deployed with the aws CLI gets its local executor from the
setup script, in the two ways the README shows: the script declares the
function (so it exists from the first start) and the CLI deploys its code
and settings; or the CLI creates the function in a data directory and the
script of a later start binds it. A bind of a function that does not exist
stops the start with Lambda's own error."""
import io
import json
import os
import tempfile
import unittest
import zipfile

from harness import Server, aws_cli


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def zip_file(path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("index.py", "def handler(event, context):\n    return event\n")
    with open(path, "wb") as f:
        f.write(buf.getvalue())
    return path


class DeployWorkflow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-deploy-")
        self.dir = self.tmp.name
        self.code = zip_file(os.path.join(self.dir, "code.zip"))

    def tearDown(self):
        self.tmp.cleanup()

    def cli(self, server, *args):
        done = aws_cli(server.endpoint, *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout) if done.stdout.strip() else None

    def invoke(self, server, name, payload):
        out = os.path.join(self.dir, "out.json")
        meta = self.cli(server, "lambda", "invoke", "--function-name", name, "--payload", json.dumps(payload), out)
        with open(out) as f:
            return meta, json.load(f)

    def test_the_script_declares_the_function_and_the_cli_deploys_it(self):
        script = write(os.path.join(self.dir, "setup.lua"),
                       'velk.lambda.function_("worker", {executor = {command = {"cat"}}})\n')
        with Server("--setup", script) as server:
            found = self.cli(server, "lambda", "get-function", "--function-name", "worker")
            self.assertEqual(found["Configuration"]["FunctionName"], "worker")
            updated = self.cli(server, "lambda", "update-function-code", "--function-name", "worker",
                               "--zip-file", "fileb://" + self.code)
            self.assertGreater(updated["CodeSize"], 0)
            self.cli(server, "lambda", "update-function-configuration", "--function-name", "worker",
                     "--environment", "Variables={MODE=ci}")
            meta, answer = self.invoke(server, "worker", {"job": 7})
            self.assertEqual(meta["StatusCode"], 200)
            self.assertNotIn("FunctionError", meta)
            self.assertEqual(answer, {"job": 7})

    def test_a_later_start_binds_a_function_the_cli_created(self):
        data = os.path.join(self.dir, "data")
        with Server(ephemeral=False, data_dir=data) as server:
            self.cli(server, "lambda", "create-function", "--function-name", "made-by-cli", "--runtime",
                     "python3.12", "--handler", "index.handler", "--role",
                     "arn:aws:iam::123456789012:role/r", "--zip-file", "fileb://" + self.code)
        script = write(os.path.join(self.dir, "bind.lua"),
                       'velk.lambda.bind("made-by-cli", {command = {"cat"}})\n')
        with Server("--setup", script, ephemeral=False, data_dir=data) as server:
            meta, answer = self.invoke(server, "made-by-cli", {"hello": "again"})
            self.assertNotIn("FunctionError", meta)
            self.assertEqual(answer, {"hello": "again"})

    def test_binding_a_function_that_does_not_exist_stops_the_start(self):
        script = write(os.path.join(self.dir, "missing.lua"),
                       'velk.lambda.bind("nowhere", {command = {"cat"}})\n')
        server = Server("--setup", script)
        with self.assertRaises(RuntimeError):
            server.start()
        try:
            self.assertEqual(server.proc.wait(60), 1)
            self.assertIn("error in Lua setup: ", server.output())
            self.assertIn("ResourceNotFoundException", server.output())
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
