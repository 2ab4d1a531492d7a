"""Which requests and web pages reach velk. Every request, of every entry
point, is served only under a Host no remote site can make a browser resolve
here (IP literals, localhost and *.localhost, single labels, *.internal,
amazonaws.com and its names, the --host value, --allow-host names); any
other is refused 403 before anything is read or changed (DNS rebinding: a
rebound page is same-origin with velk and its GETs carry no Origin). A page
of another origin is refused on every service, S3 included, in the service's
own error form; a program (no Origin) and a page served from this machine are
served. The console's object path /s3/{bucket}/{key} takes the console's
guard. A headless Chromium plays the rebound page and the foreign site."""
import json
import os
import tempfile
import unittest

from botocore.exceptions import ClientError

from browser import CHROMIUM, Browser
import h2client
from harness import Server, ServerTestCase, raw_request
from wsclient import HandshakeRefused, WebSocket


FOREIGN = "http://rebind.attacker.example"
ORIGIN_MESSAGE = "velk answers web pages of loopback origins only"
HOST_MESSAGE = "velk serves no request for host"
OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-web-origins")


def auth(service):
    return (f"AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/{service}/aws4_request, "
            "SignedHeaders=host, Signature=0")


# Entry points: (name, method, path, headers, body, status when served).
ENTRY_POINTS = [
    ("SQS ListQueues (JSON)", "POST", "/",
     {"Authorization": auth("sqs"), "X-Amz-Target": "AmazonSQS.ListQueues",
      "Content-Type": "application/x-amz-json-1.0"}, b"{}", 200),
    ("IAM ListRoles (query, GET)", "GET", "/?Action=ListRoles&Version=2010-05-08", {"Authorization": auth("iam")},
     None, 200),
    ("Lambda ListFunctions (REST-JSON)", "GET", "/2015-03-31/functions", {"Authorization": auth("lambda")}, None, 200),
    ("S3 ListBuckets", "GET", "/", {"Authorization": auth("s3")}, None, 200),
    ("S3 GetObject", "GET", "/pics/a.txt", {"Authorization": auth("s3")}, None, 200),
    ("S3 HeadObject", "HEAD", "/pics/a.txt", {"Authorization": auth("s3")}, None, 200),
    ("health", "GET", "/velk-api/health", {}, None, 200),
    ("console page", "GET", "/velk-api/", {}, None, 200),
    ("console listing", "GET", "/velk-api/resources/sqs/queues", {}, None, 200),
    ("console object", "GET", "/s3/pics/a.txt", {}, None, 200),
    ("HTTP routes", "GET", "/velk-http/none", {}, None, 404),
]

# What a refused request would have changed.
WRITES = [
    ("SQS CreateQueue", "POST", "/",
     {"Authorization": auth("sqs"), "X-Amz-Target": "AmazonSQS.CreateQueue",
      "Content-Type": "application/x-amz-json-1.0"}, b'{"QueueName":"planted"}'),
    ("SNS CreateTopic (GET)", "GET", "/?Action=CreateTopic&Name=planted&Version=2010-03-31",
     {"Authorization": auth("sns")}, None),
    ("S3 PutObject", "PUT", "/pics/planted.txt", {"Authorization": auth("s3")}, b"planted"),
    ("S3 DeleteObject", "DELETE", "/pics/a.txt", {"Authorization": auth("s3")}, None),
    ("S3 DeleteObjects", "POST", "/pics?delete", {"Authorization": auth("s3"), "Content-Type": "application/xml"},
     b"<Delete><Object><Key>a.txt</Key></Object></Delete>"),
    ("reset", "POST", "/velk-api/reset", {}, None),
]

SERVED_HOSTS = ["127.0.0.1:{port}", "[::1]:{port}", "localhost:{port}", "s3.localhost:{port}", "velk:{port}",
                "host.docker.internal:{port}", "s3.amazonaws.com:{port}", "sqs.us-east-1.amazonaws.com"]
REFUSED_HOSTS = ["evil.test:{port}", "localhost.evil.test:{port}", "127.0.0.1.evil.test:{port}",
                 "s3.amazonaws.com.evil.test:{port}", "velk.internal.evil.test", "dev.example.test"]


def h2_request(port, authority, method, path, headers, body=None):
    """One request over HTTP/2 with prior knowledge: (status, body)."""
    fields = [(":method", method), (":scheme", "http"), (":authority", authority), (":path", path)]
    fields += [(k.lower(), v) for k, v in headers.items()]
    return h2client.exchange(port, fields, body)


class Fixture:
    """A queue, a bucket with one object, a WebSocket API: what the refused
    requests must leave as it is."""

    @staticmethod
    def make(server):
        server.client("secretsmanager").create_secret(Name="db", SecretString="hunter2-secret-value")
        server.client("sqs").create_queue(QueueName="present")
        s3 = server.client("s3")
        s3.create_bucket(Bucket="pics")
        s3.put_object(Bucket="pics", Key="a.txt", Body=b"object body")
        api = server.client("apigatewayv2")
        api_id = api.create_api(Name="ws", ProtocolType="WEBSOCKET",
                                RouteSelectionExpression="$request.body.a")["ApiId"]
        api.create_stage(ApiId=api_id, StageName="dev", AutoDeploy=True)
        return api_id

    @staticmethod
    def assert_unchanged(test, server):
        urls = server.client("sqs").list_queues().get("QueueUrls", [])
        test.assertEqual([u.rsplit("/", 1)[1] for u in urls], ["present"])
        test.assertEqual(server.client("sns").list_topics()["Topics"], [])
        s3 = server.client("s3")
        test.assertEqual([o["Key"] for o in s3.list_objects_v2(Bucket="pics")["Contents"]], ["a.txt"])
        test.assertEqual(s3.get_object(Bucket="pics", Key="a.txt")["Body"].read(), b"object body")


class HostRuleTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.api_id = Fixture.make(cls.server)

    def socket_paths(self):
        return ["/mqtt", "/velk-api/ws", "/velk-api/iot/ws", f"/{self.api_id}/dev"]

    def test_every_entry_point_under_each_host(self):
        port = self.server.port
        for template in SERVED_HOSTS + REFUSED_HOSTS:
            host = template.format(port=port)
            served = template in SERVED_HOSTS
            for name, method, path, headers, body, status in ENTRY_POINTS:
                with self.subTest(host=host, entry=name):
                    got, _, data = self.server.request(method, path, {**headers, "Host": host}, body)
                    if served:
                        self.assertEqual(got, status, data[:300])
                    else:
                        self.assertEqual(got, 403, data[:300])
                        self.assertNotIn(b"object body", data)
                        if method != "HEAD":
                            self.assertIn(HOST_MESSAGE.encode(), data)
                            self.assertIn(f"--allow-host {host.split(':')[0]}".encode(), data)
            for path in self.socket_paths():
                with self.subTest(host=host, socket=path):
                    if served:
                        WebSocket(port, path, host=host).close()
                    else:
                        with self.assertRaises(HandshakeRefused) as e:
                            WebSocket(port, path, host=host)
                        self.assertEqual(e.exception.status, 403)
                        self.assertIn(b"--allow-host", e.exception.body)

    def test_aws_calls_are_refused_in_the_services_own_error_form(self):
        host = f"evil.test:{self.server.port}"
        _, method, path, headers, body, _ = ENTRY_POINTS[0]
        status, hdrs, data = self.server.request(method, path, {**headers, "Host": host}, body)
        self.assertEqual((status, hdrs["content-type"]), (403, "application/x-amz-json-1.0"))
        self.assertEqual(json.loads(data)["__type"], "AccessDenied")
        status, hdrs, data = self.server.request("GET", "/pics/a.txt", {"Authorization": auth("s3"), "Host": host})
        self.assertEqual((status, hdrs["content-type"]), (403, "application/xml"))
        self.assertIn(b"<Code>AccessDenied</Code>", data)
        # boto3 shows the reason.
        client = self.server.client("iam")
        client.meta.events.register("before-sign", lambda request, **_: request.headers.__setitem__("Host", host))
        with self.assertRaises(ClientError) as e:
            client.list_roles()
        self.assertEqual(e.exception.response["Error"]["Code"], "AccessDenied")
        self.assertIn('host "evil.test"', e.exception.response["Error"]["Message"])
        self.assertIn("--allow-host evil.test", e.exception.response["Error"]["Message"])

    def test_nothing_is_changed_under_a_refused_host(self):
        port = self.server.port
        for template in REFUSED_HOSTS:
            host = template.format(port=port)
            for name, method, path, headers, body in WRITES:
                with self.subTest(host=host, write=name):
                    status, _, data = self.server.request(method, path, {**headers, "Host": host}, body)
                    self.assertEqual(status, 403, data[:300])
        # A website's host too.
        status, _, _ = self.server.request("GET", "/a.txt", {"Host": f"pics.s3-website.evil.test:{port}"})
        self.assertEqual(status, 403)
        Fixture.assert_unchanged(self, self.server)

    def test_http2_authority_is_the_host(self):
        port = self.server.port
        for authority, want in ((f"127.0.0.1:{port}", 200), (f"velk:{port}", 200), (f"evil.test:{port}", 403)):
            for name, method, path, headers, body, _ in (ENTRY_POINTS[0], ENTRY_POINTS[4], ENTRY_POINTS[6]):
                with self.subTest(authority=authority, entry=name):
                    status, data = h2_request(port, authority, method, path, headers, body)
                    self.assertEqual(status, want, data[:300])
                    if want == 403:
                        self.assertIn(b"--allow-host evil.test", data)
        status, _ = h2_request(port, f"evil.test:{port}", *WRITES[0][1:])
        self.assertEqual(status, 403)
        Fixture.assert_unchanged(self, self.server)

    def test_a_request_without_host_is_served(self):
        # HTTP/1.0 needs no Host; nothing a browser sends goes without one.
        status, _, body = raw_request(self.server.port, b"GET /velk-api/health HTTP/1.0\r\n\r\n")
        self.assertEqual(status, 200, body)
        status, _, body = raw_request(
            self.server.port,
            f"GET /?Action=ListRoles&Version=2010-05-08 HTTP/1.0\r\nAuthorization: {auth('iam')}\r\n\r\n".encode())
        self.assertEqual(status, 200, body)


class AllowHostTest(unittest.TestCase):
    def check(self, server, served, refused):
        for host in served + refused:
            want = 200 if host in served else 403
            for name, method, path, headers, body, _ in (ENTRY_POINTS[1], ENTRY_POINTS[6]):
                with self.subTest(host=host, entry=name):
                    status, _, data = server.request(method, path, {**headers, "Host": host}, body)
                    self.assertEqual(status, want, data[:300])
            with self.subTest(host=host, socket="/mqtt"):
                if want == 200:
                    WebSocket(server.port, "/mqtt", host=host).close()
                else:
                    with self.assertRaises(HandshakeRefused):
                        WebSocket(server.port, "/mqtt", host=host)

    def test_names_and_wildcards(self):
        served = ["velk.lan:1", "app.example.test", "a.b.example.test:5070", "localhost"]
        refused = ["example.test", "xexample.test", "velk.lan.evil.test", "evil.test"]
        with Server("--allow-host", "*.example.test", "--allow-host", "velk.lan") as server:
            self.check(server, served, refused)
        # The environment's form: names separated by commas.
        with Server(env={"VELK_ALLOW_HOST": "*.example.test,velk.lan"}) as server:
            self.check(server, served, refused)

    def test_a_star_turns_the_check_off(self):
        with Server("--allow-host", "*") as server:
            self.check(server, ["evil.test:1", "rebind.attacker.example", "velk"], [])
            # The Origin rule stays.
            status, _, _ = server.request("GET", "/?Action=ListRoles&Version=2010-05-08",
                                          {"Authorization": auth("iam"), "Origin": FOREIGN})
            self.assertEqual(status, 403)

    def test_a_bad_name_stops_start_up(self):
        server = Server("--allow-host", "velk.lan:5070")
        self.addCleanup(server.close)
        with self.assertRaises(RuntimeError) as e:
            server.start()
        self.assertIn("expected a host name, *.NAME or *, got `velk.lan:5070`", str(e.exception))


class WebOriginsTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        Fixture.make(cls.server)

    def client(self, service, headers):
        """A boto3 client that sends `headers` with every call (as a page's
        fetch would carry its Origin and the Host it was served under)."""
        c = self.server.client(service)

        def add(request, **_):
            for k, v in headers.items():
                if k in request.headers:
                    del request.headers[k]
                request.headers[k] = v
        c.meta.events.register("before-send", add)
        return c

    def refused(self, call, message=ORIGIN_MESSAGE):
        with self.assertRaises(ClientError) as e:
            call()
        err = e.exception.response
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 403)
        self.assertEqual(err["Error"]["Code"], "AccessDenied")
        self.assertIn(message, err["Error"]["Message"])

    def test_a_foreign_page_is_refused_in_each_protocol(self):
        port = self.server.port
        for headers, message in (({"Origin": FOREIGN, "Host": f"rebind.attacker.example:{port}"}, HOST_MESSAGE),
                                 ({"Origin": FOREIGN}, ORIGIN_MESSAGE), ({"Origin": "null"}, ORIGIN_MESSAGE),
                                 ({"Origin": f"http://velk:{port}", "Host": f"velk:{port}"}, ORIGIN_MESSAGE)):
            with self.subTest(headers=headers):
                # JSON (Secrets Manager, SQS), query (SNS, IAM), REST-JSON
                # (Lambda) and REST-XML (S3).
                self.refused(lambda: self.client("secretsmanager", headers).get_secret_value(SecretId="db"), message)
                self.refused(lambda: self.client("sqs", headers).list_queues(), message)
                self.refused(lambda: self.client("sns", headers).list_topics(), message)
                self.refused(lambda: self.client("iam", headers).list_roles(), message)
                self.refused(lambda: self.client("lambda", headers).list_functions(), message)
                self.refused(lambda: self.client("s3", headers).get_object(Bucket="pics", Key="a.txt"), message)
        # Nothing was changed either.
        self.refused(lambda: self.client("sqs", {"Origin": FOREIGN}).create_queue(QueueName="planted"))
        self.refused(lambda: self.client("s3", {"Origin": FOREIGN}).delete_object(Bucket="pics", Key="a.txt"))
        self.refused(lambda: self.client("s3", {"Origin": "https://app.example"}).put_object(
            Bucket="pics", Key="planted.txt", Body=b"x"))
        Fixture.assert_unchanged(self, self.server)
        # The raw answer is the service's own JSON error.
        status, _, body = self.server.request(
            "POST", "/", {"Origin": FOREIGN, "X-Amz-Target": "secretsmanager.GetSecretValue",
                          "Content-Type": "application/x-amz-json-1.1",
                          "Authorization": auth("secretsmanager")},
            body=b'{"SecretId":"db"}')
        self.assertEqual(status, 403)
        self.assertNotIn(b"hunter2", body)
        self.assertEqual(json.loads(body)["__type"], "AccessDenied")
        # A loopback Origin beside a foreign one does not let the page in.
        payload = b'{"SecretId":"db"}'
        head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n"
                f"Origin: {FOREIGN}\r\nX-Amz-Target: secretsmanager.GetSecretValue\r\n"
                "Content-Type: application/x-amz-json-1.1\r\n"
                f"Authorization: {auth('secretsmanager')}\r\nContent-Length: {len(payload)}\r\nConnection: close\r\n\r\n")
        status, _, body = raw_request(self.server.port, head.encode(), payload)
        self.assertEqual(status, 403, body)
        self.assertNotIn(b"hunter2", body)

    def test_programs_and_loopback_pages_are_served(self):
        port = self.server.port
        for headers in ({}, {"Host": f"velk:{port}"}, {"Host": f"host.docker.internal:{port}"},
                        {"Host": f"192.168.1.20:{port}"}, {"Origin": "http://localhost:3000"},
                        {"Origin": f"http://127.0.0.1:{port}", "Host": f"127.0.0.1:{port}"},
                        {"Origin": "http://[::1]:8080"}):
            with self.subTest(headers=headers):
                got = self.client("secretsmanager", headers).get_secret_value(SecretId="db")
                self.assertEqual(got["SecretString"], "hunter2-secret-value")
                urls = self.client("sqs", headers).list_queues()["QueueUrls"]
                self.assertIn("present", [u.rsplit("/", 1)[1] for u in urls])
                got = self.client("s3", headers).get_object(Bucket="pics", Key="a.txt")
                self.assertEqual(got["Body"].read(), b"object body")

    def test_s3_takes_the_origin_rule(self):
        # The request a foreign page's fetch(url, {mode: "no-cors", method:
        # "POST"}) makes: query credentials route it to S3.
        query = ("delete&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=test%2F20240101%2Fus-east-1%2Fs3%2F"
                 "aws4_request&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=0")
        delete = b"<Delete><Object><Key>a.txt</Key></Object></Delete>"
        for origin in (FOREIGN, "https://app.example", "null"):
            with self.subTest(origin=origin):
                status, hdrs, body = self.server.request(
                    "POST", f"/pics?{query}", {"Origin": origin, "Content-Type": "text/plain"}, delete)
                self.assertEqual((status, hdrs["content-type"]), (403, "application/xml"), body)
                self.assertIn(b"<Code>AccessDenied</Code>", body)
        Fixture.assert_unchanged(self, self.server)

    def test_console_object_path_takes_the_console_guard(self):
        port = self.server.port
        for headers in ({"Host": f"rebind.attacker.example:{port}", "Origin": f"{FOREIGN}:{port}"},
                        {"Host": f"rebind.attacker.example:{port}"}, {"Origin": FOREIGN},
                        {"Origin": "http://localhost:3000"}):
            with self.subTest(headers=headers):
                status, _, body = self.server.request("GET", "/s3/pics/a.txt", headers)
                self.assertEqual(status, 403, body)
                self.assertNotIn(b"object body", body)
                # The console's JSON endpoints answer the same.
                status, _, _ = self.server.request("GET", "/velk-api/resources/s3/objects", headers)
                self.assertEqual(status, 403)
        for headers in ({}, {"Host": f"localhost:{port}"}, {"Host": f"velk:{port}"},
                        {"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}"}):
            with self.subTest(headers=headers):
                status, _, body = self.server.request("GET", "/s3/pics/a.txt", headers)
                self.assertEqual((status, body), (200, b"object body"))


# The page's script: every read, write and socket a rebound page (same-origin
# with velk under evil.test) and a foreign site (a no-cors POST to the
# loopback address) would try. It reports what it could read or open.
PAGE_SCRIPT = """(async () => {
  const auth = s => `AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/${s}/aws4_request, SignedHeaders=host, Signature=0`;
  const out = {reads: {}, writes: {}, sockets: {}};
  const reads = {
    roles: ["GET", "/?Action=ListRoles&Version=2010-05-08", {Authorization: auth("iam")}],
    functions: ["GET", "/2015-03-31/functions", {Authorization: auth("lambda")}],
    apis: ["GET", "/v2/apis", {Authorization: auth("apigateway")}],
    buckets: ["GET", "/", {Authorization: auth("s3")}],
    objects: ["GET", "/pics?list-type=2", {Authorization: auth("s3")}],
    object: ["GET", "/pics/a.txt", {Authorization: auth("s3")}],
    head: ["HEAD", "/pics/a.txt", {Authorization: auth("s3")}],
    unsigned_object: ["GET", "/pics/a.txt", {}],
    secret: ["POST", "/", {Authorization: auth("secretsmanager"), "X-Amz-Target": "secretsmanager.GetSecretValue",
                           "Content-Type": "application/x-amz-json-1.1"}, '{"SecretId":"db"}'],
    console: ["GET", "/velk-api/resources/s3/objects", {}],
    console_object: ["GET", "/s3/pics/a.txt", {}],
    health: ["GET", "/velk-api/health", {}],
    trace: ["GET", "/velk-api/trace", {}],
  };
  for (const [name, [method, path, headers, body]] of Object.entries(reads)) {
    try {
      const r = await fetch(path, {method, headers, body});
      out.reads[name] = [r.status, await r.text()];
    } catch (e) { out.reads[name] = [0, String(e)]; }
  }
  const writes = {
    topic: ["GET", "/?Action=CreateTopic&Name=planted&Version=2010-03-31", {Authorization: auth("sns")}],
    queue: ["POST", "/", {Authorization: auth("sqs"), "X-Amz-Target": "AmazonSQS.CreateQueue",
                          "Content-Type": "application/x-amz-json-1.0"}, '{"QueueName":"planted"}'],
    put: ["PUT", "/pics/planted.txt", {Authorization: auth("s3")}, "planted"],
    delete: ["DELETE", "/pics/a.txt", {Authorization: auth("s3")}],
    reset: ["POST", "/velk-api/reset", {}],
  };
  for (const [name, [method, path, headers, body]] of Object.entries(writes)) {
    try { out.writes[name] = (await fetch(path, {method, headers, body})).status; }
    catch (e) { out.writes[name] = String(e); }
  }
  // A foreign site's no-cors POST to the loopback address: opaque, but sent.
  const query = "delete&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=test%2F20240101%2Fus-east-1%2Fs3%2Faws4_request" +
                "&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=0";
  try {
    const r = await fetch(`http://127.0.0.1:${location.port}/pics?${query}`,
                          {mode: "no-cors", method: "POST", body: "<Delete><Object><Key>a.txt</Key></Object></Delete>"});
    out.writes.no_cors_delete = r.type;
  } catch (e) { out.writes.no_cors_delete = String(e); }
  const sockets = [`ws://${location.host}/mqtt`, `ws://${location.host}/velk-api/ws`,
                   `ws://${location.host}/velk-api/iot/ws`, `ws://${location.host}/API/dev`,
                   `ws://127.0.0.1:${location.port}/mqtt`, `ws://127.0.0.1:${location.port}/velk-api/ws`];
  await Promise.all(sockets.map(url => new Promise(resolve => {
    const ws = new WebSocket(url, url.endsWith("/mqtt") ? ["mqtt"] : []);
    ws.onopen = () => { out.sockets[url] = "open"; ws.close(); resolve(); };
    ws.onclose = () => { if (!out.sockets[url]) out.sockets[url] = "refused"; resolve(); };
  })));
  return JSON.stringify(out);
})()"""


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class BrowserPagesTest(unittest.TestCase):
    def test_a_rebound_page_reads_nothing_and_opens_no_socket(self):
        with Server() as server:
            api_id = Fixture.make(server)
            role = server.client("iam").create_role(RoleName="admin-role", AssumeRolePolicyDocument="{}")
            self.assertTrue(role["Role"]["Arn"])
            browser = Browser(OUTPUT, ["--host-resolver-rules=MAP evil.test 127.0.0.1"])
            try:
                # evil.test now resolves to this machine: the page is
                # same-origin with velk, and its GETs carry no Origin.
                page = f"http://evil.test:{server.port}/"
                browser.navigate(page)
                self.assertEqual(browser.evaluate("location.href"), page)
                result = json.loads(browser.evaluate(PAGE_SCRIPT.replace("/API/", f"/{api_id}/")))
            finally:
                browser.stop()
            for name, (status, text) in result["reads"].items():
                with self.subTest(read=name):
                    self.assertEqual(status, 403, text[:300])
                    for secret in ("admin-role", "object body", "hunter2", "pics", "present", '"services"'):
                        self.assertNotIn(secret, text)
            for name, status in result["writes"].items():
                with self.subTest(write=name):
                    self.assertEqual(status, "opaque" if name == "no_cors_delete" else 403)
            self.assertEqual(len(result["sockets"]), 6, result["sockets"])
            for url, state in result["sockets"].items():
                with self.subTest(socket=url):
                    self.assertEqual(state, "refused")
            Fixture.assert_unchanged(self, server)
            self.assertEqual([r["RoleName"] for r in server.client("iam").list_roles()["Roles"]], ["admin-role"])

    def test_a_loopback_page_of_another_origin_sends_but_reads_nothing(self):
        # velk sends no CORS headers, whatever a bucket's CORS rules say: a
        # page of another origin on this machine (here http://127.0.0.1:PORT
        # calling http://localhost:PORT) gets no AWS answer to read, and an
        # SDK's request fails at its preflight; simple requests are sent and
        # WebSockets open.
        with Server() as server:
            Fixture.make(server)
            server.client("s3").put_bucket_cors(Bucket="pics", CORSConfiguration={"CORSRules": [
                {"AllowedOrigins": ["*"], "AllowedMethods": ["GET", "POST"], "AllowedHeaders": ["*"]}]})
            browser = Browser(OUTPUT)
            try:
                browser.navigate(f"http://127.0.0.1:{server.port}/velk-api/health")
                result = json.loads(browser.evaluate(LOOPBACK_SCRIPT.replace("PORT", str(server.port))))
            finally:
                browser.stop()
            self.assertEqual(result["sdk_call"], "TypeError")
            self.assertEqual(result["presigned_get"], "TypeError")
            self.assertEqual(result["health"], "TypeError")
            self.assertEqual(result["no_cors_delete"], "opaque")
            self.assertEqual(result["socket"], "ready")
            # The no-cors POST was served: the object is gone.
            self.assertNotIn("Contents", server.client("s3").list_objects_v2(Bucket="pics"))


LOOPBACK_SCRIPT = """(async () => {
  const other = "http://localhost:PORT";
  const query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=test%2F20240101%2Fus-east-1%2Fs3%2Faws4_request" +
                "&X-Amz-Date=20240101T000000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=0";
  const outcome = async p => { try { const r = await p; return r.type === "opaque" ? "opaque" : r.status; }
                               catch (e) { return e.name; } };
  const out = {};
  out.sdk_call = await outcome(fetch(other + "/", {method: "POST", body: "{}", headers: {
    "X-Amz-Target": "AmazonSQS.ListQueues", "Content-Type": "application/x-amz-json-1.0",
    Authorization: "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/aws4_request, SignedHeaders=host, Signature=0"}}));
  out.presigned_get = await outcome(fetch(other + "/pics/a.txt?" + query));
  out.health = await outcome(fetch(other + "/velk-api/health"));
  out.no_cors_delete = await outcome(fetch(other + "/pics?delete&" + query, {mode: "no-cors", method: "POST",
    body: "<Delete><Object><Key>a.txt</Key></Object></Delete>"}));
  out.socket = await new Promise(resolve => {
    const ws = new WebSocket("ws://localhost:PORT/velk-api/ws");
    ws.onmessage = m => { resolve(JSON.parse(m.data).type); ws.close(); };
    ws.onclose = () => resolve("closed");
  });
  return JSON.stringify(out);
})()"""


if __name__ == "__main__":
    unittest.main()
