"""AWS's bounds on what a stack request stores, through boto3: parameter
values of at most 4,096 bytes and at most 200 parameters, at most 50 stack
tags with keys of 1 to 128 characters and values of 1 to 256, a stack
policy body of at most 16,384 bytes. Each limit is met exactly and passed by
one, at CreateStack, UpdateStack and CreateChangeSet: the refusal is a 400
ValidationError at the call, in AWS's wording, and leaves no stack (nor
changes one). Stack tags count toward what a stack's resources may resolve
to."""
import json
import unittest

import botocore.exceptions

from harness import Server

PARAMETERS = 200
TEMPLATE = json.dumps({
    "Parameters": {f"P{i}": {"Type": "String", "Default": "d"} for i in range(PARAMETERS)},
    "Resources": {"Q": {"Type": "AWS::SQS::Queue"}},
})
OTHER = json.dumps({
    "Parameters": {f"P{i}": {"Type": "String", "Default": "d"} for i in range(PARAMETERS)},
    "Resources": {"Q": {"Type": "AWS::SQS::Queue"}, "R": {"Type": "AWS::SQS::Queue"}},
})


def constraint(at, rule, value=None):
    # A long value is quoted by its start alone.
    if value is not None and len(value.encode()) > 1024:
        value = value[:64] + "..."
    quoted = f"Value '{value}' " if value is not None else "Value "
    return f"1 validation error detected: {quoted}at '{at}' failed to satisfy constraint: Member must {rule}"


def params(n, value="v"):
    return [{"ParameterKey": f"P{i}", "ParameterValue": value} for i in range(n)]


def tags(n, key=None, value="v"):
    return [{"Key": key if key is not None else f"k{i}", "Value": value} for i in range(n)]


def policy_of(size):
    """An allowing stack policy of exactly `size` bytes."""
    def text(pad):
        return json.dumps({"Statement": [{"Effect": "Allow", "Action": "Update:*", "Principal": "*",
                                          "Resource": "*", "Sid": "s" * pad}]})
    return text(size - len(text(0)))


# (name, request members, the refusal or None)
CASES = [
    ("value-4096", {"Parameters": params(1, "p" * 4096)}, None),
    ("value-4097", {"Parameters": params(1, "p" * 4097)},
     constraint("parameters.1.member.parameterValue", "have length less than or equal to 4096", "p" * 4097)),
    ("parameters-200", {"Parameters": params(200)}, None),
    ("parameters-201", {"Parameters": params(201)},
     constraint("parameters", "have length less than or equal to 200")),
    ("tags-50", {"Tags": tags(50)}, None),
    ("tags-51", {"Tags": tags(51)}, constraint("tags", "have length less than or equal to 50")),
    ("key-128", {"Tags": tags(1, key="k" * 128)}, None),
    ("key-129", {"Tags": tags(1, key="k" * 129)},
     constraint("tags.1.member.key", "have length less than or equal to 128", "k" * 129)),
    ("key-empty", {"Tags": tags(1, key="")}, constraint("tags.1.member.key", "have length greater than or equal to 1", "")),
    ("value-empty", {"Tags": tags(1, value="")},
     constraint("tags.1.member.value", "have length greater than or equal to 1", "")),
    # Characters, not bytes: 256 of them in two bytes each pass.
    ("value-256", {"Tags": tags(1, value="é" * 256)}, None),
    ("value-257", {"Tags": tags(1, value="v" * 257)},
     constraint("tags.1.member.value", "have length less than or equal to 256", "v" * 257)),
    ("value-15mb", {"Tags": tags(1, value="v" * 15_000_000)},
     constraint("tags.1.member.value", "have length less than or equal to 256", "v" * 15_000_000)),
    ("policy-16384", {"StackPolicyBody": policy_of(16384)}, None),
    ("policy-16385", {"StackPolicyBody": " " * 16385},
     constraint("stackPolicyBody", "have length less than or equal to 16384", " " * 16385)),
]


class CloudFormationLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"VELK_CFN_SPEC": "offline"})
        cls.server.start()
        # The SDK's own checks off, so that what the server refuses reaches it.
        cls.cfn = cls.server.client("cloudformation", parameter_validation=False)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def names(self):
        return {s["StackName"]: s["StackStatus"] for s in self.cfn.list_stacks()["StackSummaries"]
                if s["StackStatus"] != "DELETE_COMPLETE"}

    def refused(self, call, message):
        with self.assertRaises(botocore.exceptions.ClientError) as raised:
            call()
        error = raised.exception.response
        self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], 400)
        self.assertEqual((error["Error"]["Code"], error["Error"]["Message"]), ("ValidationError", message))

    def test_create_stack(self):
        for name, members, refusal in CASES:
            with self.subTest(name):
                call = lambda: self.cfn.create_stack(StackName=f"c-{name}", TemplateBody=TEMPLATE, **members)
                if refusal is None:
                    call()
                    self.assertEqual(self.names().get(f"c-{name}"), "CREATE_COMPLETE")
                    self.cfn.delete_stack(StackName=f"c-{name}")
                else:
                    self.refused(call, refusal)
                    self.assertNotIn(f"c-{name}", self.names())

    def test_update_stack(self):
        self.cfn.create_stack(StackName="u", TemplateBody=TEMPLATE, Tags=tags(1))
        current = TEMPLATE
        for name, members, refusal in CASES:
            with self.subTest(name):
                [before] = self.cfn.describe_stacks(StackName="u")["Stacks"]
                # The other template each time, so that every update changes something.
                body = OTHER if current == TEMPLATE else TEMPLATE
                call = lambda: self.cfn.update_stack(StackName="u", TemplateBody=body, **members)
                if refusal is None:
                    call()
                    current = body
                    self.assertEqual(self.names()["u"], "UPDATE_COMPLETE")
                else:
                    self.refused(call, refusal)
                    [after] = self.cfn.describe_stacks(StackName="u")["Stacks"]
                    self.assertEqual(after, before)

    def test_create_change_set(self):
        self.cfn.create_stack(StackName="cs", TemplateBody=TEMPLATE)
        for name, members, refusal in CASES:
            for kind, stack in (("UPDATE", "cs"), ("CREATE", f"new-{name}")):
                with self.subTest(name, kind=kind):
                    call = lambda: self.cfn.create_change_set(StackName=stack, ChangeSetName=f"x-{name}",
                                                              ChangeSetType=kind, TemplateBody=OTHER,
                                                              **{k: v for k, v in members.items()
                                                                 if k != "StackPolicyBody"})
                    if "StackPolicyBody" in members:
                        continue  # not a member of CreateChangeSet
                    if refusal is None:
                        call()
                        self.cfn.delete_change_set(StackName=stack, ChangeSetName=f"x-{name}")
                    else:
                        self.refused(call, refusal)
                        self.assertNotIn(f"new-{name}", self.names())
                        self.assertEqual(self.cfn.list_change_sets(StackName="cs")["Summaries"], [])

    def test_a_template_of_more_than_200_parameters(self):
        declared = {f"P{i}": {"Type": "String", "Default": "d"} for i in range(201)}
        body = json.dumps({"Parameters": declared, "Resources": {"Q": {"Type": "AWS::SQS::Queue"}}})
        self.refused(lambda: self.cfn.create_stack(StackName="too-many", TemplateBody=body),
                     "Template format error: the template declares 201 parameters; at most 200 are allowed")
        self.assertNotIn("too-many", self.names())

    def test_change_set_name_and_description(self):
        self.cfn.create_stack(StackName="cs-text", TemplateBody=TEMPLATE)
        self.refused(lambda: self.cfn.create_change_set(StackName="cs-text", ChangeSetName="n", TemplateBody=OTHER,
                                                        Description="d" * 1025),
                     constraint("description", "have length less than or equal to 1024", "d" * 1025))
        self.refused(lambda: self.cfn.create_change_set(StackName="cs-text", ChangeSetName="n" * 129,
                                                        TemplateBody=OTHER),
                     constraint("changeSetName", "have length less than or equal to 128", "n" * 129))
        self.assertEqual(self.cfn.list_change_sets(StackName="cs-text")["Summaries"], [])

    def test_stack_tags_count_toward_what_a_stack_resolves_to(self):
        # 50 tags of 128 + 256 characters on each of 200 queues: about 4 MiB
        # merged in all, within the bound; the resources stay within theirs.
        many = json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue"} for i in range(200)}})
        full = [{"Key": f"{i:03d}" + "k" * 125, "Value": "v" * 256} for i in range(50)]
        self.cfn.create_stack(StackName="tagged", TemplateBody=many, Tags=full)
        self.assertEqual(self.names()["tagged"], "CREATE_COMPLETE")
        self.cfn.delete_stack(StackName="tagged")


if __name__ == "__main__":
    unittest.main()
