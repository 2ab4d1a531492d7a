"""DynamoDB answers as DynamoDB does, end to end with boto3: each case names
a request, the answer DynamoDB gives it (a result or an error code) and what
is stored after it. Limits are tried at the limit and one past it; write
requests that are refused store nothing.

One ephemeral server serves the table-driven cases; numbers stored in their
sent form by an earlier build are tried on a data directory of their own.
"""
import os
import sqlite3
import tempfile
import unittest

from botocore.exceptions import ClientError

from harness import Server


def setUpModule():
    global SERVER, DDB
    SERVER = Server().start()
    DDB = SERVER.client("dynamodb")
    make_tables()


def tearDownModule():
    SERVER.close()


S = lambda v: {"S": v}  # noqa: E731
N = lambda v: {"N": v}  # noqa: E731
B = lambda v: {"B": v}  # noqa: E731


def key_schema(*names):
    return [{"AttributeName": n, "KeyType": t} for n, t in zip(names, ("HASH", "RANGE"))]


def make_tables():
    DDB.create_table(TableName="cf_hash", BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk"),
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    DDB.create_table(TableName="cf_range", BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk", "sk"),
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                           {"AttributeName": "sk", "AttributeType": "S"}])
    DDB.create_table(TableName="cf_num", BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk", "sk"),
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "N"},
                                           {"AttributeName": "sk", "AttributeType": "N"}])
    DDB.create_table(
        TableName="cf_idx", BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk", "sk"),
        AttributeDefinitions=[{"AttributeName": n, "AttributeType": t}
                              for n, t in (("pk", "S"), ("sk", "S"), ("g", "S"), ("gb", "B"), ("l", "S"))],
        GlobalSecondaryIndexes=[
            {"IndexName": "by_g", "KeySchema": key_schema("g"), "Projection": {"ProjectionType": "KEYS_ONLY"}},
            {"IndexName": "by_gb", "KeySchema": key_schema("gb"), "Projection": {"ProjectionType": "ALL"}}],
        LocalSecondaryIndexes=[
            {"IndexName": "by_l", "KeySchema": key_schema("pk", "l"), "Projection": {"ProjectionType": "KEYS_ONLY"}}])


def call(op, **kw):
    """(answer, None) or (None, (error code, whole error response))."""
    try:
        return getattr(DDB, op)(**kw), None
    except ClientError as e:
        return None, (e.response["Error"]["Code"], e.response)


def stored(table, key):
    return DDB.get_item(TableName=table, Key=key, ConsistentRead=True).get("Item")


def put(table, item):
    DDB.put_item(TableName=table, Item=item)


def hk(pk):
    return {"pk": S(pk)}


def rk(pk, sk):
    return {"pk": S(pk), "sk": S(sk)}


class Case:
    """`op` with `kw` answers `error` (a code) or, without one, a result that
    `answer` accepts; `state` checks what is stored after it. `setup` runs
    first."""

    def __init__(self, name, op, kw, error=None, answer=None, state=None, setup=None):
        self.name, self.op, self.kw, self.error = name, op, kw, error
        self.answer, self.state, self.setup = answer, state, setup


class ConformanceTest(unittest.TestCase):
    def run_cases(self, cases):
        for c in cases:
            with self.subTest(c.name):
                if c.setup:
                    c.setup()
                got, err = call(c.op, **c.kw)
                if c.error:
                    self.assertIsNotNone(err, f"{c.name}: answered {got}")
                    self.assertEqual(err[0], c.error, err[1]["Error"].get("Message"))
                    if c.answer:
                        c.answer(self, err[1])
                else:
                    self.assertIsNone(err, err and err[1]["Error"])
                    if c.answer:
                        c.answer(self, got)
                if c.state:
                    c.state(self)

    def test_no_phantom_items(self):
        def absent(table, key):
            return lambda t: t.assertIsNone(stored(table, key))

        self.run_cases([
            Case("REMOVE only on a missing key", "update_item",
                 dict(TableName="cf_hash", Key=hk("ph1"), UpdateExpression="REMOVE b", ReturnValues="ALL_NEW"),
                 answer=lambda t, r: t.assertNotIn("Attributes", r), state=absent("cf_hash", hk("ph1"))),
            Case("DELETE of a set only on a missing key", "update_item",
                 dict(TableName="cf_hash", Key=hk("ph2"), UpdateExpression="DELETE s :v",
                      ExpressionAttributeValues={":v": {"SS": ["a"]}}),
                 state=absent("cf_hash", hk("ph2"))),
            Case("AttributeUpdates DELETE only on a missing key", "update_item",
                 dict(TableName="cf_hash", Key=hk("ph3"),
                      AttributeUpdates={"b": {"Action": "DELETE"}, "s": {"Action": "DELETE", "Value": {"SS": ["x"]}}}),
                 state=absent("cf_hash", hk("ph3"))),
            Case("REMOVE on an existing item keeps it", "update_item",
                 dict(TableName="cf_hash", Key=hk("ph4"), UpdateExpression="REMOVE b"),
                 setup=lambda: put("cf_hash", {**hk("ph4"), "b": S("x")}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("ph4")), hk("ph4"))),
            Case("SET with REMOVE on a missing key creates it", "update_item",
                 dict(TableName="cf_hash", Key=hk("ph5"), UpdateExpression="SET a = :v REMOVE b",
                      ExpressionAttributeValues={":v": S("x")}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("ph5")), {**hk("ph5"), "a": S("x")})),
            Case("AttributeUpdates ADD on a missing key creates it", "update_item",
                 dict(TableName="cf_hash", Key=hk("ph6"), AttributeUpdates={"n": {"Action": "ADD", "Value": N("2")}}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("ph6")), {**hk("ph6"), "n": N("2")})),
        ])

    def test_found_item_with_nothing_projected(self):
        put("cf_hash", {**hk("proj"), "a": S("x")})
        self.run_cases([
            Case("ProjectionExpression naming no stored attribute", "get_item",
                 dict(TableName="cf_hash", Key=hk("proj"), ProjectionExpression="nothing"),
                 answer=lambda t, r: t.assertEqual(r["Item"], {})),
            Case("AttributesToGet naming no stored attribute", "get_item",
                 dict(TableName="cf_hash", Key=hk("proj"), AttributesToGet=["nothing"]),
                 answer=lambda t, r: t.assertEqual(r["Item"], {})),
            Case("TransactGetItems naming no stored attribute", "transact_get_items",
                 dict(TransactItems=[{"Get": {"TableName": "cf_hash", "Key": hk("proj"), "ProjectionExpression": "z"}},
                                     {"Get": {"TableName": "cf_hash", "Key": hk("proj-missing")}}]),
                 answer=lambda t, r: t.assertEqual(r["Responses"], [{"Item": {}}, {}])),
            Case("a missing item has no Item", "get_item",
                 dict(TableName="cf_hash", Key=hk("proj-missing"), ProjectionExpression="a"),
                 answer=lambda t, r: t.assertNotIn("Item", r)),
        ])

    def test_binary_contains_is_a_substring(self):
        put("cf_range", {**rk("bin", "1"), "b": B(b"\x01\x02\x03\x04\x05"), "s": S("hi there")})
        put("cf_range", {**rk("bin", "2"), "b": B(b"\x09")})
        scanned = lambda op, v: dict(  # noqa: E731
            TableName="cf_range", ScanFilter={"b": {"ComparisonOperator": op, "AttributeValueList": [B(v)]}})
        queried = dict(TableName="cf_range", KeyConditions={"pk": {"ComparisonOperator": "EQ",
                                                                   "AttributeValueList": [S("bin")]}},
                       QueryFilter={"b": {"ComparisonOperator": "CONTAINS", "AttributeValueList": [B(b"\x02\x03")]}})
        sks = lambda t, r, want: t.assertEqual(sorted(i["sk"]["S"] for i in r["Items"] if i["pk"]["S"] == "bin"), want)  # noqa: E731
        unchanged = lambda t: t.assertEqual(stored("cf_range", rk("bin", "1"))["s"], S("hi there"))  # noqa: E731
        self.run_cases([
            Case("ScanFilter CONTAINS", "scan", scanned("CONTAINS", b"\x02\x03"), answer=lambda t, r: sks(t, r, ["1"])),
            Case("ScanFilter NOT_CONTAINS", "scan", scanned("NOT_CONTAINS", b"\x02\x03"),
                 answer=lambda t, r: sks(t, r, ["2"])),
            Case("QueryFilter CONTAINS", "query", queried, answer=lambda t, r: sks(t, r, ["1"])),
            Case("Expected NOT_CONTAINS of a substring fails", "update_item",
                 dict(TableName="cf_range", Key=rk("bin", "1"), AttributeUpdates={"s": {"Value": S("changed")}},
                      Expected={"s": {"ComparisonOperator": "NOT_CONTAINS", "AttributeValueList": [S("here")]}}),
                 error="ConditionalCheckFailedException", state=unchanged),
            Case("Expected NOT_CONTAINS of a binary substring fails", "update_item",
                 dict(TableName="cf_range", Key=rk("bin", "1"), AttributeUpdates={"s": {"Value": S("changed")}},
                      Expected={"b": {"ComparisonOperator": "NOT_CONTAINS", "AttributeValueList": [B(b"\x04\x05")]}}),
                 error="ConditionalCheckFailedException", state=unchanged),
            Case("Expected CONTAINS of a binary substring holds", "update_item",
                 dict(TableName="cf_range", Key=rk("bin", "1"), AttributeUpdates={"t": {"Value": S("ok")}},
                      Expected={"b": {"ComparisonOperator": "CONTAINS", "AttributeValueList": [B(b"\x03")]}}),
                 state=lambda t: t.assertEqual(stored("cf_range", rk("bin", "1"))["t"], S("ok"))),
        ])

    def test_refused_writes_store_nothing(self):
        put("cf_hash", {**hk("ref"), "a": S("x"), "l": {"L": [S("one")]}})
        kept = lambda t: t.assertEqual(stored("cf_hash", hk("ref")), {**hk("ref"), "a": S("x"), "l": {"L": [S("one")]}})  # noqa: E731

        def upd(expr, values=None, names=None):
            kw = dict(TableName="cf_hash", Key=hk("ref"), UpdateExpression=expr)
            if values:
                kw["ExpressionAttributeValues"] = values
            if names:
                kw["ExpressionAttributeNames"] = names
            return kw

        def table_absent(name):
            return lambda t: t.assertNotIn(name, DDB.list_tables()["TableNames"])

        self.run_cases([
            Case("if_not_exists nested in if_not_exists", "update_item",
                 upd("SET b = if_not_exists(b, if_not_exists(c, :v))", {":v": S("y")}),
                 error="ValidationException", state=kept),
            Case("list_append nested in list_append", "update_item",
                 upd("SET l = list_append(list_append(l, :v), :v)", {":v": {"L": [S("two")]}}),
                 error="ValidationException", state=kept),
            Case("a bare name starting with _", "update_item", upd("SET _123 = :v", {":v": S("y")}),
                 error="ValidationException", state=kept),
            Case("Expected EQ with two values", "put_item",
                 dict(TableName="cf_hash", Item={**hk("ref-new"), "a": S("x")},
                      Expected={"a": {"ComparisonOperator": "EQ", "AttributeValueList": [S("x"), S("y")]}}),
                 error="ValidationException", state=lambda t: t.assertIsNone(stored("cf_hash", hk("ref-new")))),
            Case("CreateTable defining one attribute twice", "create_table",
                 dict(TableName="cf_twice", BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk"),
                      AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                            {"AttributeName": "pk", "AttributeType": "N"}]),
                 error="ValidationException", state=table_absent("cf_twice")),
            # What stays accepted beside them.
            Case("list_append over if_not_exists", "update_item",
                 upd("SET l2 = list_append(if_not_exists(l2, :e), :v)", {":e": {"L": []}, ":v": {"L": [S("z")]}}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("ref"))["l2"], {"L": [S("z")]})),
            Case("a placeholder for a name starting with _", "update_item",
                 upd("SET #u = :v", {":v": S("y")}, {"#u": "_123"}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("ref"))["_123"], S("y"))),
        ])

    def test_time_to_live_disabled_only_on_its_attribute(self):
        DDB.update_time_to_live(TableName="cf_num", TimeToLiveSpecification={"Enabled": True, "AttributeName": "ttl"})
        described = lambda t: t.assertEqual(  # noqa: E731
            DDB.describe_time_to_live(TableName="cf_num")["TimeToLiveDescription"],
            {"TimeToLiveStatus": "ENABLED", "AttributeName": "ttl"})
        self.run_cases([
            Case("disabling another attribute", "update_time_to_live",
                 dict(TableName="cf_num", TimeToLiveSpecification={"Enabled": False, "AttributeName": "other"}),
                 error="ValidationException", state=described),
        ])

    def test_list_indexes_past_the_end_append_in_index_order(self):
        put("cf_hash", {**hk("list"), "a": {"L": [S("a0")]}})
        self.run_cases([
            Case("four indexes past the end", "update_item",
                 dict(TableName="cf_hash", Key=hk("list"),
                      UpdateExpression="SET a[84] = :a, a[37] = :b, a[17] = :c, a[50] = :d",
                      ExpressionAttributeValues={":a": S("a1"), ":b": S("a2"), ":c": S("a3"), ":d": S("a4")}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("list"))["a"]["L"],
                                               [S("a0"), S("a3"), S("a2"), S("a4"), S("a1")])),
        ])

    def test_exclusive_start_key_must_name_a_position_of_the_read(self):
        for sk in ("1", "2", "3"):
            put("cf_range", {**rk("esk", sk), "v": S(sk)})
        put("cf_range", {**rk("esk-other", "1")})
        query = dict(TableName="cf_range", KeyConditionExpression="pk = :p", ExpressionAttributeValues={":p": S("esk")})
        # Find a start key outside segment 0 of 2.
        seg1 = DDB.scan(TableName="cf_range", Segment=1, TotalSegments=2)["Items"]
        self.assertTrue(seg1)
        outside = {"pk": seg1[0]["pk"], "sk": seg1[0]["sk"]}
        self.run_cases([
            Case("a start key of another partition", "query", dict(query, ExclusiveStartKey=rk("esk-other", "1")),
                 error="ValidationException"),
            Case("a Query start key holding a non-key attribute", "query",
                 dict(query, ExclusiveStartKey={**rk("esk", "1"), "v": S("1")}), error="ValidationException"),
            Case("a Scan start key holding a non-key attribute", "scan",
                 dict(TableName="cf_range", ExclusiveStartKey={**rk("esk", "1"), "v": S("1")}),
                 error="ValidationException"),
            Case("a start key outside the scan's segment", "scan",
                 dict(TableName="cf_range", Segment=0, TotalSegments=2, ExclusiveStartKey=outside),
                 error="ValidationException"),
            Case("a start key of the read pages on", "query", dict(query, ExclusiveStartKey=rk("esk", "1")),
                 answer=lambda t, r: t.assertEqual([i["sk"]["S"] for i in r["Items"]], ["2", "3"])),
            Case("a start key inside the scan's segment", "scan",
                 dict(TableName="cf_range", Segment=1, TotalSegments=2, ExclusiveStartKey=outside),
                 answer=lambda t, r: t.assertEqual(r["ScannedCount"], len(seg1) - 1)),
        ])

    def test_limits_at_and_one_past(self):
        def ok_put(name, table, item, key):
            return Case(name, "put_item", dict(TableName=table, Item=item),
                        state=lambda t: t.assertEqual(stored(table, key), item))

        def refused_put(name, table, item, key):
            return Case(name, "put_item", dict(TableName=table, Item=item), error="ValidationException",
                        state=lambda t: t.assertEqual(scanned_with(table, key), []))

        long_pk, longer_pk = "p" * 2048, "p" * 2049
        long_sk, longer_sk = "s" * 1024, "s" * 1025
        name_ok, name_long = "n" * 65535, "n" * 65536

        def table(name):
            return dict(TableName=name, BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk"),
                        AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])

        def with_gsi(table_name, index_name):
            kw = table(table_name)
            kw["AttributeDefinitions"] = kw["AttributeDefinitions"] + [{"AttributeName": "g", "AttributeType": "S"}]
            kw["GlobalSecondaryIndexes"] = [{"IndexName": index_name, "KeySchema": key_schema("g"),
                                             "Projection": {"ProjectionType": "ALL"}}]
            return kw

        listed = lambda name, there: lambda t: (t.assertIn if there else t.assertNotIn)(  # noqa: E731
            name, DDB.list_tables()["TableNames"])
        self.run_cases([
            ok_put("a 2048-byte partition key", "cf_hash", hk(long_pk), hk(long_pk)),
            refused_put("a 2049-byte partition key", "cf_hash", hk(longer_pk), hk(longer_pk)),
            Case("GetItem with a 2049-byte partition key", "get_item", dict(TableName="cf_hash", Key=hk(longer_pk)),
                 error="ValidationException"),
            ok_put("a 1024-byte sort key", "cf_range", rk("lim", long_sk), rk("lim", long_sk)),
            refused_put("a 1025-byte sort key", "cf_range", rk("lim", longer_sk), rk("lim", longer_sk)),
            ok_put("a 65535-byte attribute name", "cf_hash", {**hk("name-ok"), name_ok: S("x")}, hk("name-ok")),
            refused_put("a 65536-byte attribute name", "cf_hash", {**hk("name-long"), name_long: S("x")},
                        hk("name-long")),
            Case("a 255-character table name", "create_table", table("t" * 255), state=listed("t" * 255, True)),
            Case("a 256-character table name", "create_table", table("t" * 256), error="ValidationException",
                 state=listed("t" * 256, False)),
            Case("a 255-character index name", "create_table", with_gsi("cf_index_ok", "i" * 255),
                 state=listed("cf_index_ok", True)),
            Case("a 256-character index name", "create_table", with_gsi("cf_index_long", "i" * 256),
                 error="ValidationException", state=listed("cf_index_long", False)),
            refused_put("an empty string as a global index key", "cf_idx", {**rk("e", "1"), "g": S("")}, rk("e", "1")),
            refused_put("an empty binary as a global index key", "cf_idx", {**rk("e", "2"), "gb": B(b"")},
                        rk("e", "2")),
            refused_put("an empty string as a local index key", "cf_idx", {**rk("e", "3"), "l": S("")}, rk("e", "3")),
            ok_put("an empty string beside the index keys", "cf_idx", {**rk("e", "4"), "other": S("")}, rk("e", "4")),
            Case("UpdateItem setting an index key empty", "update_item",
                 dict(TableName="cf_idx", Key=rk("e", "4"), UpdateExpression="SET g = :e",
                      ExpressionAttributeValues={":e": S("")}),
                 error="ValidationException",
                 state=lambda t: t.assertNotIn("g", stored("cf_idx", rk("e", "4")))),
        ])

    def test_transaction_of_four_megabytes(self):
        blob = "x" * (390 * 1024)

        def items(prefix, n):
            return [{"Put": {"TableName": "cf_hash", "Item": {**hk(f"{prefix}{i}"), "d": S(blob)}}} for i in range(n)]

        self.run_cases([
            Case("under 4 MB", "transact_write_items", dict(TransactItems=items("tx-ok", 10)),
                 state=lambda t: t.assertIsNotNone(stored("cf_hash", hk("tx-ok9")))),
            Case("past 4 MB", "transact_write_items", dict(TransactItems=items("tx-big", 13)),
                 error="ValidationException", state=lambda t: t.assertIsNone(stored("cf_hash", hk("tx-big0")))),
        ])

    def test_reads_and_conditions(self):
        put("cf_idx", {**rk("lsi", "1"), "l": S("b"), "extra": S("whole")})
        put("cf_idx", {**rk("lsi", "2"), "l": S("a"), "extra": S("item"), "g": S("gv")})
        put("cf_hash", {**hk("sized"), "n": N("5"), "s": S("abc")})
        old = {**hk("rv"), "v": S("old")}
        put("cf_hash", old)
        failed_with_old = lambda t, r: t.assertEqual(r["Item"], old)  # noqa: E731
        unchanged = lambda t: t.assertEqual(stored("cf_hash", hk("rv")), old)  # noqa: E731
        self.run_cases([
            Case("ALL_ATTRIBUTES through a KEYS_ONLY local index", "query",
                 dict(TableName="cf_idx", IndexName="by_l", Select="ALL_ATTRIBUTES",
                      KeyConditionExpression="pk = :p", ExpressionAttributeValues={":p": S("lsi")}),
                 answer=lambda t, r: t.assertEqual([(i["l"]["S"], i["extra"]["S"]) for i in r["Items"]],
                                                   [("a", "item"), ("b", "whole")])),
            Case("ALL_ATTRIBUTES through a KEYS_ONLY global index", "query",
                 dict(TableName="cf_idx", IndexName="by_g", Select="ALL_ATTRIBUTES",
                      KeyConditionExpression="g = :g", ExpressionAttributeValues={":g": S("gv")}),
                 error="ValidationException"),
            Case("size() of a Number is false", "put_item",
                 dict(TableName="cf_hash", Item={**hk("sized"), "n": N("6")}, ConditionExpression="size(n) > :z",
                      ExpressionAttributeValues={":z": N("0")}),
                 error="ConditionalCheckFailedException",
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("sized"))["n"], N("5"))),
            Case("NOT size() of a Number is true", "update_item",
                 dict(TableName="cf_hash", Key=hk("sized"), UpdateExpression="SET t = :z",
                      ConditionExpression="NOT size(n) > :z", ExpressionAttributeValues={":z": N("0")}),
                 state=lambda t: t.assertEqual(stored("cf_hash", hk("sized"))["t"], N("0"))),
            Case("a filter on size() of a Number", "scan",
                 dict(TableName="cf_hash", FilterExpression="pk = :k AND size(n) >= :z",
                      ExpressionAttributeValues={":k": S("sized"), ":z": N("0")}),
                 answer=lambda t, r: t.assertEqual(r["Count"], 0)),
            Case("PutItem ALL_OLD on a failed condition", "put_item",
                 dict(TableName="cf_hash", Item={**hk("rv"), "v": S("new")}, ConditionExpression="v = :x",
                      ExpressionAttributeValues={":x": S("x")}, ReturnValuesOnConditionCheckFailure="ALL_OLD"),
                 error="ConditionalCheckFailedException", answer=failed_with_old, state=unchanged),
            Case("UpdateItem ALL_OLD on a failed condition", "update_item",
                 dict(TableName="cf_hash", Key=hk("rv"), UpdateExpression="SET v = :n", ConditionExpression="v = :x",
                      ExpressionAttributeValues={":x": S("x"), ":n": S("new")},
                      ReturnValuesOnConditionCheckFailure="ALL_OLD"),
                 error="ConditionalCheckFailedException", answer=failed_with_old, state=unchanged),
            Case("DeleteItem ALL_OLD on a failed condition", "delete_item",
                 dict(TableName="cf_hash", Key=hk("rv"), ConditionExpression="attribute_not_exists(v)",
                      ReturnValuesOnConditionCheckFailure="ALL_OLD"),
                 error="ConditionalCheckFailedException", answer=failed_with_old, state=unchanged),
            Case("no item without ALL_OLD", "delete_item",
                 dict(TableName="cf_hash", Key=hk("rv"), ConditionExpression="attribute_not_exists(v)"),
                 error="ConditionalCheckFailedException", answer=lambda t, r: t.assertNotIn("Item", r),
                 state=unchanged),
        ])

    def test_numbers_are_normalised(self):
        key = {"pk": N("007"), "sk": N("1e1")}
        self.run_cases([
            Case("numbers put in other forms", "put_item",
                 dict(TableName="cf_num", Item={**key, "a": N("1e3"), "b": N("-0.0"), "c": N("00012.3400"),
                                                "ns": {"NS": ["1E2", "5"]}, "m": {"M": {"x": {"L": [N("0.10")]}}}}),
                 state=lambda t: t.assertEqual(
                     stored("cf_num", {"pk": N("7"), "sk": N("10")}),
                     {"pk": N("7"), "sk": N("10"), "a": N("1000"), "b": N("0"), "c": N("12.34"),
                      "ns": {"NS": ["100", "5"]}, "m": {"M": {"x": {"L": [N("0.1")]}}}})),
            Case("a number set by an update", "update_item",
                 dict(TableName="cf_num", Key={"pk": N("7.0"), "sk": N("10")}, UpdateExpression="SET d = :v",
                      ExpressionAttributeValues={":v": N("+010")}, ReturnValues="UPDATED_NEW"),
                 answer=lambda t, r: t.assertEqual(r["Attributes"], {"d": N("10")}),
                 state=lambda t: t.assertEqual(stored("cf_num", {"pk": N("7"), "sk": N("10")})["d"], N("10"))),
            Case("a query answers keys in their canonical form", "query",
                 dict(TableName="cf_num", KeyConditionExpression="pk = :p AND sk BETWEEN :a AND :b",
                      ExpressionAttributeValues={":p": N("7"), ":a": N("9.5"), ":b": N("1e1")}),
                 answer=lambda t, r: t.assertEqual([(i["pk"], i["sk"]) for i in r["Items"]], [(N("7"), N("10"))])),
        ])

    def test_consumed_capacity_rounding(self):
        def item(pk, size):
            # pk (2) + its value + "d" (1) + the value: `size` bytes in all.
            return {**hk(pk), "d": S("x" * (size - 3 - len(pk)))}

        put("cf_hash", item("c4k", 4096))
        put("cf_hash", item("c4k1", 4097))
        put("cf_hash", item("big", 3000))
        for i, pk in enumerate(("q1", "q2", "q3")):
            put("cf_range", {**rk("cap", pk), "d": S("x" * 1500)})

        def units(want):
            return lambda t, r: t.assertEqual(r["ConsumedCapacity"]["CapacityUnits"], want)

        def get(pk, consistent):
            return dict(TableName="cf_hash", Key=hk(pk), ConsistentRead=consistent, ReturnConsumedCapacity="TOTAL")

        def write(size, pk):
            return dict(TableName="cf_hash", Item=item(pk, size), ReturnConsumedCapacity="TOTAL")

        query = dict(TableName="cf_range", KeyConditionExpression="pk = :p", ExpressionAttributeValues={":p": S("cap")},
                     ReturnConsumedCapacity="TOTAL")
        self.run_cases([
            Case("a consistent read of a small item", "get_item", get("c4k", True), answer=units(1.0)),
            Case("an eventual read of 4 KB", "get_item", get("c4k", False), answer=units(0.5)),
            Case("an eventual read of 4 KB and one byte", "get_item", get("c4k1", False), answer=units(1.0)),
            Case("a consistent read of 4 KB and one byte", "get_item", get("c4k1", True), answer=units(2.0)),
            Case("a read of a missing item", "get_item", get("nothing-here", True), answer=units(1.0)),
            Case("a put of 1 KB", "put_item", write(1024, "w1k"), answer=units(1.0)),
            Case("a put of 1 KB and one byte", "put_item", write(1025, "w1k1"), answer=units(2.0)),
            Case("a put replacing a larger item", "put_item", write(10, "big"), answer=units(3.0)),
            Case("a delete of 1 KB and one byte", "delete_item",
                 dict(TableName="cf_hash", Key=hk("w1k1"), ReturnConsumedCapacity="TOTAL"), answer=units(2.0)),
            Case("an update growing an item past 2 KB", "update_item",
                 dict(TableName="cf_hash", Key=hk("w1k"), UpdateExpression="SET e = :e",
                      ExpressionAttributeValues={":e": S("y" * 1100)}, ReturnConsumedCapacity="TOTAL"),
                 answer=units(3.0)),
            Case("an eventual query summed over its items", "query", query, answer=units(1.0)),
            Case("a consistent query summed over its items", "query", dict(query, ConsistentRead=True),
                 answer=units(2.0)),
            Case("a query reading nothing", "query",
                 dict(query, ExpressionAttributeValues={":p": S("none")}), answer=units(0.5)),
            Case("a batch read rounds each item up", "batch_get_item",
                 dict(RequestItems={"cf_hash": {"Keys": [hk("c4k1"), hk("nothing-here")]}},
                      ReturnConsumedCapacity="TOTAL"),
                 answer=lambda t, r: t.assertEqual(r["ConsumedCapacity"],
                                                   [{"TableName": "cf_hash", "CapacityUnits": 1.5}])),
            Case("a batch write rounds each item up", "batch_write_item",
                 dict(RequestItems={"cf_hash": [{"PutRequest": {"Item": item("bw1", 1025)}},
                                                {"PutRequest": {"Item": item("bw2", 10)}}]},
                      ReturnConsumedCapacity="TOTAL"),
                 answer=lambda t, r: t.assertEqual(r["ConsumedCapacity"],
                                                   [{"TableName": "cf_hash", "CapacityUnits": 3.0}])),
            Case("a scan", "scan", dict(TableName="cf_range", ScanFilter={"pk": {"ComparisonOperator": "EQ",
                                                                                 "AttributeValueList": [S("none")]}},
                                        Limit=1, ReturnConsumedCapacity="TOTAL"),
                 answer=lambda t, r: t.assertEqual(r["ConsumedCapacity"]["TableName"], "cf_range")),
        ])


def scanned_with(table, key):
    """The stored items that hold `key`, found by a whole scan (a key past a
    key limit cannot be read by its key)."""
    found = []
    for page in DDB.get_paginator("scan").paginate(TableName=table, ConsistentRead=True):
        found += [i for i in page["Items"] if all(i.get(n) == v for n, v in key.items())]
    return found


class NumbersStoredAsSentTest(unittest.TestCase):
    """A build before stored numbers as they were sent; they are read, compared
    and keyed by value, and answered in canonical form."""

    def test_numbers_stored_as_sent_read_back_normalised(self):
        with tempfile.TemporaryDirectory(prefix="velk-numbers-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = first.client("dynamodb")
                ddb.create_table(TableName="old", BillingMode="PAY_PER_REQUEST", KeySchema=key_schema("pk"),
                                 AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "N"}])
                ddb.put_item(TableName="old", Item={"pk": N("7"), "v": N("1000")})
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()
            # As the build before wrote them: the key bytes were always by
            # value, the item text as sent.
            with sqlite3.connect(os.path.join(data, "dynamodb.db")) as db:
                changed = db.execute("UPDATE items SET item = ?",
                                     ('{"ns":{"NS":["01","2e0"]},"pk":{"N":"007"},"v":{"N":"1e3"}}',)).rowcount
                self.assertEqual(changed, 1)
            second = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = second.client("dynamodb")
                want = {"pk": N("7"), "v": N("1000"), "ns": {"NS": ["1", "2"]}}
                for sent in ("7", "007", "7.00", "0.7e1"):
                    self.assertEqual(ddb.get_item(TableName="old", Key={"pk": N(sent)})["Item"], want, sent)
                self.assertEqual(ddb.scan(TableName="old")["Items"], [want])
                self.assertEqual(ddb.query(TableName="old", KeyConditionExpression="pk = :p",
                                           ExpressionAttributeValues={":p": N("7")})["Items"], [want])
                got = ddb.update_item(TableName="old", Key={"pk": N("07")}, UpdateExpression="ADD v :one",
                                      ConditionExpression="v = :k AND contains(ns, :two)",
                                      ExpressionAttributeValues={":one": N("1"), ":k": N("1000"), ":two": N("2")},
                                      ReturnValues="ALL_OLD")["Attributes"]
                self.assertEqual(got, want)
                self.assertEqual(ddb.get_item(TableName="old", Key={"pk": N("7")})["Item"]["v"], N("1001"))
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
