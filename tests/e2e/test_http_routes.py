"""Lambda functions behind plain HTTP paths: a routes file loaded at start-up
(and its refusals, which stop the server), requests under /velk-http with
their payload 2.0 events, and the proxy answers functions give."""
import base64
import http.client
import json
import os
import re
import socket
import subprocess
import tempfile
import unittest

from harness import SERVER, Server

# Command functions: "echo" answers its event, "result" answers the JSON its
# request body holds, "env" the endpoint it was given.
SCRIPT = r'''
-- A start of python3 may take seconds on a busy machine: past the default
-- timeout the call would fail for a reason no test here is about.
local function py(code) return {command = {"python3", "-c", code}} end
local function fn(name, code) velk.lambda.function_(name, {timeout = 60, executor = py(code)}) end
fn("echo", "import json,sys; print(json.dumps(json.load(sys.stdin)))")
fn("result", "import json,sys; e=json.load(sys.stdin); sys.stdout.write(e['body'])")
fn("env", "import json,os,sys; sys.stdin.read(); print(json.dumps(os.environ.get('AWS_ENDPOINT_URL')))")
velk.lambda.function_("failing", {handler = function() error("failed on purpose") end})
velk.lambda.function_("cookies", {handler = function()
  local c = {}
  for i = 1, 5000 do c[i] = "c" .. i .. "=v" end
  return {statusCode = 200, headers = {["content-type"] = "text/plain"}, cookies = c, body = "many cookies"}
end})
-- One answer field of ?size= bytes (in its value, or in a cookie with ?cookie).
velk.lambda.function_("bigfield", {handler = function(event)
  local q = event.queryStringParameters
  local v = string.rep("v", tonumber(q.size))
  if q.cookie then return {statusCode = 200, cookies = {v}, body = "big"} end
  return {statusCode = 200, headers = {["x-big"] = v}, body = "big"}
end})
velk.lambda.function_("hop", {handler = function()
  return {statusCode = 200, body = "hop", headers = {connection = "x-gone", ["keep-alive"] = "timeout=5",
    upgrade = "websocket", te = "trailers", ["proxy-connection"] = "keep-alive", ["transfer-encoding"] = "chunked",
    ["x-gone"] = "named by connection", ["x-kept"] = "yes"}}
end})
'''

ROUTES = {"routes": [
    {"method": "GET", "path": "/users/{id}", "function": "echo"},
    {"method": "GET", "path": "/users/me", "function": "result"},
    {"method": "ANY", "path": "/echo/{rest+}", "function": "echo"},
    {"method": "ANY", "path": "/", "function": "echo"},
    {"method": "POST", "path": "/result", "function": "result"},
    {"method": "GET", "path": "/env", "function": "env"},
    {"method": "GET", "path": "/fail", "function": "failing"},
    {"method": "GET", "path": "/missing", "function": "no-such-function"},
    {"method": "GET", "path": "/cookies", "function": "cookies"},
    {"method": "GET", "path": "/hop", "function": "hop"},
    {"method": "GET", "path": "/bigfield", "function": "bigfield"},
    # The ARN's region and account win over the route's region.
    {"method": "GET", "path": "/arn", "function": "arn:aws:lambda:us-east-1:123456789012:function:echo",
     "region": "eu-west-1"},
    {"method": "GET", "path": "/region", "function": "echo", "region": "eu-west-1"},
]}


def write(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class HttpRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-routes-")
        routes = write(cls.tmp.name, "routes.json", json.dumps(ROUTES))
        setup = write(cls.tmp.name, "setup.lua", SCRIPT)
        cls.server = Server("--http-routes", routes, "--setup", setup).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def call(self, method, path, headers=None, body=None):
        return self.server.request(method, path, headers=headers, body=body)

    def event(self, method, path, headers=None, body=None):
        status, _, data = self.call(method, path, headers, body)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def post_result(self, result):
        return self.call("POST", "/velk-http/result", {"content-type": "application/json"}, json.dumps(result))

    def test_event_of_a_get(self):
        e = self.event("GET", "/velk-http/users/42?a=1&a=2&b&&c=x+y%21",
                       {"Accept": "a", "Cookie": "s=1; t=2;", "User-Agent": "test-agent"})
        self.assertEqual(e["version"], "2.0")
        self.assertEqual(e["rawPath"], "/users/42")
        self.assertEqual(e["routeKey"], "GET /users/{id}")
        self.assertEqual(e["pathParameters"], {"id": "42"})
        self.assertEqual(e["rawQueryString"], "a=1&a=2&b&&c=x+y%21")
        self.assertEqual(e["queryStringParameters"], {"a": "1,2", "b": "", "c": "x y!"})
        self.assertEqual(e["cookies"], ["s=1", "t=2", ""])
        self.assertNotIn("cookie", e["headers"])
        self.assertEqual(e["headers"]["accept"], "a")
        self.assertFalse(e["isBase64Encoded"])
        self.assertNotIn("body", e)
        rc = e["requestContext"]
        self.assertEqual((rc["apiId"], rc["stage"], rc["domainPrefix"]), ("local", "$default", "local"))
        self.assertEqual(rc["accountId"], "123456789012")
        self.assertEqual(rc["http"], {"method": "GET", "path": "/users/42", "protocol": "HTTP/1.1",
                                      "sourceIp": "127.0.0.1", "userAgent": "test-agent"})
        self.assertEqual(rc["domainName"], f"127.0.0.1:{self.server.port}")
        self.assertRegex(rc["time"], r"^\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000$")
        self.assertIsInstance(rc["timeEpoch"], int)

    def test_protocol_of_an_http2_request(self):
        out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-H", "User-Agent: h2-agent",
                              f"{self.server.endpoint}/velk-http/users/7"], capture_output=True, timeout=120)
        e = json.loads(out.stdout)
        self.assertEqual(e["requestContext"]["http"]["protocol"], "HTTP/2.0")
        self.assertEqual(e["requestContext"]["http"]["userAgent"], "h2-agent")
        self.assertEqual(e["requestContext"]["http"]["path"], "/users/7")
        self.assertEqual(e["requestContext"]["domainName"], f"127.0.0.1:{self.server.port}")

    def test_http2_cookie_fields_are_one_list(self):
        from test_server_http2 import H2Client
        c = H2Client(self.server.port)
        self.addCleanup(c.close)
        sid = c.get("/velk-http/users/8", [("cookie", "a=1"), ("cookie", "b=2")])
        c.until(lambda: sid in c.ended, "the route's answer")
        self.assertEqual(c.status[sid], 200)
        self.assertEqual(json.loads(bytes(c.bodies[sid]))["cookies"], ["a=1", "b=2"])

    def test_connection_specific_fields_of_an_answer_are_dropped(self):
        from harness import read_answer
        from test_server_http2 import H2Client
        dropped = {"connection", "keep-alive", "upgrade", "te", "proxy-connection", "x-gone"}
        # Over HTTP/1.1 (kept alive, so that no Connection field of the
        # server's own is due) and over HTTP/2.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            s.sendall(b"GET /velk-http/hop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = read_answer(s)
        head, _, body = answer.partition(b"\r\n\r\n")
        fields = {line.split(b":")[0].decode().lower() for line in head.split(b"\r\n")[1:]}
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), answer)
        self.assertEqual(body, b"hop")
        self.assertIn("x-kept", fields)
        self.assertFalse(fields & (dropped | {"transfer-encoding"}), head)
        c = H2Client(self.server.port)
        self.addCleanup(c.close)
        sid = c.get("/velk-http/hop")
        c.until(lambda: sid in c.ended, "the route's answer")
        self.assertEqual(c.status[sid], 200)
        self.assertEqual(c.headers[sid]["x-kept"], "yes")
        self.assertFalse(set(c.headers[sid]) & dropped, c.headers[sid])

    def over_http1(self, path):
        from harness import read_answer
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
            answer = read_answer(s)
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), head, body

    def test_an_answer_of_5000_cookies_is_a_malformed_answer_over_both_versions(self):
        # Their fields fit HTTP/1.1 but not an HTTP/2 header block: the
        # same 502 over both, answered at once beside the others.
        from test_server_http2 import H2Client
        mark = self.server.lines_printed()
        status, head, body = self.over_http1("/velk-http/cookies")
        self.assertEqual(status, 502, head[:300])
        self.assertEqual(json.loads(body), {"message": "Internal Server Error"})
        # The log names what adds up (the cookies), not the largest field
        # among them (content-type, whose name is longer than any cookie).
        line = self.server.wait_for_lines(
            r"function's answer has 5001 header fields that take 143927 bytes of an HTTP/2 header block, more than "
            r"the 61440 an answer's may: 5000 header fields set-cookie \(values of at most 7 bytes\) take 143893 "
            r"of them; answered 502", since=mark)
        self.assertNotIn("content-type", str(line))
        c = H2Client(self.server.port)
        self.addCleanup(c.close)
        big = c.get("/velk-http/cookies")
        beside = c.get("/velk-api/health")
        c.until(lambda: c.answered(big) and beside in c.ended, "the route's answer")
        self.assertEqual(c.status[beside], 200)
        self.assertEqual(c.status[big], 502)
        self.assertNotIn("set-cookie", c.headers[big])
        self.assertEqual(json.loads(bytes(c.bodies[big])), {"message": "Internal Server Error"})
        after = c.get("/velk-api/health")
        c.until(lambda: after in c.ended, "the next answer")
        self.assertEqual(c.status[after], 200)
        self.assertIsNone(c.goaway)

    def test_an_answer_field_is_sent_or_refused_alike_over_both_versions(self):
        from test_server_http2 import H2Client

        def over_http2(path):
            c = H2Client(self.server.port)
            self.addCleanup(c.close)
            sid = c.get(path)
            c.until(lambda: sid in c.ended, "the route's answer")
            return c.status[sid], c.headers[sid], bytes(c.bodies.get(sid, b""))

        # Fits both: sent whole over both.
        for query, name in (("size=60000", "x-big"), ("size=60000&cookie=1", "set-cookie")):
            with self.subTest(query=query):
                status, head, body = self.over_http1(f"/velk-http/bigfield?{query}")
                self.assertEqual((status, body), (200, b"big"), head[:300])
                self.assertIn(b"\r\n%s: " % name.encode() + b"v" * 60000 + b"\r\n", head)
                status, fields, body = over_http2(f"/velk-http/bigfield?{query}")
                self.assertEqual((status, body), (200, b"big"))
                self.assertEqual(fields[name], "v" * 60000)
        # Fits HTTP/1.1's field but not an HTTP/2 header block, or neither:
        # the route's 502 over both, its warning naming the field and size.
        for size in (65400, 65450, 65500, 65533, 65534, 65536):
            for cookie in (False, True):
                query = f"size={size}" + ("&cookie=1" if cookie else "")
                name = "set-cookie" if cookie else "x-big"
                statuses = {}
                for version in ("HTTP/1.1", "HTTP/2"):
                    with self.subTest(query=query, version=version):
                        mark = self.server.lines_printed()
                        path = f"/velk-http/bigfield?{query}"
                        if version == "HTTP/1.1":
                            status, head, body = self.over_http1(path)
                            self.assertFalse(name.encode() + b":" in head.lower(), head[:300])
                        else:
                            status, fields, body = over_http2(path)
                            self.assertFalse(name in fields, status)
                        statuses[version] = status
                        self.assertEqual(status, 502, body[:300])
                        self.assertEqual(json.loads(body), {"message": "Internal Server Error"})
                        self.server.wait_for_lines(rf"header field {name} of {size} bytes.*answered 502", since=mark)
                self.assertEqual(len(set(statuses.values())), 1, (query, statuses))

    def test_trailer_fields_reach_no_function(self):
        from test_server_http2 import H2Client, request_fields
        trailers = [("authorization", "Bearer smuggled"), ("origin", "http://evil.example"),
                    ("sec-fetch-site", "cross-site"), ("x-forwarded-for", "10.9.8.7"), ("cookie", "session=stolen")]
        # Over HTTP/1.1, with a Host trailer beside the head's Host.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            from harness import read_answer
            s.sendall(b"POST /velk-http/echo/trailers HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
                      b"".join(f"{n}: {v}\r\n".encode() for n, v in trailers + [("host", "127.0.0.1")]) + b"\r\n")
            answer = read_answer(s)
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), answer)
        # And over HTTP/2, a HEADERS frame after the DATA.
        c = H2Client(self.server.port)
        self.addCleanup(c.close)
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, request_fields(self.server.port, "POST", "/velk-http/echo/trailers",
                                                [("content-type", "text/plain")]))
        c.conn.send_data(sid, b"hello")
        c.conn.send_headers(sid, trailers, end_stream=True)
        c.flush()
        c.until(lambda: sid in c.ended, "the route's answer")
        self.assertEqual(c.status[sid], 200)
        for version, event in (("HTTP/1.1", json.loads(body)), ("HTTP/2", json.loads(bytes(c.bodies[sid])))):
            with self.subTest(version=version):
                self.assertEqual(event["body"], "hello")
                self.assertFalse({n for n, _ in trailers} & set(event["headers"]), event["headers"])
                self.assertNotIn("cookies", event)
                if version == "HTTP/1.1":
                    self.assertEqual(event["headers"]["host"], "127.0.0.1")

    def test_repeated_headers_are_joined(self):
        # http.client sends repeated headers when given a list of pairs.
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.putrequest("GET", "/velk-http/echo/a/b")
            conn.putheader("X-Multi", "one")
            conn.putheader("x-multi", "two")
            conn.endheaders()
            resp = conn.getresponse()
            e = json.loads(resp.read())
        finally:
            conn.close()
        self.assertEqual(e["headers"]["x-multi"], "one,two")
        self.assertEqual(e["pathParameters"], {"rest": "a/b"})
        self.assertEqual(e["routeKey"], "ANY /echo/{rest+}")

    def test_specific_route_wins_and_root(self):
        status, _, data = self.call("GET", "/velk-http/users/me")
        # "result" reads the body of a GET without one: the function fails.
        self.assertEqual((status, json.loads(data)), (502, {"message": "Internal Server Error"}))
        for path in ("/velk-http", "/velk-http/"):
            e = self.event("DELETE", path)
            self.assertEqual((e["rawPath"], e["routeKey"]), ("/", "ANY /"))

    def test_bodies_by_media_type(self):
        cases = [
            ({"content-type": "application/json; charset=utf-8"}, b'{"a":1}', False),
            ({"content-type": "text/plain"}, b"\xff\xfe", True),
            ({"content-type": "application/octet-stream"}, b"\x00\x01", True),
            ({"content-type": "application/xml"}, b"<a/>", False),
            ({}, "héllo".encode(), False),
        ]
        for headers, body, b64 in cases:
            e = self.event("POST", "/velk-http/echo/x", headers, body)
            self.assertEqual(e["isBase64Encoded"], b64, headers)
            got = base64.b64decode(e["body"]) if b64 else e["body"].encode()
            self.assertEqual(got, body, headers)

    def test_proxy_answers(self):
        status, headers, data = self.post_result(
            {"statusCode": 201, "headers": {"X-A": "1"}, "cookies": ["s=1"], "body": "aGk=", "isBase64Encoded": True})
        self.assertEqual((status, headers["x-a"], headers["set-cookie"], data), (201, "1", "s=1", b"hi"))
        status, headers, data = self.post_result("hello")
        self.assertEqual((status, headers["content-type"], data), (200, "application/json", b"hello"))
        status, _, data = self.post_result({"b": 1, "a": None})
        self.assertEqual((status, data), (200, b'{"a":null,"b":1}'))
        for bad in ({"statusCode": 200.5}, {"statusCode": "200"}, {"statusCode": 600},
                    # Interim statuses: sent, they would leave the client waiting.
                    {"statusCode": 100}, {"statusCode": 101}, {"statusCode": 199},
                    {"statusCode": 200, "headers": {"a": 1}}, {"statusCode": 200, "headers": {"a": "x\ny"}},
                    {"statusCode": 200, "isBase64Encoded": True, "body": "***"}):
            status, _, data = self.post_result(bad)
            self.assertEqual((status, json.loads(data)), (502, {"message": "Internal Server Error"}), bad)

    def test_errors(self):
        for method, path, status, message in [
            ("GET", "/velk-http/nope", 404, "Not Found"),
            ("POST", "/velk-http/users/42", 404, "Not Found"),
            ("GET", "/velk-http/users/", 404, "Not Found"),
            ("GET", "/velk-http/fail", 502, "Internal Server Error"),
            ("GET", "/velk-http/missing", 502, "Internal Server Error"),
        ]:
            got, headers, data = self.call(method, path)
            self.assertEqual((got, json.loads(data)), (status, {"message": message}), path)
            self.assertEqual(headers["content-type"], "application/json")

    def test_function_arn_sets_region_and_account(self):
        e = self.event("GET", "/velk-http/arn")
        self.assertEqual(e["requestContext"]["accountId"], "123456789012")
        # The function lives in us-east-1: the route's own region misses it.
        status, _, _ = self.call("GET", "/velk-http/region")
        self.assertEqual(status, 502)

    def test_functions_call_back_at_the_server(self):
        status, _, data = self.call("GET", "/velk-http/env", {"Host": "velk:1"})
        self.assertEqual(status, 200, data)
        self.assertEqual(data.decode(), self.server.endpoint)


class RoutesFileRefusals(unittest.TestCase):
    """A bad routes file stops start-up with its message and exit status 1."""

    def start(self, routes_text):
        with tempfile.TemporaryDirectory(prefix="velk-routes-") as d:
            path = os.path.join(d, "routes.json")
            if routes_text is not None:
                with open(path, "w") as f:
                    f.write(routes_text)
            done = subprocess.run([SERVER, "--ephemeral", "--port", "0", "--http-routes", path],
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, done.stderr

    def test_refusals(self):
        # Each message names the file, and a bad route its place and path.
        for text, message in [
            (None, "No such file or directory"),
            ("{}", "expected routes array"),
            ('{"routes":[{"method":"get","path":"/a","function":"f"}]}',
             'routes[0] (path "/a"): route needs an HTTP method (or ANY) and an absolute path'),
            ('{"routes":[{"method":"GET","path":"/ok","function":"f"},{"method":"GET","path":"users","function":"f"}]}',
             'routes[1] (path "users"): route needs an HTTP method (or ANY) and an absolute path'),
            ('{"routes":[{"method":"GET","path":"/a","function":"f"},{"method":"GET","path":"/a","function":"g"}]}',
             'routes[1] (path "/a"): duplicate route: GET /a'),
            ('{"routes":[{"method":"GET","path":"/a","function":"f"},{"method":"GET"}]}',
             "routes[1]: missing route path"),
        ]:
            code, err = self.start(text)
            self.assertEqual(code, 1, err)
            self.assertRegex(err, r"error loading HTTP routes: /\S*/routes\.json: " + re.escape(message) + "\n")

    def test_environment_fallback(self):
        # Only the environment names the routes file: a route of it answers
        # (a path outside it still 404s), and a bad file stops the start as
        # the option does.
        with tempfile.TemporaryDirectory(prefix="velk-routes-") as d:
            good = write(d, "routes.json", json.dumps({"routes": [
                {"method": "GET", "path": "/from-env", "function": "answer"}]}))
            setup = write(d, "setup.lua", 'velk.lambda.function_("answer", {handler = function(event) '
                                          'return {statusCode = 203, body = "env:" .. event.rawPath} end})')
            with Server("--setup", setup, env={"HTTP_ROUTES": good}) as server:
                status, _, data = server.request("GET", "/velk-http/from-env")
                self.assertEqual((status, data), (203, b"env:/from-env"))
                status, _, data = server.request("GET", "/velk-http/anything")
                self.assertEqual((status, json.loads(data)), (404, {"message": "Not Found"}))
            bad = write(d, "bad.json", "{}")
            env = dict(os.environ, HTTP_ROUTES=bad)
            done = subprocess.run([SERVER, "--ephemeral", "--port", "0"], env=env,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn(f"error loading HTTP routes: {bad}: expected routes array\n", done.stderr)

if __name__ == "__main__":
    unittest.main()
