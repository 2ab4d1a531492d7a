"""DynamoDB tables and single items through boto3: the client API and the
Table resource with boto3.dynamodb.conditions."""
import decimal
import json
import unittest

SIGNED = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/dynamodb/aws4_request, "
          "SignedHeaders=host, Signature=0")

from boto3.dynamodb.conditions import Attr
from botocore.exceptions import ClientError

from harness import ServerTestCase


def error_of(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except ClientError as e:
        return e.response["Error"]["Code"], e.response["Error"]["Message"]
    raise AssertionError("no error")


class DynamoDbTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ddb = cls.server.client("dynamodb")
        cls.ddb.create_table(
            TableName="items", BillingMode="PAY_PER_REQUEST",
            KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
            AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                  {"AttributeName": "sk", "AttributeType": "N"}])

    def resource_table(self, name="items"):
        import boto3
        res = boto3.resource("dynamodb", endpoint_url=self.server.endpoint, region_name="us-east-1",
                             aws_access_key_id="test", aws_secret_access_key="test")
        return res.Table(name)

    def test_table_lifecycle_and_errors(self):
        ddb = self.ddb
        created = ddb.create_table(
            TableName="life", KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
            AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}],
            ProvisionedThroughput={"ReadCapacityUnits": 5, "WriteCapacityUnits": 7},
            Tags=[{"Key": "team", "Value": "a"}])["TableDescription"]
        self.assertEqual(created["TableStatus"], "ACTIVE")
        self.assertEqual(created["ProvisionedThroughput"]["ReadCapacityUnits"], 5)
        self.assertEqual(created["TableArn"], "arn:aws:dynamodb:us-east-1:123456789012:table/life")
        self.assertEqual(error_of(ddb.create_table, TableName="life",
                                  KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
                                  AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}],
                                  BillingMode="PAY_PER_REQUEST"),
                         ("ResourceInUseException", "Table already exists: life"))
        self.assertEqual(error_of(ddb.create_table, TableName="bad",
                                  KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
                                  AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}]),
                         ("ValidationException", "No provisioned throughput specified for the table"))
        self.assertIn("life", ddb.list_tables()["TableNames"])
        described = ddb.describe_table(TableName=created["TableArn"])["Table"]
        self.assertEqual(described["TableId"], created["TableId"])
        self.assertEqual(described["ItemCount"], 0)

        # Waiters see the table active at once.
        ddb.get_waiter("table_exists").wait(TableName="life", WaiterConfig={"Delay": 1, "MaxAttempts": 2})

        updated = ddb.update_table(
            TableName="life", BillingMode="PAY_PER_REQUEST", DeletionProtectionEnabled=True,
            AttributeDefinitions=[{"AttributeName": "g", "AttributeType": "S"}],
            GlobalSecondaryIndexUpdates=[{"Create": {"IndexName": "by-g", "Projection": {"ProjectionType": "ALL"},
                                                     "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}]}}],
        )["TableDescription"]
        self.assertEqual(updated["BillingModeSummary"]["BillingMode"], "PAY_PER_REQUEST")
        self.assertEqual([g["IndexName"] for g in updated["GlobalSecondaryIndexes"]], ["by-g"])
        code, message = error_of(ddb.delete_table, TableName="life")
        self.assertEqual(code, "ValidationException")
        self.assertIn("protected against deletion", message)
        ddb.update_table(TableName="life", DeletionProtectionEnabled=False)
        deleted = ddb.delete_table(TableName="life")["TableDescription"]
        self.assertEqual(deleted["TableStatus"], "DELETING")
        self.assertEqual(error_of(ddb.describe_table, TableName="life"),
                         ("ResourceNotFoundException", "Requested resource not found"))
        with self.assertRaises(ddb.exceptions.ResourceNotFoundException):
            ddb.delete_table(TableName="life")

    def test_list_tables_pages(self):
        for name in ("page-a", "page-b", "page-c"):
            self.ddb.create_table(TableName=name, BillingMode="PAY_PER_REQUEST",
                                  KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
                                  AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}])
        names = []
        for page in self.ddb.get_paginator("list_tables").paginate(PaginationConfig={"PageSize": 2}):
            names += page["TableNames"]
        self.assertEqual([n for n in names if n.startswith("page-")], ["page-a", "page-b", "page-c"])
        self.assertEqual(names, sorted(names))

    def test_every_attribute_type_round_trips(self):
        item = {
            "pk": {"S": "types"}, "sk": {"N": "1"},
            "s": {"S": "héllo"}, "n": {"N": "-12.500"}, "big": {"N": "12345678901234567890123456789012345678"},
            "b": {"B": b"\x00\x01\xff"}, "t": {"BOOL": True}, "f": {"BOOL": False}, "nul": {"NULL": True},
            "ss": {"SS": ["a", "b"]}, "ns": {"NS": ["1", "2.5"]}, "bs": {"BS": [b"\x01", b"\x02"]},
            "l": {"L": [{"S": "x"}, {"N": "3"}, {"L": []}]}, "m": {"M": {"k": {"M": {"deep": {"S": "v"}}}}},
        }
        self.ddb.put_item(TableName="items", Item=item)
        got = self.ddb.get_item(TableName="items", Key={"pk": {"S": "types"}, "sk": {"N": "1.0"}})["Item"]
        self.assertEqual(got["n"], {"N": "-12.5"})  # in canonical form, as AWS answers it
        self.assertEqual(got["b"], {"B": b"\x00\x01\xff"})
        self.assertEqual(sorted(got["ss"]["SS"]), ["a", "b"])
        self.assertEqual(got["m"], item["m"])
        self.assertEqual(got["l"], item["l"])
        self.assertEqual(got["big"], item["big"])
        self.assertEqual(set(got), set(item))

        table = self.resource_table()
        table.put_item(Item={"pk": "res", "sk": decimal.Decimal("2"), "price": decimal.Decimal("0.1"),
                             "tags": {"x", "y"}, "data": b"bytes", "nested": {"a": [1, "two", None, True]}})
        got = table.get_item(Key={"pk": "res", "sk": 2})["Item"]
        self.assertEqual(got["price"], decimal.Decimal("0.1"))
        self.assertEqual(got["tags"], {"x", "y"})
        self.assertEqual(got["data"].value, b"bytes")
        self.assertEqual(got["nested"], {"a": [decimal.Decimal(1), "two", None, True]})

    def test_bad_items_are_refused(self):
        cases = [
            ({"pk": {"S": "a"}}, "One or more parameter values were invalid: Missing the key sk in the item"),
            ({"pk": {"N": "1"}, "sk": {"N": "1"}},
             "One or more parameter values were invalid: Type mismatch for key pk expected: S actual: N"),
            # Values are checked before the key is encoded.
            ({"pk": {"S": "a"}, "sk": {"N": "1e200"}}, "One or more parameter values were invalid: Number overflow. "
                                                        "Attempting to store a number with magnitude larger than "
                                                        "supported range"),
            ({"pk": {"S": "a"}, "sk": {"S": "1"}},
             "One or more parameter values were invalid: Type mismatch for key sk expected: N actual: S"),
            ({"pk": {"S": "a"}, "sk": {"N": "1"}, "ns": {"NS": ["1", "1.0"]}},
             "One or more parameter values were invalid: Input collection contains duplicates"),
            ({"pk": {"S": "a"}, "sk": {"N": "1"}, "big": {"S": "x" * 409600}},
             "Item size has exceeded the maximum allowed size"),
        ]
        for item, message in cases:
            self.assertEqual(error_of(self.ddb.put_item, TableName="items", Item=item),
                             ("ValidationException", message), item.keys())
        self.assertEqual(error_of(self.ddb.put_item, TableName="missing", Item={"pk": {"S": "a"}}),
                         ("ResourceNotFoundException", "Requested resource not found"))

    def test_conditional_writes(self):
        table = self.resource_table()
        table.put_item(Item={"pk": "cond", "sk": 1, "v": 1, "state": "new"},
                       ConditionExpression=Attr("pk").not_exists())
        with self.assertRaises(self.ddb.exceptions.ConditionalCheckFailedException):
            table.put_item(Item={"pk": "cond", "sk": 1, "v": 2}, ConditionExpression=Attr("pk").not_exists())
        table.put_item(Item={"pk": "cond", "sk": 1, "v": 2, "state": "used"},
                       ConditionExpression=Attr("v").eq(1) & Attr("state").begins_with("ne"))
        with self.assertRaises(self.ddb.exceptions.ConditionalCheckFailedException):
            table.delete_item(Key={"pk": "cond", "sk": 1}, ConditionExpression=Attr("v").between(5, 9))
        self.assertEqual(table.get_item(Key={"pk": "cond", "sk": 1})["Item"]["v"], 2)
        # Errors of evaluation are ValidationExceptions; the item is untouched.
        code, message = error_of(table.update_item, Key={"pk": "cond", "sk": 1}, UpdateExpression="SET v = :x",
                                 ConditionExpression="size(:x) > :x", ExpressionAttributeValues={":x": 1})
        self.assertEqual(code, "ValidationException")
        self.assertIn("Incorrect operand type", message)
        # A stored Number has no size: the condition is false, as on AWS.
        code, _ = error_of(table.update_item, Key={"pk": "cond", "sk": 1}, UpdateExpression="SET v = :x",
                           ConditionExpression="size(v) > :x", ExpressionAttributeValues={":x": 1})
        self.assertEqual(code, "ConditionalCheckFailedException")
        code, message = error_of(table.put_item, Item={"pk": "cond", "sk": 1}, ConditionExpression="status = :s",
                                 ExpressionAttributeValues={":s": "x"})
        self.assertEqual(message, "Invalid ConditionExpression: Attribute name is a reserved keyword; "
                                  "reserved keyword: status")
        # The legacy Expected map.
        self.ddb.put_item(TableName="items", Item={"pk": {"S": "cond"}, "sk": {"N": "1"}, "v": {"N": "3"}},
                          Expected={"v": {"Value": {"N": "2"}}})
        with self.assertRaises(self.ddb.exceptions.ConditionalCheckFailedException):
            self.ddb.put_item(TableName="items", Item={"pk": {"S": "cond"}, "sk": {"N": "1"}},
                              Expected={"v": {"ComparisonOperator": "GT", "AttributeValueList": [{"N": "10"}]}})
        self.ddb.delete_item(TableName="items", Key={"pk": {"S": "cond"}, "sk": {"N": "1"}},
                             ConditionExpression="v = :three", ExpressionAttributeValues={":three": {"N": "3"}})

    def test_every_update_action_and_return_values(self):
        table = self.resource_table()
        key = {"pk": "upd", "sk": 1}
        new = table.update_item(Key=key, UpdateExpression="SET #c = if_not_exists(#c, :zero) + :one, l = :l, m = :m",
                                ExpressionAttributeNames={"#c": "count"},
                                ExpressionAttributeValues={":zero": 0, ":one": 1, ":l": ["a"], ":m": {"x": 1}},
                                ReturnValues="ALL_NEW")["Attributes"]
        self.assertEqual(new, {"pk": "upd", "sk": 1, "count": 1, "l": ["a"], "m": {"x": 1}})
        old = table.update_item(Key=key, UpdateExpression="SET l = list_append(l, :more), m.y = :y "
                                                          "ADD #c :ten, s :s REMOVE m.x",
                                ExpressionAttributeNames={"#c": "count"},
                                ExpressionAttributeValues={":more": ["b", "c"], ":y": "why", ":ten": decimal.Decimal("0.5"),
                                                           ":s": {"p", "q"}},
                                ReturnValues="UPDATED_OLD")["Attributes"]
        self.assertEqual(old, {"l": ["a"], "count": 1, "m": {"x": 1}})
        upd_new = table.update_item(Key=key, UpdateExpression="DELETE s :p REMOVE l[0], l[2]",
                                    ExpressionAttributeValues={":p": {"p"}}, ReturnValues="UPDATED_NEW")["Attributes"]
        self.assertEqual(upd_new, {"s": {"q"}, "l": ["b"]})
        got = table.get_item(Key=key)["Item"]
        self.assertEqual(got["count"], decimal.Decimal("1.5"))
        self.assertEqual(got["m"], {"y": "why"})
        all_old = table.update_item(Key=key, UpdateExpression="REMOVE s", ReturnValues="ALL_OLD")["Attributes"]
        self.assertEqual(all_old["s"], {"q"})

        cases = [
            ("SET a = :v, a = :v", "Invalid UpdateExpression: Two document paths overlap with each other; must remove "
                                   "or rewrite one of these paths; path one: [a], path two: [a]"),
            ("SET pk = :v", "One or more parameter values were invalid: Cannot update attribute pk. This attribute is "
                            "part of the key"),
            ("SET a = ghost + :v", "The provided expression refers to an attribute that does not exist in the item"),
            ("SET a = :v SET b = :v", 'Invalid UpdateExpression: The "SET" section can only be used once in an '
                                      'update expression;'),
            ("SET m.x.y = :v", "The document path provided in the update expression is invalid for update"),
        ]
        for expression, message in cases:
            self.assertEqual(error_of(table.update_item, Key=key, UpdateExpression=expression,
                                      ExpressionAttributeValues={":v": 1}),
                             ("ValidationException", message), expression)
        self.assertEqual(error_of(table.update_item, Key=key, UpdateExpression="SET a = :v",
                                  ExpressionAttributeValues={":v": 1, ":unused": 2}),
                         ("ValidationException",
                          "Value provided in ExpressionAttributeValues unused in expressions: keys: {:unused}"))
        # Arithmetic is exact.
        table.update_item(Key=key, UpdateExpression="SET d = :a + :b",
                          ExpressionAttributeValues={":a": decimal.Decimal("0.1"), ":b": decimal.Decimal("0.2")})
        self.assertEqual(table.get_item(Key=key)["Item"]["d"], decimal.Decimal("0.3"))

    def test_legacy_attribute_updates(self):
        self.ddb.update_item(TableName="items", Key={"pk": {"S": "legacy"}, "sk": {"N": "1"}},
                             AttributeUpdates={"n": {"Action": "ADD", "Value": {"N": "2"}},
                                               "s": {"Action": "PUT", "Value": {"S": "x"}}})
        got = self.ddb.get_item(TableName="items", Key={"pk": {"S": "legacy"}, "sk": {"N": "1"}})["Item"]
        self.assertEqual(got["n"], {"N": "2"})
        self.assertEqual(got["s"], {"S": "x"})

    def test_projections_and_capacity(self):
        table = self.resource_table()
        table.put_item(Item={"pk": "proj", "sk": 1, "a": {"b": 1, "c": 2}, "lst": [1, 2, 3], "other": "x"})
        got = table.get_item(Key={"pk": "proj", "sk": 1}, ProjectionExpression="#a.b, lst[2], nothing",
                             ExpressionAttributeNames={"#a": "a"})["Item"]
        self.assertEqual(got, {"a": {"b": 1}, "lst": [3]})
        # A found item with nothing projected is answered empty, not missing.
        self.assertEqual(table.get_item(Key={"pk": "proj", "sk": 1}, ProjectionExpression="nothing")["Item"], {})
        got = self.ddb.get_item(TableName="items", Key={"pk": {"S": "proj"}, "sk": {"N": "1"}},
                                AttributesToGet=["other"], ReturnConsumedCapacity="TOTAL")
        self.assertEqual(got["Item"], {"other": {"S": "x"}})
        self.assertEqual(got["ConsumedCapacity"], {"TableName": "items", "CapacityUnits": 0.5})
        put = self.ddb.put_item(TableName="items", Item={"pk": {"S": "proj"}, "sk": {"N": "2"}},
                                ReturnConsumedCapacity="INDEXES", ReturnValues="ALL_OLD")
        self.assertNotIn("Attributes", put)
        self.assertEqual(put["ConsumedCapacity"]["Table"], {"CapacityUnits": 1.0})
        missing = self.ddb.get_item(TableName="items", Key={"pk": {"S": "none"}, "sk": {"N": "9"}})
        self.assertNotIn("Item", missing)

    def test_wire_faults(self):
        status, headers, body = self.server.request(
            "POST", "/", headers={"X-Amz-Target": "DynamoDB_20120810.ListTables", "Authorization": SIGNED,
                                  "Content-Type": "application/x-amz-json-1.0"}, body=b"[1")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["__type"], "SerializationException")
        status, _, body = self.server.request(
            "POST", "/", headers={"X-Amz-Target": "DynamoDB_20120810.ListGlobalTables", "Authorization": SIGNED,
                                  "Content-Type": "application/x-amz-json-1.0"}, body=b"{}")
        self.assertEqual(status, 501)
        deep = "(" * 200 + "a = :v" + ")" * 200
        code, _ = error_of(self.ddb.put_item, TableName="items", Item={"pk": {"S": "d"}, "sk": {"N": "1"}},
                           ConditionExpression=deep, ExpressionAttributeValues={":v": {"S": "x"}})
        self.assertEqual(code, "ValidationException")
        # The service keeps serving.
        self.assertIn("items", self.ddb.list_tables()["TableNames"])


if __name__ == "__main__":
    unittest.main()
