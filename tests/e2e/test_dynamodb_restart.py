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
                                 [1, 2, 3])
                # Rows are in numeric key order.
                rows = [r[0] for r in db.execute("SELECT item FROM items ORDER BY hk, rk")]
                self.assertEqual(len(rows), 3)
                self.assertIn('"N":"-10"', rows[0])
                self.assertIn('"N":"1E2"', rows[2])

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
                self.assertEqual(got["n"], {"N": "1E2"})
                self.assertEqual(got["m"], {"M": {"l": {"L": [{"B": b"\x01"}]}}})
                ddb.update_item(TableName="kept", Key={"pk": {"S": "a"}, "n": {"N": "0.50"}},
                                UpdateExpression="SET v = :v", ExpressionAttributeValues={":v": {"S": "after"}})
                got = ddb.get_item(TableName="kept", Key={"pk": {"S": "a"}, "n": {"N": ".5"}})["Item"]
                self.assertEqual(got["v"], {"S": "after"})
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
