"""The 72 CloudFormation actions velk does not implement: each reads its
request first, so a malformed one gets its 400, and a well-formed one is
answered 501 NotImplemented and listed at /velk-api/unsupported. The readers
shared with implemented actions refuse the same way."""
import json
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from harness import Server

AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/cloudformation/aws4_request, "
        "SignedHeaders=host, Signature=x")
NS = "{http://cloudformation.amazonaws.com/doc/2010-05-15/}"


def missing(key):
    return ("MissingParameter", f"The request must contain the parameter {key}.")


def not_bool(value, key):
    return ("InvalidParameterValue", f"Value '{value}' at '{key}' must be true or false")


def not_i32(value, key):
    return ("InvalidParameterValue", f"Value '{value}' at '{key}' is not a valid i32")


R = "Regions.member.1"
# action: (malformed parameters and their error, or None when every request
# reads; well-formed parameters). Members are read in byte order of their
# names and the first fault answers.
CASES = {
    "ActivateOrganizationsAccess": (None, {"Foo": "bar", "MaxResults": "x"}),
    "ActivateType": (({"AutoUpdate": "yes"}, not_bool("yes", "AutoUpdate")), {}),
    "BatchDescribeTypeConfigurations": (({}, missing("TypeConfigurationIdentifiers")),
                                        {"TypeConfigurationIdentifiers.member.1.TypeName": "T"}),
    "CancelUpdateStack": (({}, missing("StackName")), {"StackName": "s"}),
    "ContinueUpdateRollback": (({}, missing("StackName")), {"StackName": "s"}),
    "CreateGeneratedTemplate": (({}, missing("GeneratedTemplateName")), {"GeneratedTemplateName": "g"}),
    # Regions is read in its place but enforced after every other member.
    "CreateStackInstances": (({}, missing("StackSetName")), {"StackSetName": "s", R: "us-east-1"}),
    "CreateStackRefactor": (({"ResourceMappings.member.1.Source.StackName": "a"},
                             missing("ResourceMappings.member.1.Destination")),
                            {"StackDefinitions.member.1.StackName": "a"}),
    "CreateStackSet": (({}, missing("StackSetName")), {"StackSetName": "s"}),
    "DeactivateOrganizationsAccess": (None, {"Foo": "bar"}),
    "DeactivateType": (None, {}),
    "DeleteGeneratedTemplate": (({}, missing("GeneratedTemplateName")), {"GeneratedTemplateName": "g"}),
    "DeleteStackInstances": (({}, missing("RetainStacks")),
                             {"RetainStacks": "true", "StackSetName": "s", R: "us-east-1"}),
    "DeleteStackSet": (({}, missing("StackSetName")), {"StackSetName": "s"}),
    "DeregisterType": (None, {}),
    "DescribeAccountLimits": (None, {}),
    "DescribeChangeSetHooks": (({}, missing("ChangeSetName")), {"ChangeSetName": "c"}),
    "DescribeEvents": (({"Filters.FailedEvents": "yes"}, not_bool("yes", "Filters.FailedEvents")), {}),
    "DescribeGeneratedTemplate": (({}, missing("GeneratedTemplateName")), {"GeneratedTemplateName": "g"}),
    "DescribeOrganizationsAccess": (None, {}),
    "DescribePublisher": (None, {}),
    "DescribeResourceScan": (({}, missing("ResourceScanId")), {"ResourceScanId": "r"}),
    "DescribeStackDriftDetectionStatus": (({}, missing("StackDriftDetectionId")), {"StackDriftDetectionId": "d"}),
    "DescribeStackInstance": (({"StackSetName": "s"}, missing("StackInstanceAccount")),
                              {"StackSetName": "s", "StackInstanceAccount": "1", "StackInstanceRegion": "r"}),
    "DescribeStackRefactor": (({}, missing("StackRefactorId")), {"StackRefactorId": "r"}),
    "DescribeStackResource": (({"StackName": "s"}, missing("LogicalResourceId")),
                              {"StackName": "s", "LogicalResourceId": "L"}),
    "DescribeStackResourceDrifts": (({"MaxResults": "abc"}, not_i32("abc", "MaxResults")),
                                    {"StackName": "s", "MaxResults": "-1"}),
    "DescribeStackSet": (({}, missing("StackSetName")), {"StackSetName": ""}),
    "DescribeStackSetOperation": (({"StackSetName": "s"}, missing("OperationId")),
                                  {"StackSetName": "s", "OperationId": "o"}),
    "DescribeType": (None, {}),
    "DescribeTypeRegistration": (({}, missing("RegistrationToken")), {"RegistrationToken": "t"}),
    "DetectStackDrift": (({}, missing("StackName")), {"StackName": "s"}),
    "DetectStackResourceDrift": (({"StackName": "s"}, missing("LogicalResourceId")),
                                 {"StackName": "s", "LogicalResourceId": "L"}),
    "DetectStackSetDrift": (({"OperationPreferences.MaxConcurrentCount": "x"},
                             not_i32("x", "OperationPreferences.MaxConcurrentCount")), {"StackSetName": "s"}),
    "EstimateTemplateCost": (({"Parameters.member.1.UsePreviousValue": "yes"},
                              not_bool("yes", "Parameters.member.1.UsePreviousValue")), {}),
    "ExecuteStackRefactor": (({}, missing("StackRefactorId")), {"StackRefactorId": "r"}),
    "GetGeneratedTemplate": (({}, missing("GeneratedTemplateName")), {"GeneratedTemplateName": "g"}),
    "GetHookResult": (None, {"HookResultId": "h"}),
    "GetTemplateSummary": (({"TemplateSummaryConfig.TreatUnrecognizedResourceTypesAsWarnings": "1"},
                            not_bool("1", "TemplateSummaryConfig.TreatUnrecognizedResourceTypesAsWarnings")),
                           # Answered for a stack or a template body (what `aws cloudformation deploy`
                           # needs); stack sets are not.
                           {"StackSetName": "s"}),
    "ImportStacksToStackSet": (({}, missing("StackSetName")), {"StackSetName": "s"}),
    "ListGeneratedTemplates": (({"MaxResults": "1.5"}, not_i32("1.5", "MaxResults")), {}),
    "ListHookResults": (None, {}),
    "ListImports": (({}, missing("ExportName")), {"ExportName": ""}),
    "ListResourceScanRelatedResources": (
        ({"ResourceScanId": "r", "Resources.member.1.ResourceIdentifier.entry.1.key": "k"},
         missing("Resources.member.1.ResourceIdentifier.entry.1.value")),
        {"ResourceScanId": "r", "Resources.member.1.ResourceType": "T"}),
    "ListResourceScanResources": (({}, missing("ResourceScanId")), {"ResourceScanId": "r"}),
    "ListResourceScans": (({"MaxResults": "x"}, not_i32("x", "MaxResults")), {}),
    "ListStackInstanceResourceDrifts": (({}, missing("OperationId")),
                                        {"OperationId": "o", "StackInstanceAccount": "1",
                                         "StackInstanceRegion": "r", "StackSetName": "s"}),
    "ListStackInstances": (({}, missing("StackSetName")), {"StackSetName": "s", "Filters.member.1.Name": "n"}),
    "ListStackRefactorActions": (({}, missing("StackRefactorId")), {"StackRefactorId": "r"}),
    "ListStackRefactors": (({"MaxResults": "x"}, not_i32("x", "MaxResults")), {}),
    "ListStackSetAutoDeploymentTargets": (({}, missing("StackSetName")), {"StackSetName": "s"}),
    "ListStackSetOperationResults": (({"StackSetName": "s"}, missing("OperationId")),
                                     {"StackSetName": "s", "OperationId": "o"}),
    "ListStackSetOperations": (({}, missing("StackSetName")), {"StackSetName": "s"}),
    "ListStackSets": (({"MaxResults": "2147483648"}, not_i32("2147483648", "MaxResults")), {"MaxResults": "0"}),
    "ListTypeRegistrations": (({"MaxResults": "x"}, not_i32("x", "MaxResults")), {}),
    "ListTypeVersions": (({"MaxResults": "x"}, not_i32("x", "MaxResults")), {}),
    "ListTypes": (({"MaxResults": "x"}, not_i32("x", "MaxResults")), {"Filters.Category": "c"}),
    "PublishType": (None, {}),
    "RecordHandlerProgress": (({"BearerToken": "b"}, missing("OperationStatus")),
                              {"BearerToken": "b", "OperationStatus": "SUCCESS"}),
    "RegisterPublisher": (({"AcceptTermsAndConditions": "yes"}, not_bool("yes", "AcceptTermsAndConditions")), {}),
    "RegisterType": (({"LoggingConfig.LogRoleArn": "r"}, missing("LoggingConfig.LogGroupName")),
                     {"SchemaHandlerPackage": "s3://b/k", "TypeName": "A::B::C"}),
    "RollbackStack": (({"RetainExceptOnCreate": "TRUE"}, not_bool("TRUE", "RetainExceptOnCreate")),
                      {"StackName": "s"}),
    "SetTypeConfiguration": (({}, missing("Configuration")), {"Configuration": "{}"}),
    "SetTypeDefaultVersion": (None, {}),
    "SignalResource": (({"LogicalResourceId": "L", "StackName": "s"}, missing("Status")),
                       {"LogicalResourceId": "L", "StackName": "s", "Status": "SUCCESS", "UniqueId": "u"}),
    "StartResourceScan": (None, {"ScanFilters.member.1.Types.member.1": "AWS::S3::Bucket"}),
    "StopStackSetOperation": (({"StackSetName": "s"}, missing("OperationId")),
                              {"StackSetName": "s", "OperationId": "o"}),
    "TestType": (None, {}),
    "UpdateGeneratedTemplate": (({}, missing("GeneratedTemplateName")), {"GeneratedTemplateName": "g"}),
    "UpdateStackInstances": (({"StackSetName": "s"}, missing("Regions")), {"StackSetName": "s", R: "us-east-1"}),
    "UpdateStackSet": (({"StackSetName": "s", "UsePreviousTemplate": "1"}, not_bool("1", "UsePreviousTemplate")),
                       {"StackSetName": "s"}),
    "ValidateTemplate": (None, {"TemplateBody": "x"}),
}

# Further reading faults, each a request and its answer.
MORE = [
    ("DeleteStackInstances", {"RetainStacks": "true", "StackSetName": "s"}, missing("Regions")),
    ("DeleteStackInstances", {"RetainStacks": "yes"}, not_bool("yes", "RetainStacks")),
    ("SignalResource", {"StackName": "s"}, missing("LogicalResourceId")),
    ("SignalResource", {"LogicalResourceId": "L", "StackName": "s", "Status": "x"}, missing("UniqueId")),
    ("CreateStackRefactor", {}, missing("StackDefinitions")),
    ("CreateStackRefactor", {"ResourceMappings.member.1.Destination.StackName": "a",
                             "StackDefinitions.member.1.StackName": "a"},
     missing("ResourceMappings.member.1.Destination.LogicalResourceId")),
    ("ListResourceScanRelatedResources", {"ResourceScanId": "r"}, missing("Resources")),
    ("ListResourceScanRelatedResources", {"ResourceScanId": "r", "Resources.member.1.ResourceIdentifier.entry.1.key": "k",
                                          "Resources.member.1.ResourceIdentifier.entry.1.value": "v"},
     missing("Resources.member.1.ResourceType")),
    ("DescribeStackResourceDrifts", {}, missing("StackName")),
    ("RegisterType", {}, missing("SchemaHandlerPackage")),
    ("RollbackStack", {"DeploymentConfig.DisableRollback": "no", "StackName": "s"},
     not_bool("no", "DeploymentConfig.DisableRollback")),
    # The readers shared with implemented actions.
    ("CreateChangeSet", {}, missing("ChangeSetName")),
    ("CreateChangeSet", {"ChangeSetName": "c", "DisableValidation": "1"}, not_bool("1", "DisableValidation")),
    ("UpdateTerminationProtection", {"StackName": "s"}, missing("EnableTerminationProtection")),
    ("UpdateTerminationProtection", {"EnableTerminationProtection": "yes"},
     not_bool("yes", "EnableTerminationProtection")),
    ("UpdateStack", {"RollbackConfiguration.MonitoringTimeInMinutes": "ten", "StackName": "s"},
     not_i32("ten", "RollbackConfiguration.MonitoringTimeInMinutes")),
    ("UpdateStack", {"RollbackConfiguration.RollbackTriggers.member.1.Arn": "a", "StackName": "s"},
     missing("RollbackConfiguration.RollbackTriggers.member.1.Type")),
    ("UpdateStack", {"DeploymentConfig.DisableRollback": "maybe", "StackName": "s"},
     not_bool("maybe", "DeploymentConfig.DisableRollback")),
]


class UnsupportedActionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"VELK_CFN_SPEC": "offline"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def post(self, action, params):
        body = urllib.parse.urlencode({"Action": action, "Version": "2010-05-15", **params})
        status, headers, data = self.server.request(
            "POST", "/", {"Content-Type": "application/x-www-form-urlencoded", "Authorization": AUTH}, body)
        root = ET.fromstring(data)
        error = root.find(f"{NS}Error")
        request_id = root.find(f"{NS}RequestId")
        self.assertEqual(headers.get("x-amzn-requestid"), request_id.text if request_id is not None else None)
        if error is None:
            return status, None, None, None
        return (status, error.find(f"{NS}Type").text, error.find(f"{NS}Code").text,
                error.find(f"{NS}Message").text)

    def test_the_72_read_their_input_then_answer_501(self):
        self.assertEqual(len(CASES), 72)
        for action, (bad, good) in CASES.items():
            with self.subTest(action=action):
                if bad is not None:
                    params, (code, message) = bad
                    self.assertEqual(self.post(action, params), (400, "Sender", code, message))
                self.assertEqual(self.post(action, good),
                                 (501, "Receiver", "NotImplemented",
                                  f"velk does not implement cloudformation:{action} yet"))
        status, _, body = self.server.request("GET", "/velk-api/unsupported")
        self.assertEqual(status, 200)
        listed = {c["operation"] for c in json.loads(body)["calls"]
                  if c["service"] == "cloudformation" and c["reason"] == "not_implemented"}
        self.assertEqual(listed, set(CASES))

    def test_reading_faults_in_member_order(self):
        for action, params, (code, message) in MORE:
            with self.subTest(action=action, params=params):
                self.assertEqual(self.post(action, params), (400, "Sender", code, message))

    def test_unknown_actions_and_the_shortest_and_longest_names(self):
        self.assertEqual(self.post("liststacks", {}),
                         (400, "Sender", "InvalidAction", "Could not find operation liststacks for this service"))
        for action in ("TestType", "DescribeStackDriftDetectionStatus", "ListStackSetAutoDeploymentTargets"):
            self.assertEqual(self.post(action, CASES[action][1])[2], "NotImplemented")


if __name__ == "__main__":
    unittest.main()
