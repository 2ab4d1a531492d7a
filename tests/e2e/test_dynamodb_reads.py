"""DynamoDB reads beside sixteen concurrent writers: a read never sees a
transaction half done, and always sees a write answered before it began."""
import threading
import unittest

from harness import BothStores, run_beside

TOTAL = 1000


def key(pk, sk):
    return {"pk": {"S": pk}, "sk": {"S": sk}}


class DynamoDbReadsBesideWritersTest(BothStores, unittest.TestCase):
    def check_mode(self, server):
        ddb = server.client("dynamodb")
        ddb.create_table(
            TableName="ledger", BillingMode="PAY_PER_REQUEST",
            KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
            AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                  {"AttributeName": "sk", "AttributeType": "S"}])
        ddb.put_item(TableName="ledger", Item={**key("acct", "a"), "v": {"N": str(TOTAL)}})
        ddb.put_item(TableName="ledger", Item={**key("acct", "b"), "v": {"N": "0"}})
        ddb.put_item(TableName="ledger", Item={**key("count", "c"), "v": {"N": "0"}})

        lock = threading.Lock()
        acknowledged = [0]
        stop = threading.Event()
        problems = []

        def writer():
            client = server.client("dynamodb")
            try:
                for _ in range(12):
                    client.transact_write_items(TransactItems=[
                        {"Update": {"TableName": "ledger", "Key": key("acct", "a"),
                                    "UpdateExpression": "ADD v :m", "ExpressionAttributeValues": {":m": {"N": "-1"}}}},
                        {"Update": {"TableName": "ledger", "Key": key("acct", "b"),
                                    "UpdateExpression": "ADD v :p", "ExpressionAttributeValues": {":p": {"N": "1"}}}},
                    ])
                    n = int(client.update_item(
                        TableName="ledger", Key=key("count", "c"), UpdateExpression="ADD v :p",
                        ExpressionAttributeValues={":p": {"N": "1"}}, ReturnValues="UPDATED_NEW")["Attributes"]["v"]["N"])
                    with lock:
                        acknowledged[0] = max(acknowledged[0], n)
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                problems.append(f"writer: {e!r}")

        def reader():
            client = server.client("dynamodb")
            try:
                while not stop.is_set():
                    with lock:
                        before = acknowledged[0]
                    got = int(client.get_item(TableName="ledger", Key=key("count", "c"))["Item"]["v"]["N"])
                    if got < before:
                        problems.append(f"GetItem saw {got} after {before} was answered")
                    page = client.query(TableName="ledger", KeyConditionExpression="pk = :p",
                                        ExpressionAttributeValues={":p": {"S": "acct"}}, ConsistentRead=True)
                    total = sum(int(i["v"]["N"]) for i in page["Items"])
                    if total != TOTAL:
                        problems.append(f"Query saw a partial transaction: {total}")
                    with lock:
                        before = acknowledged[0]
                    batch = client.batch_get_item(RequestItems={"ledger": {"Keys": [
                        key("acct", "a"), key("acct", "b"), key("count", "c")]}})["Responses"]["ledger"]
                    values = {i["sk"]["S"]: int(i["v"]["N"]) for i in batch}
                    if values["a"] + values["b"] != TOTAL or values["c"] < before:
                        problems.append(f"BatchGetItem saw {values} after {before} was answered")
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                problems.append(f"reader: {e!r}")

        run_beside([threading.Thread(target=reader) for _ in range(4)],
                   [threading.Thread(target=writer) for _ in range(16)], stop)
        self.assertEqual(problems, [])
        self.assertEqual(acknowledged[0], 16 * 12)
        final = ddb.get_item(TableName="ledger", Key=key("acct", "b"), ConsistentRead=True)["Item"]["v"]["N"]
        self.assertEqual(final, str(16 * 12))


if __name__ == "__main__":
    unittest.main()
