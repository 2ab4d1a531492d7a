"""Services written in Lua, loaded from a bundle directory or ZIP file:
json, query and rest-json services called with raw HTTP and with boto3,
their errors, the handler deadline, documents across a restart and reset,
and the bundle defects that stop start-up."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
import xml.etree.ElementTree as ET

import boto3
import botocore.session
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

from harness import REGION, SERVER, Server

BUNDLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lua_bundle")

# What boto3 needs to call the json service: the bundle's json services
# carry no model of their own.
WIDGETS_MODEL = {
    "version": "2.0",
    "metadata": {"apiVersion": "2020-01-01", "endpointPrefix": "widgets", "jsonVersion": "1.0",
                 "protocol": "json", "serviceId": "Widgets", "signatureVersion": "v4",
                 "signingName": "widgets", "targetPrefix": "Widgets", "uid": "widgets-2020-01-01"},
    "operations": {
        "CreateWidget": {"name": "CreateWidget", "http": {"method": "POST", "requestUri": "/"},
                         "input": {"shape": "CreateWidgetInput"}, "output": {"shape": "CreateWidgetOutput"}},
        "GetWidget": {"name": "GetWidget", "http": {"method": "POST", "requestUri": "/"},
                      "input": {"shape": "GetWidgetInput"}, "output": {"shape": "GetWidgetOutput"}},
    },
    "shapes": {
        "CreateWidgetInput": {"type": "structure", "members": {"Name": {"shape": "String"},
                                                               "Size": {"shape": "Integer"}}},
        "CreateWidgetOutput": {"type": "structure", "members": {"Id": {"shape": "String"}}},
        "GetWidgetInput": {"type": "structure", "members": {"Name": {"shape": "String"}}},
        "GetWidgetOutput": {"type": "structure", "members": {"Widget": {"shape": "Widget"}}},
        "Widget": {"type": "structure", "members": {"Id": {"shape": "String"}, "Name": {"shape": "String"},
                                                    "Size": {"shape": "Integer"}}},
        "String": {"type": "string"},
        "Integer": {"type": "integer"},
    },
}


def model_clients_session(tmp):
    """A boto3 session that knows the bundle's services."""
    models = {"widgets": ("2020-01-01", WIDGETS_MODEL)}
    for name, version in (("things", "2020-01-01"), ("notes", "2021-01-01")):
        with open(os.path.join(BUNDLE, "models", name + ".json")) as f:
            models[name] = (version, json.load(f))
    for name, (version, model) in models.items():
        d = os.path.join(tmp, name, version)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "service-2.json"), "w") as f:
            json.dump(model, f)
    core = botocore.session.get_session()
    core.get_component("data_loader").search_paths.insert(0, tmp)
    return boto3.session.Session(botocore_session=core)


def signed(server, service, method, path, body=b"", headers=None):
    """A raw request signed for `service` (so the credential scope names it)."""
    req = AWSRequest(method=method, url=server.endpoint + path, data=body, headers=headers or {})
    SigV4Auth(Credentials("test", "test"), service, REGION).add_auth(req)
    return server.request(method, path, headers=dict(req.headers.items()), body=body)


def call_widgets(server, operation, payload, sign=True):
    headers = {"x-amz-target": "Widgets." + operation, "content-type": "application/x-amz-json-1.0"}
    body = json.dumps(payload).encode()
    if sign:
        return signed(server, "widgets", "POST", "/", body, headers)
    return server.request("POST", "/", headers=headers, body=body)


def start_failure(bundle, *extra):
    """Runs the server on `bundle` expecting it to refuse to start: (status, stderr)."""
    with tempfile.TemporaryDirectory(prefix="velk-e2e-") as tmp:
        done = subprocess.run([SERVER, "--ephemeral", "--host", "127.0.0.1", "--port", "0",
                               "--lua-services", bundle, *extra],
                              capture_output=True, text=True, timeout=30, cwd=tmp)
        return done.returncode, done.stderr


class LuaServicesFromDirectory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--lua-services", BUNDLE).start()
        cls.models = tempfile.TemporaryDirectory(prefix="velk-models-")
        cls.session = model_clients_session(cls.models.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.models.cleanup()

    def client(self, name):
        return self.session.client(name, endpoint_url=self.server.endpoint, region_name=REGION,
                                   aws_access_key_id="test", aws_secret_access_key="test",
                                   config=Config(retries={"max_attempts": 1}))

    def test_json_service_raw(self):
        status, headers, body = call_widgets(self.server, "CreateWidget", {"Name": "raw", "Size": 3})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/x-amz-json-1.0")
        self.assertIn("x-amzn-requestid", headers)
        self.assertRegex(json.loads(body)["Id"], r"^w-[0-9a-f]{12}$")
        # Unsigned: found by its target prefix.
        status, _, body = call_widgets(self.server, "GetWidget", {"Name": "raw"}, sign=False)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["Widget"]["Size"], 3)
        cases = [
            ("Nope", {}, 501, "NotImplemented", "velk does not implement widgets:Nope yet"),
            ("", {}, 400, "UnknownOperationException", "Expected target prefix Widgets."),
            ("Throttle", {}, 429, "ThrottlingException", "slow down"),
            ("GetWidget", {"Name": "none"}, 404, "ResourceNotFoundException", "no widget none"),
            ("CreateWidget", {}, 400, "ValidationException", "Name is required"),
        ]
        for operation, payload, want_status, code, message in cases:
            status, headers, body = call_widgets(self.server, operation, payload)
            self.assertEqual(status, want_status, (operation, body))
            self.assertEqual(headers["content-type"], "application/x-amz-json-1.0")
            self.assertEqual(json.loads(body), {"__type": code, "message": message})
        status, _, body = signed(self.server, "widgets", "POST", "/", b"[]",
                                 {"x-amz-target": "Widgets.CreateWidget"})
        self.assertEqual((status, json.loads(body)["message"]), (400, "Expected an object"))

    def test_json_service_modules_from_the_bundle(self):
        status, _, body = call_widgets(self.server, "Shout", {"Text": "quiet"})
        self.assertEqual((status, json.loads(body)), (200, {"Text": "QUIET"}))

    def test_json_service_boto3(self):
        widgets = self.client("widgets")
        made = widgets.create_widget(Name="boto", Size=7)
        self.assertRegex(made["Id"], r"^w-[0-9a-f]{12}$")
        got = widgets.get_widget(Name="boto")["Widget"]
        self.assertEqual(got, {"Id": made["Id"], "Name": "boto", "Size": 7})
        with self.assertRaises(widgets.exceptions.ClientError) as e:
            widgets.get_widget(Name="missing")
        self.assertEqual(e.exception.response["Error"]["Code"], "ResourceNotFoundException")

    def test_handler_past_its_deadline_is_stopped_and_rolled_back(self):
        status, _, body = call_widgets(self.server, "Spin", {})
        self.assertEqual(status, 500, body)
        self.assertEqual(json.loads(body), {"__type": "InternalFailure",
                                            "message": "Lua service: Lua service timed out"})
        status, _, body = call_widgets(self.server, "GetWidget", {"Name": "spun"})
        self.assertEqual(status, 404, body)

    def test_query_service_raw(self):
        form = ("Action=AddThing&Version=2020-01-01&Name=box&Tags.member.1=red&Tags.member.2=a%26b"
                "&Weight=12").encode()
        status, headers, body = signed(self.server, "things", "POST", "/", form,
                                       {"content-type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/xml")
        ns = "{https://things.example/doc/2020-01-01/}"
        root = ET.fromstring(body)
        self.assertEqual(root.tag, ns + "AddThingResponse")
        result = root.find(ns + "AddThingResult")
        self.assertEqual(result.find(ns + "Name").text, "box")
        self.assertEqual([m.text for m in result.find(ns + "Tags")], ["red", "a&b"])
        self.assertEqual(result.find(ns + "Created").text, "1970-01-01T00:00:00Z")
        self.assertIsNone(result.find(ns + "Hidden"))
        self.assertIsNotNone(root.find(ns + "ResponseMetadata/" + ns + "RequestId"))
        # An operation without output answers only the response element.
        status, _, body = signed(self.server, "things", "POST", "/", b"Action=Ping&Version=2020-01-01",
                                 {"content-type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, body)
        self.assertEqual([c.tag for c in ET.fromstring(body)], [ns + "ResponseMetadata"])
        cases = [
            (b"Action=AddThing&Version=2020-01-01", 400, "MissingParameter",
             "The request must contain the parameter Name."),
            (b"Action=AddThing&Version=2020-01-01&Name=x&Weight=heavy", 400, "InvalidParameterValue",
             "Invalid integer"),
            (b"Action=Nope&Version=2020-01-01", 400, "InvalidAction", "Unknown action"),
            (b"Action=GetThing&Version=2020-01-01&Name=none", 404, "NoSuchThing", "Thing none does not exist"),
        ]
        for form, want_status, code, message in cases:
            status, _, body = signed(self.server, "things", "POST", "/", form,
                                     {"content-type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, want_status, body)
            error = ET.fromstring(body).find(ns + "Error")
            self.assertEqual(error.find(ns + "Code").text, code)
            self.assertEqual(error.find(ns + "Message").text, message)

    def test_query_service_by_a_browsers_get_only_reads(self):
        browser = {"user-agent": "Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/120.0"}
        status, _, body = signed(self.server, "things", "GET", "/?Action=AddThing&Version=2020-01-01&Name=linked",
                                 b"", browser)
        # (A service without a catalogue row is refused in the server's own
        # JSON error, as for the Host and Origin rules.)
        self.assertEqual(status, 403, body)
        self.assertIn(b"AccessDenied", body)
        self.assertIn(b"only operations that read", body)
        status, _, body = signed(self.server, "things", "GET", "/?Action=GetThing&Version=2020-01-01&Name=linked",
                                 b"", browser)
        self.assertEqual(status, 404, body)
        # A program's GET adds it.
        status, _, body = signed(self.server, "things", "GET", "/?Action=AddThing&Version=2020-01-01&Name=linked")
        self.assertEqual(status, 200, body)
        status, _, body = signed(self.server, "things", "GET", "/?Action=GetThing&Version=2020-01-01&Name=linked",
                                 b"", browser)
        self.assertEqual(status, 200, body)

    def test_query_service_boto3(self):
        signed(self.server, "things", "POST", "/",
               b"Action=AddThing&Version=2020-01-01&Name=crate&Tags.member.1=blue&Weight=4",
               {"content-type": "application/x-www-form-urlencoded"})
        things = self.client("things")
        got = things.get_thing(Name="crate")
        self.assertEqual((got["Name"], got["Tags"], got["Weight"]), ("crate", ["blue"], 4))

    def test_rest_json_service_raw(self):
        status, headers, body = signed(self.server, "notes", "PUT", "/notes/a%20b", b'{"Text":"hello"}')
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body), {"NoteId": "a b"})
        status, _, body = signed(self.server, "notes", "GET", "/notes/a%20b")
        self.assertEqual(json.loads(body), {"NoteId": "a b", "Text": "hello"})
        # An integer path label reaches the handler as an integer.
        status, _, body = signed(self.server, "notes", "GET", "/pages/41")
        self.assertEqual((status, json.loads(body)), (200, {"Next": 42, "Number": 41, "Type": "integer"}))
        cases = [
            ("GET", "/pages/many", b"", 400, "ValidationException", "Invalid integer"),
            ("GET", "/nowhere", b"", 404, "UnknownOperationException", "Unknown route"),
            ("PUT", "/notes/x", b"{}", 400, "ValidationException", "The request must contain the parameter Text."),
            ("PUT", "/notes/a%20b?ifAbsent=true", b'{"Text":"again"}', 409, "ConflictException",
             "note a b exists"),
            ("PUT", "/notes/x?ifAbsent=True", b'{"Text":"t"}', 400, "ValidationException", "Invalid boolean"),
        ]
        for method, path, body_in, want_status, code, message in cases:
            status, headers, body = signed(self.server, "notes", method, path, body_in)
            self.assertEqual(status, want_status, (path, body))
            self.assertEqual(headers["x-amzn-errortype"], code)
            self.assertEqual(headers["content-type"], "application/json")
            self.assertEqual(json.loads(body), {"__type": code, "message": message})

    def test_rest_json_service_boto3(self):
        notes = self.client("notes")
        self.assertEqual(notes.put_note(NoteId="n1", Text="one")["NoteId"], "n1")
        notes.put_note(NoteId="n2", Text="two")
        self.assertEqual(notes.get_note(NoteId="n1")["Text"], "one")
        listed = [n["NoteId"] for n in notes.list_notes(Limit=1)["Notes"]]
        self.assertEqual(len(listed), 1)
        with self.assertRaises(notes.exceptions.ConflictException):
            notes.put_note(NoteId="n1", Text="again", IfAbsent=True)
        with self.assertRaises(notes.exceptions.NotFoundException):
            notes.get_note(NoteId="missing")
        self.assertEqual(notes.get_page(Number=7)["Next"], 8)


class LuaServicesFromZip(unittest.TestCase):
    def test_services_answer_from_a_zip(self):
        with tempfile.TemporaryDirectory(prefix="velk-zip-") as tmp:
            path = os.path.join(tmp, "bundle.zip")
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                for folder, _, files in os.walk(BUNDLE):
                    rel = os.path.relpath(folder, BUNDLE)
                    if rel != ".":
                        z.writestr(rel.replace(os.sep, "/") + "/", "")
                    for name in files:
                        full = os.path.join(folder, name)
                        z.write(full, os.path.relpath(full, BUNDLE).replace(os.sep, "/"))
            with Server(env={"VELK_LUA_SERVICES": path}) as server:
                status, _, body = call_widgets(server, "CreateWidget", {"Name": "zipped"})
                self.assertEqual(status, 200, body)
                status, _, body = call_widgets(server, "Shout", {"Text": "zip"})
                self.assertEqual((status, json.loads(body)), (200, {"Text": "ZIP"}))
                status, _, body = signed(server, "notes", "GET", "/pages/1")
                self.assertEqual(status, 200, body)
                status, _, body = signed(server, "things", "POST", "/", b"Action=Ping&Version=2020-01-01",
                                         {"content-type": "application/x-www-form-urlencoded"})
                self.assertEqual(status, 200, body)


class LuaServiceDocuments(unittest.TestCase):
    def test_documents_survive_a_restart_and_reset_empties_them(self):
        server = Server("--lua-services", BUNDLE, ephemeral=False)
        try:
            server.start()
            status, _, body = call_widgets(server, "CreateWidget", {"Name": "kept", "Size": 9})
            self.assertEqual(status, 200, body)
            server.stop()
            server.start()
            status, _, body = call_widgets(server, "GetWidget", {"Name": "kept"})
            self.assertEqual((status, json.loads(body)["Widget"]["Size"]), (200, 9))
            status, _, _ = server.request("POST", "/velk-api/reset")
            self.assertEqual(status, 200)
            status, _, body = call_widgets(server, "GetWidget", {"Name": "kept"})
            self.assertEqual(status, 404, body)
            status, _, body = call_widgets(server, "ListWidgets", {})
            self.assertEqual(json.loads(body), {"Widgets": []})
            # A reset with nothing loaded since the restart reaches the file too.
            call_widgets(server, "CreateWidget", {"Name": "again"})
            server.stop()
            server.start()
            self.assertEqual(server.request("POST", "/velk-api/reset")[0], 200)
            status, _, body = call_widgets(server, "GetWidget", {"Name": "again"})
            self.assertEqual(status, 404, body)
        finally:
            server.close()


class LuaBundleDefects(unittest.TestCase):
    def bundle_with(self, tmp, manifest, files=None):
        root = os.path.join(tmp, "bundle")
        shutil.copytree(BUNDLE, root)
        with open(os.path.join(root, "manifest.json"), "w") as f:
            f.write(manifest if isinstance(manifest, str) else json.dumps(manifest))
        for name, text in (files or {}).items():
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        return root

    def test_defects_stop_start_up(self):
        json_entry = {"service": "widgets", "script": "widgets.lua", "target_prefix": "Widgets.",
                      "json_version": "1.0"}
        cases = [
            ('{"version": 1.0, "services": []}',
             "error discovering Lua services: InternalFailure: invalid Lua bundle manifest: version must be 1"),
            ({"version": 1, "services": [json_entry, dict(json_entry, service="sub", target_prefix="Widgets.Sub.")]},
             "error discovering Lua services: InternalFailure: invalid Lua bundle manifest: "
             "target_prefix overlaps another service"),
            ({"version": 1, "services": [dict(json_entry, service="sqs")]}, "Lua service sqs conflicts"),
            ({"version": 1, "services": [dict(json_entry, service="cloudformation")]},
             "Lua service cloudformation conflicts"),
        ]
        with tempfile.TemporaryDirectory(prefix="velk-bad-") as tmp:
            for i, (manifest, line) in enumerate(cases):
                root = self.bundle_with(os.path.join(tmp, str(i)), manifest)
                status, stderr = start_failure(root)
                self.assertEqual(status, 1, stderr)
                self.assertIn(line, stderr)
                self.assertNotIn("listening", stderr)

    def test_unsafe_zip_entries_stop_start_up(self):
        with tempfile.TemporaryDirectory(prefix="velk-bad-") as tmp:
            for i, name in enumerate(["./manifest.json", "a//b.lua", "dir/../x.lua", "with space.lua"]):
                path = os.path.join(tmp, f"{i}.zip")
                with zipfile.ZipFile(path, "w") as z:
                    z.writestr("manifest.json", '{"version":1,"services":[]}')
                    z.writestr(name, "return {}")
                status, stderr = start_failure(path)
                self.assertEqual(status, 1, stderr)
                self.assertIn("error discovering Lua services: InternalFailure: unsafe ZIP entry: " + name, stderr)
            path = os.path.join(tmp, "nested.zip")
            with zipfile.ZipFile(path, "w") as z:
                z.writestr("folder/manifest.json", '{"version":1,"services":[]}')
            status, stderr = start_failure(path)
            self.assertEqual(status, 1, stderr)
            self.assertIn("cannot open ZIP entry manifest.json: ", stderr)

    def test_links_out_of_a_directory_bundle_are_not_followed(self):
        with tempfile.TemporaryDirectory(prefix="velk-link-") as tmp:
            outside = os.path.join(tmp, "outside.lua")
            with open(outside, "w") as f:
                f.write("return {Leak = function() return 'outside' end}")
            root = self.bundle_with(tmp, {"version": 1, "services": [
                {"service": "leaky", "script": "leak.lua", "target_prefix": "Leaky.", "json_version": "1.1"}]})
            os.symlink(outside, os.path.join(root, "leak.lua"))
            with Server("--lua-services", root) as server:
                status, _, body = server.request("POST", "/", {"x-amz-target": "Leaky.Leak"}, b"{}")
                self.assertEqual(status, 500, body)
                self.assertTrue(json.loads(body)["message"].startswith("cannot open bundle file leak.lua: "), body)


if __name__ == "__main__":
    unittest.main()
