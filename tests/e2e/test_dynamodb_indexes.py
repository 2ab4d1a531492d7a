"""DynamoDB secondary indexes end to end: every write path (put, update,
delete, batches, transactions, restores, an index added to a table holding
items, a store whose indexes were never stored) leaves Query and Scan on a
global or local secondary index answering what the table's items say, in
index order and in pages; and DescribeTable's ItemCount and TableSizeBytes
stay what counting the stored items gives.

Expected answers come from a model of the items kept by the test, so the
same file checks any build (VELK_SERVER) against the same expectations.
"""
import os
import sqlite3
import tempfile
import time
import unittest
from decimal import Decimal

from harness import Server

ATTRS = [{"AttributeName": n, "AttributeType": t} for n, t in
         (("pk", "S"), ("sk", "S"), ("g", "S"), ("n", "N"), ("h", "S"))]
GSIS = [
    {"IndexName": "by-g", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"},
                                        {"AttributeName": "n", "KeyType": "RANGE"}],
     "Projection": {"ProjectionType": "INCLUDE", "NonKeyAttributes": ["extra"]}},
    {"IndexName": "by-h", "KeySchema": [{"AttributeName": "h", "KeyType": "HASH"}],
     "Projection": {"ProjectionType": "KEYS_ONLY"}},
]
LSIS = [
    {"IndexName": "by-n", "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"},
                                        {"AttributeName": "n", "KeyType": "RANGE"}],
     "Projection": {"ProjectionType": "ALL"}},
]
# name: (hash attribute, range attribute or None, projected non-key names or None for all)
INDEXES = {"by-g": ("g", "n", ["extra"]), "by-h": ("h", None, []), "by-n": ("pk", "n", None)}


def create(ddb, name, gsis=GSIS, lsis=LSIS):
    extra = {"AttributeDefinitions": ATTRS if gsis else ATTRS[:2]}
    if gsis:
        extra["GlobalSecondaryIndexes"] = gsis
    if lsis:
        extra["LocalSecondaryIndexes"] = lsis
    ddb.create_table(TableName=name, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
                     **extra)


def key_of(item):
    return (item["pk"]["S"], item["sk"]["S"])


def sort_value(v):
    if "N" in v:
        return Decimal(v["N"])
    return v["S"].encode()


def expected(items, index, hash_value=None, pred=None, forward=True):
    """The items of `index` (table keys and projected attributes) in index
    order: by index hash bytes, index range, then the table's key."""
    h, r, projected = INDEXES[index]
    rows = []
    for it in items.values():
        if h not in it or (r and r not in it):
            continue
        if hash_value is not None and it[h]["S"] != hash_value:
            continue
        if pred and not pred(it):
            continue
        order = (sort_value(it[h]), sort_value(it[r]) if r else b"", it["pk"]["S"].encode(), it["sk"]["S"].encode())
        if projected is None:
            shown = dict(it)
        else:
            names = {"pk", "sk", h} | ({r} if r else set()) | set(projected)
            shown = {k: v for k, v in it.items() if k in names}
        rows.append((order, shown))
    rows.sort(key=lambda x: x[0], reverse=not forward)
    return [shown for _, shown in rows]


def pages(call, **kw):
    """Every item of a paged read, and how many pages it took."""
    out, start, n = [], None, 0
    while True:
        args = dict(kw)
        if start:
            args["ExclusiveStartKey"] = start
        page = call(**args)
        n += 1
        out += page["Items"]
        start = page.get("LastEvaluatedKey")
        if not start:
            return out, n


def as_stored(item):
    """An item as DynamoDB answers it: its numbers in their canonical form
    (`1E2` comes back `100`)."""
    return {k: {"N": format(Decimal(v["N"]).normalize(), "f")} if "N" in v else v for k, v in item.items()}


class Model:
    """The test's own record of a table's items, written through every path."""

    def __init__(self, ddb, table):
        self.ddb, self.table, self.items = ddb, table, {}

    def put(self, item):
        self.ddb.put_item(TableName=self.table, Item=item)
        self.items[key_of(item)] = as_stored(item)

    def delete(self, pk, sk):
        self.ddb.delete_item(TableName=self.table, Key={"pk": {"S": pk}, "sk": {"S": sk}})
        self.items.pop((pk, sk), None)

    def update(self, pk, sk, sets=None, removes=()):
        parts, names, values = [], {}, {}
        if sets:
            parts.append("SET " + ", ".join(f"#s{i} = :v{i}" for i in range(len(sets))))
            for i, (k, v) in enumerate(sets.items()):
                names[f"#s{i}"], values[f":v{i}"] = k, v
        if removes:
            parts.append("REMOVE " + ", ".join(f"#r{i}" for i in range(len(removes))))
            for i, k in enumerate(removes):
                names[f"#r{i}"] = k
        args = {"ExpressionAttributeNames": names, "UpdateExpression": " ".join(parts)}
        if values:
            args["ExpressionAttributeValues"] = values
        self.ddb.update_item(TableName=self.table, Key={"pk": {"S": pk}, "sk": {"S": sk}}, **args)
        item = self.items.setdefault((pk, sk), {"pk": {"S": pk}, "sk": {"S": sk}})
        item.update(as_stored(sets or {}))
        for k in removes:
            item.pop(k, None)

    def batch(self, puts=(), deletes=()):
        reqs = [{"PutRequest": {"Item": it}} for it in puts]
        reqs += [{"DeleteRequest": {"Key": {"pk": {"S": pk}, "sk": {"S": sk}}}} for pk, sk in deletes]
        self.ddb.batch_write_item(RequestItems={self.table: reqs})
        for it in puts:
            self.items[key_of(it)] = as_stored(it)
        for k in deletes:
            self.items.pop(k, None)


def item(pk, sk, g=None, n=None, h=None, extra=None, other=None):
    it = {"pk": {"S": pk}, "sk": {"S": sk}}
    for name, v in (("g", g), ("h", h), ("extra", extra), ("other", other)):
        if v is not None:
            it[name] = {"S": v}
    if n is not None:
        it["n"] = {"N": str(n)}
    return it


def fill(model):
    """Items through every single-item and multi-item write path, with
    items left out of an index, moved between index keys and deleted."""
    numbers = ["-10", "0", "0.5", "1E2", "3", "-2.5", "42", "7", "7.0001", "1000"]
    for i in range(40):
        g = "abc"[i % 3] if i % 5 else None  # every fifth item has no g: sparse
        h = ["x", "y"][i % 2] if i % 4 else None
        model.put(item(f"p{i % 4}", f"s{i:02d}", g=g, n=numbers[i % len(numbers)], h=h,
                       extra=f"e{i}", other=f"o{i}"))
    model.update("p0", "s00", sets={"g": {"S": "b"}, "extra": {"S": "moved"}})      # joins by-g
    model.update("p1", "s01", sets={"g": {"S": "c"}, "n": {"N": "-99"}})             # moves within by-g
    model.update("p2", "s02", removes=("g",))                                        # leaves by-g
    model.update("p3", "s03", removes=("n",))                                        # leaves by-g and by-n
    model.update("p0", "s04", sets={"h": {"S": "z"}})                                # moves in by-h
    model.update("p9", "s99", sets={"g": {"S": "a"}, "n": {"N": "5"}})                # new item by update
    model.update("p1", "s05", sets={"other": {"S": "changed"}})                      # no index key changes
    model.put(item("p2", "s06", g="a", n=8, extra="replaced"))                       # put replaces, h gone
    model.delete("p3", "s07")
    model.delete("p0", "s08")
    model.delete("p0", "nothing-here")
    model.batch(puts=[item("p5", f"b{i}", g="b", n=i, h="x") for i in range(6)], deletes=[("p1", "s09"), ("p2", "s10")])
    model.ddb.transact_write_items(TransactItems=[
        {"Put": {"TableName": model.table, "Item": item("p6", "t0", g="c", n=1, extra="tx")}},
        {"Update": {"TableName": model.table, "Key": {"pk": {"S": "p1"}, "sk": {"S": "s13"}},
                    "UpdateExpression": "SET g = :g", "ExpressionAttributeValues": {":g": {"S": "a"}}}},
        {"Delete": {"TableName": model.table, "Key": {"pk": {"S": "p2"}, "sk": {"S": "s14"}}}},
    ])
    model.items[("p6", "t0")] = as_stored(item("p6", "t0", g="c", n=1, extra="tx"))
    model.items[("p1", "s13")]["g"] = {"S": "a"}
    model.items.pop(("p2", "s14"))


class IndexChecks:
    """What a table's indexes must answer, given the model of its items."""

    def check_indexes(self, ddb, table, items):
        n_between = lambda it: Decimal("0") <= Decimal(it["n"]["N"]) <= Decimal("42")  # noqa: E731
        n_above = lambda it: Decimal(it["n"]["N"]) > Decimal("3")  # noqa: E731
        cases = [
            ("by-g", "a", None, None), ("by-g", "b", None, None), ("by-g", "c", None, None), ("by-g", "zz", None, None),
            ("by-g", "b", "n BETWEEN :lo AND :hi", n_between), ("by-g", "a", "n > :lo", n_above),
            ("by-h", "x", None, None), ("by-h", "y", None, None), ("by-h", "z", None, None),
            ("by-n", "p0", None, None), ("by-n", "p1", "n BETWEEN :lo AND :hi", n_between), ("by-n", "p5", None, None),
        ]
        values_of = {n_between: {":lo": {"N": "0"}, ":hi": {"N": "42"}}, n_above: {":lo": {"N": "3"}}}
        for index, hv, range_expr, pred in cases:
            h = INDEXES[index][0]
            kce = "#h = :h" + (f" AND {range_expr}" if range_expr else "")
            values = {":h": {"S": hv}, **values_of.get(pred, {})}
            for forward in (True, False):
                want = expected(items, index, hv, pred, forward)
                for limit in (None, 2, 7):
                    with self.subTest(table=table, index=index, hash=hv, range=range_expr, forward=forward, limit=limit):
                        kw = dict(TableName=table, IndexName=index, KeyConditionExpression=kce,
                                  ExpressionAttributeNames={"#h": h}, ExpressionAttributeValues=values,
                                  ScanIndexForward=forward)
                        if limit:
                            kw["Limit"] = limit
                        got, n = pages(ddb.query, **kw)
                        self.assertEqual(got, want)
                        if limit:
                            self.assertGreaterEqual(n, len(want) // limit)
            with self.subTest(table=table, index=index, hash=hv, range=range_expr, select="COUNT"):
                got = ddb.query(TableName=table, IndexName=index, KeyConditionExpression=kce, Select="COUNT",
                                ExpressionAttributeNames={"#h": h}, ExpressionAttributeValues=values)
                self.assertEqual(got["Count"], len(expected(items, index, hv, pred)))
        for index in INDEXES:
            for limit in (None, 4):
                with self.subTest(table=table, scan=index, limit=limit):
                    kw = dict(TableName=table, IndexName=index)
                    if limit:
                        kw["Limit"] = limit
                    got, _ = pages(ddb.scan, **kw)
                    self.assertEqual(got, expected(items, index))
            with self.subTest(table=table, scan=index, segments=3):
                seen = []
                for seg in range(3):
                    got, _ = pages(ddb.scan, TableName=table, IndexName=index, Segment=seg, TotalSegments=3, Limit=5)
                    seen += got
                self.assertEqual(sorted(map(key_of, seen)), sorted(map(key_of, expected(items, index))))


class EphemeralIndexTest(unittest.TestCase, IndexChecks):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        cls.ddb = cls.server.client("dynamodb")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_every_write_path_keeps_indexes(self):
        model = Model(self.ddb, "ix-writes")
        create(self.ddb, model.table)
        fill(model)
        self.check_indexes(self.ddb, model.table, model.items)

    def test_restore_and_recreate(self):
        model = Model(self.ddb, "ix-source")
        create(self.ddb, model.table)
        fill(model)
        arn = self.ddb.create_backup(TableName=model.table, BackupName="ix-backup")["BackupDetails"]["BackupArn"]
        self.ddb.restore_table_from_backup(TargetTableName="ix-restored", BackupArn=arn)
        self.check_indexes(self.ddb, "ix-restored", model.items)
        # A table deleted and made again under its name starts empty.
        self.ddb.delete_table(TableName=model.table)
        create(self.ddb, model.table)
        self.check_indexes(self.ddb, model.table, {})
        fresh = Model(self.ddb, model.table)
        fresh.put(item("q", "1", g="a", n=1, h="x"))
        self.check_indexes(self.ddb, model.table, fresh.items)

    def test_index_added_dropped_and_added_again(self):
        model = Model(self.ddb, "ix-update")
        create(self.ddb, model.table, gsis=None, lsis=None)
        fill(model)
        add = {"Create": {"IndexName": "by-g", "KeySchema": GSIS[0]["KeySchema"], "Projection": GSIS[0]["Projection"]}}
        self.ddb.update_table(TableName=model.table, AttributeDefinitions=ATTRS, GlobalSecondaryIndexUpdates=[add])
        got, _ = pages(self.ddb.query, TableName=model.table, IndexName="by-g", KeyConditionExpression="g = :g",
                       ExpressionAttributeValues={":g": {"S": "b"}}, Limit=2)
        self.assertEqual(got, expected(model.items, "by-g", "b"))
        model.update("p5", "b1", sets={"g": {"S": "c"}})
        model.delete("p5", "b2")
        self.ddb.update_table(TableName=model.table,
                              GlobalSecondaryIndexUpdates=[{"Delete": {"IndexName": "by-g"}}])
        model.put(item("p7", "late", g="b", n=0))
        self.ddb.update_table(TableName=model.table, AttributeDefinitions=ATTRS, GlobalSecondaryIndexUpdates=[add])
        for hv in "abc":
            got, _ = pages(self.ddb.query, TableName=model.table, IndexName="by-g", KeyConditionExpression="g = :g",
                           ExpressionAttributeValues={":g": {"S": hv}}, Limit=3, ScanIndexForward=False)
            self.assertEqual(got, expected(model.items, "by-g", hv, forward=False))

    def test_start_key_of_another_hash_value(self):
        model = Model(self.ddb, "ix-start")
        create(self.ddb, model.table)
        fill(model)
        start = {"g": {"S": "b"}, "n": {"N": "0"}, "pk": {"S": "p0"}, "sk": {"S": "s00"}}
        # A start key of another partition than the query's is refused, as
        # DynamoDB refuses it; one of its own partition pages on from it.
        for hv, forward in (("a", True), ("c", False)):
            with self.subTest(hash=hv, forward=forward, refused=True):
                with self.assertRaises(self.ddb.exceptions.ClientError) as refused:
                    self.ddb.query(TableName=model.table, IndexName="by-g", KeyConditionExpression="g = :g",
                                   ExpressionAttributeValues={":g": {"S": hv}}, ExclusiveStartKey=start,
                                   ScanIndexForward=forward)
                self.assertEqual(refused.exception.response["Error"]["Code"], "ValidationException")
        for hv, forward in (("b", True), ("b", False)):
            with self.subTest(hash=hv, forward=forward):
                got = self.ddb.query(TableName=model.table, IndexName="by-g", KeyConditionExpression="g = :g",
                                     ExpressionAttributeValues={":g": {"S": hv}}, ExclusiveStartKey=start,
                                     ScanIndexForward=forward)["Items"]
                cut = (Decimal("0"), "p0".encode(), "s00".encode())
                after = [it for it in expected(model.items, "by-g", hv, forward=forward)
                         if (hv.encode(), Decimal(it["n"]["N"]), it["pk"]["S"].encode(), it["sk"]["S"].encode()) >
                         (b"b",) + cut] if forward else \
                    [it for it in expected(model.items, "by-g", hv, forward=forward)
                     if (hv.encode(), Decimal(it["n"]["N"]), it["pk"]["S"].encode(), it["sk"]["S"].encode()) <
                     (b"b",) + cut]
                self.assertEqual(got, after)


def stored_counts(path, table_id):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        n, size = db.execute("SELECT COUNT(*), sum(length(item)) FROM items WHERE table_id = ?", (table_id,)).fetchone()
    return n, size or 0


def builds_left(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT COUNT(*) FROM index_builds").fetchone()[0]


def wait_for_builds(test, path):
    """Waits, by the store's own record, until no index is left to build."""
    deadline = time.monotonic() + 120
    while builds_left(path):
        test.assertLess(time.monotonic(), deadline, "indexes still being built")
        time.sleep(0.05)


class StoredIndexTest(unittest.TestCase, IndexChecks):
    def test_counts_follow_writes_and_restarts(self):
        with tempfile.TemporaryDirectory(prefix="velk-ix-") as tmp:
            data = os.path.join(tmp, "data")
            path = os.path.join(data, "dynamodb.db")
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = server.client("dynamodb")
                model = Model(ddb, "counted")
                create(ddb, model.table)
                table_id = ddb.describe_table(TableName="counted")["Table"]["TableId"]

                def check(when):
                    t = ddb.describe_table(TableName="counted")["Table"]
                    self.assertEqual((t["ItemCount"], t["TableSizeBytes"]), stored_counts(path, table_id), when)
                    self.assertEqual(t["ItemCount"], len(model.items), when)

                check("empty")
                model.put(item("a", "1", g="a", n=1, extra="é✓ unicode"))
                check("put")
                fill(model)
                check("every write path")
                model.update("a", "1", sets={"extra": {"S": "x" * 500}})
                check("grown")
                model.delete("a", "1")
                check("deleted")
            finally:
                self.assertEqual(server.stop(), 0)
                server.tmp.cleanup()
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = server.client("dynamodb")
                t = ddb.describe_table(TableName="counted")["Table"]
                self.assertEqual((t["ItemCount"], t["TableSizeBytes"]), stored_counts(path, table_id))
                self.check_indexes(ddb, "counted", model.items)
            finally:
                self.assertEqual(server.stop(), 0)
                server.tmp.cleanup()

    # A store written before indexes and counts were stored (its last
    # migration undone here) gets both at its next start: counts at once,
    # index entries in the background, and every answer the same throughout.
    def test_store_of_a_build_before(self):
        with tempfile.TemporaryDirectory(prefix="velk-ix-") as tmp:
            data = os.path.join(tmp, "data")
            path = os.path.join(data, "dynamodb.db")
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = server.client("dynamodb")
                model = Model(ddb, "older")
                create(ddb, model.table)
                fill(model)
                for chunk in range(0, 1200, 25):
                    model.batch(puts=[item(f"bulk{i % 7}", f"{i:04d}", g="abc"[i % 3], n=i, h="xy"[i % 2])
                                      for i in range(chunk, chunk + 25)])
                table_id = ddb.describe_table(TableName="older")["Table"]["TableId"]
            finally:
                self.assertEqual(server.stop(), 0)
                server.tmp.cleanup()
            with sqlite3.connect(path) as db:
                db.executescript("DROP TRIGGER items_stats_insert; DROP TRIGGER items_stats_delete;"
                                 "DROP TRIGGER items_stats_update; DROP TABLE index_entries; DROP TABLE index_builds;"
                                 "DROP TABLE table_stats; DELETE FROM _velk_migrations WHERE version = 6;")
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = server.client("dynamodb")
                t = ddb.describe_table(TableName="older")["Table"]
                self.assertEqual((t["ItemCount"], t["TableSizeBytes"]), stored_counts(path, table_id))
                # Answers while the build may still run, and after it.
                self.check_indexes(ddb, "older", model.items)
                wait_for_builds(self, path)
                with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                    entries = dict(db.execute("SELECT index_name, COUNT(*) FROM index_entries GROUP BY index_name"))
                self.assertEqual(entries, {name: len(expected(model.items, name)) for name in INDEXES})
                self.check_indexes(ddb, "older", model.items)
            finally:
                self.assertEqual(server.stop(), 0)
                server.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
