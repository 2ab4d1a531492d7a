"""The route table a REST config's "routes" section makes: one route per
selected operation in ascending order of name, with the model's method,
request URI (a fixed query part kept) and success status."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class GenRoutes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        tools = os.path.join(self.dir, "tools")
        os.makedirs(os.path.join(tools, "shapes"))
        for name in ("regen_shapes.py", "gen_shapes.py", "gen_s3_api.py"):
            shutil.copy(os.path.join(ROOT, "tools", name), tools)
        shutil.copytree(os.path.join(ROOT, "tools", "models", "lambda", "2015-03-31"),
                        os.path.join(tools, "models", "lambda", "2015-03-31"))
        self.config = {
            "model": "lambda/2015-03-31",
            "namespace": "velk::scratch",
            "records": "src/scratch/records.h",
            "tables": "src/scratch/tables.h",
            "operations": ["ListLayers", "GetLayerVersionByArn", "DeleteFunction", "CreateFunction"],
            "routes": {"header": "src/scratch/routes.h", "name": "SCRATCH_ROUTES"},
        }

    def tearDown(self):
        shutil.rmtree(self.dir)

    def regen(self):
        with open(os.path.join(self.dir, "tools", "shapes", "scratch.json"), "w") as f:
            json.dump(self.config, f)
        return subprocess.run([sys.executable, os.path.join(self.dir, "tools", "regen_shapes.py")],
                              capture_output=True, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    def test_routes_follow_the_model_in_name_order(self):
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.dir, "src", "scratch", "routes.h")) as f:
            text = f.read()
        rows = [line.strip() for line in text.splitlines() if line.strip().startswith('{"')]
        self.assertEqual(rows, [
            '{"CreateFunction", "POST", "/2015-03-31/functions", 201},',
            '{"DeleteFunction", "DELETE", "/2015-03-31/functions/{FunctionName}", 200},',
            '{"GetLayerVersionByArn", "GET", "/2018-10-31/layers?find=LayerVersion", 200},',
            '{"ListLayers", "GET", "/2018-10-31/layers", 200},',
        ])
        self.assertIn("inline constexpr ::velk::protocol::kit::Route SCRATCH_ROUTES[] = {", text)
        self.assertIn("namespace velk::scratch {", text)

    def test_without_a_routes_section_no_table_is_made(self):
        del self.config["routes"]
        self.assertEqual(self.regen().returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "src", "scratch", "routes.h")))


if __name__ == "__main__":
    unittest.main()
