"""The parts of a request that tell a browser's from a program's, with raw
clients: the Host forms HTTP/1.1 and HTTP/2 answer 400 (none, an empty one,
two; a host field other than :authority) and the absolute-form target's
authority as the Host; the query protocol by GET, which for a browser runs
only what reads, for a program everything; the Fetch Metadata rule on AWS
calls, S3 included; *.localhost origins; --allow-host and VELK_ALLOW_HOST
together."""
import http.client
import json
import re
import shutil
import subprocess
import unittest
import urllib.parse

import h2client
from harness import REGION, Server, ServerTestCase, raw_exchange, raw_request


NGHTTP = shutil.which("nghttp")
BROWSER_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"


def auth(service):
    return (f"AWS4-HMAC-SHA256 Credential=test/20240101/{REGION}/{service}/aws4_request, "
            "SignedHeaders=host, Signature=0")


def query_credential(service):
    return "X-Amz-Credential=" + urllib.parse.quote(f"AKIDEXAMPLE/20261228/{REGION}/{service}/aws4_request", safe="")


class HostFormsTest(ServerTestCase):
    def test_http1_host_forms(self):
        port = self.server.port
        here = f"127.0.0.1:{port}"
        health = "/velk-api/health"
        roles = "/?Action=ListRoles&Version=2010-05-08"
        # (label, request line and fields, status)
        cases = [
            ("one Host", f"GET {health} HTTP/1.1\r\nHost: {here}\r\n", 200),
            ("no Host", f"GET {health} HTTP/1.1\r\n", 400),
            ("an empty Host", f"GET {health} HTTP/1.1\r\nHost: \r\n", 400),
            ("two equal Hosts", f"GET {health} HTTP/1.1\r\nHost: {here}\r\nHost: {here}\r\n", 400),
            ("two Hosts", f"GET {health} HTTP/1.1\r\nHost: {here}\r\nHost: evil.example\r\n", 400),
            ("two Hosts, an AWS call", f"GET {roles} HTTP/1.1\r\nHost: {here}\r\nHost: {here}\r\n"
                                       f"Authorization: {auth('iam')}\r\n", 400),
            ("no Host, an AWS call", f"GET {roles} HTTP/1.1\r\nAuthorization: {auth('iam')}\r\n", 400),
            ("HTTP/1.0 without Host", f"GET {health} HTTP/1.0\r\n", 200),
            ("HTTP/1.0 without Host, an AWS call", f"GET {roles} HTTP/1.0\r\nAuthorization: {auth('iam')}\r\n", 200),
            ("HTTP/1.0, two Hosts", f"GET {health} HTTP/1.0\r\nHost: {here}\r\nHost: {here}\r\n", 400),
            ("absolute form of a foreign name", f"GET http://evil.example:{port}{health} HTTP/1.1\r\nHost: {here}\r\n",
             403),
            ("absolute form of a foreign name, an AWS call",
             f"GET http://evil.example:{port}{roles} HTTP/1.1\r\nHost: {here}\r\n"
             f"Authorization: {auth('iam')}\r\n", 403),
            ("absolute form of this machine", f"GET http://{here}{health} HTTP/1.1\r\nHost: evil.example\r\n", 200),
            ("absolute form without a host", f"GET http:///velk-api/health HTTP/1.1\r\nHost: {here}\r\n", 400),
        ]
        for label, head, want in cases:
            with self.subTest(label):
                status, _, body = raw_request(port, (head + "Connection: close\r\n\r\n").encode())
                self.assertEqual(status, want, body[:300])
                if want == 403:
                    self.assertIn(b"evil.example", body)

    def test_http2_authority_is_the_host(self):
        port = self.server.port
        here = f"127.0.0.1:{port}"
        evil = f"evil.example:{port}"

        def request(authority=None, host=(), path="/velk-api/health", headers=()):
            fields = [(":method", "GET"), (":scheme", "http"), (":path", path)]
            if authority is not None:
                fields.append((":authority", authority))
            fields += [("host", h) for h in host] + list(headers)
            return fields
        roles = "/?Action=ListRoles&Version=2010-05-08"
        cases = [
            (":authority", request(here), 200),
            (":authority and the same host", request(here, [here]), 200),
            (":authority and the same host in other letters", request(f"LocalHost:{port}", [f"localhost:{port}"]),
             200),
            ("host without :authority", request(host=[here]), 200),
            ("a foreign :authority", request(evil), 403),
            ("a foreign :authority, this machine's host", request(evil, [here]), 400),
            ("this machine's :authority, a foreign host", request(here, [evil]), 400),
            ("a foreign :authority, an AWS call",
             request(evil, [here], roles, [("authorization", auth("iam"))]), 400),
            ("two hosts without :authority", request(host=[here, here]), 400),
        ]
        for label, fields, want in cases:
            with self.subTest(label):
                status, body = h2client.exchange(port, fields)
                if want == 400:
                    self.assertIn(status, (400, "reset"), body[:300])
                else:
                    self.assertEqual(status, want, body[:300])

    @unittest.skipUnless(NGHTTP, "nghttp is not installed (scripts/setup installs nghttp2-client)")
    def test_nghttp_with_another_host_than_authority(self):
        port = self.server.port
        out = subprocess.run([NGHTTP, "-v", "-H", f":authority: evil.example:{port}", "-H", f"host: 127.0.0.1:{port}",
                              f"http://127.0.0.1:{port}/velk-api/resources"], capture_output=True, timeout=60)
        text = out.stdout.decode(errors="replace")
        self.assertNotIn(":status: 200", text)
        self.assertTrue(":status: 400" in text or "RST_STREAM" in text, text[-2000:])


class QueryGetTest(ServerTestCase):
    """The query protocol by GET: for a browser (any marker) only what
    reads; for a program every operation."""

    def state(self):
        s = self.server
        return (sorted(t["TopicArn"].rsplit(":", 1)[1] for t in s.client("sns").list_topics()["Topics"]),
                sorted(u["UserName"] for u in s.client("iam").list_users()["Users"]),
                sorted(st["StackName"] for st in s.client("cloudformation").list_stacks()["StackSummaries"]
                       if st["StackStatus"] != "DELETE_COMPLETE"))

    def writes(self, tag):
        template = urllib.parse.quote(json.dumps({"Resources": {"T": {"Type": "AWS::SNS::Topic"}}}), safe="")
        return [
            ("SNS CreateTopic", f"/?Action=CreateTopic&Name=t-{tag}&Version=2010-03-31&{query_credential('sns')}"),
            ("IAM CreateUser", f"/?Action=CreateUser&UserName=u-{tag}&Version=2010-05-08&{query_credential('iam')}"),
            ("STS AssumeRole", "/?Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdev"
                               f"&RoleSessionName=ss&Version=2011-06-15&{query_credential('sts')}"),
            ("STS GetSessionToken", f"/?Action=GetSessionToken&Version=2011-06-15&{query_credential('sts')}"),
            ("CloudFormation CreateStack", f"/?Action=CreateStack&StackName=s-{tag}&TemplateBody={template}"
                                           f"&Version=2010-05-15&{query_credential('cloudformation')}"),
        ]

    def test_a_browsers_get_runs_no_write(self):
        before = self.state()
        markers = [{"User-Agent": BROWSER_UA}, {"Referer": "http://192.168.1.20:8080/"},
                   {"Referer": "http://localhost:3000/"}, {"Sec-Fetch-Dest": "image"},
                   {"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate"}]
        for i, headers in enumerate(markers):
            for method in ("GET", "HEAD"):
                for label, path in self.writes(f"{method}{i}"):
                    with self.subTest(markers=headers, method=method, write=label):
                        status, hdrs, body = self.server.request(method, path, headers)
                        self.assertEqual(status, 403, body[:300])
                        if method == "GET":
                            self.assertIn(b"<Code>AccessDenied</Code>", body)
                            self.assertIn(b"only operations that read", body)
            # Routed by the Host's first label, without a credential.
            with self.subTest(markers=headers, host="sns.localhost"):
                status, _, body = self.server.request(
                    "GET", f"/?Action=CreateTopic&Name=h{i}&Version=2010-03-31",
                    {**headers, "Host": f"sns.localhost:{self.server.port}"})
                self.assertEqual(status, 403, body[:300])
        self.assertEqual(self.state(), before)

    def test_a_browsers_get_reads(self):
        s = self.server
        s.client("iam").create_user(UserName="reader")
        reads = [f"/?Action=ListTopics&Version=2010-03-31&{query_credential('sns')}",
                 f"/?Action=GetUser&UserName=reader&Version=2010-05-08&{query_credential('iam')}",
                 f"/?Action=GetCallerIdentity&Version=2011-06-15&{query_credential('sts')}",
                 f"/?Action=DescribeStacks&Version=2010-05-15&{query_credential('cloudformation')}"]
        for path in reads:
            for headers in ({"User-Agent": BROWSER_UA}, {"Referer": "http://localhost:3000/"}):
                with self.subTest(path=path, headers=headers):
                    status, _, body = s.request("GET", path, headers)
                    self.assertEqual(status, 200, body[:300])

    def test_a_program_keeps_every_operation_by_get(self):
        before = self.state()
        for label, path in self.writes("program"):
            with self.subTest(write=label):
                status, _, body = self.server.request("GET", path, {"User-Agent": "Boto3/1.34 md/Botocore#1.34"})
                self.assertEqual(status, 200, body[:300])
        status, _, body = self.server.request("GET", "/?Action=CreateTopic&Name=by-host&Version=2010-03-31",
                                              {"Host": f"sns.localhost:{self.server.port}"})
        self.assertEqual(status, 200, body[:300])
        topics, users, stacks = self.state()
        # (The stack's own topic is there too.)
        self.assertTrue({"by-host", "t-program"} <= set(topics) - set(before[0]), topics)
        self.assertEqual(users, sorted(before[1] + ["u-program"]))
        self.assertIn("s-program", stacks)


def error_of(body):
    """An AWS error's code and message, without the request id that differs
    from one answer to the next."""
    text = body.decode(errors="replace")
    return re.findall(r"<Code>([^<]*)</Code>", text), re.findall(r"<Message>([^<]*)</Message>", text)


class UnmarkedHostsTest(ServerTestCase):
    """A browser sends no Fetch Metadata under 0.0.0.0, [::] or an
    IPv4-mapped address, which all reach velk on 127.0.0.1: a browser's
    request without it there is another site's, unless its Referer is a
    loopback page. Programs are served under every Host."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.server
        s3 = s.client("s3")
        s3.create_bucket(Bucket="pics")
        s3.put_object(Bucket="pics", Key="a.txt", Body=b"object body")
        s.client("sns").create_topic(Name="present")
        s.client("iam").create_user(UserName="present")
        cfn = s.client("cloudformation")
        cfn.create_stack(StackName="kept", TemplateBody=json.dumps(
            {"Resources": {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "kept"}}}}))
        cfn.get_waiter("stack_create_complete").wait(StackName="kept", WaiterConfig={"Delay": 1, "MaxAttempts": 120})

    def probes(self, name):
        topic = urllib.parse.quote(f"arn:aws:sns:{REGION}:123456789012:{name}", safe="")
        return {
            "object": f"/pics/{'a.txt' if name == 'present' else 'none.txt'}?{query_credential('s3')}",
            "topic": f"/?Action=GetTopicAttributes&TopicArn={topic}&Version=2010-03-31&{query_credential('sns')}",
            "user": f"/?Action=GetUser&UserName={name}&Version=2010-05-08&{query_credential('iam')}",
            "stack": f"/?Action=DescribeStacks&StackName={'kept' if name == 'present' else name}"
                     f"&Version=2010-05-15&{query_credential('cloudformation')}",
        }

    def test_a_browser_gets_the_same_refusal_for_what_exists_and_what_does_not(self):
        port = self.server.port
        for host in (f"0.0.0.0:{port}", f"[::ffff:127.0.0.1]:{port}", f"[::ffff:7f00:1]:{port}", f"[::]:{port}",
                     "0.0.0.0"):
            for marks in ({"User-Agent": BROWSER_UA}, {"Referer": "http://evil.example/"},
                          {"User-Agent": BROWSER_UA, "Referer": "http://evil.example/attack"}):
                present, missing = self.probes("present"), self.probes("missing")
                for kind in present:
                    with self.subTest(host=host, marks=marks, kind=kind):
                        got = [self.server.request("GET", path[kind], {**marks, "Host": host})
                               for path in (present, missing)]
                        for status, headers, body in got:
                            self.assertEqual(status, 403, body[:300])
                            self.assertIn(b"without an Origin under host", body)
                            self.assertNotIn(b"object body", body)
                        self.assertEqual(error_of(got[0][2]), error_of(got[1][2]))
                        self.assertEqual(error_of(got[0][2])[0], ["AccessDenied"])
        # The server's own routes and the console, likewise.
        for path in ("/velk-api/", "/velk-api/health", "/velk-api/s3/object?bucket=pics&key=a.txt"):
            status, headers, body = self.server.request("GET", path, {"User-Agent": BROWSER_UA,
                                                                       "Host": f"0.0.0.0:{port}"})
            self.assertEqual(status, 403, (path, body[:300]))
            self.assertIn(f"http://127.0.0.1:{port}".encode(), body)
            self.assertEqual(headers.get("content-security-policy"), "frame-ancestors 'none'")

    def test_programs_pages_of_this_machine_and_browsers_elsewhere_are_served(self):
        port = self.server.port
        present = self.probes("present")
        served = [
            # Programs, under every Host.
            ({"User-Agent": "Boto3/1.34 md/Botocore#1.34", "Host": f"0.0.0.0:{port}"}),
            ({"Host": f"[::ffff:127.0.0.1]:{port}"}),
            # A page of this machine says so in its Referer.
            ({"User-Agent": BROWSER_UA, "Referer": "http://localhost:3000/", "Host": f"0.0.0.0:{port}"}),
            # Under the Hosts browsers send Fetch Metadata to, what was sent
            # without it is a program's or the browser's own.
            ({"User-Agent": BROWSER_UA, "Host": f"127.0.0.1:{port}"}),
            ({"User-Agent": BROWSER_UA, "Host": f"localhost:{port}"}),
            # A browser on another machine sends none to a LAN address.
            ({"User-Agent": BROWSER_UA, "Host": f"192.168.1.5:{port}"}),
        ]
        for headers in served:
            for kind, path in present.items():
                with self.subTest(headers=headers, kind=kind):
                    status, _, body = self.server.request("GET", path, headers)
                    self.assertEqual(status, 200, body[:300])
        status, _, body = self.server.request("GET", "/velk-api/health", {"User-Agent": BROWSER_UA,
                                                                           "Host": f"192.168.1.5:{port}"})
        self.assertEqual(status, 200, body[:300])

    def test_no_credential_is_handed_to_a_browsers_get(self):
        calls = [
            ("sts", "GetWebIdentityToken", "&Audience.member.1=x&SigningAlgorithm=RS256"),
            ("sts", "GetDelegatedAccessToken", "&TradeInToken=x"),
            ("sts", "GetSessionToken", ""),
            ("iam", "CreateAccessKey", "&UserName=present"),
            ("iam", "ListVirtualMFADevices", ""),
        ]
        for service, action, rest in calls:
            version = "2011-06-15" if service == "sts" else "2010-05-08"
            with self.subTest(action):
                status, _, body = self.server.request(
                    "GET", f"/?Action={action}&Version={version}{rest}&{query_credential(service)}",
                    {"User-Agent": BROWSER_UA})
                self.assertEqual(status, 403, body[:300])
                self.assertIn(f"velk runs no {action} from a GET".encode(), body)
        keys = self.server.client("iam").list_access_keys(UserName="present")["AccessKeyMetadata"]
        self.assertEqual(keys, [])


class FetchMetadataTest(ServerTestCase):
    """What a browser sends without an Origin, as a raw client sends it:
    every protocol's AWS call in its own error form, the server's own
    routes and WebSocket handshakes."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s3 = cls.server.client("s3")
        s3.create_bucket(Bucket="pics")
        s3.put_object(Bucket="pics", Key="a.txt", Body=b"object body")
        cls.server.client("sqs").create_queue(QueueName="present")
        s3.create_bucket(Bucket="www")
        s3.put_bucket_website(Bucket="www", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        s3.put_object(Bucket="www", Key="index.html", Body=b"the site", ContentType="text/html")

    FOREIGN = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "image",
               "Referer": "http://evil.example/", "User-Agent": BROWSER_UA}

    def test_a_foreign_embed_is_refused_in_each_protocol(self):
        # (label, method, path, headers, content type of the refusal)
        calls = [
            ("S3 GetObject", "GET", f"/pics/a.txt?{query_credential('s3')}", {}, "application/xml"),
            ("S3 HeadObject", "HEAD", "/pics/a.txt", {"Authorization": auth("s3")}, "application/xml"),
            ("SNS ListTopics (query)", "GET", f"/?Action=ListTopics&Version=2010-03-31&{query_credential('sns')}",
             {}, "text/xml"),
            ("Lambda ListFunctions (REST-JSON)", "GET", "/2015-03-31/functions", {"Authorization": auth("lambda")},
             "application/json"),
            ("SQS ListQueues (JSON)", "GET", "/", {"Authorization": auth("sqs"), "X-Amz-Target": "AmazonSQS.ListQueues",
                                                   "Content-Type": "application/x-amz-json-1.0"},
             "application/x-amz-json-1.0"),
        ]
        for label, method, path, headers, content_type in calls:
            with self.subTest(label):
                status, hdrs, body = self.server.request(method, path, {**headers, **self.FOREIGN})
                self.assertEqual(status, 403, body[:300])
                self.assertTrue(hdrs.get("content-type", "").startswith(content_type), hdrs)
                self.assertNotIn(b"object body", body)
                if method == "GET":
                    # REST-JSON names the code in a header.
                    self.assertIn("AccessDenied", body.decode() + hdrs.get("x-amzn-errortype", ""))
                    self.assertIn(b"without an Origin", body)
                # Served as soon as the page is a loopback one, or the
                # address was typed.
                for served in ({"Referer": "http://localhost:3000/"}, {"Referer": "http://app.localhost:8080/x"},
                               {"Sec-Fetch-Site": "none", "Referer": ""}):
                    h = {**headers, **self.FOREIGN, **served}
                    h = {k: v for k, v in h.items() if v}
                    status, _, body = self.server.request(method, path, h)
                    self.assertNotEqual(status, 403, (served, body[:300]))

    NAVIGATION = {**FOREIGN, "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}

    def test_the_servers_own_routes(self):
        nav = self.NAVIGATION
        for path in ("/velk-api/health", "/velk-api/resources/sqs/queues", "/velk-api/trace", "/s3/pics/a.txt",
                     "/s3/pics/none.txt", "/s3/pics", "/velk-api/s3/object?bucket=pics&key=a.txt",
                     "/velk-api/s3/object?bucket=pics&key=none.txt", "/velk-api/nothing-here", "/velk-api/"):
            with self.subTest(path):
                status, _, body = self.server.request("GET", path, self.FOREIGN)
                self.assertEqual(status, 403, body[:300])
                self.assertNotIn(b"present", body)
                self.assertNotIn(b"object body", body)
                # A link followed from another site opens only the console's
                # page: every other answer would differ between what exists
                # and what does not (a download and a page).
                status, _, body = self.server.request("GET", path, nav)
                if path == "/velk-api/":
                    self.assertEqual(status, 200, body[:300])
                else:
                    self.assertEqual(status, 403, body[:300])
                    self.assertIn(b"only to the console's page", body)
                    self.assertIn(b"the Referer of http://evil.example", body)
                # Not in a frame either.
                status, _, _ = self.server.request("GET", path, {**nav, "Sec-Fetch-Dest": "iframe"})
                self.assertEqual(status, 403)
                # The console's own links, an address typed in the browser
                # (which sends no Referer).
                typed = {k: v for k, v in nav.items() if k != "Referer"}
                typed["Sec-Fetch-Site"] = "none"
                for own in ({**nav, "Sec-Fetch-Site": "same-origin"}, typed):
                    status, _, body = self.server.request("GET", path, own)
                    self.assertNotEqual(status, 403, body[:300])
                # What a page of another site prefetches (Chromium says
                # "none" of it), with its Referer or without: a link of that
                # site.
                for prefetch in ({**nav, "Sec-Fetch-Site": "none"}, {**typed, "Sec-Purpose": "prefetch"},
                                 {**typed, "Sec-Purpose": "prefetch;prerender"}):
                    status, _, body = self.server.request("GET", path, prefetch)
                    self.assertEqual(status, 200 if path == "/velk-api/" else 403, (prefetch, body[:300]))
        for path in ("/velk-api", "/velk-api/"):
            status, _, body = self.server.request("HEAD", path, nav)
            self.assertEqual(status, 200, path)
        status, _, _ = self.server.request("POST", "/velk-api/reset", self.FOREIGN)
        self.assertEqual(status, 403)
        self.assertEqual(len(self.server.client("sqs").list_queues()["QueueUrls"]), 1)

    def test_a_bucket_website_is_linked_to_but_not_embedded(self):
        host = {"Host": f"www.s3-website.localhost:{self.server.port}"}
        nav = {**self.FOREIGN, "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}
        for headers, want in (({}, 200), ({"Sec-Fetch-Site": "same-origin"}, 200), (nav, 200),
                              ({**self.FOREIGN, "Referer": "http://localhost:3000/"}, 200), (self.FOREIGN, 403),
                              ({**nav, "Sec-Fetch-Dest": "iframe"}, 403)):
            with self.subTest(headers=headers):
                status, _, body = self.server.request("GET", "/", {**headers, **host})
                self.assertEqual(status, want, body[:300])
                if want == 403:
                    self.assertNotIn(b"the site", body)

    def test_a_link_reaches_only_a_bucket_that_has_a_website_configuration(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="plain")
        s3.put_object(Bucket="plain", Key="a.txt", Body=b"plain body", ContentType="text/plain")
        port = self.server.port

        def get(bucket, path, headers):
            return self.server.request("GET", path, {**headers, "Host": f"{bucket}.s3-website.localhost:{port}"})
        status, _, body = get("www", "/", self.NAVIGATION)
        self.assertEqual((status, body), (200, b"the site"))
        # A bucket without a website configuration and a missing bucket
        # answer a link alike, whatever it names.
        # So do a foreign page's prefetches, which Chromium marks "none",
        # with the page's Referer or without one.
        prefetch = {k: v for k, v in self.NAVIGATION.items() if k != "Referer"}
        prefetch.update({"Sec-Fetch-Site": "none", "Sec-Purpose": "prefetch"})
        answers = {(bucket, path, label): get(bucket, path, headers)
                   for bucket in ("plain", "gone") for path in ("/a.txt", "/none.txt", "/")
                   for label, headers in (("link", self.NAVIGATION),
                                          ("prefetch", {**self.NAVIGATION, "Sec-Fetch-Site": "none"}),
                                          ("prefetch without a Referer", prefetch))}
        for (bucket, path, label), (status, headers, body) in answers.items():
            with self.subTest(bucket=bucket, path=path, label=label):
                self.assertEqual(status, 404, body[:300])
                self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
                self.assertEqual(body, answers[("gone", "/", "link")][2])
        self.assertIn(b"NoSuchWebsiteConfiguration", body)
        for head in ("HEAD",):
            status, _, _ = self.server.request(head, "/a.txt", {**self.NAVIGATION,
                                                                "Host": f"plain.s3-website.localhost:{port}"})
            self.assertEqual(status, 404)
        # Typed in the address bar, a bucket without a configuration is
        # served as with an empty one, and a missing one says so.
        typed = {**self.NAVIGATION, "Sec-Fetch-Site": "none"}
        typed.pop("Referer")
        for headers in (typed, {}):
            status, _, body = get("plain", "/a.txt", headers)
            self.assertEqual((status, body), (200, b"plain body"))
            status, _, body = get("gone", "/a.txt", headers)
            self.assertEqual(status, 404)
            self.assertIn(b"NoSuchBucket", body)

    def exchange(self, method, path, headers=None):
        """(status, every header as sent: a list of (lower-case name, value),
        body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, [(k.lower(), v) for k, v in resp.getheaders()], resp.read()
        finally:
            conn.close()

    def test_velks_own_answers_carry_their_headers_once(self):
        own = {"content-security-policy": "frame-ancestors 'none'", "x-content-type-options": "nosniff",
               "referrer-policy": "no-referrer"}
        port = self.server.port
        site = lambda bucket: {"Host": f"{bucket}.s3-website.localhost:{port}"}
        typed = {"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document",
                 "User-Agent": BROWSER_UA}
        answers = {
            "the console": ("GET", "/velk-api/", {}),
            "health": ("GET", "/velk-api/health", {}),
            "a console download": ("GET", "/velk-api/s3/object?bucket=pics&key=a.txt", {}),
            "a console endpoint's error": ("GET", "/velk-api/s3/object?bucket=pics&key=none", {}),
            "the trace": ("GET", "/velk-api/trace", {}),
            "a refusal of a route": ("GET", "/velk-api/health", self.FOREIGN),
            "a refusal of the Host": ("GET", "/velk-api/health", {"Host": f"evil.example:{port}"}),
            "a refusal of an AWS call": ("GET", f"/pics/a.txt?{query_credential('s3')}", self.FOREIGN),
            "a refusal of the browser view": ("GET", "/s3/pics/a.txt", self.FOREIGN),
            "a refusal of a website": ("GET", "/", {**self.FOREIGN, **site("www")}),
            "the cannot-route answer": ("GET", "/", {}),
            "the cannot-route answer to a browser": ("GET", "/some/page", typed),
            "a website's missing page": ("GET", "/none.html", site("www")),
            "a missing bucket's website": ("GET", "/", site("gone")),
            "a website asked for by another site": ("GET", "/a.txt", {**self.NAVIGATION, **site("pics")}),
            "a website's other method": ("DELETE", "/", site("www")),
            "the browser view's redirect": ("GET", "/s3/pics", {}),
        }
        for label, (method, path, headers) in answers.items():
            with self.subTest(label):
                status, sent, body = self.exchange(method, path, headers)
                for name, value in own.items():
                    self.assertEqual([v for k, v in sent if k == name], [value], (status, sent, body[:200]))
        # The browser view shares the console's origin: its pages are
        # sandboxed too, in one policy.
        for path in ("/s3/pics/a.txt", "/s3/www/", "/s3/pics/none.txt"):
            with self.subTest(path):
                status, sent, _ = self.exchange("GET", path, typed)
                self.assertEqual([v for k, v in sent if k == "content-security-policy"],
                                 ["sandbox; frame-ancestors 'none'"], sent)
                for name in ("x-content-type-options", "referrer-policy"):
                    self.assertEqual([v for k, v in sent if k == name], [own[name]], sent)
        # Website pages are the bucket's: as they were.
        for label, headers in {"a website page": site("www"), "a website page in a tab": {**site("www"), **typed}}.items():
            with self.subTest(label):
                status, sent, body = self.exchange("GET", "/", headers)
                names = [k for k, _ in sent]
                self.assertEqual(status, 200, body[:300])
                self.assertNotIn("content-security-policy", names)
                self.assertNotIn("referrer-policy", names)
        # An object under velk's API Host is sandboxed however it is asked
        # for, so that no browser's cache hands a page what was sent for an
        # image: a program's GET, a local app's <img>, script, style, media
        # and fetch, each once, as stored otherwise (no nosniff, which would
        # refuse a script stored under an unusual type).
        local = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Referer": "http://localhost:3000/",
                 "User-Agent": BROWSER_UA}
        stored = {"a program's GET": {}, "an object a local app fetches": {
            "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}}
        for dest in ("image", "script", "style", "video", "audio", "track", "font", "empty", "manifest", "worker",
                     "sharedworker", "report", "xslt", "audioworklet", "paintworklet", "webidentity", "json"):
            stored[f"Sec-Fetch-Dest: {dest}"] = {**local, "Sec-Fetch-Dest": dest}
        for label, headers in stored.items():
            for path in (f"/pics/a.txt?{query_credential('s3')}", f"/pics/none.txt?{query_credential('s3')}"):
                with self.subTest(label, path=path):
                    status, sent, body = self.exchange("GET", path, headers)
                    names = [k for k, _ in sent]
                    self.assertEqual(status, 404 if "none" in path else 200, body[:300])
                    self.assertEqual([v for k, v in sent if k == "content-security-policy"], ["sandbox"], sent)
                    self.assertNotIn("x-content-type-options", names)
                    self.assertNotIn("referrer-policy", names)
                    if status == 200:
                        self.assertEqual(body, b"object body")
        # A service worker's script is no object's to be: refused alike for
        # what exists and what does not, as one of velk's own answers.
        for path in (f"/pics/a.txt?{query_credential('s3')}", f"/pics/none.txt?{query_credential('s3')}"):
            with self.subTest("Sec-Fetch-Dest: serviceworker", path=path):
                status, sent, body = self.exchange("GET", path, {**local, "Sec-Fetch-Dest": "serviceworker"})
                self.assertEqual(status, 403, body[:300])
                self.assertIn(b"<Code>AccessDenied</Code>", body)
                self.assertNotIn(b"object body", body)
                for name, value in own.items():
                    self.assertEqual([v for k, v in sent if k == name], [value], sent)
        # So is every other service's answer: an SDK reads no policy.
        status, sent, body = self.exchange("GET", f"/?Action=ListTopics&Version=2010-03-31&{query_credential('sns')}")
        self.assertEqual(status, 200, body[:300])
        self.assertEqual([v for k, v in sent if k == "content-security-policy"], ["sandbox"], sent)
        # An object a browser shows as a page of velk's API Host, in a tab, a
        # frame or with no Fetch Metadata: the browser view's sandbox, once.
        shown = {
            "typed in a tab": typed,
            "in a local app's frame": {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                       "Sec-Fetch-Dest": "iframe", "Referer": "http://localhost:3000/"},
            "in an <object>": {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Dest": "object"},
            "in an <embed>": {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Dest": "embed"},
            "in a frame": {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Dest": "frame"},
            "in a fenced frame": {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Dest": "fencedframe"},
            "without Fetch Metadata": {"User-Agent": BROWSER_UA},
        }
        for label, headers in shown.items():
            for path in (f"/pics/a.txt?{query_credential('s3')}", f"/pics/none.txt?{query_credential('s3')}"):
                with self.subTest(label, path=path):
                    status, sent, body = self.exchange("GET", path, headers)
                    self.assertEqual(status, 404 if "none" in path else 200, body[:300])
                    self.assertEqual([v for k, v in sent if k == "content-security-policy"], ["sandbox"], sent)
                    self.assertEqual([v for k, v in sent if k == "x-content-type-options"], ["nosniff"], sent)
                    if status == 200:
                        self.assertEqual(body, b"object body")

    def test_the_fronts_refusals_carry_the_headers_once(self):
        # Refused before any route sees the request: velk's own answers too.
        own = {"content-security-policy": "frame-ancestors 'none'", "x-content-type-options": "nosniff",
               "referrer-policy": "no-referrer"}
        host = f"Host: 127.0.0.1:{self.server.port}\r\n".encode()
        http1 = {
            "431": (b"GET /velk-api/health HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 70000 + b"\r\n\r\n", 431),
            "a malformed request": (b"GET /velk-api/health HTTP/1.1\r\n" + host + b"No colon\r\n\r\n", 400),
            "a transfer coding": (b"POST /velk-api/health HTTP/1.1\r\n" + host +
                                  b"Transfer-Encoding: gzip\r\n\r\n", 400),
            "a malformed chunked body": (b"POST /velk-api/health HTTP/1.1\r\n" + host +
                                         b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
            "a body too large": (b"PUT /pics/big HTTP/1.1\r\n" + host +
                                 f"Authorization: {auth('s3')}\r\nContent-Length: {1 << 40}\r\n\r\n".encode(), 400),
        }
        for label, (request, want) in http1.items():
            with self.subTest(label):
                _, data = raw_exchange(self.server.port, request)
                head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
                self.assertIn(f" {want} ", head[0] + " ", head)
                sent = [(k.strip().lower(), v.strip()) for k, _, v in (line.partition(":") for line in head[1:])]
                for name, value in own.items():
                    self.assertEqual([v for k, v in sent if k == name], [value], head)
        fields = [(":method", "GET"), (":scheme", "http"), (":path", "/velk-api/health"),
                  (":authority", f"127.0.0.1:{self.server.port}"), ("x-big", "a" * 70000)]
        answer = []
        status, body = h2client.exchange(self.server.port, fields, answer_fields=answer)
        self.assertEqual(status, 431, body[:300])
        for name, value in own.items():
            self.assertEqual([v for k, v in answer if k == name], [value], answer)

    def test_a_websocket_handshake_without_an_origin(self):
        from wsclient import HandshakeRefused, WebSocket
        with self.assertRaises(HandshakeRefused) as e:
            WebSocket(self.server.port, "/velk-api/ws", headers={"Sec-Fetch-Site": "cross-site",
                                                                  "Sec-Fetch-Mode": "websocket"})
        self.assertEqual(e.exception.status, 403)
        WebSocket(self.server.port, "/velk-api/ws", headers={"Sec-Fetch-Site": "same-origin"}).close()

    def test_localhost_names_are_loopback_origins(self):
        for origin in ("http://app.localhost:3000", "https://a.b.localhost"):
            with self.subTest(origin):
                status, _, body = self.server.request(
                    "POST", "/", {"Origin": origin, "Authorization": auth("sqs"),
                                  "X-Amz-Target": "AmazonSQS.ListQueues",
                                  "Content-Type": "application/x-amz-json-1.0"}, b"{}")
                self.assertEqual(status, 200, body[:300])
        status, _, _ = self.server.request(
            "POST", "/", {"Origin": "http://app.localhost.evil.example", "Authorization": auth("sqs"),
                          "X-Amz-Target": "AmazonSQS.ListQueues", "Content-Type": "application/x-amz-json-1.0"}, b"{}")
        self.assertEqual(status, 403)


class AllowHostTogetherTest(unittest.TestCase):
    def test_the_command_line_and_the_environment_add_up(self):
        with Server("--allow-host", "velk.lan", env={"VELK_ALLOW_HOST": "*.svc.example,api.test"}) as server:
            for host, want in (("velk.lan", 200), ("a.svc.example:1", 200), ("api.test", 200), ("evil.test", 403)):
                with self.subTest(host=host):
                    status, _, _ = server.request("GET", "/velk-api/health", {"Host": host})
                    self.assertEqual(status, want)

    def test_a_bad_name_in_the_environment_stops_start_up(self):
        server = Server("--allow-host", "velk.lan", env={"VELK_ALLOW_HOST": "velk.lan:5070"})
        self.addCleanup(server.close)
        with self.assertRaises(RuntimeError) as e:
            server.start()
        self.assertIn("VELK_ALLOW_HOST", str(e.exception))


if __name__ == "__main__":
    unittest.main()
