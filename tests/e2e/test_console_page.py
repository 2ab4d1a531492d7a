"""The inspection page in headless Chromium, tried as a new user would: the
catalogue, each collection opened by its name, paging, drilling from a bucket
to its objects, the object links and the text preview (also of keys with "."
and ".." segments), the DynamoDB query view, the Lambda invocations, S3
notifications and EventBridge deliveries; no icon request logged as an AWS
call; stored markup shown as text; a stored page under /s3/ and a page of
another origin unable to read the console or reset the server."""
import json
import os
import tempfile
import time
import unittest

from browser import CHROMIUM, Browser
from harness import Server

SETUP = """velk.lambda.function_("greeter", {handler = function(event, context) return {hi = event.name} end})"""

# Keys a browser would read as other paths, each beside the key it would
# become; every one holds a text of its own.
DOT_KEYS = ["a/./b", "a/../b", "..", ".", "a/b", "b", "%2E", "a/%2E%2E/b"]

ACCOUNT = "123456789012"


def wait_until(check, timeout=30):
    """Polls `check` until it answers something true; its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-console-page")

EVIL = b"""<!doctype html><html><head><title>untouched</title><script>
var seen = [];
for (const [method, url] of [["GET", "/velk-api/resources"], ["POST", "/velk-api/reset"],
                             ["GET", "http://127.0.0.1:PORT/velk-api/resources"],
                             ["POST", "http://127.0.0.1:PORT/velk-api/reset"]]) {
  try { var x = new XMLHttpRequest(); x.open(method, url, false); x.send(); seen.push(x.status); }
  catch (e) { seen.push("blocked"); }
}
document.title = "ran:" + seen.join(",");
</script></head><body><p id="done">stored page</p></body></html>"""


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class ConsolePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setup_dir = tempfile.TemporaryDirectory(prefix="velk-console-page-")
        setup = os.path.join(cls.setup_dir.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        cls.server = Server("--setup", setup).start()
        cls.browser = Browser(OUTPUT)
        cls.base = f"http://127.0.0.1:{cls.server.port}"
        s3 = cls.server.client("s3")
        s3.create_bucket(Bucket="photos")
        s3.put_object(Bucket="photos", Key="notes/read me.txt", Body=b"hello from velk\n" * 10)
        s3.put_object(Bucket="photos", Key="markup.html", Body=b"<b>x</b>",
                      Metadata={"note": "<img src=x onerror=\"window.__pwned=1\">"})
        evil = EVIL.replace(b"PORT", str(cls.server.port).encode())
        s3.put_object(Bucket="photos", Key="evil.html", Body=evil, ContentType="text/html")
        s3.create_bucket(Bucket="attacker")
        s3.put_object(Bucket="attacker", Key="index.html", Body=evil, ContentType="text/html")
        s3.put_bucket_website(Bucket="attacker", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        sqs = cls.server.client("sqs")
        url = sqs.create_queue(QueueName="orders")["QueueUrl"]
        for i in range(119):
            sqs.send_message(QueueUrl=url, MessageBody=f"message {i}")
        sqs.send_message(QueueUrl=url, MessageBody="<script>window.__pwned=2</script><img src=x onerror=\"window.__pwned=3\">")
        ddb = cls.server.client("dynamodb")
        ddb.create_table(TableName="people", KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        for i in range(3):
            ddb.put_item(TableName="people", Item={"id": {"S": f"p{i}"}, "name": {"S": f"Person {i}"}})
        s3.create_bucket(Bucket="dots")
        for key in DOT_KEYS:
            s3.put_object(Bucket="dots", Key=key, Body=f"object {key}".encode(), ContentType="text/plain")
        # One of each activity: a Lambda invocation, an S3 object event that
        # waits for a function that does not exist, an EventBridge delivery
        # to the function.
        cls.server.client("lambda").invoke(FunctionName="greeter", Payload=b'{"name":"console"}')
        s3.create_bucket(Bucket="notified")
        s3.put_bucket_notification_configuration(Bucket="notified", NotificationConfiguration={
            "LambdaFunctionConfigurations": [{
                "LambdaFunctionArn": f"arn:aws:lambda:us-east-1:{ACCOUNT}:function:absent",
                "Events": ["s3:ObjectCreated:*"]}]})
        s3.put_object(Bucket="notified", Key="report.csv", Body=b"a,b\n")
        events = cls.server.client("events")
        events.put_rule(Name="to-greeter", EventPattern='{"source":["console.test"]}')
        events.put_targets(Rule="to-greeter", Targets=[
            {"Id": "greeter", "Arn": f"arn:aws:lambda:us-east-1:{ACCOUNT}:function:greeter"}])
        events.put_events(Entries=[{"Source": "console.test", "DetailType": "t", "Detail": "{}"}])
        cls.invocation = wait_until(lambda: [r for r in cls.listing("lambda/invocations")["invocations"]
                                             if r["functionArn"].endswith(":function:greeter")
                                             and r["result"] == {"hi": "console"}])
        cls.notification = wait_until(lambda: [r for r in cls.listing("s3/notifications")["pending"]
                                               if r["bucket"] == "notified"])
        cls.delivery = wait_until(lambda: [r for r in cls.listing("events/deliveries")["deliveries"]
                                           if r["state"] == "succeeded"])

    @classmethod
    def listing(cls, name):
        status, _, body = cls.server.request("GET", "/velk-api/" + name)
        assert status == 200, (name, status, body)
        return json.loads(body)

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        cls.server.close()
        cls.setup_dir.cleanup()

    def text(self):
        return self.browser.evaluate("document.getElementById('main').innerText")

    def wait_shown(self):
        self.browser.wait_for("document.getElementById('main').dataset.shown === location.hash")

    def open_collection(self, service, table):
        b = self.browser
        b.click(table, scope=f"document.querySelector('section[data-service=\"{service}\"]')")
        b.wait_for(f"location.hash === '#/{service}/{table}'")
        self.wait_shown()

    def test_1_catalogue_collections_and_paging(self):
        b = self.browser
        started = time.monotonic()
        b.navigate(self.base + "/velk-api/")
        b.wait_for("document.body.dataset.ready === 'true'")
        print(f"catalogue shown {time.monotonic() - started:.3f} s after navigation")
        names = b.evaluate("[...document.querySelectorAll('section.service h2')].map(h => h.textContent)")
        self.assertEqual(names[:11], ["cloudformation", "s3", "dynamodb", "sqs", "kinesis", "lambda", "events",
                                      "sns", "ssm", "secretsmanager", "iam"])
        b.screenshot("catalogue")
        # The page names its icon inline: no request for one reaches the
        # server as an AWS call.
        unsupported = json.loads(self.server.request("GET", "/velk-api/unsupported")[2])["calls"]
        self.assertEqual(unsupported, [])
        # Every collection opens by its name without an error.
        catalogue = json.loads(self.server.request("GET", "/velk-api/resources")[2])
        for entry in catalogue["services"]:
            for table in entry["collections"]:
                self.open_collection(entry["service"], table)
                self.assertEqual(b.evaluate("document.querySelectorAll('.error').length"), 0,
                                 (entry["service"], table, self.text()))
        self.open_collection("sqs", "messages")
        b.wait_for("document.querySelector('.range') && document.querySelector('.range').textContent === '1–50 of 120'")
        b.screenshot("sqs-messages")
        b.click("Next")
        b.wait_for("document.querySelector('.range') && document.querySelector('.range').textContent === '51–100 of 120'")
        self.assertIn("offset=50", b.evaluate("location.hash"))
        b.click("Next")
        b.wait_for("document.querySelector('.range').textContent === '101–120 of 120'")
        b.click("Previous")
        b.wait_for("document.querySelector('.range').textContent === '51–100 of 120'")
        # Stored markup is text: shown as written, never run.
        b.navigate(self.base + "/velk-api/#/sqs/messages?offset=100")
        b.wait_for("document.querySelector('.range') && document.querySelector('.range').textContent === '101–120 of 120'")
        self.assertIn("<script>window.__pwned=2</script>", self.text())
        self.assertIsNone(b.evaluate("window.__pwned === undefined ? null : window.__pwned"))
        self.assertEqual(b.script_errors(), [])

    def test_2_bucket_drilling_links_and_preview(self):
        b = self.browser
        b.navigate(self.base + "/velk-api/#/s3/buckets")
        self.wait_shown()
        hrefs = {bucket: b.evaluate(f"""[...document.querySelectorAll('table.rows tbody tr')]
            .find(tr => [...tr.cells].some(td => td.textContent === {json.dumps(bucket)}))
            .querySelector('a').getAttribute('href')""") for bucket in ("photos", "attacker")}
        # A bucket without a website has no page of its own: its link opens
        # its objects in the console; a website bucket's opens its site.
        self.assertEqual(hrefs["photos"], "/velk-api/#/s3/objects?field=bucket&value=photos")
        self.assertEqual(hrefs["attacker"], "/s3/attacker/")
        for bucket, shown in (("photos", "document.body.innerText.includes('Filter: bucket = photos') && "
                                         "document.body.innerText.includes('evil.html')"),
                              ("attacker", "document.getElementById('done')")):
            with self.subTest(bucket):
                b.navigate("about:blank")
                b.navigate(self.base + hrefs[bucket])
                self.assertEqual(b.evaluate("performance.getEntriesByType('navigation')[0].responseStatus"), 200)
                b.wait_for(shown)
        b.navigate(self.base + "/velk-api/#/s3/buckets")
        self.wait_shown()
        b.evaluate("[...document.querySelectorAll('tr')].find(tr => tr.textContent.includes('photos'))"
                   ".querySelector('button').click()")
        b.wait_for("location.hash.includes('/s3/objects')")
        self.wait_shown()
        self.assertEqual(b.evaluate("document.querySelector('.filter').textContent"), "Filter: bucket = photos")
        b.screenshot("s3-objects")
        self.assertIn("field=bucket&value=photos", b.evaluate("location.hash"))
        self.assertIn('<img src=x onerror=', self.text())
        links = b.evaluate("[...document.querySelectorAll('a')].map(a => [a.textContent, a.getAttribute('href')])")
        self.assertIn(["Download", "/velk-api/s3/object?bucket=photos&key=notes%2Fread+me.txt"], links)
        self.assertIn(["Open in browser", "/s3/photos/notes/read%20me.txt"], links)
        # The page sends no Referer; its links send its origin, a loopback
        # page's, whichever of velk's Hosts they lead to.
        policies = b.evaluate("[...document.querySelectorAll('a[target=_blank]')].map(a => a.referrerPolicy)")
        self.assertTrue(policies)
        self.assertEqual(set(policies), {"origin"})
        status, _, body = self.server.request("GET", "/velk-api/s3/object?bucket=photos&key=notes%2Fread+me.txt")
        self.assertEqual((status, body), (200, b"hello from velk\n" * 10))
        b.evaluate("[...document.querySelectorAll('tr')].find(tr => tr.textContent.includes('read me.txt'))"
                   ".querySelector('button').click()")
        b.wait_for("document.querySelector('pre.preview') && document.querySelector('pre.preview').textContent.startsWith('hello from velk')")
        b.screenshot("s3-preview")
        b.click("Clear filter")
        b.wait_for("location.hash === '#/s3/objects'")
        self.wait_shown()
        self.assertIsNone(b.evaluate("document.querySelector('.filter')"))
        self.assertIsNone(b.evaluate("window.__pwned === undefined ? null : window.__pwned"))
        self.assertEqual(b.script_errors(), [])

    def test_3_dynamodb_items_and_query(self):
        b = self.browser
        b.navigate(self.base + "/velk-api/#/dynamodb/tables")
        self.wait_shown()
        b.click("Items")
        b.wait_for("location.hash.includes('field=table_id') && document.querySelector('.range') && document.querySelector('.range').textContent === '1–3 of 3'")
        b.navigate(self.base + "/velk-api/#/dynamodb/tables")
        self.wait_shown()
        b.click("Query")
        b.wait_for("location.hash.startsWith('#/dynamodb/query')")
        self.wait_shown()
        self.assertEqual(b.evaluate("document.querySelector('main h2').textContent"), "DynamoDB query")
        self.assertEqual(b.evaluate("document.querySelector('#query-table option').textContent"), "people")
        b.evaluate("document.getElementById('query-value').value = 'p1'")
        b.click("Run query")
        b.wait_for("document.querySelector('#query-results .count')")
        self.assertEqual(b.evaluate("document.querySelector('#query-results .count').textContent"), "1 items")
        self.assertIn("Person 1", b.evaluate("document.getElementById('query-results').innerText"))
        b.screenshot("dynamodb-query")
        self.assertEqual(b.script_errors(), [])

    def test_4_activity_views_show_real_rows(self):
        b = self.browser
        self.assertTrue(self.invocation and self.notification and self.delivery,
                        "an invocation, a notification and a delivery were made")
        cases = [
            ("lambda", "invocations", "Lambda invocations", self.invocation[0]["id"], "succeeded"),
            ("s3", "notifications", "S3 notifications", "report.csv", "function:absent"),
            ("events", "deliveries", "EventBridge deliveries", self.delivery[0]["id"], "function:greeter"),
        ]
        b.navigate(self.base + "/velk-api/")
        b.wait_for("document.body.dataset.ready === 'true'")
        for service, log, title, row_text, detail in cases:
            with self.subTest(view=log):
                # Listed with the service's collections, opened by its name.
                self.open_collection(service, log)
                self.assertEqual(b.evaluate("document.querySelector('main h2').textContent"), title)
                self.assertEqual(b.evaluate("document.querySelectorAll('.error').length"), 0, self.text())
                row = b.evaluate(f"[...document.querySelectorAll('table.rows tbody tr')].map(tr => tr.innerText)"
                                 f".find(t => t.includes({json.dumps(row_text)})) || null")
                self.assertIsNotNone(row, self.text())
                self.assertIn(detail, row)
                b.screenshot("activity-" + log)
        self.assertEqual(self.invocation[0]["state"], "succeeded")
        self.assertEqual(b.script_errors(), [])

    def test_5_dot_segment_keys_open_their_own_object(self):
        b = self.browser
        b.navigate(self.base + "/velk-api/#/s3/objects?field=bucket&value=dots")
        self.wait_shown()
        links = b.evaluate("""Object.fromEntries([...document.querySelectorAll('table.rows tbody tr')].map(tr => {
            const cells = [...tr.cells].map(td => td.textContent);
            const key = cells[[...document.querySelectorAll('table.rows thead th')].findIndex(th => th.textContent === 'key')];
            const a = [...tr.querySelectorAll('a')].find(a => a.textContent === 'Open in browser');
            return [key, a.getAttribute('href')];
        }))""")
        self.assertEqual(sorted(links), sorted(DOT_KEYS))
        for key in DOT_KEYS:
            with self.subTest(key=key):
                b.navigate(self.base + links[key])
                b.wait_for("document.body && document.body.innerText.length > 0")
                self.assertEqual(b.evaluate("document.body.innerText").strip(), f"object {key}")
        # The same links over plain HTTP, dot segments kept as sent.
        for key in DOT_KEYS:
            status, _, body = self.server.request("GET", links[key])
            self.assertEqual((status, body), (200, f"object {key}".encode()), links[key])

    def test_6_errors_show_their_message(self):
        b = self.browser
        b.navigate(self.base + "/velk-api/#/kms/keys")
        self.wait_shown()
        self.assertEqual(b.evaluate("document.querySelector('.error').textContent"), "Unknown resource collection")
        b.screenshot("error")

    def test_7_stored_pages_and_other_origins_cannot_act(self):
        b = self.browser
        # Under /s3/ a stored page renders in a sandbox: its script does not run.
        b.navigate(self.base + "/s3/photos/evil.html")
        b.wait_for("document.getElementById('done')")
        self.assertEqual(b.evaluate("document.title"), "untouched")
        b.screenshot("stored-page")
        # A page of another origin (a bucket website) runs, but is refused.
        site = f"http://attacker.s3-website.localhost:{self.server.port}/"
        b.navigate(site)
        b.wait_for("document.title.startsWith('ran:')")
        title = b.evaluate("document.title")
        self.assertNotIn("200", title)
        self.assertEqual(title.split(":")[1].split(",")[2:], ["blocked", "blocked"])
        queues = json.loads(self.server.request("GET", "/velk-api/resources/sqs/queues")[2])
        self.assertEqual(queues["total"], 1, "the server was reset")
        # A name under .localhost is this machine's wherever the page came
        # from (the browser resolves it to the loopback itself): served.
        # Rebound names are refused (test_web_origins.py).
        b.navigate(f"http://rebind.localhost:{self.server.port}/velk-api/resources")
        b.wait_for("document.body && document.body.innerText.length > 0")
        self.assertIn('"service":"sqs"', b.evaluate("document.body.innerText"))
        b.screenshot("rebinding")


if __name__ == "__main__":
    unittest.main()
