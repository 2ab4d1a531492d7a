"""DynamoDB Query, Scan, batches, transactions, backups and table settings
end to end with boto3 against a real velk-server.

One ephemeral server serves every test; each test works on tables of its own
names.
"""
import json
import unittest
import urllib.error
import urllib.request

from botocore.exceptions import ClientError

from harness import ACCOUNT, Server


def setUpModule():
    global SERVER, DDB
    SERVER = Server().start()
    DDB = SERVER.client("dynamodb")


def tearDownModule():
    SERVER.close()


def make_table(name, range_type="N", **extra):
    keys = [{"AttributeName": "pk", "KeyType": "HASH"}]
    attrs = [{"AttributeName": "pk", "AttributeType": "S"}]
    if range_type:
        keys.append({"AttributeName": "sk", "KeyType": "RANGE"})
        attrs.append({"AttributeName": "sk", "AttributeType": range_type})
    attrs += extra.pop("more_attrs", [])
    DDB.create_table(TableName=name, KeySchema=keys, AttributeDefinitions=attrs, BillingMode="PAY_PER_REQUEST",
                     **extra)


def put(table, pk, sk, **attrs):
    item = {"pk": {"S": pk}, "sk": {"N": str(sk)}}
    item.update(attrs)
    DDB.put_item(TableName=table, Item=item)


def sks(items):
    return [int(i["sk"]["N"]) for i in items]


def error_of(call, **kw):
    with unittest.TestCase().assertRaises(ClientError) as cm:
        call(**kw)
    return cm.exception.response["Error"]["Code"], cm.exception.response["Error"]["Message"]


def raw(target, body, region="us-east-1", account_key="test"):  # noqa: E501
    h = {"Authorization": f"AWS4-HMAC-SHA256 Credential={account_key}/20240101/{region}/dynamodb/aws4_request, "
                          "SignedHeaders=host, Signature=0",
         "Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": "DynamoDB_20120810." + target}
    req = urllib.request.Request(SERVER.endpoint + "/", data=body.encode(), headers=h, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


class QueryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_table("query1")
        for sk in range(1, 6):
            put("query1", "p", sk, v={"N": str(sk * 10)}, tag={"S": "even" if sk % 2 == 0 else "odd"})
        put("query1", "other", 1)
        make_table("query_s", range_type="S")
        for s in ["ab", "abc", "abz", "ac", "b"]:
            DDB.put_item(TableName="query_s", Item={"pk": {"S": "p"}, "sk": {"S": s}})

    def q(self, expr, values, **kw):
        return DDB.query(TableName="query1", KeyConditionExpression=expr,
                         ExpressionAttributeValues=values, **kw)

    def test_key_condition_forms(self):
        p = {":p": {"S": "p"}}
        cases = [
            ("pk = :p", {}, [1, 2, 3, 4, 5]),
            ("pk = :p AND sk = :a", {":a": {"N": "3"}}, [3]),
            ("pk = :p AND sk <> :a", {":a": {"N": "3"}}, [1, 2, 4, 5]),
            ("pk = :p AND sk < :a", {":a": {"N": "3"}}, [1, 2]),
            ("pk = :p AND sk <= :a", {":a": {"N": "3"}}, [1, 2, 3]),
            ("pk = :p AND sk > :a", {":a": {"N": "3"}}, [4, 5]),
            ("pk = :p AND sk >= :a", {":a": {"N": "3"}}, [3, 4, 5]),
            (":a < sk AND :p = pk", {":a": {"N": "3"}}, [4, 5]),
            ("pk = :p AND sk BETWEEN :a AND :b", {":a": {"N": "2"}, ":b": {"N": "4"}}, [2, 3, 4]),
            ("pk = :p AND sk BETWEEN :b AND :a", {":a": {"N": "2"}, ":b": {"N": "4"}}, []),
        ]
        for expr, more, want in cases:
            with self.subTest(expr=expr):
                self.assertEqual(sks(self.q(expr, {**p, **more})["Items"]), want)
        got = DDB.query(TableName="query_s", KeyConditionExpression="pk = :p AND begins_with(sk, :s)",
                        ExpressionAttributeValues={":p": {"S": "p"}, ":s": {"S": "ab"}})["Items"]
        self.assertEqual([i["sk"]["S"] for i in got], ["ab", "abc", "abz"])
        legacy = DDB.query(TableName="query1", KeyConditions={
            "pk": {"ComparisonOperator": "EQ", "AttributeValueList": [{"S": "p"}]},
            "sk": {"ComparisonOperator": "BETWEEN", "AttributeValueList": [{"N": "4"}, {"N": "9"}]}})
        self.assertEqual(sks(legacy["Items"]), [4, 5])

    def test_key_condition_errors(self):
        p = {":p": {"S": "p"}, ":a": {"N": "1"}}
        cases = [
            ("pk = :p OR sk = :a", "Invalid KeyConditionExpression: Operator not supported: OR"),
            ("pk <> :p", "Query key condition not supported"),
            ("sk = :a", "Query condition missed key schema element: pk"),
            ("pk = :p AND contains(sk, :a)", "Invalid KeyConditionExpression: Invalid function name; function: contains"),
            ("pk = :a", "One or more parameter values were invalid: Condition parameter type does not match schema type"),
        ]
        for expr, message in cases:
            with self.subTest(expr=expr):
                code, msg = error_of(DDB.query, TableName="query1", KeyConditionExpression=expr,
                                     ExpressionAttributeValues={k: v for k, v in p.items() if k in expr})
                self.assertEqual((code, msg), ("ValidationException", message))
        code, msg = error_of(DDB.query, TableName="missing-table")
        self.assertIn("Either the KeyConditions or KeyConditionExpression", msg)
        # boto3 refuses Limit 0 itself; the server is asked directly.
        status, body = raw("Query", json.dumps({"TableName": "query1", "KeyConditionExpression": "pk = :p",
                                                "ExpressionAttributeValues": {":p": {"S": "p"}}, "Limit": 0}))
        self.assertEqual((status, body["__type"]), (400, "ValidationException"))
        self.assertIn("Value '0' at 'limit'", body["message"])

    def test_filter_projection_select(self):
        p = {":p": {"S": "p"}, ":t": {"S": "even"}}
        r = self.q("pk = :p", p, FilterExpression="tag = :t", ProjectionExpression="sk, v")
        self.assertEqual((r["Count"], r["ScannedCount"]), (2, 5))
        self.assertEqual(r["Items"], [{"sk": {"N": "2"}, "v": {"N": "20"}}, {"sk": {"N": "4"}, "v": {"N": "40"}}])
        r = self.q("pk = :p", {":p": {"S": "p"}}, Select="COUNT")
        self.assertEqual((r["Items"], r["Count"]), ([], 5))
        r = DDB.query(TableName="query1", KeyConditionExpression="pk = :p", ExpressionAttributeValues={":p": {"S": "p"}},
                      QueryFilter={"v": {"ComparisonOperator": "GT", "AttributeValueList": [{"N": "30"}]}})
        self.assertEqual(sks(r["Items"]), [4, 5])
        code, msg = error_of(DDB.query, TableName="query1", KeyConditionExpression="pk = :p",
                             ExpressionAttributeValues={":p": {"S": "p"}}, Select="SPECIFIC_ATTRIBUTES")
        self.assertIn("Must specify the AttributesToGet or ProjectionExpression", msg)

    def test_limit_paging_both_directions(self):
        for forward, want in [(True, [1, 2, 3, 4, 5]), (False, [5, 4, 3, 2, 1])]:
            with self.subTest(forward=forward):
                seen, start, pages = [], None, 0
                while True:
                    kw = {"ExclusiveStartKey": start} if start else {}
                    r = self.q("pk = :p", {":p": {"S": "p"}}, Limit=2, ScanIndexForward=forward, **kw)
                    seen += sks(r["Items"])
                    pages += 1
                    start = r.get("LastEvaluatedKey")
                    if not start:
                        break
                    self.assertEqual(set(start), {"pk", "sk"})
                self.assertEqual((seen, pages), (want, 3))
        # A filter that the examined row fails still yields the key.
        r = self.q("pk = :p", {":p": {"S": "p"}, ":t": {"S": "none"}}, Limit=1, FilterExpression="tag = :t")
        self.assertEqual((r["Items"], r["Count"], r["ScannedCount"]), ([], 0, 1))
        self.assertEqual(r["LastEvaluatedKey"], {"pk": {"S": "p"}, "sk": {"N": "1"}})

    def test_pages_stable_under_writes(self):
        make_table("query_w")
        for sk in range(10):
            put("query_w", "p", sk * 10)
        seen, start = [], None
        while True:
            kw = {"ExclusiveStartKey": start} if start else {}
            r = DDB.query(TableName="query_w", KeyConditionExpression="pk = :p",
                          ExpressionAttributeValues={":p": {"S": "p"}}, Limit=3, **kw)
            seen += sks(r["Items"])
            start = r.get("LastEvaluatedKey")
            if not start:
                break
            last = int(start["sk"]["N"])
            # Behind the cursor: a new item and a deleted one; ahead: a new one.
            put("query_w", "p", last - 5)
            DDB.delete_item(TableName="query_w", Key={"pk": {"S": "p"}, "sk": {"N": str(last)}})
            put("query_w", "p", last + 5)
        self.assertEqual(len(seen), len(set(seen)))
        self.assertEqual(seen, sorted(seen))
        for sk in range(10):
            self.assertIn(sk * 10, seen)

    def test_index_query_and_scan(self):
        make_table("query_i", GlobalSecondaryIndexes=[{
            "IndexName": "by_g", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"},
                                               {"AttributeName": "n", "KeyType": "RANGE"}],
            "Projection": {"ProjectionType": "KEYS_ONLY"}}],
            more_attrs=[{"AttributeName": "g", "AttributeType": "S"}, {"AttributeName": "n", "AttributeType": "N"}])
        put("query_i", "a", 1, g={"S": "x"}, n={"N": "3"}, extra={"S": "e"})
        put("query_i", "b", 1, g={"S": "x"}, n={"N": "1"})
        put("query_i", "c", 1, g={"S": "y"}, n={"N": "2"})
        put("query_i", "d", 1)  # not in the index
        r = DDB.query(TableName="query_i", IndexName="by_g", KeyConditionExpression="g = :g",
                      ExpressionAttributeValues={":g": {"S": "x"}}, Limit=1)
        self.assertEqual(r["Items"], [{"pk": {"S": "b"}, "sk": {"N": "1"}, "g": {"S": "x"}, "n": {"N": "1"}}])
        self.assertEqual(set(r["LastEvaluatedKey"]), {"pk", "sk", "g", "n"})
        r2 = DDB.query(TableName="query_i", IndexName="by_g", KeyConditionExpression="g = :g",
                       ExpressionAttributeValues={":g": {"S": "x"}}, ExclusiveStartKey=r["LastEvaluatedKey"])
        self.assertEqual([i["pk"]["S"] for i in r2["Items"]], ["a"])
        self.assertNotIn("extra", r2["Items"][0])
        self.assertEqual(DDB.scan(TableName="query_i", IndexName="by_g")["Count"], 3)
        code, msg = error_of(DDB.query, TableName="query_i", IndexName="by_g", KeyConditionExpression="g = :g",
                             ExpressionAttributeValues={":g": {"S": "x"}}, ConsistentRead=True)
        self.assertEqual(msg, "Consistent reads are not supported on global secondary indexes")
        code, msg = error_of(DDB.query, TableName="query_i", IndexName="nope", KeyConditionExpression="g = :g",
                             ExpressionAttributeValues={":g": {"S": "x"}})
        self.assertEqual((code, msg), ("ResourceNotFoundException",
                                       "Invalid index: nope for table: query_i. Available indexes are: by_g"))

    def test_parallel_scan(self):
        make_table("query_p")
        for i in range(40):
            put("query_p", f"k{i}", i % 3)
        whole = DDB.scan(TableName="query_p")
        self.assertEqual(whole["Count"], 40)
        union = []
        for seg in range(4):
            union += DDB.scan(TableName="query_p", Segment=seg, TotalSegments=4)["Items"]
        key = lambda i: (i["pk"]["S"], i["sk"]["N"])
        self.assertEqual(sorted(map(key, union)), sorted(map(key, whole["Items"])))
        for kw, part in [({"Segment": 0}, "both required"), ({"Segment": 4, "TotalSegments": 4}, "Segment: 4 Total Segments: 4")]:
            with self.subTest(kw=kw):
                self.assertIn(part, error_of(DDB.scan, TableName="query_p", **kw)[1])
        # Scan paging: keys only ever increase, nothing repeats.
        seen, start = [], None
        while True:
            r = DDB.scan(TableName="query_p", Limit=7, **({"ExclusiveStartKey": start} if start else {}))
            seen += [key(i) for i in r["Items"]]
            start = r.get("LastEvaluatedKey")
            if not start:
                break
        self.assertEqual(sorted(seen), sorted(map(key, whole["Items"])))
        self.assertEqual(len(seen), len(set(seen)))


class PageSizeTest(unittest.TestCase):
    """Query and Scan pages end once 1 MB of items has been read."""
    ITEMS = 800
    DATA = "x" * 4000

    @classmethod
    def setUpClass(cls):
        make_table("pages_1mb", range_type="S")
        for start in range(0, cls.ITEMS, 25):
            DDB.batch_write_item(RequestItems={"pages_1mb": [
                {"PutRequest": {"Item": {"pk": {"S": "p"}, "sk": {"S": f"{i:05d}"}, "data": {"S": cls.DATA}}}}
                for i in range(start, min(start + 25, cls.ITEMS))]})

    @staticmethod
    def size(item):
        # Attribute name lengths plus value sizes; every value here is a string.
        return sum(len(name) + len(value["S"]) for name, value in item.items())

    def check_pages(self, pages):
        """Every page but the last read items up to the first that reached 1 MB."""
        one_mb = 1024 * 1024
        for page in pages[:-1]:
            self.assertIn("LastEvaluatedKey", page)
            sizes = [self.size(i) for i in page["Items"]]
            self.assertEqual(page["ScannedCount"], len(sizes))
            self.assertLess(sum(sizes[:-1]), one_mb)
            self.assertGreaterEqual(sum(sizes), one_mb)
            self.assertEqual(page["LastEvaluatedKey"], {"pk": page["Items"][-1]["pk"], "sk": page["Items"][-1]["sk"]})
        self.assertNotIn("LastEvaluatedKey", pages[-1])
        keys = [i["sk"]["S"] for p in pages for i in p["Items"]]
        self.assertEqual(sorted(keys), [f"{i:05d}" for i in range(self.ITEMS)])

    def test_scan_pages(self):
        pages = list(DDB.get_paginator("scan").paginate(TableName="pages_1mb"))
        self.assertGreaterEqual(len(pages), 3)
        self.check_pages(pages)

    def test_query_pages_both_directions(self):
        for forward in (True, False):
            with self.subTest(forward=forward):
                pages = list(DDB.get_paginator("query").paginate(
                    TableName="pages_1mb", KeyConditionExpression="pk = :p",
                    ExpressionAttributeValues={":p": {"S": "p"}}, ScanIndexForward=forward))
                self.assertGreaterEqual(len(pages), 3)
                self.check_pages(pages)
                keys = [i["sk"]["S"] for p in pages for i in p["Items"]]
                self.assertEqual(keys, sorted(keys, reverse=not forward))

    def test_limit_and_filter(self):
        # A smaller Limit stops the page first; a larger one does not lift 1 MB.
        r = DDB.scan(TableName="pages_1mb", Limit=100)
        self.assertEqual((r["Count"], r["Items"][-1]["sk"]["S"]), (100, "00099"))
        self.assertEqual(r["LastEvaluatedKey"]["sk"], {"S": "00099"})
        whole = DDB.scan(TableName="pages_1mb")
        r = DDB.scan(TableName="pages_1mb", Limit=700)
        self.assertEqual(r["Count"], whole["Count"])
        self.assertLess(r["Count"], 700)
        # The filter applies after the read: a page matching nothing still
        # ends at 1 MB read and says where to go on.
        r = DDB.scan(TableName="pages_1mb", FilterExpression="attribute_exists(missing_attr)")
        self.assertEqual((r["Count"], r["ScannedCount"]), (0, whole["ScannedCount"]))
        self.assertEqual(r["LastEvaluatedKey"], whole["LastEvaluatedKey"])
        total = sum(p["ScannedCount"] for p in DDB.get_paginator("scan").paginate(
            TableName="pages_1mb", FilterExpression="attribute_exists(missing_attr)"))
        self.assertEqual(total, self.ITEMS)


class BatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_table("batch1")
        make_table("batch2")

    def test_batch_write_and_get_at_limits(self):
        writes = [{"PutRequest": {"Item": {"pk": {"S": "p"}, "sk": {"N": str(i)}}}} for i in range(25)]
        r = DDB.batch_write_item(RequestItems={"batch1": writes}, ReturnConsumedCapacity="TOTAL")
        self.assertEqual(r["UnprocessedItems"], {})
        self.assertEqual(r["ConsumedCapacity"], [{"TableName": "batch1", "CapacityUnits": 25.0}])
        code, msg = error_of(DDB.batch_write_item, RequestItems={"batch1": writes + [writes[0]]})
        self.assertEqual(msg, "Too many items requested for the BatchWriteItem call")
        keys = [{"pk": {"S": "p"}, "sk": {"N": str(i)}} for i in range(50)]
        r = DDB.batch_get_item(RequestItems={"batch1": {"Keys": keys}, "batch2": {"Keys": keys}})
        self.assertEqual((len(r["Responses"]["batch1"]), r["Responses"]["batch2"], r["UnprocessedKeys"]), (25, [], {}))
        code, msg = error_of(DDB.batch_get_item, RequestItems={"batch1": {"Keys": keys + keys[:1]}, "batch2": {"Keys": keys}})
        self.assertEqual(msg, "Too many items requested for the BatchGetItem call")

    def test_failed_batch_writes_nothing(self):
        good = [{"PutRequest": {"Item": {"pk": {"S": "f"}, "sk": {"N": str(i)}}}} for i in range(2)]
        bad = {"PutRequest": {"Item": {"pk": {"S": "f"}, "sk": {"N": "9"}, "x": {"N": "not-a-number"}}}}
        with self.assertRaises(ClientError):
            DDB.batch_write_item(RequestItems={"batch1": good + [bad]})
        r = DDB.query(TableName="batch1", KeyConditionExpression="pk = :p", ExpressionAttributeValues={":p": {"S": "f"}})
        self.assertEqual(r["Count"], 0)

    def test_same_item_by_name_and_arn_is_duplicate(self):
        arn = DDB.describe_table(TableName="batch1")["Table"]["TableArn"]
        item = {"pk": {"S": "dup"}, "sk": {"N": "1"}}
        code, msg = error_of(DDB.batch_write_item, RequestItems={
            "batch1": [{"PutRequest": {"Item": item}}], arn: [{"DeleteRequest": {"Key": item}}]})
        self.assertEqual(msg, "Provided list of item keys contains duplicates")


class TransactTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_table("trans1")
        put("trans1", "base", 1, n={"N": "1"})

    def entries(self, fail_at):
        out = []
        for i in range(3):
            if i == fail_at:
                out.append({"ConditionCheck": {"TableName": "trans1", "Key": {"pk": {"S": "base"}, "sk": {"N": "1"}},
                                               "ConditionExpression": "n = :two",
                                               "ExpressionAttributeValues": {":two": {"N": "2"}},
                                               "ReturnValuesOnConditionCheckFailure": "ALL_OLD"}})
            else:
                out.append({"Put": {"TableName": "trans1", "Item": {"pk": {"S": f"w{fail_at}"}, "sk": {"N": str(i)}}}})
        return out

    def test_condition_failing_at_each_position(self):
        for pos in range(3):
            with self.subTest(pos=pos):
                with self.assertRaises(ClientError) as cm:
                    DDB.transact_write_items(TransactItems=self.entries(pos))
                err = cm.exception.response
                self.assertEqual(err["Error"]["Code"], "TransactionCanceledException")
                codes = ["None"] * 3
                codes[pos] = "ConditionalCheckFailed"
                self.assertIn("[" + ", ".join(codes) + "]", err["Error"]["Message"])
                reasons = err["CancellationReasons"]
                self.assertEqual([r["Code"] for r in reasons], codes)
                self.assertEqual(reasons[pos]["Item"]["n"], {"N": "1"})
                r = DDB.query(TableName="trans1", KeyConditionExpression="pk = :p",
                              ExpressionAttributeValues={":p": {"S": f"w{pos}"}})
                self.assertEqual(r["Count"], 0)

    def test_success_get_and_duplicates(self):
        DDB.transact_write_items(TransactItems=[
            {"Put": {"TableName": "trans1", "Item": {"pk": {"S": "ok"}, "sk": {"N": "1"}, "a": {"S": "x"}}}},
            {"Update": {"TableName": "trans1", "Key": {"pk": {"S": "base"}, "sk": {"N": "1"}},
                        "UpdateExpression": "SET m = :m", "ExpressionAttributeValues": {":m": {"S": "y"}}}}])
        r = DDB.transact_get_items(TransactItems=[
            {"Get": {"TableName": "trans1", "Key": {"pk": {"S": "ok"}, "sk": {"N": "1"}}, "ProjectionExpression": "a"}},
            {"Get": {"TableName": "trans1", "Key": {"pk": {"S": "missing"}, "sk": {"N": "1"}}}}])
        self.assertEqual(r["Responses"], [{"Item": {"a": {"S": "x"}}}, {}])
        arn = DDB.describe_table(TableName="trans1")["Table"]["TableArn"]
        key = {"pk": {"S": "ok"}, "sk": {"N": "1"}}
        code, msg = error_of(DDB.transact_write_items, TransactItems=[
            {"Delete": {"TableName": "trans1", "Key": key}}, {"Delete": {"TableName": arn, "Key": key}}])
        self.assertEqual(msg, "Transaction request cannot include multiple operations on one item")
        self.assertIn("Item", DDB.get_item(TableName="trans1", Key=key))


class SettingsAndBackupsTest(unittest.TestCase):
    def test_ttl_pitr_tags(self):
        make_table("set1")
        arn = DDB.describe_table(TableName="set1")["Table"]["TableArn"]
        spec = {"AttributeName": "exp", "Enabled": True}
        self.assertEqual(DDB.update_time_to_live(TableName="set1", TimeToLiveSpecification=spec)["TimeToLiveSpecification"], spec)
        self.assertEqual(DDB.describe_time_to_live(TableName="set1")["TimeToLiveDescription"],
                         {"TimeToLiveStatus": "ENABLED", "AttributeName": "exp"})
        self.assertEqual(error_of(DDB.update_time_to_live, TableName="set1", TimeToLiveSpecification=spec)[1],
                         "TimeToLive is already enabled")
        d = DDB.describe_continuous_backups(TableName="set1")["ContinuousBackupsDescription"]
        self.assertEqual(d["PointInTimeRecoveryDescription"], {"PointInTimeRecoveryStatus": "DISABLED"})
        d = DDB.update_continuous_backups(TableName="set1", PointInTimeRecoverySpecification={
            "PointInTimeRecoveryEnabled": True})["ContinuousBackupsDescription"]
        self.assertEqual(d["PointInTimeRecoveryDescription"]["RecoveryPeriodInDays"], 35)
        DDB.tag_resource(ResourceArn=arn, Tags=[{"Key": "a", "Value": "1"}, {"Key": "b", "Value": "2"}])
        DDB.tag_resource(ResourceArn=arn + "/index/whatever", Tags=[{"Key": "b", "Value": "3"}, {"Key": "c", "Value": "4"}])
        DDB.untag_resource(ResourceArn=arn, TagKeys=["a", "zz"])
        self.assertEqual(DDB.list_tags_of_resource(ResourceArn=arn)["Tags"],
                         [{"Key": "b", "Value": "3"}, {"Key": "c", "Value": "4"}])
        self.assertEqual(error_of(DDB.tag_resource, ResourceArn="arn:aws:dynamodb:us-east-1:1:table/none", Tags=[])[1],
                         "Invalid TagsToAdd: TagsToAdd must not be empty")

    def test_backup_restore_and_point_in_time(self):
        make_table("bak")
        put("bak", "p", 1)
        DDB.tag_resource(ResourceArn=DDB.describe_table(TableName="bak")["Table"]["TableArn"],
                         Tags=[{"Key": "k", "Value": "v"}])
        details = DDB.create_backup(TableName="bak", BackupName="one")["BackupDetails"]
        arn = details["BackupArn"]
        self.assertIn(":table/bak/backup/", arn)
        put("bak", "p", 2)
        desc = DDB.describe_backup(BackupArn=arn)["BackupDescription"]
        self.assertEqual(desc["SourceTableDetails"]["ItemCount"], 1)
        restored = DDB.restore_table_from_backup(BackupArn=arn, TargetTableName="bak-restored")["TableDescription"]
        self.assertEqual(restored["TableName"], "bak-restored")
        self.assertEqual(DDB.scan(TableName="bak-restored")["Count"], 1)
        self.assertEqual(error_of(DDB.restore_table_from_backup, BackupArn=arn, TargetTableName="bak-restored")[0],
                         "TableAlreadyExistsException")
        code, msg = error_of(DDB.restore_table_from_backup, BackupArn=arn, TargetTableName="x/table/y")
        self.assertEqual(code, "ValidationException")
        self.assertIn("at 'targetTableName'", msg)
        # Index overrides must be indexes CreateTable would accept.
        # (boto3 checks lengths itself; the server is asked directly.)
        status, body = raw("RestoreTableFromBackup", json.dumps({
            "BackupArn": arn, "TargetTableName": "bak-bad-index",
            "GlobalSecondaryIndexOverride": [{"IndexName": "gsi", "KeySchema": [],
                                              "Projection": {"ProjectionType": "ALL"}}]}))
        self.assertEqual((status, body["__type"]), (400, "ValidationException"))
        self.assertIn("keySchema", body["message"])
        self.assertNotIn("bak-bad-index", DDB.list_tables()["TableNames"])
        created = details["BackupCreationDateTime"]
        self.assertEqual(len(DDB.list_backups(TableName="bak", TimeRangeLowerBound=created)["BackupSummaries"]), 1)
        self.assertEqual(DDB.list_backups(TableName="bak", TimeRangeUpperBound=created)["BackupSummaries"], [])
        # Listed by name and by ARN alike.
        table_arn = DDB.describe_table(TableName="bak")["Table"]["TableArn"]
        for name in ["bak", table_arn]:
            summaries = DDB.list_backups(TableName=name)["BackupSummaries"]
            self.assertEqual([s["BackupArn"] for s in summaries], [arn])
            self.assertEqual(summaries[0]["TableArn"], table_arn)
        self.assertEqual(DDB.list_backups(BackupType="SYSTEM")["BackupSummaries"], [])
        self.assertEqual(error_of(DDB.restore_table_to_point_in_time, SourceTableName="bak",
                                  TargetTableName="bak-pitr")[0], "PointInTimeRecoveryUnavailableException")
        DDB.update_continuous_backups(TableName="bak", PointInTimeRecoverySpecification={"PointInTimeRecoveryEnabled": True})
        DDB.restore_table_to_point_in_time(SourceTableName="bak", TargetTableName="bak-pitr")
        self.assertEqual(DDB.scan(TableName="bak-pitr")["Count"], 2)
        self.assertEqual(DDB.list_tags_of_resource(
            ResourceArn=DDB.describe_table(TableName="bak-pitr")["Table"]["TableArn"])["Tags"], [{"Key": "k", "Value": "v"}])
        # Another account sees nothing of this backup and cannot touch it.
        other = SERVER.client("dynamodb", access_key="999999999999")
        self.assertEqual(other.list_backups()["BackupSummaries"], [])
        for call in (other.describe_backup, other.delete_backup):
            self.assertEqual(error_of(call, BackupArn=arn)[0], "BackupNotFoundException")
        self.assertEqual(error_of(other.restore_table_from_backup, BackupArn=arn, TargetTableName="stolen")[0],
                         "BackupNotFoundException")
        self.assertEqual(DDB.describe_backup(BackupArn=arn)["BackupDescription"]["BackupDetails"]["BackupStatus"],
                         "AVAILABLE")
        deleted = DDB.delete_backup(BackupArn=arn)["BackupDescription"]
        self.assertEqual(deleted["BackupDetails"]["BackupStatus"], "DELETED")
        self.assertEqual(error_of(DDB.describe_backup, BackupArn=arn)[0], "BackupNotFoundException")


class EndpointsAndNotImplementedTest(unittest.TestCase):
    def test_describe_endpoints_answers_this_server(self):
        status, body = raw("DescribeEndpoints", "{}")
        self.assertEqual(status, 200)
        self.assertEqual(body["Endpoints"], [{"Address": f"127.0.0.1:{SERVER.port}", "CachePeriodInMinutes": 1440}])

    def test_not_implemented_operations(self):
        cases = [
            ("ExecuteStatement", {"Statement": "SELECT * FROM t"}, 501, "NotImplemented"),
            ("ExecuteStatement", {}, 400, "MissingParameter"),
            ("ExecuteStatement", {"Statement": None}, 400, "MissingParameter"),
            ("ExecuteStatement", {"Statement": "x", "Limit": 2.5}, 400, "SerializationException"),
            ("ListExports", {}, 501, "NotImplemented"),
            ("ListGlobalTables", {}, 501, "NotImplemented"),
            ("CreateGlobalTable", {"GlobalTableName": "g"}, 400, "MissingParameter"),
            ("CreateGlobalTable", {"GlobalTableName": "g", "ReplicationGroup": []}, 501, "NotImplemented"),
            ("EnableKinesisStreamingDestination", {"TableName": "t"}, 400, "MissingParameter"),
            ("GetResourcePolicy", {"ResourceArn": 5}, 400, "SerializationException"),
            ("ExecuteTransaction", {"TransactStatements": []}, 501, "NotImplemented"),
            ("ExecuteTransaction", {"TransactStatements": [{}]}, 400, "MissingParameter"),
            ("SearchVectors", {"IndexName": "i", "TableName": "t", "SearchVector": [], "TopK": 3}, 501, "NotImplemented"),
            ("SearchVectors", {"TableName": "t"}, 400, "MissingParameter"),
            ("DescribeGlobalTableSettings", {"GlobalTableName": "g"}, 501, "NotImplemented"),
        ]
        for op, body, status, code in cases:
            with self.subTest(op=op, body=body):
                got_status, got = raw(op, json.dumps(body))
                self.assertEqual((got_status, got.get("__type")), (status, code))
                if status == 501:
                    self.assertEqual(got["message"], f"velk does not implement dynamodb:{op} yet")


if __name__ == "__main__":
    unittest.main()
