"""SSM Parameter Store through boto3: parameters with versions, selectors,
labels, paths, filters and paging, SecureStrings with and without
decryption, deletion and tags; the awsJson 1.1 entry's errors on raw
requests, the lists every answer carries, and the operations velk reads and
answers as not implemented."""
import json
import unittest

import botocore.exceptions
from botocore.config import Config

from harness import ACCOUNT, REGION, ServerTestCase

ARN_PREFIX = f"arn:aws:ssm:{REGION}:{ACCOUNT}:parameter"


class SsmTest(ServerTestCase):
    def setUp(self):
        self.ssm = self.server.client("ssm")
        self.server.request("POST", "/velk-api/reset")

    def error(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response

    def assertError(self, call, code, message, status=400, **kwargs):
        err = self.error(call, **kwargs)
        self.assertEqual((err["Error"]["Code"], err["Error"]["Message"], err["ResponseMetadata"]["HTTPStatusCode"]),
                         (code, message, status))

    def raw(self, target, body):
        headers = {"Content-Type": "application/x-amz-json-1.1",
                   "Authorization": f"AWS4-HMAC-SHA256 Credential=test/20250101/{REGION}/ssm/aws4_request, "
                                    "SignedHeaders=host, Signature=0"}
        if target is not None:
            headers["X-Amz-Target"] = target
        status, hdrs, data = self.server.request("POST", "/", headers=headers, body=body)
        return status, hdrs, data

    def raw_json(self, operation, body):
        status, hdrs, data = self.raw("AmazonSSM." + operation, body)
        return status, json.loads(data) if data else None

    def put(self, name, value="v", type="String", **kw):
        return self.ssm.put_parameter(Name=name, Value=value, Type=type, **kw)

    # ---- writing and reading ----

    def test_versions_and_overwrite(self):
        made = self.put("/app/db", "x")
        self.assertEqual((made["Version"], made["Tier"]), (1, "Standard"))
        self.assertError(self.ssm.put_parameter, "ParameterAlreadyExists",
                         "The parameter already exists. To overwrite this value, set the overwrite option in the "
                         "request to true.", Name="/app/db", Value="y", Type="String")
        self.assertEqual(self.ssm.put_parameter(Name="/app/db", Value="y", Overwrite=True)["Version"], 2)
        got = self.ssm.get_parameter(Name="/app/db")["Parameter"]
        self.assertEqual((got["Name"], got["Value"], got["Version"], got["Type"], got["DataType"], got["ARN"]),
                         ("/app/db", "y", 2, "String", "text", ARN_PREFIX + "/app/db"))
        self.assertError(self.ssm.put_parameter, "ValidationException",
                         "A parameter type is required when you create a parameter.", Name="/new", Value="v")
        self.assertError(self.ssm.put_parameter, "ValidationException",
                         "1 validation error detected: Value 'string' at 'type' failed to satisfy constraint: Member "
                         "must satisfy enum value set: [SecureString, StringList, String]",
                         Name="/new", Value="v", Type="string")
        self.assertError(self.ssm.put_parameter, "AccessDeniedException", "No access to reserved parameter name: /aws/x.",
                         Name="/aws/x", Value="v", Type="String")
        self.assertError(self.ssm.put_parameter, "ValidationException",
                         "Parameter name: can't be prefixed with \"aws\" or \"ssm\" (case-insensitive).",
                         Name="awsfoo", Value="v", Type="String")

    def test_selectors_and_errors(self):
        for i in range(3):
            self.ssm.put_parameter(Name="/app/db", Value=f"v{i + 1}", Type="String", Overwrite=True)
        self.ssm.label_parameter_version(Name="/app/db", ParameterVersion=2, Labels=["prod"])
        self.assertEqual(self.ssm.get_parameter(Name="/app/db:1")["Parameter"]["Value"], "v1")
        self.assertEqual(self.ssm.get_parameter(Name="/app/db:prod")["Parameter"]["Value"], "v2")
        by_arn = self.ssm.get_parameter(Name=ARN_PREFIX + "/app/db")["Parameter"]
        self.assertEqual((by_arn["Value"], by_arn["ARN"]), ("v3", ARN_PREFIX + "/app/db"))
        self.assertError(self.ssm.get_parameter, "ParameterVersionNotFound",
                         "Systems Manager could not find version 4 of /app/db. Verify the version and try again.",
                         Name="/app/db:4")
        self.assertError(self.ssm.get_parameter, "ParameterNotFound", "Parameter /nope not found.", Name="/nope")
        self.assertError(self.ssm.get_parameter, "ValidationException",
                         "WithDecryption flag must be True for retrieving a Secret Manager secret.",
                         Name="/aws/reference/secretsmanager/db")
        self.assertError(self.ssm.get_parameter, "ParameterNotFound",
                         "Parameter /aws/reference/secretsmanager/db not found.",
                         Name="/aws/reference/secretsmanager/db", WithDecryption=True)
        got = self.ssm.get_parameters(Names=["/app/db", "/app/db", "/b", "/app/db:9"])
        self.assertEqual([p["Name"] for p in got["Parameters"]], ["/app/db"])
        self.assertEqual(got["InvalidParameters"], ["/b", "/app/db:9"])
        names = [f"/n{i}" for i in range(11)]
        self.assertError(self.ssm.get_parameters, "ValidationException",
                         f"1 validation error detected: Value '[{', '.join(names)}]' at 'names' failed to satisfy "
                         "constraint: Member must have length less than or equal to 10.", Names=names)

    def test_secure_strings_with_and_without_decryption(self):
        self.ssm.put_parameter(Name="/sec/pw", Value="hunter2", Type="SecureString")
        self.ssm.put_parameter(Name="/sec/key", Value="s3cr3t", Type="SecureString", KeyId="alias/mine")
        clear = self.ssm.get_parameter(Name="/sec/pw", WithDecryption=True)["Parameter"]
        self.assertEqual((clear["Value"], clear["Type"]), ("hunter2", "SecureString"))
        opaque = self.ssm.get_parameter(Name="/sec/pw")["Parameter"]["Value"]
        self.assertEqual(self.ssm.get_parameter(Name="/sec/pw")["Parameter"]["Value"], opaque)
        shown = [opaque,
                 self.ssm.get_parameters(Names=["/sec/pw", "/sec/key"])["Parameters"],
                 self.ssm.get_parameters_by_path(Path="/sec")["Parameters"],
                 self.ssm.get_parameter_history(Name="/sec/key")["Parameters"]]
        text = json.dumps(shown, default=str)
        for secret in ("hunter2", "s3cr3t", "kms:"):
            self.assertNotIn(secret, text)
        by_path = self.ssm.get_parameters_by_path(Path="/sec", Recursive=True, WithDecryption=True)["Parameters"]
        self.assertEqual({p["Name"]: p["Value"] for p in by_path}, {"/sec/pw": "hunter2", "/sec/key": "s3cr3t"})
        hist = self.ssm.get_parameter_history(Name="/sec/key", WithDecryption=True)["Parameters"][0]
        self.assertEqual((hist["Value"], hist["KeyId"]), ("s3cr3t", "alias/mine"))
        meta = self.ssm.describe_parameters(ParameterFilters=[{"Key": "Type", "Values": ["SecureString"]}])
        self.assertEqual(sorted(p["Name"] for p in meta["Parameters"]), ["/sec/key", "/sec/pw"])
        self.assertEqual({p["KeyId"] for p in meta["Parameters"]}, {"alias/aws/ssm", "alias/mine"})

    def test_hundred_and_one_overwrites(self):
        for i in range(1, 102):
            self.ssm.put_parameter(Name="/p", Value=str(i), Type="String", Overwrite=True)
        history = []
        token = {}
        while True:
            page = self.ssm.get_parameter_history(Name="/p", MaxResults=50, **token)
            history += page["Parameters"]
            if "NextToken" not in page:
                break
            token = {"NextToken": page["NextToken"]}
        self.assertEqual([h["Version"] for h in history], list(range(2, 102)))
        self.assertTrue(all(h["LastModifiedUser"] == "N/A" and h["Policies"] == [] for h in history))
        self.ssm.label_parameter_version(Name="/p", ParameterVersion=2, Labels=["old"])
        self.assertError(self.ssm.put_parameter, "ParameterMaxVersionLimitExceeded",
                         "You attempted to create a new version of /p by calling the PutParameter API with the "
                         "overwrite flag. Version 2, the oldest version, can't be deleted because it has a label "
                         "associated with it. Move the label to another version of the parameter, and try again.",
                         Name="/p", Value="x", Overwrite=True)

    def test_history_paging(self):
        for i in range(4):
            self.ssm.put_parameter(Name="/h", Value=str(i), Type="String", Overwrite=True)
        first = self.ssm.get_parameter_history(Name="/h", MaxResults=2)
        self.assertEqual(([p["Version"] for p in first["Parameters"]], first["NextToken"]), ([1, 2], "2"))
        second = self.ssm.get_parameter_history(Name="/h", MaxResults=2, NextToken="2")
        self.assertEqual(([p["Version"] for p in second["Parameters"]], second["NextToken"]), ([3, 4], "4"))
        third = self.ssm.get_parameter_history(Name="/h", MaxResults=2, NextToken="4")
        self.assertEqual(third["Parameters"], [])
        self.assertNotIn("NextToken", third)
        self.assertError(self.ssm.get_parameter_history, "ParameterNotFound", "Parameter /h:1 not found.", Name="/h:1")

    def test_paths_with_and_without_recursive(self):
        for name in ("/a/b", "/a/b/c", "/ab", "a/d"):
            self.put(name)
        names = lambda **kw: [p["Name"] for p in self.ssm.get_parameters_by_path(**kw)["Parameters"]]
        self.assertEqual(names(Path="/a"), ["/a/b", "a/d"])
        self.assertEqual(names(Path="/a/", Recursive=True), ["/a/b", "/a/b/c", "a/d"])
        self.assertError(self.ssm.get_parameters_by_path, "ValidationException",
                         "1 validation error detected: Value '11' at 'maxResults' failed to satisfy constraint: Member "
                         "must have value less than or equal to 10", Path="/a", MaxResults=11)
        err = self.error(self.ssm.get_parameters_by_path, Path="a")
        self.assertEqual(err["Error"]["Code"], "ValidationException")
        self.assertTrue(err["Error"]["Message"].startswith("The parameter doesn't meet the parameter name requirements."))

    def test_describe_paging_and_filters(self):
        for i in range(25):
            self.put(f"/d/{i:02d}", type="SecureString" if i % 5 == 0 else "String")
        pages, token = [], {}
        while True:
            page = self.ssm.describe_parameters(**token)
            pages.append((len(page["Parameters"]), page.get("NextToken")))
            if "NextToken" not in page:
                break
            token = {"NextToken": page["NextToken"]}
        self.assertEqual(pages, [(10, "10"), (10, "20"), (5, None)])
        secure = self.ssm.describe_parameters(Filters=[{"Key": "Type", "Values": ["SecureString"]}], MaxResults=50)
        self.assertEqual([p["Name"] for p in secure["Parameters"]], [f"/d/{i:02d}" for i in range(0, 25, 5)])
        entry = secure["Parameters"][0]
        self.assertEqual((entry["LastModifiedUser"], entry["Policies"], entry["Tier"]), ("N/A", [], "Standard"))
        self.assertError(self.ssm.describe_parameters, "InvalidNextToken", "The specified token is not valid",
                         NextToken="abc")
        begins = self.ssm.describe_parameters(ParameterFilters=[{"Key": "Name", "Option": "BeginsWith",
                                                                 "Values": ["/d/2"]}])
        self.assertEqual([p["Name"] for p in begins["Parameters"]], ["/d/20", "/d/21", "/d/22", "/d/23", "/d/24"])

    def test_labels(self):
        self.put("/l")
        self.ssm.put_parameter(Name="/l", Value="2", Overwrite=True)
        got = self.ssm.label_parameter_version(Name="/l", Labels=["prod", "awsx", "1abc"])
        self.assertEqual((got["InvalidLabels"], got["ParameterVersion"]), (["awsx", "1abc"], 2))
        self.assertError(self.ssm.label_parameter_version, "ValidationException",
                         f"1 validation error detected: Value '[{'x' * 101}]' at 'labels' failed to satisfy "
                         "constraint: Member must satisfy constraint: [Member must have length less than or equal to "
                         "100, Member must have length greater than or equal to 1]", Name="/l", Labels=["x" * 101])
        self.ssm.label_parameter_version(Name="/l", Labels=[f"l{i}" for i in range(9)])
        err = self.error(self.ssm.label_parameter_version, Name="/l", Labels=["eleventh"])
        self.assertEqual(err["Error"]["Code"], "ParameterVersionLabelLimitExceeded")
        un = self.ssm.unlabel_parameter_version(Name="/l", ParameterVersion=2, Labels=["prod", "nope", "prod"])
        self.assertEqual((un["RemovedLabels"], un["InvalidLabels"]), (["prod", "prod"], ["nope"]))

    # ---- deletion and tags ----

    def test_tags_in_order(self):
        self.put("/app/db", Tags=[{"Key": "team", "Value": "x"}])
        self.ssm.add_tags_to_resource(ResourceType="Parameter", ResourceId="/app/db", Tags=[{"Key": "env", "Value": "a"}])
        self.ssm.add_tags_to_resource(ResourceType="Parameter", ResourceId="/app/db",
                                      Tags=[{"Key": "x", "Value": "1"}, {"Key": "env", "Value": "b"}])
        tags = self.ssm.list_tags_for_resource(ResourceType="Parameter", ResourceId="/app/db")["TagList"]
        self.assertEqual(tags, [{"Key": "team", "Value": "x"}, {"Key": "env", "Value": "b"}, {"Key": "x", "Value": "1"}])
        self.ssm.remove_tags_from_resource(ResourceType="Parameter", ResourceId="/app/db", TagKeys=["team", "gone"])
        self.assertEqual(len(self.ssm.list_tags_for_resource(ResourceType="Parameter", ResourceId="/app/db")["TagList"]), 2)
        self.assertError(self.ssm.add_tags_to_resource, "InvalidResourceId", "Invalid Resource Id",
                         ResourceType="Document", ResourceId="/app/db", Tags=[])
        self.assertError(self.ssm.list_tags_for_resource, "InvalidResourceId", "Invalid Resource Id",
                         ResourceType="Parameter", ResourceId="/missing")
        status, body = self.raw_json("ListTagsForResource", b'{"ResourceType":"parameter","ResourceId":"/app/db"}')
        self.assertEqual((status, body["__type"], body["message"]), (400, "InvalidResourceType", "Invalid Resource Type"))

    def test_deletion(self):
        self.put("/app/db", Tags=[{"Key": "env", "Value": "a"}])
        self.ssm.delete_parameter(Name="/app/db")
        self.assertError(self.ssm.delete_parameter, "ParameterNotFound", "Parameter /app/db not found.", Name="/app/db")
        self.assertEqual(self.put("/app/db")["Version"], 1)
        self.assertEqual(self.ssm.list_tags_for_resource(ResourceType="Parameter", ResourceId="/app/db")["TagList"], [])
        self.put("/x", Tags=[{"Key": "env", "Value": "a"}])
        got = self.ssm.delete_parameters(Names=["/x", "/missing", "/x"])
        self.assertEqual((got["DeletedParameters"], got["InvalidParameters"]), (["/x"], ["/missing", "/x"]))
        self.put("/x")
        self.assertEqual(self.ssm.list_tags_for_resource(ResourceType="Parameter", ResourceId="/x")["TagList"], [])

    # ---- the wire ----

    def test_entry_errors(self):
        status, hdrs, data = self.raw(None, b"not json")
        body = json.loads(data)
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "MissingAuthenticationToken", "Missing X-Amz-Target header"))
        self.assertEqual(hdrs["content-type"], "application/x-amz-json-1.1")
        self.assertIn("x-amzn-requestid", hdrs)
        self.assertNotIn("x-amzn-query-error", hdrs)
        status, body = self.raw_json("GetParameter", b"{} x")
        self.assertEqual((status, body["__type"]), (400, "SerializationException"))
        self.assertTrue(body["message"].startswith("invalid JSON: "), body["message"])
        status, body = self.raw_json("NoSuchThing", b"{} x")
        self.assertEqual((status, body["__type"]), (400, "SerializationException"))
        status, body = self.raw_json("GetParameter", b"[" * 128 + b"]" * 128)
        self.assertEqual((status, body["__type"]), (400, "SerializationException"))
        self.assertTrue(body["message"].startswith("invalid JSON: "), body["message"])
        status, body = self.raw_json("GetParameter", b"[" * 127 + b"]" * 127)
        self.assertEqual((status, body["message"]),
                         (400, "Start of structure or map found where not expected: request body must be an object"))
        status, body = self.raw_json("getParameter", b"{}")
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "InvalidAction", "Could not find operation getParameter for this service"))
        status, body = self.raw_json("", b"[]")
        self.assertEqual(body["message"], "Could not find operation  for this service")
        status, body = self.raw_json("GetParameter", b"")
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "MissingParameter", "The request must contain the parameter Name."))
        status, body = self.raw_json("GetParameter", b'{"Name":5}')
        self.assertEqual(body["message"], "Start of structure or map found where not expected: Name must be a string")
        status, body = self.raw_json("GetParameter", b'{"Name":"/none"}\r\n')
        self.assertEqual((status, body["__type"]), (400, "ParameterNotFound"))
        status, _, data = self.raw("a.b.c.DeleteParameters", b'{"Names":[]}')
        self.assertEqual((status, json.loads(data)), (200, {"DeletedParameters": [], "InvalidParameters": []}))

    def test_answers_carry_their_lists(self):
        self.put("/w")
        status, body = self.raw_json("GetParameters", b'{"Names":["x"]}')
        self.assertEqual((status, body), (200, {"InvalidParameters": ["x"], "Parameters": []}))
        _, _, data = self.raw("AmazonSSM.ListTagsForResource", b'{"ResourceType":"Parameter","ResourceId":"/w"}')
        self.assertEqual(data, b'{"TagList":[]}')
        _, _, data = self.raw("AmazonSSM.GetParameterHistory", b'{"Name":"/w"}')
        entry = json.loads(data)["Parameters"][0]
        self.assertEqual((entry["Labels"], entry["Policies"]), ([], []))
        self.assertIsInstance(entry["LastModifiedDate"], int)
        _, _, data = self.raw("AmazonSSM.GetParameter", b'{"Name":"/w"}')
        text = data.decode()
        self.assertLess(text.index('"ARN"'), text.index('"DataType"'))
        self.assertRegex(text, r'"LastModifiedDate":\d+,')
        self.assertIn('"Version":1}', text)
        for op, body in (("AddTagsToResource", b'{"ResourceType":"Parameter","ResourceId":"/w","Tags":[]}'),
                         ("RemoveTagsFromResource", b'{"ResourceType":"Parameter","ResourceId":"/w","TagKeys":[]}'),
                         ("DeleteParameter", b'{"Name":"/w"}')):
            status, _, data = self.raw("AmazonSSM." + op, body)
            self.assertEqual((status, data), (200, b"{}"), op)
        _, _, data = self.raw("AmazonSSM.DescribeParameters", b"{}")
        self.assertEqual(data, b'{"Parameters":[]}')

    def test_not_implemented_operations_read_their_requests(self):
        cases = [
            ("GetDocument", b'{"Name":"d"}', 501, "NotImplemented", "velk does not implement ssm:GetDocument yet"),
            ("GetDocument", b"", 400, "MissingParameter", "The request must contain the parameter Name."),
            ("ListNodes", b"", 501, "NotImplemented", "velk does not implement ssm:ListNodes yet"),
            ("ListNodes", b"[]", 400, "SerializationException",
             "Start of structure or map found where not expected: request body must be an object"),
            ("SendCommand", b"{}", 400, "MissingParameter", "The request must contain the parameter DocumentName."),
            ("SendCommand", b'{"DocumentName":"d","Parameters":{"region":5}}', 400, "SerializationException",
             "Start of structure or map found where not expected: Parameters.region must be a list"),
            ("SendCommand", b'{"DocumentName":"d"}', 501, "NotImplemented", "velk does not implement ssm:SendCommand yet"),
            ("ListDocuments", b'{"DocumentFilterList":[{"Key":"Owner","Value":"Self"}]}', 400, "MissingParameter",
             "The request must contain the parameter key."),
            ("UpdateOpsItem", b'{"OpsItemId":"x","ActualEndTime":"2024-01-01"}', 400, "SerializationException",
             "Start of structure or map found where not expected: ActualEndTime must be a number"),
            ("UpdateOpsItem", b'{"OpsItemId":"x","ActualEndTime":12.9}', 501, "NotImplemented",
             "velk does not implement ssm:UpdateOpsItem yet"),
            ("CreateCloudConnector", b'{"ConfigConnectorArn":"a"}', 400, "MissingParameter",
             "The request must contain the parameter Configuration."),
            ("CreateCloudConnector", b'{"ConfigConnectorArn":"a","Configuration":{},"RoleArn":"r"}', 400,
             "MissingParameter", "The request must contain the parameter DisplayName."),
            ("ValidateCloudConnector", b'{"CloudConnectorId":"c","MaxResults":10.5}', 400, "SerializationException",
             "Start of structure or map found where not expected: MaxResults must be an integer"),
            ("ValidateCloudConnector", b'{"CloudConnectorId":"c"}', 501, "NotImplemented",
             "velk does not implement ssm:ValidateCloudConnector yet"),
            ("RegisterTaskWithMaintenanceWindow",
             b'{"TaskArn":"a","TaskType":"LAMBDA","WindowId":"w","TaskInvocationParameters":{"Lambda":{"Payload":"QQ"}}}',
             501, "NotImplemented", "velk does not implement ssm:RegisterTaskWithMaintenanceWindow yet"),
        ]
        self.put("/kept", Tags=[{"Key": "k", "Value": "v"}])
        for op, body, status, code, message in cases:
            with self.subTest(op=op, body=body):
                got_status, got = self.raw_json(op, body)
                self.assertEqual((got_status, got["__type"], got["message"]), (status, code, message))
        self.assertEqual(self.ssm.get_parameter(Name="/kept")["Parameter"]["Value"], "v")
        ssm = self.server.client("ssm", parameter_validation=False)
        self.assertError(ssm.send_command, "NotImplemented", "velk does not implement ssm:SendCommand yet", status=501,
                         DocumentName="AWS-RunShellScript")
        status, _, data = self.server.request("GET", "/velk-api/unsupported")
        self.assertIn("SendCommand", data.decode())


if __name__ == "__main__":
    unittest.main()
