"""tools/regen_shapes.py on a scratch copy of the repository's tools: what
--check reports, what a config mistake says, and that sources of an earlier
split are removed."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class RegenShapes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        tools = os.path.join(self.dir, "tools")
        os.makedirs(os.path.join(tools, "shapes"))
        for name in ("regen_shapes.py", "gen_shapes.py", "gen_s3_api.py"):
            shutil.copy(os.path.join(ROOT, "tools", name), tools)
        os.makedirs(os.path.join(tools, "models", "logs"))
        shutil.copytree(os.path.join(ROOT, "tools", "models", "logs", "2014-03-28"),
                        os.path.join(tools, "models", "logs", "2014-03-28"))
        self.config = {
            "model": "logs/2014-03-28",
            "namespace": "velk::scratch",
            "records": "src/scratch/records.h",
            "tables": "src/scratch/tables.h",
            "table_sources": 2,
            "operations": ["DescribeLogGroups", "DescribeLogStreams"],
        }
        self.write_config()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write_config(self):
        with open(os.path.join(self.dir, "tools", "shapes", "scratch.json"), "w") as f:
            json.dump(self.config, f)

    def regen(self, *args):
        return subprocess.run([sys.executable, os.path.join(self.dir, "tools", "regen_shapes.py"), *args],
                              capture_output=True, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def test_check_names_what_differs_and_regenerating_mends_it(self):
        self.assertEqual(self.regen().returncode, 0)
        self.assertEqual(self.regen("--check").returncode, 0)
        with open(self.path("src/scratch/tables_2.cpp"), "a") as f:
            f.write("// a hand edit\n")
        os.remove(self.path("src/scratch/records.h"))
        r = self.regen("--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("src/scratch/tables_2.cpp", r.stderr)
        self.assertIn("src/scratch/records.h", r.stderr)
        self.assertNotIn("src/scratch/tables.h", r.stderr)
        self.assertEqual(self.regen().returncode, 0)
        self.assertEqual(self.regen("--check").returncode, 0)

    def test_sources_of_an_earlier_split_are_removed(self):
        self.assertEqual(self.regen().returncode, 0)
        self.config["table_sources"] = 1
        self.write_config()
        r = self.regen("--check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("src/scratch/tables_1.cpp (no longer generated)", r.stderr)
        self.assertEqual(self.regen().returncode, 0)
        self.assertTrue(os.path.exists(self.path("src/scratch/tables.cpp")))
        self.assertFalse(os.path.exists(self.path("src/scratch/tables_1.cpp")))
        self.assertFalse(os.path.exists(self.path("src/scratch/tables_2.cpp")))

    def test_omitted_operations_get_no_row_and_must_be_in_the_model(self):
        self.config["operations_header"] = "src/scratch/operations.h"
        self.config["operations"] = "all"
        self.config["except"] = ["StartLiveTail"]
        self.config["omit"] = ["DescribeLogStreams", "PutLogEvents"]
        self.write_config()
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("src/scratch/operations.h")) as f:
            rows = f.read()
        with open(self.path("src/scratch/records.h")) as f:
            records = f.read()
        # Left out of the rows altogether: the service answers them as any
        # name it does not know. A neighbour keeps its reading row, an
        # excluded one its unread row.
        self.assertNotIn('"DescribeLogStreams"', rows)
        self.assertNotIn('"PutLogEvents"', rows)
        self.assertNotIn("struct PutLogEventsRequest", records)
        self.assertIn('not_implemented<State, DescribeLogGroupsRequest>("DescribeLogGroups")', rows)
        self.assertIn('not_implemented_unread<State>("StartLiveTail")', rows)
        self.config["omit"] = ["NoSuchOperation"]
        self.write_config()
        r = self.regen("--check")
        self.assertEqual(r.returncode, 2)
        self.assertIn("omit: no operation NoSuchOperation in the model", r.stderr)

    def test_credential_operations_are_those_whose_answer_holds_a_secret_and_those_named(self):
        self.config["operations_header"] = "src/scratch/operations.h"
        self.config["omit"] = ["GetToken"]
        self.config["overlay"] = {
            "operations": {
                "GetToken": {"http": {"method": "POST", "requestUri": "/"}, "output": {"shape": "GetTokenResponse"}},
            },
            "shapes": {
                "GetTokenResponse": {"type": "structure", "members": {"Held": {"shape": "Holder"}}},
                "Holder": {"type": "list", "member": {"shape": "Secret"}},
                "Secret": {"type": "string", "sensitive": True},
            },
        }
        self.config["issues_credentials"] = {"header": "src/scratch/credentials.h", "also": ["PutLogEvents"]}
        self.write_config()
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("src/scratch/credentials.h")) as f:
            header = f.read()
        names = [line.strip().strip('",') for line in header.splitlines() if line.startswith('    "')]
        # A secret deep in the answer counts, an omitted operation included.
        self.assertEqual(names, ["GetToken", "PutLogEvents"])
        self.assertIn("kIssuesCredentials[]", header)
        self.config["issues_credentials"]["also"] = ["NoSuchOperation"]
        self.write_config()
        r = self.regen("--check")
        self.assertEqual(r.returncode, 2)
        self.assertIn("issues_credentials: no operation NoSuchOperation in the model", r.stderr)

    def test_enums_are_the_models_values_in_its_order(self):
        self.config["enums"] = {"header": "src/scratch/enums.h", "shapes": ["OrderBy"]}
        self.write_config()
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("src/scratch/enums.h")) as f:
            header = f.read()
        self.assertIn("inline constexpr std::string_view kOrderByValues[] = {", header)
        values = [line.strip().strip('",') for line in header.splitlines() if line.startswith('    "')]
        self.assertEqual(values, ["LogStreamName", "LastEventTime"])
        for wrong in ("NoSuchShape", "LogGroupName"):
            self.config["enums"]["shapes"] = [wrong]
            self.write_config()
            r = self.regen("--check")
            self.assertEqual(r.returncode, 2, wrong)
            self.assertIn(f"enums: no enumeration {wrong} in the model", r.stderr)

    def test_constraints_mark_where_a_name_is_made(self):
        self.config["constraints"] = {"header": "src/scratch/constraints.h", "shapes": ["LogGroupName"],
                                      "makes": {"DescribeLogGroups": ["logGroupNamePrefix"]}}
        self.write_config()
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("src/scratch/constraints.h")) as f:
            rows = {tuple(line.strip().split(", ")[:2]): line.strip().split(", ")[-1]
                    for line in f if line.startswith("    {")}
        self.assertEqual(rows[('{"DescribeLogGroups"', '"logGroupNamePrefix"')], "false},")
        self.assertEqual(rows[('{"DescribeLogStreams"', '"logGroupName"')], "true},")
        self.assertEqual(rows[('{"CreateLogGroup"', '"logGroupName"')], "true},")
        self.config["constraints"]["makes"] = {"DescribeLogStreams": ["orderBy"]}
        self.write_config()
        r = self.regen("--check")
        self.assertEqual(r.returncode, 2)
        self.assertIn("constraints: makes names DescribeLogStreams.orderBy, which has no constraint", r.stderr)

    def test_overrides_must_name_what_the_model_has(self):
        cases = [
            ({"LogGroup.noSuchMember": {"drop": True}}, "no member noSuchMember"),
            ({"NoSuchShape": {"type": "document"}}, "no shape NoSuchShape"),
            ({"LogGroup.arn": {"optional": True}}, "the member is not required"),
            ({"LogGroup.arn": {"rename": "x"}}, "unknown settings ['rename']"),
            ({"LogGroup": {"keyed_entries": True}}, "keyed_entries applies to maps"),
            ({"InheritedProperties": {"equality": True}}, "equality applies to structures"),
            ({"DescribeLogGroupsResponse.logGroups": {"skip_empty": True}},
             "skip_empty applies to required lists and maps"),
            ({"DescribeLogGroupsResponse.logGroups": {"always": True}}, "always applies to members not required"),
            ({"LogGroup": {"key_text": True}}, "key_text applies to strings"),
            ({"LogGroupName": {"key_references": True}}, "key_references applies to structures"),
        ]
        for overrides, message in cases:
            with self.subTest(message):
                self.config["overrides"] = overrides
                self.write_config()
                r = self.regen("--check")
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_overrides_and_overlay_reach_the_records(self):
        self.config["overrides"] = {
            "LogGroup.arn": {"drop": True},
            "DescribeLogStreamsRequest.logGroupName": {"wire_name": "group"},
            "LogGroup": {"member_order": "model", "equality": True},
            "PingAttributes": {"keyed_entries": ["Name", "Value"]},
            "PingNames": {"flattened": True, "member_name": "Item"},
            "PingRequest.names": {"skip_empty": True},
            "PingRequest.attrs": {"keep_empty": True},
            "PingRequest.alpha": {"always": True},
        }
        self.config["sorted_members"] = True
        self.config["operations"].append("Ping")
        self.config["overlay"] = {
            "operations": {"Ping": {"http": {"method": "POST", "requestUri": "/"}, "input": {"shape": "PingRequest"}}},
            "shapes": {
                "PingRequest": {"type": "structure", "required": ["zeta", "names"],
                                "members": {"zeta": {"shape": "LogGroupName"}, "alpha": {"shape": "Days"},
                                            "attrs": {"shape": "PingAttributes"}, "names": {"shape": "PingNames"}}},
                "PingAttributes": {"type": "map", "key": {"shape": "LogGroupName"}, "value": {"shape": "LogGroupName"}},
                "PingNames": {"type": "list", "member": {"shape": "LogGroupName"}},
            },
        }
        self.write_config()
        self.assertEqual(self.regen().returncode, 0)
        with open(self.path("src/scratch/records.h")) as f:
            records = f.read()
        tables = ""
        for name in ("tables_1.cpp", "tables_2.cpp"):
            with open(self.path("src/scratch/" + name)) as f:
                tables += f.read()
        ping = records[records.index("struct PingRequest {"):]
        self.assertLess(ping.index("alpha"), ping.index("std::string zeta;"))
        self.assertIn("    std::int32_t alpha = 0;", ping)
        # Each packed entry ends with a comment naming what it holds.
        entry = lambda about: next(line for line in tables.splitlines() if line.endswith("  // " + about))
        self.assertTrue(entry("alpha: s::integer").lstrip().startswith("s::Member{P, at::member("))
        self.assertNotIn("s::required", entry("alpha: s::integer"))
        group = records[records.index("struct LogGroup {"):]
        group = group[:group.index("};")]
        self.assertNotIn(" arn;", group)
        self.assertIn("friend bool operator==(const LogGroup&, const LogGroup&) = default;", group)
        self.assertNotIn("operator==", ping[:ping.index("};")])
        self.assertLess(group.index("log_group_name;"), group.index("creation_time;"))
        self.assertNotIn("s::required", entry('logGroupName: s::string as "group"'))
        self.assertIn(", s::required}", entry("zeta: s::string"))
        self.assertIn(", s::required | s::skip_empty}", entry("names: kTypePingNames"))
        self.assertNotIn("s::skip_empty", entry("attrs: kTypePingAttributes"))
        attributes = entry('kTypePingAttributes: map of s::string, key "Name", value "Value", keyed entries')
        self.assertIn(".kind = s::Kind::map", attributes)
        self.assertIn(".keyed_entries = true", attributes)
        self.assertNotIn(".flattened", attributes)
        names = entry('kTypePingNames: list of s::string, member "Item", flattened')
        self.assertIn(".kind = s::Kind::list", names)
        self.assertIn(".flattened = true", names)
        # Nothing in a set is an address but its externals.
        for text in (attributes, names, entry("zeta: s::string")):
            self.assertNotIn("&", text)


    def test_key_text_marks_every_member_of_the_shape(self):
        self.config["overrides"] = {"LogGroupName": {"key_text": True}}
        self.write_config()
        self.assertEqual(self.regen().returncode, 0)
        tables = ""
        for name in ("tables_1.cpp", "tables_2.cpp"):
            with open(self.path("src/scratch/" + name)) as f:
                tables += f.read()
        members = [line for line in tables.splitlines() if "s::Member{" in line]
        named = [line for line in members if line.endswith("  // logGroupName: s::string")]
        self.assertTrue(named)
        for line in named:
            self.assertIn("s::key_text", line)
        self.assertFalse([line for line in members if "s::key_text" in line and "logGroupName" not in line])

    def test_key_references_marks_only_the_structures_named(self):
        self.config["overrides"] = {"DescribeLogGroupsResponse": {"key_references": True}}
        self.write_config()
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        tables = ""
        for name in ("tables_1.cpp", "tables_2.cpp"):
            with open(self.path("src/scratch/" + name)) as f:
                tables += f.read()
        records = [line for line in tables.splitlines() if "b::RecordShape{" in line]
        marked = [line for line in records if ".key_references = true" in line]
        self.assertEqual([line.rsplit("// ", 1)[1] for line in marked], ["DescribeLogGroupsResponse, key references"])
        self.assertGreater(len(records), 1)

    def test_a_routes_section_makes_the_rest_route_table_in_name_order(self):
        shutil.copytree(os.path.join(ROOT, "tools", "models", "lambda", "2015-03-31"),
                        os.path.join(self.dir, "tools", "models", "lambda", "2015-03-31"))
        self.config = {
            "model": "lambda/2015-03-31",
            "namespace": "velk::scratch",
            "records": "src/scratch/records.h",
            "tables": "src/scratch/tables.h",
            "operations": ["ListLayers", "GetLayerVersionByArn", "DeleteFunction", "CreateFunction"],
            "routes": {"header": "src/scratch/routes.h", "name": "SCRATCH_ROUTES"},
        }
        self.write_config()
        r = self.regen()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("src/scratch/routes.h")) as f:
            text = f.read()
        rows = [line.strip() for line in text.splitlines() if line.strip().startswith('{"')]
        # The model's method, request URI with its fixed query part, and
        # success status.
        self.assertEqual(rows, [
            '{"CreateFunction", "POST", "/2015-03-31/functions", 201},',
            '{"DeleteFunction", "DELETE", "/2015-03-31/functions/{FunctionName}", 200},',
            '{"GetLayerVersionByArn", "GET", "/2018-10-31/layers?find=LayerVersion", 200},',
            '{"ListLayers", "GET", "/2018-10-31/layers", 200},',
        ])
        self.assertIn("inline constexpr ::velk::kit::Route SCRATCH_ROUTES[] = {", text)
        os.remove(self.path("src/scratch/routes.h"))
        del self.config["routes"]
        self.write_config()
        self.assertEqual(self.regen().returncode, 0)
        self.assertFalse(os.path.exists(self.path("src/scratch/routes.h")))

if __name__ == "__main__":
    unittest.main()
