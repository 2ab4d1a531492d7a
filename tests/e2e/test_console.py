"""The inspection console's JSON endpoints over plain HTTP, beside state made
with boto3: the catalogue and collection pages, the SQS and SMS listings, the
DynamoDB query, S3 object downloads, the bucket websites in front of every
route, and what never leaves the server (secrets, receipt handles)."""
import json
import threading
import unittest
import urllib.parse

from harness import Server, ServerTestCase, run_beside

PART_ORDER = ["cloudformation", "s3", "dynamodb", "sqs", "kinesis", "lambda", "events", "sns", "ssm",
              "secretsmanager", "iam"]

# Every collection the console pages through, and nothing else.
CATALOGUE = [
    ("cloudformation", ["stacks"]),
    ("s3", ["buckets", "objects", "bucket_configs", "uploads", "parts"]),
    ("dynamodb", ["tables", "items", "backups", "backup_items"]),
    ("sqs", ["queues", "messages"]),
    ("kinesis", ["streams", "records"]),
    ("lambda", ["functions", "event_source_mappings"]),
    ("events", ["buses", "rules", "targets"]),
    ("sns", ["topics", "subscriptions", "sms_messages"]),
    ("ssm", ["parameters", "resource_tags"]),
    ("secretsmanager", ["secrets", "secret_versions"]),
    ("iam", ["users", "groups", "roles", "policies", "policy_versions", "inline_policies", "attachments",
             "group_members", "instance_profiles", "profile_roles", "tags", "account_aliases"]),
]


class Console(ServerTestCase):
    def get(self, path, headers=None):
        status, hdrs, body = self.server.request("GET", path, headers=headers)
        return status, hdrs, body

    def get_json(self, path, expect=200):
        status, hdrs, body = self.get(path)
        self.assertEqual(status, expect, body)
        self.assertEqual(hdrs["content-type"], "application/json", path)
        return json.loads(body)

    def post_query(self, body, content_type="application/json"):
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        headers = {"content-type": content_type} if content_type else {}
        return self.server.request("POST", "/velk-api/dynamodb/query", headers=headers, body=data)

    def query(self, body, expect=200):
        status, hdrs, data = self.post_query(body)
        self.assertEqual(status, expect, data)
        return json.loads(data)

    def setUp(self):
        self.server.request("POST", "/velk-api/reset")

    # ---- catalogue, page and collection errors

    def test_catalogue_lists_the_services_in_order_and_the_page_is_one_document(self):
        services = self.get_json("/velk-api/resources")["services"]
        self.assertEqual([s["service"] for s in services[:11]], PART_ORDER)
        self.assertEqual(services[0], {"collections": ["stacks"], "service": "cloudformation"})
        iam = next(s for s in services if s["service"] == "iam")
        self.assertEqual(iam["collections"][10:12], ["tags", "account_aliases"])
        _, _, raw = self.get("/velk-api/resources")
        self.assertTrue(raw.startswith(b'{"services":[{"collections":["stacks"],"service":"cloudformation"}'))
        a = self.get("/velk-api")
        b = self.get("/velk-api/")
        self.assertEqual(a[0], 200)
        self.assertEqual(a[1]["content-type"], "text/html; charset=utf-8")
        self.assertEqual(a[2], b[2])
        page = a[2].decode()
        self.assertIn("/velk-api/resources", page)
        self.assertNotIn("<script src", page)
        # Nothing it names is fetched: its one link is an icon given inline.
        self.assertEqual(page.count("<link"), 1)
        self.assertIn('<link rel="icon" href="data:,">', page)

    def test_catalogue_bytes_are_the_listed_collections(self):
        expected = json.dumps({"services": [{"collections": c, "service": s} for s, c in CATALOGUE]},
                              separators=(",", ":"), sort_keys=True).encode()
        status, hdrs, raw = self.get("/velk-api/resources")
        self.assertEqual((status, hdrs["content-type"]), (200, "application/json"))
        self.assertEqual(raw, expected)
        for service, table in (("iam", "access_keys"), ("sts", "sessions")):
            with self.subTest(service=service):
                self.assertEqual(self.get_json(f"/velk-api/resources/{service}/{table}", 404),
                                 {"message": "Unknown resource collection"})

    def test_favicon_is_no_aws_call(self):
        for method in ("GET", "HEAD"):
            status, _, body = self.server.request(method, "/favicon.ico")
            self.assertEqual((status, body), (404, b""))
        calls = json.loads(self.get("/velk-api/unsupported")[2])["calls"]
        self.assertEqual([c for c in calls if "favicon" in c["path"]], [])
        # Signed, it is still a path-style S3 call for a bucket of that name.
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="favicon.ico")
        s3.put_object(Bucket="favicon.ico", Key="k", Body=b"v")
        self.assertEqual([o["Key"] for o in s3.list_objects_v2(Bucket="favicon.ico")["Contents"]], ["k"])
        s3.delete_object(Bucket="favicon.ico", Key="k")
        s3.delete_bucket(Bucket="favicon.ico")

    def test_collection_errors_in_their_order(self):
        cases = [
            ("/velk-api/resources/kms/keys", 404, "Unknown resource collection"),
            ("/velk-api/resources/s3/Buckets", 404, "Unknown resource collection"),
            ("/velk-api/resources/s3/buckets?offset=+50", 400, "Invalid offset"),
            ("/velk-api/resources/s3/buckets?offset=-1", 400, "Invalid offset"),
            ("/velk-api/resources/s3/buckets?offset=", 400, "Invalid offset"),
            ("/velk-api/resources/s3/buckets?offset=4294967296", 400, "Invalid offset"),
            ("/velk-api/resources/kms/keys?offset=x", 404, "Unknown resource collection"),
            ("/velk-api/resources/s3/buckets?field=name", 400, "Both field and value are required"),
            ("/velk-api/resources/s3/buckets?offset=x&field=name", 400, "Invalid offset"),
            ("/velk-api/resources/s3/buckets?field=nosuch&value=1", 400, "Unknown filter field"),
            ("/velk-api/resources/sqs/messages?field=receipt_handle&value=x", 400, "Unknown filter field"),
            ("/velk-api/resources/secretsmanager/secret_versions?field=secret_string&value=x", 400,
             "Unknown filter field"),
            ("/velk-api/resources/ssm/parameters?field=value&value=x", 400, "Unknown filter field"),
        ]
        for path, status, message in cases:
            with self.subTest(path=path):
                self.assertEqual(self.get_json(path, status), {"message": message})

    def test_empty_pages_segments_decoded_and_offsets_form_decoded(self):
        empty = {"limit": 50, "offset": 0, "records": [], "total": 0}
        self.assertEqual(self.get_json("/velk-api/resources/s3/buckets"), empty)
        self.assertEqual(self.get_json("/velk-api/resources/s3/bucket%73"), empty)
        self.assertEqual(self.get_json("/velk-api/resources/s3/buckets?offset=%2B50")["offset"], 50)

    # ---- CloudFormation

    def test_a_stack_is_shown_whole_with_its_resources(self):
        cfn = self.server.client("cloudformation")
        template = {"Resources": {"A": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "console-a"}},
                                  "B": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "console-b"}}}}
        cfn.create_stack(StackName="shown", TemplateBody=json.dumps(template))
        page = self.get_json("/velk-api/resources/cloudformation/stacks?field=name&value=shown")
        self.assertEqual(page["total"], 1)
        [row] = page["records"]
        self.assertEqual(row["name"], "shown")
        body = row["body"]
        self.assertEqual((body["name"], body["status"]), ("shown", "CREATE_COMPLETE"))
        self.assertEqual([(r["logical_id"], r["name"], r["status"]) for r in body["resources"]],
                         [("A", "console-a", "CREATE_COMPLETE"), ("B", "console-b", "CREATE_COMPLETE")])
        self.assertEqual(body["pending_deletion"], [])

    # ---- SQS

    def test_sqs_paging_masking_and_listing(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="orders")["QueueUrl"]
        for i in range(120):
            sqs.send_message(QueueUrl=url, MessageBody=f"m{i}")
        queue_id = self.get_json("/velk-api/resources/sqs/queues")["records"][0]["id"]
        sizes = []
        for offset in (0, 50, 100, 150):
            page = self.get_json(f"/velk-api/resources/sqs/messages?offset={offset}&field=queue_id&value={queue_id}")
            self.assertEqual(page["total"], 120)
            sizes.append(len(page["records"]))
        self.assertEqual(sizes, [50, 50, 20, 0])
        received = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=1, VisibilityTimeout=300)["Messages"][0]
        handle = received["ReceiptHandle"]
        page = self.get_json("/velk-api/resources/sqs/messages")
        row = next(r for r in page["records"] if r["message_id"] == received["MessageId"])
        self.assertEqual(row["receipt_handle"], {"bytes": len(handle), "hidden": True})
        listing_raw = self.get("/velk-api/sqs/messages")[2]
        for body in (json.dumps(page).encode(), listing_raw):
            self.assertNotIn(handle.encode(), body)

        listing = json.loads(listing_raw)["messages"]
        key = f"{self.server.endpoint}/123456789012/orders"
        messages = listing["123456789012"]["us-east-1"][key]
        self.assertEqual(len(messages), 120)
        got = next(m for m in messages if m["MessageId"] == received["MessageId"])
        self.assertFalse(got["IsVisible"])
        self.assertEqual(got["ReceiveCount"], 1)
        self.assertIsInstance(got["FirstReceiveTimestamp"], int)
        self.assertLess(got["SentTimestamp"], 10**11)  # seconds
        self.assertEqual(len(got["Attributes"]["SentTimestamp"]), 13)  # milliseconds, as text
        self.assertIsNone(got["SequenceNumber"])
        fresh = next(m for m in messages if m["MessageId"] != received["MessageId"])
        self.assertEqual((fresh["ReceiveCount"], fresh["FirstReceiveTimestamp"], fresh["IsVisible"]), (0, None, True))
        # Looking changes nothing.
        again = json.loads(self.get("/velk-api/sqs/messages")[2])["messages"]
        self.assertEqual(again["123456789012"]["us-east-1"][key], messages)

    def test_sqs_listing_filters_and_fifo(self):
        sqs = self.server.client("sqs")
        fifo = sqs.create_queue(QueueName="jobs.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        sqs.send_message(QueueUrl=fifo, MessageBody="x", MessageGroupId="g", MessageDeduplicationId="d")
        sqs.create_queue(QueueName="other")
        west = self.server.client("sqs", region="us-west-2")
        west.create_queue(QueueName="jobs.fifo", Attributes={"FifoQueue": "true"})

        by_url = f"http://example.test:1/123456789012/jobs.fifo?x=1"
        got = self.get_json("/velk-api/sqs/messages?QueueUrl=" + urllib.parse.quote(by_url, safe=""))["messages"]
        self.assertEqual(sorted(got["123456789012"]), ["us-east-1", "us-west-2"])
        msg = got["123456789012"]["us-east-1"][by_url][0]
        self.assertRegex(msg["SequenceNumber"], r"^0{10,}\d+$")
        self.assertEqual(len(msg["SequenceNumber"]), 18)
        self.assertEqual((msg["MessageGroupId"], msg["MessageDeduplicationId"]), ("g", "d"))
        only_west = self.get_json("/velk-api/sqs/messages?region=us-west-2")["messages"]
        self.assertEqual(list(only_west["123456789012"]), ["us-west-2"])
        self.assertEqual(self.get_json("/velk-api/sqs/messages?QueueUrl=nosuch"), {"messages": {}})
        self.assertEqual(self.get_json("/velk-api/sqs/messages?account=000000000000"), {"messages": {}})
        for bad in ("12345678901", "12345678901a", ""):
            self.assertEqual(self.get_json("/velk-api/sqs/messages?account=" + bad, 400),
                             {"__type": "InvalidAccountID", "message": "Account ID must be 12 digits, got: " + bad})
        # Without a Host header the URLs name the server's own address.
        status, _, body = self.server.request("GET", "/velk-api/sqs/messages", headers={"Host": "\x7f"})
        if status == 200:
            keys = list(json.loads(body)["messages"]["123456789012"]["us-east-1"])
            self.assertTrue(all(k.startswith(f"http://127.0.0.1:{self.server.port}/") for k in keys), keys)

    # ---- SNS SMS

    def test_sms_listing_filters(self):
        sns = self.server.client("sns")
        sns.publish(PhoneNumber="+15550001", Message="one")
        sns.publish(PhoneNumber="+15550001", Message="two")
        sns.publish(PhoneNumber="+15550002", Message="three")
        all_sms = self.get_json("/velk-api/sns/sms-messages")
        self.assertEqual(all_sms["region"], "us-east-1")
        self.assertEqual(sorted(all_sms["sms_messages"]), ["+15550001", "+15550002"])
        self.assertEqual(len(all_sms["sms_messages"]["+15550001"]), 2)
        self.assertIn("one", json.dumps(all_sms["sms_messages"]["+15550001"][0]))
        none = self.get_json("/velk-api/sns/sms-messages?phoneNumber=%2B19990000&region=eu-west-1")
        self.assertEqual(none, {"region": "eu-west-1", "sms_messages": {"+19990000": []}})
        self.assertEqual(self.get_json("/velk-api/sns/sms-messages?account=123", 400)["__type"], "InvalidAccountID")

    # ---- DynamoDB

    def make_table(self, name, key_type="S", items=()):
        ddb = self.server.client("dynamodb")
        ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"},
                                                    {"AttributeName": "sk", "KeyType": "RANGE"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": key_type},
                                               {"AttributeName": "sk", "AttributeType": "N"}],
                         BillingMode="PAY_PER_REQUEST")
        for item in items:
            ddb.put_item(TableName=name, Item=item)
        tables = self.get_json("/velk-api/resources/dynamodb/tables?field=name&value=" + name)["records"]
        return tables[0]["table_id"]

    def test_dynamodb_query(self):
        items = [{"pk": {"S": "a" if i % 2 else "b"}, "sk": {"N": str(i)}} for i in range(202)]
        table_id = self.make_table("things", "S", items)
        whole = self.query({"table_id": table_id})
        self.assertEqual((whole["count"], whole["hasMore"], whole["partitionKey"], whole["tableName"]),
                         (100, True, None, "things"))
        a = self.query({"table_id": table_id, "partition_value": "a"})
        self.assertEqual((a["count"], a["hasMore"], a["partitionKey"]), (100, True, "pk"))
        self.assertTrue(all(i["pk"] == {"S": "a"} for i in a["items"]))
        self.assertEqual([int(i["sk"]["N"]) for i in a["items"][:3]], [1, 3, 5])
        self.assertEqual(self.query({"table_id": table_id, "partition_value": "A"})["count"], 0)
        n_id = self.make_table("numbers", "N", [{"pk": {"N": "42"}, "sk": {"N": "1"}},
                                                {"pk": {"N": "7"}, "sk": {"N": "1"}}])
        for value in ("42", "42.0", "4.2e1"):
            self.assertEqual(self.query({"table_id": n_id, "partition_value": value})["count"], 1, value)
        b_id = self.make_table("bytes", "B", [{"pk": {"B": b"\x00\x01"}, "sk": {"N": "1"}}])
        self.assertEqual(self.query({"table_id": b_id, "partition_value": "AAE="})["count"], 1)
        errors = [
            ({"table_id": n_id, "partition_value": "abc"}, 400, "Partition key value must be a number"),
            ({"table_id": n_id, "partition_value": "1e400"}, 400, "Partition key value must be a number"),
            ({"table_id": n_id, "partition_value": "inf"}, 400, "Partition key value must be a number"),
            ({"table_id": b_id, "partition_value": "===="}, 400, "Partition key value must be non-empty base64"),
            ({"table_id": b_id, "partition_value": "**"}, 400, "Partition key value must be non-empty base64"),
            ({"table_id": ""}, 404, "Table not found"),
            ({"table_id": 5}, 400, "table_id is required"),
            ([1, 2], 400, "table_id is required"),
        ]
        for body, status, message in errors:
            with self.subTest(body=body):
                self.assertEqual(self.query(body, status), {"message": message})
        self.assertEqual(self.post_query({"table_id": n_id}, "application/vnd.x+json; charset=utf-8")[0], 200)
        self.assertEqual(self.post_query({"table_id": n_id}, "text/plain")[0], 415)
        self.assertEqual(self.post_query({"table_id": n_id}, None)[0], 415)
        self.assertEqual(self.post_query(b"{not json", "application/json")[0], 400)

    # ---- S3

    def test_s3_rows_download_preview_and_versions(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="docs")
        s3.put_object(Bucket="docs", Key="dir/a b.txt", Body=b"x" * 70000, ContentType="text/html",
                      Metadata={"owner": "me"}, Tagging="t=1")
        s3.put_object(Bucket="docs", Key="empty", Body=b"")
        buckets = self.get_json("/velk-api/resources/s3/buckets")["records"]
        self.assertEqual([b["name"] for b in buckets], ["docs"])
        objects = self.get_json("/velk-api/resources/s3/objects?field=bucket&value=docs")["records"]
        row = next(o for o in objects if o["key"] == "dir/a b.txt")
        self.assertEqual(row["metadata"], {"owner": "me"})
        self.assertEqual(row["tags"], {"t": "1"})
        self.assertIsInstance(row["headers"], dict)
        for hidden in ("data", "blob", "path"):
            self.assertNotIn(hidden, row)
        q = urllib.parse.urlencode({"bucket": "docs", "key": "dir/a b.txt"})
        status, hdrs, body = self.get("/velk-api/s3/object?" + q)
        self.assertEqual((status, len(body)), (200, 70000))
        self.assertEqual(hdrs["content-type"], "application/octet-stream")
        self.assertEqual(hdrs["content-disposition"], "attachment")
        self.assertEqual(hdrs["x-content-type-options"], "nosniff")
        status, _, body = self.get("/velk-api/s3/object?" + q + "&preview=true")
        self.assertEqual((status, len(body)), (206, 65536))
        status, _, body = self.get("/velk-api/s3/object?bucket=docs&key=empty&preview=true")
        self.assertEqual((status, body), (200, b""))
        status, hdrs, body = self.get("/velk-api/s3/object?bucket=docs&key=nosuch")
        self.assertEqual(status, 404)
        self.assertIn(b"NoSuchKey", body)
        self.assertEqual(self.get_json("/velk-api/s3/object?bucket=docs", 400), {"message": "Bucket and key are required"})
        s3.put_bucket_versioning(Bucket="docs", VersioningConfiguration={"Status": "Enabled"})
        v1 = s3.put_object(Bucket="docs", Key="v", Body=b"one")["VersionId"]
        s3.put_object(Bucket="docs", Key="v", Body=b"two")
        self.assertEqual(self.get(f"/velk-api/s3/object?bucket=docs&key=v&version={v1}")[2], b"one")
        self.assertEqual(self.get("/velk-api/s3/object?bucket=docs&key=v")[2], b"two")

    def test_browser_view_and_website_host(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="site")
        s3.put_object(Bucket="site", Key="index.html", Body=b"<p>home</p>", ContentType="text/html")
        s3.put_object(Bucket="site", Key="docs/index.html", Body=b"<p>docs</p>", ContentType="text/html")
        s3.put_bucket_website(Bucket="site", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        status, hdrs, _ = self.get("/s3/site?x=1")
        self.assertEqual((status, hdrs["location"]), (307, "/s3/site/?x=1"))
        status, hdrs, body = self.get("/s3/site/")
        self.assertEqual((status, body), (200, b"<p>home</p>"))
        self.assertEqual(hdrs["content-security-policy"], "sandbox; frame-ancestors 'none'")
        self.assertEqual(hdrs["referrer-policy"], "no-referrer")
        self.assertEqual(hdrs["x-content-type-options"], "nosniff")
        # The index redirect keeps the client inside its view.
        status, hdrs, _ = self.get("/s3/site/docs")
        self.assertEqual((status, hdrs["location"]), (302, "/s3/site/docs/"))
        # A website Host is the bucket's, even on the console's own paths.
        host = f"site.s3-website.localhost:{self.server.port}"
        status, hdrs, body = self.get("/velk-api/health", headers={"Host": host})
        self.assertEqual(status, 404)
        self.assertNotIn(b'"version"', body)
        status, _, body = self.get("/index.html", headers={"Host": host})
        self.assertEqual((status, body), (200, b"<p>home</p>"))
        # Signed and presigned requests under /s3/ are S3 API calls.
        self.assertNotEqual(self.get("/s3/site/index.html?X-Amz-Algorithm=AWS4-HMAC-SHA256")[2], b"<p>home</p>")
        status, _, _ = self.get("/s3/nosuchbucket/")
        self.assertEqual(status, 404)

    # ---- secrets and the guard

    def test_secrets_never_leave_the_server(self):
        sm = self.server.client("secretsmanager")
        sm.create_secret(Name="db", SecretString="hunter2-secret-value")
        ssm = self.server.client("ssm")
        ssm.put_parameter(Name="/plain", Value="visible-value", Type="String")
        ssm.put_parameter(Name="/secure", Value="secure-secret-value", Type="SecureString")
        pages = b""
        for path in ("/velk-api/resources/secretsmanager/secret_versions", "/velk-api/resources/secretsmanager/secrets",
                     "/velk-api/resources/ssm/parameters"):
            pages += self.get(path)[2]
        self.assertNotIn(b"hunter2-secret-value", pages)
        self.assertNotIn(b"secure-secret-value", pages)
        params = {p["name"]: p for p in self.get_json("/velk-api/resources/ssm/parameters")["records"]}
        self.assertEqual(params["/plain"]["value"], "visible-value")
        self.assertEqual(params["/secure"]["value"]["hidden"], True)

    def test_foreign_origin_and_rebinding_host_refused(self):
        for headers in ({"Origin": "http://evil.test"}, {"Host": "evil.test"},
                        {"Host": f"evil.test:{self.server.port}"}):
            for path in ("/velk-api/resources", "/velk-api/resources/s3/buckets", "/velk-api/sqs/messages"):
                status, hdrs, _ = self.get(path, headers=headers)
                self.assertEqual(status, 403, (path, headers))
                self.assertNotIn("access-control-allow-origin", hdrs)
        status, hdrs, _ = self.server.request("OPTIONS", "/velk-api/reset",
                                              headers={"Origin": "http://evil.test",
                                                       "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 403)
        self.assertNotIn("access-control-allow-origin", hdrs)

    def test_reset_empties_the_pages(self):
        self.server.client("sqs").create_queue(QueueName="gone")
        self.assertEqual(self.get_json("/velk-api/resources/sqs/queues")["total"], 1)
        self.server.request("POST", "/velk-api/reset")
        self.assertEqual(self.get_json("/velk-api/resources/sqs/queues")["total"], 0)


class EphemeralReads(unittest.TestCase):
    """Reads under the database's lock wait for the service's writes instead
    of failing with "database table is locked"."""

    def test_reads_beside_sends(self):
        with Server() as server:
            sqs = server.client("sqs")
            url = sqs.create_queue(QueueName="busy")["QueueUrl"]
            stop = threading.Event()
            failures = []

            def read():
                while not stop.is_set():
                    for path in ("/velk-api/resources/sqs/messages", "/velk-api/sqs/messages"):
                        status, _, body = server.request("GET", path)
                        if status != 200:
                            failures.append((status, body))

            def write():
                client = server.client("sqs")
                for i in range(200):
                    client.send_message(QueueUrl=url, MessageBody=str(i))

            run_beside([threading.Thread(target=read) for _ in range(2)],
                       [threading.Thread(target=write) for _ in range(2)], stop)
            self.assertEqual(failures, [])
            status, _, body = server.request("GET", "/velk-api/resources/sqs/messages")
            self.assertEqual(json.loads(body)["total"], 400)


if __name__ == "__main__":
    unittest.main()
