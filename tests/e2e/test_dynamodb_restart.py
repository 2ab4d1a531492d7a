"""DynamoDB tables and items survive a restart on the same data directory."""
import os
import sqlite3
import tempfile
import unittest

from harness import Server


class DynamoDbRestartTest(unittest.TestCase):
    def test_state_survives_restart(self):
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = first.client("dynamodb")
                created = ddb.create_table(
                    TableName="kept", BillingMode="PAY_PER_REQUEST",
                    KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "n", "KeyType": "RANGE"}],
                    AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                          {"AttributeName": "n", "AttributeType": "N"},
                                          {"AttributeName": "g", "AttributeType": "S"}],
                    GlobalSecondaryIndexes=[{"IndexName": "by-g", "Projection": {"ProjectionType": "KEYS_ONLY"},
                                             "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}]}],
                    StreamSpecification={"StreamEnabled": True, "StreamViewType": "NEW_IMAGE"},
                    DeletionProtectionEnabled=True)["TableDescription"]
                for n in ("-10", "0.5", "1E2"):
                    ddb.put_item(TableName="kept", Item={"pk": {"S": "a"}, "n": {"N": n}, "g": {"S": "x"},
                                                         "m": {"M": {"l": {"L": [{"B": b"\x01"}]}}}})
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            with sqlite3.connect(os.path.join(data, "dynamodb.db")) as db:
                self.assertEqual([r[0] for r in db.execute("SELECT version FROM _velk_migrations ORDER BY version")],
                                 [1, 2, 3, 4, 5, 6])
                # Rows are in numeric key order.
                rows = [r[0] for r in db.execute("SELECT item FROM items ORDER BY hk, rk")]
                self.assertEqual(len(rows), 3)
                self.assertIn('"N":"-10"', rows[0])
                # Numbers are stored in their canonical form.
                self.assertIn('"N":"100"', rows[2])

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = second.client("dynamodb")
                table = ddb.describe_table(TableName="kept")["Table"]
                self.assertEqual(table["TableId"], created["TableId"])
                self.assertEqual(table["ItemCount"], 3)
                self.assertEqual(table["GlobalSecondaryIndexes"][0]["IndexName"], "by-g")
                self.assertTrue(table["DeletionProtectionEnabled"])
                self.assertEqual(table["StreamSpecification"], {"StreamEnabled": True, "StreamViewType": "NEW_IMAGE"})
                got = ddb.get_item(TableName="kept", Key={"pk": {"S": "a"}, "n": {"N": "100"}})["Item"]
                self.assertEqual(got["n"], {"N": "100"})
                self.assertEqual(got["m"], {"M": {"l": {"L": [{"B": b"\x01"}]}}})
                ddb.update_item(TableName="kept", Key={"pk": {"S": "a"}, "n": {"N": "0.50"}},
                                UpdateExpression="SET v = :v", ExpressionAttributeValues={":v": {"S": "after"}})
                got = ddb.get_item(TableName="kept", Key={"pk": {"S": "a"}, "n": {"N": ".5"}})["Item"]
                self.assertEqual(got["v"], {"S": "after"})
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()

    # A data directory written before item rows moved out of the key's b-tree
    # (items and backup copies in WITHOUT ROWID tables, where a 1 KiB item
    # spills into an overflow page) is rewritten on start: every item and
    # backup copy is kept and readable, and none spills any more.
    def test_items_of_an_older_layout_are_migrated(self):
        old_items = ("CREATE TABLE items (\n  table_id TEXT NOT NULL,\n  hk BLOB NOT NULL,\n  rk BLOB NOT NULL,\n"
                     "  item TEXT NOT NULL,\n  PRIMARY KEY (table_id, hk, rk)\n) WITHOUT ROWID")
        old_backup_items = ("CREATE TABLE backup_items (\n  arn TEXT NOT NULL,\n  hk BLOB NOT NULL,\n"
                            "  rk BLOB NOT NULL,\n  item TEXT NOT NULL,\n  PRIMARY KEY (arn, hk, rk)\n) WITHOUT ROWID")
        filler = "x" * 1024
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            path = os.path.join(data, "dynamodb.db")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = first.client("dynamodb")
                ddb.create_table(
                    TableName="old", BillingMode="PAY_PER_REQUEST",
                    KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "n", "KeyType": "RANGE"}],
                    AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                          {"AttributeName": "n", "AttributeType": "N"}])
                for p in ("a", "b"):
                    for chunk in range(0, 60, 25):
                        ddb.batch_write_item(RequestItems={"old": [
                            {"PutRequest": {"Item": {"pk": {"S": p}, "n": {"N": str(n)}, "d": {"S": filler}}}}
                            for n in range(chunk, min(chunk + 25, 60))]})
                backup = ddb.create_backup(TableName="old", BackupName="before")["BackupDetails"]["BackupArn"]
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            # Put the rows back into the tables of the older layout.
            with sqlite3.connect(path) as db:
                for table, ddl, key in (("items", old_items, "table_id, hk, rk"),
                                        ("backup_items", old_backup_items, "arn, hk, rk")):
                    db.execute(f"ALTER TABLE {table} RENAME TO copied")
                    db.execute(ddl)
                    db.execute(f"INSERT INTO {table} SELECT {key}, item FROM copied")
                    db.execute("DROP TABLE copied")
                db.execute("ALTER TABLE tables DROP COLUMN deleting")
                # Nor had it stored indexes or counts (their triggers went with the items table).
                for table in ("index_entries", "index_builds", "table_stats"):
                    db.execute(f"DROP TABLE {table}")
                db.execute("DELETE FROM _velk_migrations WHERE version > 3")

            def spilled(db):
                return db.execute("SELECT count(*) FROM dbstat WHERE name IN ('items', 'backup_items') "
                                  "AND pagetype = 'overflow'").fetchone()[0]

            db = sqlite3.connect(path)
            try:
                self.assertEqual(db.execute("SELECT count(*) FROM items").fetchone()[0], 120)
                self.assertGreaterEqual(spilled(db), 240)
            finally:
                db.close()

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                ddb = second.client("dynamodb")
                self.assertEqual(ddb.describe_table(TableName="old")["Table"]["ItemCount"], 120)
                got = ddb.get_item(TableName="old", Key={"pk": {"S": "b"}, "n": {"N": "42"}})["Item"]
                self.assertEqual(got["d"], {"S": filler})
                page = ddb.query(TableName="old", KeyConditionExpression="pk = :p AND n > :n",
                                 ExpressionAttributeValues={":p": {"S": "a"}, ":n": {"N": "7"}}, Limit=5)
                self.assertEqual([i["n"]["N"] for i in page["Items"]], ["8", "9", "10", "11", "12"])
                self.assertEqual(ddb.scan(TableName="old", Select="COUNT")["Count"], 120)
                ddb.put_item(TableName="old", Item={"pk": {"S": "c"}, "n": {"N": "1"}, "d": {"S": filler}})
                ddb.restore_table_from_backup(TargetTableName="restored", BackupArn=backup)
                self.assertEqual(ddb.scan(TableName="restored", Select="COUNT")["Count"], 120)
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()

            db = sqlite3.connect(path)
            try:
                self.assertEqual([r[0] for r in db.execute("SELECT version FROM _velk_migrations ORDER BY version")],
                                 [1, 2, 3, 4, 5, 6])
                for (sql,) in db.execute("SELECT sql FROM sqlite_master WHERE name IN ('items', 'backup_items')"):
                    self.assertNotIn("WITHOUT ROWID", sql)
                self.assertEqual(db.execute("SELECT count(*) FROM items").fetchone()[0], 241)
                self.assertEqual(spilled(db), 0)
            finally:
                db.close()


if __name__ == "__main__":
    unittest.main()
