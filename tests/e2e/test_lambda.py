"""Lambda through boto3 and raw HTTP: functions, paging, updates, permissions
and policy, tags, the REST-JSON error form, the codec's errors and the
operations velk answers as not implemented."""
import base64
import hashlib
import json
import time
import unittest

import botocore.exceptions

from harness import ACCOUNT, REGION, ServerTestCase

ARN_PREFIX = f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:"
ROLE = f"arn:aws:iam::{ACCOUNT}:role/lambda-role"
ZIP = b"PK\x03\x04 not really a zip, but bytes"
SIGNED = {"Authorization": f"AWS4-HMAC-SHA256 Credential=test/20250101/{REGION}/lambda/aws4_request, "
                           "SignedHeaders=host, Signature=0"}
BAD_NAME = "FunctionName must contain 1\u201364 letters, digits, hyphens or underscores; only $LATEST is supported"


def digest(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


class LambdaTestCase(ServerTestCase):
    def setUp(self):
        # The server's own checks are under test, not the SDK's.
        self.lam = self.server.client("lambda", parameter_validation=False)
        self.server.request("POST", "/velk-api/reset")

    def create(self, name, **kwargs):
        kwargs.setdefault("Code", {"ZipFile": ZIP})
        return self.lam.create_function(FunctionName=name, Role=ROLE, **kwargs)

    def error(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response

    def assert_error(self, response, status, code, message):
        self.assertEqual(response["ResponseMetadata"]["HTTPStatusCode"], status)
        self.assertEqual(response["Error"]["Code"], code)
        self.assertEqual(response["Error"]["Message"], message)

    def raw(self, method, path, body=None, headers=None):
        """(status, headers, parsed body or None)."""
        h = dict(SIGNED, **(headers or {}))
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        status, hdrs, data = self.server.request(method, path, headers=h, body=body)
        return status, hdrs, json.loads(data) if data else None


class FunctionsTest(LambdaTestCase):
    def test_create_with_defaults_and_read_back(self):
        created = self.create("fn-a")
        self.assertEqual(created["ResponseMetadata"]["HTTPStatusCode"], 201)
        self.assertTrue(created["ResponseMetadata"]["HTTPHeaders"]["x-amzn-requestid"])
        for key, value in {"FunctionName": "fn-a", "FunctionArn": ARN_PREFIX + "fn-a", "Role": ROLE,
                           "Timeout": 3, "MemorySize": 128, "Description": "", "PackageType": "Zip",
                           "Version": "$LATEST", "State": "Active", "LastUpdateStatus": "Successful",
                           "CodeSize": len(ZIP), "CodeSha256": digest(ZIP)}.items():
            self.assertEqual(created[key], value, key)
        self.assertNotIn("Architectures", created)
        self.assertRegex(created["RevisionId"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")
        self.assertRegex(created["LastModified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        got = self.lam.get_function(FunctionName="fn-a")
        self.assertEqual(got["Code"], {"RepositoryType": "Local"})
        self.assertNotIn("Tags", got)
        conf = got["Configuration"]
        self.assertEqual(conf["RevisionId"], created["RevisionId"])
        self.assertEqual(conf["CodeSha256"], digest(ZIP))
        self.assertEqual(self.lam.get_function_configuration(FunctionName="fn-a")["RevisionId"],
                         created["RevisionId"])
        self.assertEqual(self.lam.get_function(FunctionName="fn-a", Qualifier="$LATEST")["Configuration"]["FunctionArn"],
                         ARN_PREFIX + "fn-a")

    def test_create_with_settings_tags_layers_and_s3_code(self):
        layer = f"arn:aws:lambda:{REGION}:{ACCOUNT}:layer:shared:1"
        created = self.create("fn-b", Code={"S3Bucket": "b", "S3Key": "k"}, Runtime="python3.12", Handler="app.h",
                              Timeout=30, MemorySize=256, Description="d", Environment={"Variables": {"A": "1"}},
                              Layers=[layer], Architectures=["arm64"], Tags={"team": "x", "env": "dev"},
                              TracingConfig={"Mode": "Active"})
        self.assertEqual(created["CodeSize"], 0)
        self.assertEqual(created["CodeSha256"], digest(b""))
        self.assertEqual(created["Layers"], [{"Arn": layer}])
        self.assertEqual(created["Environment"], {"Variables": {"A": "1"}})
        self.assertEqual(created["Architectures"], ["arm64"])
        self.assertEqual(created["TracingConfig"], {"Mode": "Active"})
        got = self.lam.get_function(FunctionName="fn-b")
        self.assertEqual(got["Tags"], {"env": "dev", "team": "x"})
        self.assertEqual(got["Configuration"]["Layers"], [{"Arn": layer}])
        # A function with layers keeps its account's listing readable.
        self.assertEqual([f["FunctionName"] for f in self.lam.list_functions()["Functions"]], ["fn-b"])

    def test_create_errors(self):
        self.create("dup")
        self.assert_error(self.error(self.create, name="dup"), 409, "ResourceConflictException",
                          f"Function already exists: {ARN_PREFIX}dup")
        cases = [
            ({"Timeout": 0}, 400, "InvalidParameterValueException", "Timeout must be between 1 and 900 seconds"),
            ({"Timeout": 901}, 400, "InvalidParameterValueException", "Timeout must be between 1 and 900 seconds"),
            ({"MemorySize": 64}, 400, "InvalidParameterValueException", "MemorySize must be between 128 and 10240"),
            ({"Environment": {"Variables": {"A=B": "x"}}}, 400, "InvalidParameterValueException",
             "Invalid environment variable"),
            ({"Publish": True, "Timeout": 0}, 501, "NotImplemented", "velk does not implement lambda:PublishVersion yet"),
        ]
        for kwargs, status, code, message in cases:
            with self.subTest(kwargs=kwargs):
                self.assert_error(self.error(self.create, name="bad", **kwargs), status, code, message)
        self.assert_error(self.error(self.lam.get_function, FunctionName="bad"), 404, "ResourceNotFoundException",
                          f"Function not found: {ARN_PREFIX}bad")

    def test_names_and_arns_resolve(self):
        self.create(ARN_PREFIX + "by-arn")
        cases = [
            ("by-arn", None),
            ("by-arn:$LATEST", None),
            (ARN_PREFIX + "by-arn", None),
            (ARN_PREFIX + "by-arn:$LATEST", None),
            (f"arn:aws:lambda:eu-west-1:{ACCOUNT}:function:by-arn",
             (404, "ResourceNotFoundException", f"Function not found: arn:aws:lambda:eu-west-1:{ACCOUNT}:function:by-arn")),
            ("by-arn:1", (400, "InvalidParameterValueException", BAD_NAME)),
            ("x" * 65, (400, "InvalidParameterValueException", BAD_NAME)),
            (f"{ACCOUNT}:function:by-arn", (400, "InvalidParameterValueException", BAD_NAME)),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                if expected is None:
                    conf = self.lam.get_function_configuration(FunctionName=name)
                    self.assertEqual(conf["FunctionArn"], ARN_PREFIX + "by-arn")
                    # The name is kept as it was given at creation.
                    self.assertEqual(conf["FunctionName"], ARN_PREFIX + "by-arn")
                else:
                    self.assert_error(self.error(self.lam.get_function_configuration, FunctionName=name), *expected)
        for call in (self.lam.get_function, self.lam.get_function_configuration, self.lam.get_policy,
                     self.lam.delete_function):
            with self.subTest(call=call.__name__):
                self.assert_error(self.error(call, FunctionName="by-arn", Qualifier="1"), 501, "NotImplemented",
                                  "velk does not implement lambda:versions/aliases yet")
        self.lam.get_function_configuration(FunctionName="by-arn")

    def test_list_functions_pages_in_arn_order(self):
        self.assertEqual(self.lam.list_functions()["Functions"], [])
        for name in ("b", "a", "c"):
            self.create(name)
        other = self.server.client("lambda", region="eu-west-1", parameter_validation=False)
        other.create_function(FunctionName="a", Role=ROLE, Code={"ZipFile": ZIP})
        first = self.lam.list_functions(MaxItems=2)
        self.assertEqual([f["FunctionName"] for f in first["Functions"]], ["a", "b"])
        self.assertEqual(first["NextMarker"], ARN_PREFIX + "b")
        second = self.lam.list_functions(MaxItems=2, Marker=first["NextMarker"])
        self.assertEqual([f["FunctionName"] for f in second["Functions"]], ["c"])
        self.assertNotIn("NextMarker", second)
        exact = self.lam.list_functions(MaxItems=3)
        self.assertEqual(len(exact["Functions"]), 3)
        self.assertNotIn("NextMarker", exact)
        self.assertEqual(len(self.lam.list_functions(FunctionVersion="ALL")["Functions"]), 3)
        # A marker between stored names continues after it.
        self.assertEqual([f["FunctionName"] for f in self.lam.list_functions(Marker=ARN_PREFIX + "aa")["Functions"]],
                         ["b", "c"])
        paged = [f["FunctionName"] for page in self.lam.get_paginator("list_functions").paginate(
            PaginationConfig={"PageSize": 1}) for f in page["Functions"]]
        self.assertEqual(paged, ["a", "b", "c"])
        self.assertEqual([f["FunctionArn"] for f in other.list_functions()["Functions"]],
                         [f"arn:aws:lambda:eu-west-1:{ACCOUNT}:function:a"])
        # A region differing only in case is another region.
        upper = self.server.client("lambda", region="US-EAST-1", parameter_validation=False)
        self.assertEqual(upper.list_functions()["Functions"], [])
        self.assert_error(self.error(self.lam.list_functions, FunctionVersion="all"), 400,
                          "InvalidParameterValueException", "Invalid FunctionVersion")
        for items in ("0", "10001"):
            status, hdrs, body = self.raw("GET", f"/2015-03-31/functions?MaxItems={items}")
            self.assertEqual((status, hdrs["x-amzn-errortype"], body),
                             (400, "InvalidParameterValueException", {"Type": "User", "message": "MaxItems out of range"}))
        status, _, body = self.raw("GET", "/2015-03-31/functions")
        self.assertEqual(status, 200)
        self.assertEqual(len(body["Functions"]), 3)

    def test_update_code(self):
        before = self.create("code")
        new_zip = b"other bytes"
        dry = self.lam.update_function_code(FunctionName="code", ZipFile=new_zip, DryRun=True)
        self.assertEqual(dry["RevisionId"], before["RevisionId"])
        self.assertEqual(dry["CodeSha256"], digest(ZIP))
        after = self.lam.update_function_code(FunctionName="code", ZipFile=new_zip, RevisionId=before["RevisionId"])
        self.assertEqual((after["CodeSize"], after["CodeSha256"]), (len(new_zip), digest(new_zip)))
        self.assertNotEqual(after["RevisionId"], before["RevisionId"])
        self.assertEqual(self.lam.get_function_configuration(FunctionName="code")["CodeSha256"], digest(new_zip))
        s3 = self.lam.update_function_code(FunctionName="code", S3Bucket="b", S3Key="k")
        self.assertEqual((s3["CodeSize"], s3["CodeSha256"]), (0, digest(b"")))
        cases = [
            ({"FunctionName": "code", "ZipFile": ZIP, "RevisionId": before["RevisionId"]}, 412,
             "PreconditionFailedException", "RevisionId mismatch"),
            ({"FunctionName": "code", "ZipFile": ZIP, "Publish": True, "RevisionId": "stale"}, 501, "NotImplemented",
             "velk does not implement lambda:PublishVersion yet"),
            ({"FunctionName": "none", "ZipFile": ZIP, "Publish": True}, 404, "ResourceNotFoundException",
             f"Function not found: {ARN_PREFIX}none"),
        ]
        for kwargs, *expected in cases:
            with self.subTest(kwargs=kwargs):
                self.assert_error(self.error(self.lam.update_function_code, **kwargs), *expected)
        self.assertEqual(self.lam.get_function_configuration(FunctionName="code")["RevisionId"], s3["RevisionId"])

    def test_update_configuration(self):
        before = self.create("conf", Environment={"Variables": {"A": "1", "B": "2"}}, Handler="h")
        after = self.lam.update_function_configuration(FunctionName=ARN_PREFIX + "conf", Timeout=30,
                                                       Environment={"Variables": {"B": "3"}},
                                                       RevisionId=before["RevisionId"])
        self.assertEqual(after["Timeout"], 30)
        self.assertEqual(after["Environment"], {"Variables": {"B": "3"}})
        self.assertEqual(after["Handler"], "h")
        self.assertEqual(after["FunctionName"], "conf")
        self.assertNotEqual(after["RevisionId"], before["RevisionId"])
        layer = f"arn:aws:lambda:{REGION}:{ACCOUNT}:layer:l:2"
        with_layer = self.lam.update_function_configuration(FunctionName="conf", Layers=[layer], Runtime="nodejs20.x")
        self.assertEqual(with_layer["Layers"], [{"Arn": layer}])
        self.assertEqual(with_layer["Runtime"], "nodejs20.x")
        cases = [
            ({"Timeout": 901}, 400, "InvalidParameterValueException", "Timeout must be between 1 and 900 seconds"),
            ({"MemorySize": 10241}, 400, "InvalidParameterValueException", "MemorySize must be between 128 and 10240"),
            ({"Timeout": 5, "RevisionId": before["RevisionId"]}, 412, "PreconditionFailedException",
             "RevisionId mismatch"),
        ]
        for kwargs, *expected in cases:
            with self.subTest(kwargs=kwargs):
                self.assert_error(self.error(self.lam.update_function_configuration, FunctionName="conf", **kwargs),
                                  *expected)
        stored = self.lam.get_function_configuration(FunctionName="conf")
        self.assertEqual((stored["Timeout"], stored["RevisionId"]), (30, with_layer["RevisionId"]))
        self.assert_error(self.error(self.lam.update_function_configuration, FunctionName="gone", Timeout=5), 404,
                          "ResourceNotFoundException", f"Function not found: {ARN_PREFIX}gone")

    def test_delete(self):
        self.create("del")
        status, hdrs, body = self.raw("DELETE", "/2015-03-31/functions/del")
        self.assertEqual((status, body), (204, None))
        self.assertTrue(hdrs["x-amzn-requestid"])
        self.assert_error(self.error(self.lam.delete_function, FunctionName="del:$LATEST"), 404,
                          "ResourceNotFoundException", "Function not found: del:$LATEST")
        self.assert_error(self.error(self.lam.get_function, FunctionName="del"), 404, "ResourceNotFoundException",
                          f"Function not found: {ARN_PREFIX}del")
        self.create("del", Tags={"k": "v"})
        self.assertEqual(self.lam.delete_function(FunctionName="del")["ResponseMetadata"]["HTTPStatusCode"], 204)
        # Created again, a function starts afresh.
        self.create("del")
        self.assertEqual(self.lam.list_tags(Resource=ARN_PREFIX + "del")["Tags"], {})


class PermissionsAndTagsTest(LambdaTestCase):
    def test_permissions_and_policy(self):
        created = self.create("p")
        self.assert_error(self.error(self.lam.get_policy, FunctionName="p"), 404, "ResourceNotFoundException",
                          "Function not found: function policy")
        added = self.lam.add_permission(FunctionName="p", StatementId="s1", Action="lambda:InvokeFunction",
                                        Principal="s3.amazonaws.com", SourceArn="arn:aws:s3:::b",
                                        SourceAccount=ACCOUNT, Qualifier="$LATEST")
        self.assertEqual(added["ResponseMetadata"]["HTTPStatusCode"], 201)
        self.assertEqual(added["Statement"],
                         '{"Action":"lambda:InvokeFunction","Condition":{"ArnLike":{"AWS:SourceArn":"arn:aws:s3:::b"},'
                         f'"StringEquals":{{"AWS:SourceAccount":"{ACCOUNT}"}}}},"Effect":"Allow",'
                         f'"Principal":{{"Service":"s3.amazonaws.com"}},"Resource":"{ARN_PREFIX}p","Sid":"s1"}}')
        second = self.lam.add_permission(FunctionName=ARN_PREFIX + "p", StatementId="s2", Action="lambda:*",
                                         Principal=ACCOUNT, RevisionId="ignored", PrincipalOrgID="o-1")
        self.assertEqual(json.loads(second["Statement"])["Principal"], {"Service": ACCOUNT})
        self.assertNotIn("Condition", json.loads(second["Statement"]))
        self.assert_error(self.error(self.lam.add_permission, FunctionName="p", StatementId="s1", Action="other",
                                     Principal="x"), 409, "ResourceConflictException", "StatementId already exists")
        self.assert_error(self.error(self.lam.add_permission, FunctionName="p", StatementId="s3", Action="a",
                                     Principal="x", Qualifier="1"), 501, "NotImplemented",
                          "velk does not implement lambda:versions/aliases yet")
        self.assert_error(self.error(self.lam.add_permission, FunctionName="none", StatementId="s", Action="a",
                                     Principal="x"), 404, "ResourceNotFoundException",
                          f"Function not found: {ARN_PREFIX}none")
        policy = self.lam.get_policy(FunctionName="p")
        self.assertEqual(policy["RevisionId"], created["RevisionId"])
        doc = json.loads(policy["Policy"])
        self.assertEqual(list(doc), ["Id", "Statement", "Version"])
        self.assertEqual((doc["Id"], doc["Version"]), ("default", "2012-10-17"))
        self.assertEqual([s["Sid"] for s in doc["Statement"]], ["s1", "s2"])
        self.assert_error(self.error(self.lam.remove_permission, FunctionName="p", StatementId="nope"), 404,
                          "ResourceNotFoundException", "Function not found: policy statement")
        removed = self.lam.remove_permission(FunctionName="p", StatementId="s1", RevisionId="whatever")
        self.assertEqual(removed["ResponseMetadata"]["HTTPStatusCode"], 204)
        self.lam.remove_permission(FunctionName="p", StatementId="s2")
        self.assert_error(self.error(self.lam.get_policy, FunctionName="p"), 404, "ResourceNotFoundException",
                          "Function not found: function policy")
        # Permission changes keep the function's revision.
        self.assertEqual(self.lam.get_function_configuration(FunctionName="p")["RevisionId"], created["RevisionId"])

    def test_tags(self):
        self.create("t", Tags={"a": "1"})
        arn = ARN_PREFIX + "t"
        status, hdrs, data = self.server.request("GET", f"/2017-03-31/tags/{arn}", headers=SIGNED)
        self.assertEqual((status, data), (200, b'{"Tags":{"a":"1"}}'))
        tagged = self.lam.tag_resource(Resource=arn, Tags={"c": "3", "a": "one", "b": "2"})
        self.assertEqual(tagged["ResponseMetadata"]["HTTPStatusCode"], 204)
        self.assertEqual(self.lam.list_tags(Resource="t")["Tags"], {"a": "one", "b": "2", "c": "3"})
        self.lam.untag_resource(Resource=arn, TagKeys=["b", "missing"])
        self.assertEqual(self.lam.list_tags(Resource=arn)["Tags"], {"a": "one", "c": "3"})
        # Every tagKeys parameter is one key; a comma does not split it.
        status, _, body = self.raw("DELETE", f"/2017-03-31/tags/{arn}?tagKeys=a%2Cc")
        self.assertEqual((status, body), (204, None))
        self.assertEqual(self.lam.list_tags(Resource=arn)["Tags"], {"a": "one", "c": "3"})
        status, _, _ = self.raw("DELETE", f"/2017-03-31/tags/{arn}?tagKeys=a&tagKeys=c")
        self.assertEqual(status, 204)
        status, _, data = self.server.request("GET", f"/2017-03-31/tags/{arn}", headers=SIGNED)
        self.assertEqual((status, data), (200, b'{"Tags":{}}'))
        status, _, body = self.raw("DELETE", f"/2017-03-31/tags/{arn}")
        self.assertEqual((status, body["message"]), (400, "The request must contain the parameter TagKeys."))
        foreign = f"arn:aws:lambda:{REGION}:999999999999:function:t"
        for call, kwargs in ((self.lam.list_tags, {}), (self.lam.tag_resource, {"Tags": {"k": "v"}}),
                             (self.lam.untag_resource, {"TagKeys": ["k"]})):
            with self.subTest(call=call.__name__):
                self.assert_error(self.error(call, Resource=foreign, **kwargs), 404, "ResourceNotFoundException",
                                  f"Function not found: {foreign}")
                self.assert_error(self.error(call, Resource=ARN_PREFIX + "gone", **kwargs), 404,
                                  "ResourceNotFoundException", f"Function not found: {ARN_PREFIX}gone")


class WireTest(LambdaTestCase):
    def test_error_form_and_request_ids(self):
        status, hdrs, body = self.raw("GET", "/2015-03-31/functions/missing")
        self.assertEqual(status, 404)
        self.assertEqual(hdrs["content-type"], "application/json")
        self.assertEqual(hdrs["x-amzn-errortype"], "ResourceNotFoundException")
        self.assertTrue(hdrs["x-amzn-requestid"])
        self.assertEqual(body, {"Type": "User", "message": f"Function not found: {ARN_PREFIX}missing"})
        status, hdrs, body = self.raw("GET", "/2016-08-19/account-settings")
        self.assertEqual((status, body["Type"], hdrs["x-amzn-errortype"]), (501, "Service", "NotImplemented"))
        status, hdrs, body = self.raw("PUT", "/2015-03-31/functions")
        self.assertEqual((status, hdrs["x-amzn-errortype"], body),
                         (404, "ResourceNotFoundException", {"Type": "User", "message": "Unknown operation"}))
        self.create("ids")
        for method, path, expected in (("GET", "/2015-03-31/functions/ids", 200),
                                       ("GET", "/2015-03-31/functions", 200),
                                       ("POST", f"/2017-03-31/tags/{ARN_PREFIX}ids", 204)):
            status, hdrs, _ = self.raw(method, path, body={"Tags": {"k": "v"}} if method == "POST" else None)
            self.assertEqual(status, expected)
            self.assertRegex(hdrs["x-amzn-requestid"], r"^[0-9a-f-]{36}$")

    def test_codec_errors(self):
        base = {"FunctionName": "f", "Role": ROLE, "Code": {}}
        ser = "SerializationException"
        cases = [
            (dict(base, MemorySize="128"), ser, "Start of structure or map found where not expected: MemorySize must be an integer"),
            ('{"FunctionName":"f","Role":"r","Code":{},"MemorySize":128.0}', ser,
             "Start of structure or map found where not expected: MemorySize must be an integer"),
            (dict(base, MemorySize=2147483648), ser,
             "Start of structure or map found where not expected: MemorySize must be an integer"),
            (dict(base, Code={"ZipFile": "!!"}), ser,
             "Start of structure or map found where not expected: Code.ZipFile must be a base64 string"),
            (dict(base, Code={"S3Bucket": 5}), ser,
             "Start of structure or map found where not expected: Code.S3Bucket must be a string"),
            (dict(base, Code="x"), ser, "Start of structure or map found where not expected: Code must be an object"),
            (dict(base, Code="x", Timeout="y"), ser,
             "Start of structure or map found where not expected: Code must be an object"),
            (dict(base, FileSystemConfigs="x"), ser,
             "Start of structure or map found where not expected: FileSystemConfigs must be a list"),
            (dict(base, FileSystemConfigs=[{"Arn": "a", "LocalMountPath": "/mnt/a"}, 5]), ser,
             "Start of structure or map found where not expected: FileSystemConfigs.2 must be an object"),
            (dict(base, FileSystemConfigs=[{"Arn": "a"}]), "MissingParameter",
             "The request must contain the parameter LocalMountPath."),
            (dict(base, Environment={"Variables": {"DEBUG": 1}}), ser,
             "Start of structure or map found where not expected: Environment.Variables.DEBUG must be a string"),
            (dict(base, Tags={"team": 1}), ser, "Start of structure or map found where not expected: Tags.team must be a string"),
            ([], "InvalidParameterValue", "Request body must be an object"),
            ("5", "InvalidParameterValue", "Request body must be an object"),
            ('{"FunctionName":', "InvalidRequestContentException", "EOF while parsing a value at line 1 column 16"),
            ({}, "MissingParameter", "The request must contain the parameter Code."),
            ({"FunctionName": "f", "Code": {}}, "MissingParameter", "The request must contain the parameter Role."),
            (dict(base, FunctionName=None), "MissingParameter", "The request must contain the parameter FunctionName."),
        ]
        for body, code, message in cases:
            with self.subTest(body=body):
                status, hdrs, out = self.raw("POST", "/2015-03-31/functions", body=body)
                self.assertEqual((status, hdrs["x-amzn-errortype"], out), (400, code, {"Type": "User", "message": message}))
        self.assertEqual(self.lam.list_functions()["Functions"], [])

    def test_console_listing_and_claims(self):
        status, hdrs, data = self.server.request("GET", "/velk-api/lambda/invocations")
        self.assertEqual((status, json.loads(data)), (200, {"invocations": []}))
        self.assertNotIn("content-type", hdrs)
        # Unsigned requests on any of Lambda's API prefixes reach Lambda.
        for method, path, op in (("GET", "/2018-10-31/layers", "ListLayers"),
                                 ("GET", "/2020-04-22/code-signing-configs", "ListCodeSigningConfigs"),
                                 ("GET", "/2025-11-30/capacity-providers", "ListCapacityProviders"),
                                 ("GET", "/2021-10-31/functions/f/urls", "ListFunctionUrlConfigs")):
            status, hdrs, data = self.server.request(method, path)
            self.assertEqual((status, json.loads(data)["message"]), (501, f"velk does not implement lambda:{op} yet"))


# Operations velk does not carry out: well-formed calls through boto3, each
# answered 501 naming the operation; each row's malformed raw request is
# answered by the reader first.
UNIMPLEMENTED = [
    ("create_alias", {"FunctionName": "fn", "Name": "live", "FunctionVersion": "1"}),
    ("list_aliases", {"FunctionName": "fn"}),
    ("publish_version", {"FunctionName": "no-such-function"}),
    ("list_versions_by_function", {"FunctionName": "fn"}),
    ("list_layers", {}),
    ("get_layer_version_by_arn", {"Arn": f"arn:aws:lambda:{REGION}:{ACCOUNT}:layer:l:1"}),
    ("list_layer_versions", {"LayerName": "l"}),
    ("get_layer_version", {"LayerName": "l", "VersionNumber": 1}),
    ("list_code_signing_configs", {}),
    ("put_function_concurrency", {"FunctionName": "fn", "ReservedConcurrentExecutions": 1}),
    ("get_provisioned_concurrency_config", {"FunctionName": "fn", "Qualifier": "1"}),
    ("list_provisioned_concurrency_configs", {"FunctionName": "fn"}),
    ("get_function_url_config", {"FunctionName": "fn"}),
    ("put_function_event_invoke_config", {"FunctionName": "fn", "MaximumRetryAttempts": 1}),
    ("update_function_event_invoke_config", {"FunctionName": "fn", "MaximumRetryAttempts": 1}),
    ("get_account_settings", {}),
    ("list_durable_executions_by_function", {"FunctionName": "fn", "StartedAfter": "2024-01-01T00:00:00Z",
                                             "StartedBefore": 1700000000}),
    ("get_function_recursion_config", {"FunctionName": "fn"}),
    ("list_capacity_providers", {}),
    ("invoke_with_response_stream", {"FunctionName": "fn", "Payload": b"{}"}),
]

MALFORMED = [
    ("CreateAlias", "POST", "/2015-03-31/functions/fn/aliases", {"Name": "live"}, 400,
     "The request must contain the parameter FunctionVersion."),
    ("CreateAlias", "POST", "/2015-03-31/functions/fn/aliases", {"Name": 5, "FunctionVersion": "1"}, 400,
     "Start of structure or map found where not expected: Name must be a string"),
    ("GetProvisionedConcurrencyConfig", "GET", "/2019-09-30/functions/fn/provisioned-concurrency", None, 400,
     "The request must contain the parameter Qualifier."),
    ("ListProvisionedConcurrencyConfigs", "GET", "/2019-09-30/functions/fn/provisioned-concurrency?List=ALL", None,
     501, "velk does not implement lambda:ListProvisionedConcurrencyConfigs yet"),
    ("GetLayerVersionByArn", "GET", "/2018-10-31/layers?MaxItems=1&find=LayerVersion", None, 400,
     "The request must contain the parameter Arn."),
    ("ListLayers", "GET", "/2018-10-31/layers?MaxItems=x", None, 400, "Invalid value 'x' for MaxItems"),
    ("PutFunctionConcurrency", "PUT", "/2017-10-31/functions/fn/concurrency", {"ReservedConcurrentExecutions": "1"},
     400, "Start of structure or map found where not expected: ReservedConcurrentExecutions must be an integer"),
    ("PublishLayerVersion", "POST", "/2018-10-31/layers/l/versions", {"Content": {"ZipFile": "a b"}}, 400,
     "Start of structure or map found where not expected: Content.ZipFile must be a base64 string"),
]


class InvokeTest(LambdaTestCase):
    """Invoke's checks over the wire. Executors are bound by the setup
    script, so a function here has none: the run itself is covered by the
    unit tests."""

    def test_checks_and_dry_run(self):
        self.create("inv")
        unbound = f"No local executor bound to {ARN_PREFIX}inv; bind one with Lua setup"
        cases = [
            ({"Qualifier": "1", "InvocationType": "bogus"}, 501, "NotImplemented",
             "velk does not implement lambda:versions/aliases yet"),
            ({"InvocationType": "event"}, 400, "InvalidParameterValueException", "Invalid InvocationType"),
            ({"LogType": "tail"}, 400, "InvalidParameterValueException", "Invalid LogType"),
            ({"Payload": b"x" * 1048577, "InvocationType": "Event"}, 413, "RequestTooLargeException",
             "Payload too large"),
            ({"Payload": b"{nope"}, 400, "InvalidRequestContentException", None),
            ({"Payload": b"{}", "InvocationType": "Event"}, 400, "InvalidParameterValueException", unbound),
            ({"Payload": b"{}", "LogType": "Tail", "ClientContext": "e30="}, 400,
             "InvalidParameterValueException", unbound),
        ]
        for kwargs, status, code, message in cases:
            with self.subTest(kwargs=list(kwargs)):
                err = self.error(self.lam.invoke, FunctionName="inv", **kwargs)
                self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], status)
                self.assertEqual(err["Error"]["Code"], code)
                if message is not None:
                    self.assertEqual(err["Error"]["Message"], message)
        dry = self.lam.invoke(FunctionName="inv", InvocationType="DryRun", Payload=b"x" * (10 << 20))
        self.assertEqual(dry["StatusCode"], 204)
        self.assertEqual(dry["Payload"].read(), b"")
        missing = self.error(self.lam.invoke, FunctionName="nope", InvocationType="DryRun")
        self.assertEqual(missing["ResponseMetadata"]["HTTPStatusCode"], 404)


    def test_s3_notifications_reach_lambda(self):
        # Without a bound executor Lambda refuses the run, and S3 keeps the
        # event with Lambda's answer: proof that it asked Lambda.
        self.create("s3fn")
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="lambda-notify")
        s3.put_bucket_notification_configuration(Bucket="lambda-notify", NotificationConfiguration={
            "LambdaFunctionConfigurations": [{"LambdaFunctionArn": ARN_PREFIX + "s3fn",
                                              "Events": ["s3:ObjectCreated:*"]}]})
        s3.put_object(Bucket="lambda-notify", Key="k", Body=b"v")
        expected = f"No local executor bound to {ARN_PREFIX}s3fn; bind one with Lua setup"
        for _ in range(100):
            _, _, data = self.server.request("GET", "/velk-api/s3/notifications")
            rows = [r for r in json.loads(data)["pending"] if r["bucket"] == "lambda-notify"]
            if rows and rows[0]["lastError"]:
                break
            time.sleep(0.05)
        self.assertEqual(len(rows), 1)
        self.assertIn(expected, rows[0]["lastError"])
        status, _, data = self.server.request("GET", "/velk-api/lambda/invocations")
        self.assertEqual((status, json.loads(data)["invocations"]), (200, []))


class UnimplementedTest(LambdaTestCase):
    def test_well_formed_calls_answer_501(self):
        for method, kwargs in UNIMPLEMENTED:
            with self.subTest(method=method):
                err = self.error(getattr(self.lam, method), **kwargs)
                op = self.lam.meta.method_to_api_mapping[method]
                self.assert_error(err, 501, "NotImplemented", f"velk does not implement lambda:{op} yet")

    def test_malformed_requests_get_their_400_first(self):
        for op, method, path, body, status, message in MALFORMED:
            with self.subTest(op=op, path=path):
                got, hdrs, out = self.raw(method, path, body=body)
                self.assertEqual((got, out["message"]), (status, message))
                self.assertTrue(hdrs["x-amzn-requestid"])


if __name__ == "__main__":
    unittest.main()
