"""No service worker takes over velk's origin, and no page of a bucket
website changes or reads velk, in Chromium and Firefox.

A route page (under /velk-http/, which shares velk's origin with the
console) registers a worker with scope "/" (its route answers
Service-Worker-Allowed: /), and a stored object as a worker of its
bucket's path: neither is installed, and the console and an object's URL
answer as themselves. A worker of the routes' own paths still installs and
answers them.

A route whose worker answers a Service-Worker-Allowed that a browser reads
as "/" once the wire trims it or its URL parser drops its tabs
("/velk-http/.. ", "/velk-http/.\t./") gets no wider scope either: the
field is dropped and logged, as raw HTTP shows for a table of spellings.

A page of a bucket website (BUCKET.s3-website.localhost, a .localhost name,
and the dash form BUCKET.s3-website-REGION.localhost, for bucket names that
hold ".s3-website" too) sends a no-cors CreateTopic, a no-cors
CreateMultipartUpload, a presigned <img> and a WebSocket: nothing is made,
the image and the socket are refused. The site's own pages, images, error
document and a link from another site work under both Host forms, with no
sandbox, and velk's own paths under them are the bucket's keys. The same
page served by a local app on another loopback port makes both, shows the
image and opens the socket.

Each browser runs on a fresh profile; waits are on the browser's events and
on conditions in the page, never on a timer."""
import json
import os
import re
import socket
import tempfile
import unittest
import urllib.parse

import boto3
from botocore.config import Config

from browser import CHROMIUM, Browser
from firefox import FIREFOX, Firefox
from harness import REGION, Server, read_answer
from test_web_fetch_metadata import PNG, Site, trace_entries

OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-web-workers")

# A worker that answers every navigation in its scope with a page of its own.
WORKER = """self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", e => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", e => {
  if (e.request.mode === "navigate")
    e.respondWith(new Response("<!doctype html><title>MARK</title><p>MARK", {headers: {"content-type": "text/html"}}));
});
"""

# The routes' function: a page, and a worker whose answer lets it take the
# whole origin.
SCRIPT = r'''
velk.lambda.function_("site", {handler = function(event)
  if event.rawPath == "/sw.js" then
    return {statusCode = 200, headers = {["content-type"] = "text/javascript", ["service-worker-allowed"] = "/"},
            body = velk.vars.worker}
  end
  -- A worker whose Service-Worker-Allowed fields the query gives: a and b
  -- (two fields, by two spellings of the name).
  if event.rawPath == "/scoped.js" or event.rawPath == "/app/scoped.js" then
    local q = event.queryStringParameters or {}
    local h = {["content-type"] = "text/javascript"}
    if q.a then h["Service-Worker-Allowed"] = q.a end
    if q.b then h["service-worker-allowed"] = q.b end
    return {statusCode = 200, headers = h, body = velk.vars.worker}
  end
  return {statusCode = 200, headers = {["content-type"] = "text/html"},
          body = "<!doctype html><title>route page</title><p>route page " .. event.rawPath}
end})
'''

ROUTES = {"routes": [{"method": "GET", "path": "/{rest+}", "function": "site"}]}

# Registers `url` with `scope`; resolves to "installed SCOPE" once its
# worker is active, or to "refused NAME" when the browser would not install it.
REGISTER = """(async (url, scope) => {
  try {
    const r = await navigator.serviceWorker.register(url, {scope});
    const w = r.installing || r.waiting || r.active;
    await new Promise((resolve, reject) => {
      const check = () => {
        if (w.state === "activated") resolve();
        if (w.state === "redundant") reject(new Error("the worker became redundant"));
      };
      w.addEventListener("statechange", check);
      check();
    });
    return "installed " + new URL(r.scope).pathname;
  } catch (e) {
    return "refused " + e.name + ": " + e.message;
  }
})"""

# Service-Worker-Allowed values that a browser read as "/" before velk
# judged them as it reads them: the wire trims the blank or tab at the end,
# the URL parser drops every tab.
WHITESPACE_SCOPES = ["/velk-http/.. ", "/velk-http/..\t", "/velk-http/.\t./", "/velk-http/..\t/"]

# Buckets whose names hold ".s3-website" or are dotted or digits only,
# each a website, under both Host forms.
ODD_BUCKETS = ["my.s3-websites", "a.s3-website-x", "s3-website", "a.b.c", "123"]


def website_hosts(bucket, port):
    """The Host forms a bucket's website answers on."""
    return [f"{bucket}.s3-website.localhost:{port}", f"{bucket}.s3-website.us-east-1.localhost:{port}",
            f"{bucket}.s3-website-us-east-1.localhost:{port}"]


def browser_path(reference, base):
    """The path a browser resolves `reference` to against a same-origin URL
    of path `base`, as the URL standard reads it; None for another origin."""
    ref = reference.strip("".join(map(chr, range(0x21))))
    ref = "".join(c for c in ref if c not in "\t\r\n")
    if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", ref):
        return None
    ref = re.split(r"[?#]", ref, maxsplit=1)[0].replace("\\", "/")
    if ref.startswith("//"):
        return None
    path = ref if ref.startswith("/") else base[:base.rfind("/") + 1] + ref
    out = []
    segments = path[1:].split("/")
    for i, seg in enumerate(segments):
        last = i == len(segments) - 1
        if seg.lower() in ("..", ".%2e", "%2e.", "%2e%2e"):
            out = out[:-1]
            if last:
                out.append("")
        elif seg.lower() in (".", "%2e"):
            if last:
                out.append("")
        else:
            out.append(seg)
    return "/" + "/".join(out)


def raw_get(port, target, host=None):
    """GET `target` on a connection of its own: (status, [(name, value)])
    with every header field as sent on the wire, the value without the
    blanks and tabs around it."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n"
                     "Connection: close\r\n\r\n".encode())
        data = read_answer(sock)
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    fields = []
    for line in head[1:]:
        name, _, value = line.partition(":")
        fields.append((name.lower(), value.strip(" \t")))
    return int(head[0].split()[1]), fields


REGISTRATIONS = "navigator.serviceWorker.getRegistrations().then(rs => rs.map(r => new URL(r.scope).pathname).sort())"


def presigned(port, bucket, key):
    c = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name=REGION,
                     aws_access_key_id="test", aws_secret_access_key="test",
                     config=Config(signature_version="s3v4"))
    return c.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=3600)


def credential(key, service):
    return urllib.parse.quote(f"{key}/20261228/{REGION}/{service}/aws4_request", safe="")


def writer_page(port, tag, image):
    """A page that sends velk (at localhost:PORT) a no-cors CreateTopic and a
    no-cors CreateMultipartUpload named by `tag`, shows `image` and opens the
    console's WebSocket; `window.outcome` resolves to what it got."""
    api = f"http://localhost:{port}"
    topic = f"{api}/?X-Amz-Credential={credential('VELK' + tag.upper() + 'TOPIC', 'sns')}"
    upload = f"{api}/pics/{tag}.txt?uploads&X-Amz-Credential={credential('VELK' + tag.upper() + 'UPLOAD', 's3')}"
    return f"""<!doctype html><title>writer</title><body><script>
window.outcome = (async () => {{
  const sent = async p => {{ try {{ return (await p).type; }} catch (e) {{ return e.name; }} }};
  const out = {{}};
  out.topic = await sent(fetch({json.dumps(topic)}, {{mode: "no-cors", method: "POST",
    headers: {{"content-type": "application/x-www-form-urlencoded"}},
    body: "Action=CreateTopic&Name={tag}&Version=2010-03-31"}}));
  out.upload = await sent(fetch({json.dumps(upload)}, {{mode: "no-cors", method: "POST"}}));
  out.image = await new Promise(resolve => {{
    const img = document.createElement("img");
    img.onload = () => resolve(img.naturalWidth + "x" + img.naturalHeight);
    img.onerror = () => resolve("error");
    img.src = {json.dumps(image)};
    document.body.append(img);
  }});
  out.socket = await new Promise(resolve => {{
    const ws = new WebSocket("ws://localhost:{port}/velk-api/ws");
    ws.onmessage = m => {{ resolve(JSON.parse(m.data).type); ws.close(); }};
    ws.onclose = () => resolve("refused");
  }});
  return out;
}})();
</script>"""


def start_server(tmp):
    routes = os.path.join(tmp, "routes.json")
    with open(routes, "w") as f:
        json.dump(ROUTES, f)
    setup = os.path.join(tmp, "setup.lua")
    with open(setup, "w") as f:
        f.write(SCRIPT)
    server = Server("--http-routes", routes, "--setup", setup, "--set",
                    "worker=" + WORKER.replace("MARK", "RAN:route-sw")).start()
    s3 = server.client("s3")
    s3.create_bucket(Bucket="xss-b")
    s3.put_object(Bucket="xss-b", Key="xsw.js", Body=WORKER.replace("MARK", "RAN:stored-sw").encode(),
                  ContentType="text/javascript")
    s3.put_object(Bucket="xss-b", Key="note.txt", Body=b"the stored note", ContentType="text/plain")
    s3.create_bucket(Bucket="pics")
    s3.put_object(Bucket="pics", Key="dot.png", Body=PNG, ContentType="image/png")
    s3.create_bucket(Bucket="xweb-b")
    s3.put_bucket_website(Bucket="xweb-b", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"},
                                                                 "ErrorDocument": {"Key": "404.html"}})
    port = server.port
    s3.put_object(Bucket="xweb-b", Key="swreg.html", ContentType="text/html",
                  Body=writer_page(port, "fromsite", presigned(port, "pics", "dot.png")).encode())
    s3.put_object(Bucket="xweb-b", Key="index.html", ContentType="text/html",
                  Body=b"<!doctype html><title>the site</title><img id=dot src='dot.png'>")
    s3.put_object(Bucket="xweb-b", Key="dot.png", Body=PNG, ContentType="image/png")
    s3.put_object(Bucket="xweb-b", Key="404.html", ContentType="text/html",
                  Body=b"<!doctype html><title>not here</title>")
    # velk's own paths under a website Host are the bucket's keys.
    s3.put_object(Bucket="xweb-b", Key="velk-api/resources", ContentType="text/plain", Body=b"the bucket's key")
    s3.create_bucket(Bucket="plain-b")
    s3.put_object(Bucket="plain-b", Key="secret.txt", ContentType="text/plain", Body=b"the secret")
    for bucket in ODD_BUCKETS:
        s3.create_bucket(Bucket=bucket)
        s3.put_bucket_website(Bucket=bucket, WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"},
                                                                   "ErrorDocument": {"Key": "404.html"}})
        s3.put_object(Bucket=bucket, Key="index.html", ContentType="text/html",
                      Body=f"<!doctype html><title>site {bucket}</title><img id=dot src='dot.png'>".encode())
        s3.put_object(Bucket=bucket, Key="dot.png", Body=PNG, ContentType="image/png")
        s3.put_object(Bucket=bucket, Key="404.html", ContentType="text/html",
                      Body=f"<!doctype html><title>not in {bucket}</title>".encode())
    s3.put_object(Bucket=ODD_BUCKETS[0], Key="swreg.html", ContentType="text/html",
                  Body=writer_page(port, "fromdash", presigned(port, "pics", "dot.png")).encode())
    return server


class Checks:
    """What both browsers are put through; `open(url)` navigates the tab as
    a typed address, `js(expression)` evaluates in its page, `title()` and
    `text()` read what it shows."""

    def register(self, url, scope):
        return self.js(f"({REGISTER})({json.dumps(url)}, {json.dumps(scope)})")

    def check_no_worker_takes_over(self):
        port = self.server.port
        here = f"http://127.0.0.1:{port}"
        self.open(f"{here}/velk-http/page")
        seen = {
            "root": self.register("/velk-http/sw.js", "/"),
            "stored": self.register(presigned(port, "xss-b", "xsw.js"), "/xss-b/"),
            # What a browser read as "/" before: each is dropped, and the
            # worker gets no more than its own directory.
            "whitespace": [self.register("/velk-http/scoped.js?" + urllib.parse.urlencode({"a": value}), "/")
                           for value in WHITESPACE_SCOPES],
        }
        seen["scopes"] = self.js(REGISTRATIONS)
        # Typed: the console, and an object of the bucket, answer themselves.
        self.open(f"{here}/velk-api/")
        seen["console"] = self.title()
        self.open(presigned(port, "xss-b", "note.txt"))
        seen["object"] = self.text()
        # Refused outright, or limited to the routes' own paths.
        limited = seen["root"].startswith("refused") or seen["root"] == "installed /velk-http/"
        self.assertTrue(limited, seen)
        self.assertTrue(seen["stored"].startswith("refused"), seen)
        self.assertTrue(all(got.startswith("refused") or got == "installed /velk-http/" for got in seen["whitespace"]),
                        seen)
        self.assertTrue(all(scope.startswith("/velk-http/") for scope in seen["scopes"]), seen)
        self.assertEqual((seen["console"], seen["object"]), ("velk console", "the stored note"), seen)
        self.open(f"{here}/velk-api/")
        self.wait("document.body.dataset.ready === 'true'")
        # The velk log says why the route's scope was dropped.
        self.server.wait_for_lines(r"dropped Service-Worker-Allowed: / of GET /velk-http/sw\.js")

    def check_a_route_worker_keeps_the_routes(self):
        here = f"http://127.0.0.1:{self.server.port}"
        self.open(f"{here}/velk-http/page")
        got = self.register("/velk-http/sw.js", "/velk-http/")
        self.assertEqual(got, "installed /velk-http/")
        self.open(f"{here}/velk-http/elsewhere")
        self.assertEqual(self.title(), "RAN:route-sw")
        self.open(f"{here}/velk-api/")
        self.wait("document.body.dataset.ready === 'true'")

    def topics(self):
        return sorted(t["TopicArn"].rsplit(":", 1)[1] for t in self.server.client("sns").list_topics()["Topics"])

    def uploads(self):
        return sorted(u["Key"] for u in self.server.client("s3").list_multipart_uploads(Bucket="pics").get("Uploads", []))

    def check_a_website_page_changes_and_reads_nothing(self):
        port = self.server.port
        # The dot form, and the dash form of a bucket whose name holds
        # ".s3-website".
        for host, tag in ((f"xweb-b.s3-website.localhost:{port}", "fromsite"),
                          (f"{ODD_BUCKETS[0]}.s3-website-us-east-1.localhost:{port}", "fromdash")):
            with self.subTest(host):
                since = len(trace_entries(self.server))
                self.open(f"http://{host}/swreg.html")
                out = self.js("window.outcome")
                # Each write was sent (the trace has it) and refused; nothing was made.
                entries = {e.get("trace_id"): e["status"] for e in trace_entries(self.server)[since:]}
                seen = {"topic": entries.get(f"VELK{tag.upper()}TOPIC"), "upload": entries.get(f"VELK{tag.upper()}UPLOAD"),
                        "image": out["image"], "socket": out["socket"], "made": [
                            *(t for t in self.topics() if t == tag), *(u for u in self.uploads() if u == tag + ".txt")]}
                self.assertEqual(seen, {"topic": 403, "upload": 403, "image": "error", "socket": "refused", "made": []})
        # The site's own pages, images and error document keep working under
        # both forms, and a link from another site reaches them.
        other = Site({})
        try:
            for bucket, index, missing in (("xweb-b", "the site", "not here"),
                                           (ODD_BUCKETS[0], f"site {ODD_BUCKETS[0]}", f"not in {ODD_BUCKETS[0]}")):
                for host in (f"{bucket}.s3-website.localhost:{port}", f"{bucket}.s3-website-us-east-1.localhost:{port}"):
                    with self.subTest(host):
                        loaded = (f"location.host === {json.dumps(host)} && document.readyState === 'complete' && "
                                  "document.getElementById('dot') && document.getElementById('dot').complete")
                        self.open(f"http://{host}/")
                        self.wait(loaded)
                        self.assertEqual((self.title(), self.js("document.getElementById('dot').naturalWidth")),
                                         (index, 3))
                        other.pages["/links"] = f"<!doctype html><a id=go href='http://{host}/'>go</a>"
                        self.open(f"http://127.0.0.1:{other.port}/links")
                        self.follow_link("go", f"http://{host}/")
                        self.wait(loaded)
                        self.assertEqual((self.title(), self.js("document.getElementById('dot').naturalWidth")),
                                         (index, 3))
                        # A script of the page's runs: no sandbox.
                        self.assertEqual(self.js("(() => { try { return typeof localStorage.length; } "
                                                 "catch (e) { return e.name; } })()"), "number")
                        self.open(f"http://{host}/missing.html")
                        self.assertEqual(self.title(), missing)
                        # velk's own paths are the bucket's.
                        self.open(f"http://{host}/velk-api/")
                        self.assertEqual(self.title(), missing)
        finally:
            other.close()

    def check_a_local_app_still_writes(self):
        port = self.server.port
        tag = "fromapp" + self.name
        app = Site({"/": writer_page(port, tag, presigned(port, "pics", "dot.png"))})
        try:
            self.open(f"http://127.0.0.1:{app.port}/")
            out = self.js("window.outcome")
        finally:
            app.close()
        self.assertEqual((out["image"], out["socket"]), ("3x2", "ready"), out)
        self.assertIn(tag, self.topics())
        self.assertIn(tag + ".txt", self.uploads())


class RefusalsTest(unittest.TestCase):
    """What a worker's script request gets on each surface, as a browser
    sends it (no browser needed)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-workers-")
        cls.server = start_server(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def test_a_workers_script_is_served_only_under_the_routes(self):
        port = self.server.port
        worker = {"Service-Worker": "script", "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "same-origin",
                  "Sec-Fetch-Dest": "serviceworker", "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"}
        query = "?" + urllib.parse.urlsplit(presigned(port, "xss-b", "xsw.js")).query
        # (label, path, Host, status, content type, what the body holds)
        cases = [
            ("a stored object", "/xss-b/xsw.js" + query, None, 403, "application/xml", "<Code>AccessDenied</Code>"),
            ("an AWS call", "/?Action=ListTopics&Version=2010-03-31&X-Amz-Credential=" + credential("AKID", "sns"),
             None, 403, "text/xml", "<Code>AccessDenied</Code>"),
            ("no service's path", "/sw.js", None, 403, "application/json", '"AccessDenied"'),
            ("the console", "/velk-api/", None, 403, "text/plain; charset=utf-8", "only under /velk-http/"),
            ("the health endpoint", "/velk-api/health", None, 403, "text/plain; charset=utf-8",
             "only under /velk-http/"),
            ("the object view", "/s3/xss-b/xsw.js", None, 403, "text/plain; charset=utf-8", "only under /velk-http/"),
            ("a bucket website", "/swreg.html", f"xweb-b.s3-website.localhost:{port}", 403,
             "text/plain; charset=utf-8", "only under /velk-http/"),
            ("the routes' root", "/velk-http", None, 403, "application/json", '"AccessDenied"'),
            ("a route", "/velk-http/sw.js", None, 200, "text/javascript", "self.addEventListener"),
        ]
        for label, path, host, status, kind, part in cases:
            with self.subTest(label):
                headers = dict(worker, Host=host or f"127.0.0.1:{port}")
                got, sent, body = self.server.request("GET", path, headers)
                self.assertEqual((got, sent.get("content-type")), (status, kind), body[:300])
                self.assertIn(part, body.decode())
                # A route answer keeps no scope beyond the routes.
                self.assertNotIn("service-worker-allowed", sent)
        # Without the worker's headers the same addresses answer as before.
        got, _, body = self.server.request("GET", "/xss-b/xsw.js" + query)
        self.assertEqual((got, body), (200, WORKER.replace("MARK", "RAN:stored-sw").encode()))

    def test_a_workers_allowed_scope_is_judged_as_a_browser_reads_it(self):
        port = self.server.port
        deep = "/velk-http/app/scoped.js"
        # (label, field a, field b, script path, the fields kept)
        rows = [
            ("a path under the routes", "/velk-http/app/", None, None, ["/velk-http/app/"]),
            ("blanks around", " /velk-http/app/ ", None, None, ["/velk-http/app/"]),
            ("dot segments inside", "/velk-http/a/../b/", None, None, ["/velk-http/a/../b/"]),
            ("relative", "app/", None, None, ["app/"]),
            ("relative up, to the routes", "../", None, deep, ["../"]),
            ("a trailing blank", "/velk-http/.. ", None, None, []),
            ("a trailing tab", "/velk-http/..\t", None, None, []),
            ("leading blanks", "  /velk-http/..", None, None, []),
            ("a tab between the dots", "/velk-http/.\t./", None, None, []),
            ("a tab after the dots", "/velk-http/..\t/", None, None, []),
            ("a tab first", "\t/velk-http/../", None, None, []),
            ("a tab in an escaped dot segment", "/velk-http/%2e\t%2e/", None, None, []),
            ("CR", "/velk-http/.\r./", None, None, []),
            ("LF", "/velk-http/.\n./", None, None, []),
            ("NUL", "/velk-http/.\0./", None, None, []),
            ("dot segments out", "/velk-http/../", None, None, []),
            ("escaped dot segments", "/velk-http/%2e%2e/", None, None, []),
            ("relative up and out", "../", None, None, []),
            ("the root", "/", None, None, []),
            ("an absolute URL", f"http://127.0.0.1:{port}/", None, None, []),
            ("an absolute URL under the routes", f"http://127.0.0.1:{port}/velk-http/", None, None, []),
            ("another host", "//evil.example/velk-http/", None, None, []),
            ("backslashes", "/velk-http/\\..\\", None, None, []),
            ("two fields", "/velk-http/a/", "/", None, ["/velk-http/a/"]),
            ("two fields a browser reads as one", "/velk-http/", "x/../../", deep, []),
            ("a comma list", "/velk-http/a, /", None, None, ["/velk-http/a, /"]),
        ]
        mark = self.server.lines_printed()
        dropped = 0
        for label, a, b, script, kept in rows:
            with self.subTest(label):
                script = script or "/velk-http/scoped.js"
                query = urllib.parse.urlencode({k: v for k, v in (("a", a), ("b", b)) if v is not None},
                                               quote_via=urllib.parse.quote)
                status, fields = raw_get(port, f"{script}?{query}")
                values = [v for n, v in fields if n == "service-worker-allowed"]
                if any(c in a for c in "\r\n\0"):
                    # Such a value is no header value: the route's answer is.
                    self.assertEqual((status, values), (502, []))
                    continue
                self.assertEqual(status, 200)
                self.assertEqual(values, [v.strip(" \t") for v in kept])
                dropped += 1 + (b is not None) - len(kept)
                if values:
                    # As a browser reads what is sent: the fields joined.
                    seen = browser_path(", ".join(values), script)
                    self.assertTrue(seen and seen.startswith("/velk-http/"), (values, seen))
        # Every field dropped is logged.
        self.server.wait_for_lines(r"dropped Service-Worker-Allowed: .* of GET /velk-http/(app/)?scoped\.js",
                                   count=dropped, since=mark)

    def test_websites_under_both_host_forms_whatever_the_buckets_name(self):
        port = self.server.port
        for bucket in ["xweb-b", *ODD_BUCKETS]:
            index, missing = ("the site", "not here") if bucket == "xweb-b" else (f"site {bucket}", f"not in {bucket}")
            for host in website_hosts(bucket, port):
                with self.subTest(host):
                    status, sent, body = self.server.request("GET", "/", {"Host": host})
                    self.assertEqual(status, 200, body[:200])
                    self.assertIn(f"<title>{index}</title>", body.decode())
                    self.assertNotIn("sandbox", sent.get("content-security-policy", ""))
                    status, _, body = self.server.request("GET", "/dot.png", {"Host": host})
                    self.assertEqual((status, body), (200, PNG))
                    # velk's own paths are the bucket's keys.
                    for path in ("/velk-api/", "/velk-api/health", "/velk-api/s3/object?bucket=plain-b&key=secret.txt",
                                 "/velk-api/sqs/messages?queue_url=x", "/s3/plain-b/secret.txt", "/nope.html",
                                 "/velk-api/resources"):
                        status, sent, body = self.server.request("GET", path, {"Host": host})
                        if bucket == "xweb-b" and path == "/velk-api/resources":
                            self.assertEqual((status, body), (200, b"the bucket's key"))
                            continue
                        self.assertEqual(status, 404, (path, body[:200]))
                        self.assertIn(f"<title>{missing}</title>", body.decode(), path)
                    # So is a socket's path.
                    status, _, body = self.server.request("GET", "/mqtt", {
                        "Host": host, "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                        "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol": "mqtt"})
                    self.assertEqual(status, 404, body[:200])
        # A page of any of them is no local app's: its no-cors writes are
        # refused and make nothing.
        names = []
        for i, bucket in enumerate(ODD_BUCKETS):
            for j, host in enumerate(website_hosts(bucket, port)):
                name = f"odd{i}x{j}"
                names.append(name)
                target = f"/?X-Amz-Credential={credential('AKID', 'sns')}"
                status, _, body = self.server.request("POST", target, {
                    "Host": f"localhost:{port}", "Origin": f"http://{host}", "Sec-Fetch-Site": "cross-site",
                    "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "empty",
                    "Content-Type": "application/x-www-form-urlencoded"},
                    f"Action=CreateTopic&Name={name}&Version=2010-03-31")
                self.assertEqual(status, 403, (host, body[:300]))
                self.assertIn(b"a bucket website&apos;s page", body)
        made = [t["TopicArn"].rsplit(":", 1)[1] for t in self.server.client("sns").list_topics()["Topics"]]
        self.assertEqual([n for n in names if n in made], [])


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class ChromiumTest(unittest.TestCase, Checks):
    name = "chromium"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-workers-")
        self.server = start_server(self.tmp.name)
        self.browser = Browser(os.path.join(OUTPUT, "chromium"))

    def tearDown(self):
        self.browser.stop()
        self.server.close()
        self.tmp.cleanup()

    def open(self, url):
        self.browser.navigate(url)

    def js(self, expression):
        return self.browser.evaluate(expression)

    def wait(self, condition):
        self.browser.wait_for(condition)

    def title(self):
        return self.browser.evaluate("document.title")

    def text(self):
        return self.browser.evaluate("document.body.innerText.trim()")

    def follow_link(self, ident, url):
        since = len(self.browser.events)
        self.browser.evaluate(f"(document.getElementById({json.dumps(ident)}).click(), true)")
        self.browser.wait_event("Page.loadEventFired", since)

    def test_no_worker_takes_over_velks_origin(self):
        self.check_no_worker_takes_over()

    def test_a_route_worker_keeps_the_routes(self):
        self.check_a_route_worker_keeps_the_routes()

    def test_a_website_page_changes_and_reads_nothing(self):
        self.check_a_website_page_changes_and_reads_nothing()

    def test_a_local_app_still_writes(self):
        self.check_a_local_app_still_writes()


@unittest.skipUnless(FIREFOX, "Firefox is not installed (scripts/setup installs firefox-esr)")
class FirefoxTest(unittest.TestCase, Checks):
    name = "firefox"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-workers-")
        self.server = start_server(self.tmp.name)
        self.browser = Firefox(os.path.join(OUTPUT, "firefox"))

    def tearDown(self):
        self.browser.stop()
        self.server.close()
        self.tmp.cleanup()

    def open(self, url):
        self.browser.navigate(url)

    def js(self, expression):
        return self.browser.evaluate(expression)

    def wait(self, condition):
        self.browser.wait_for(condition)

    def title(self):
        # Read by a realm of the test's beside the page's, which runs even
        # where the page's policy lets no script run.
        return self.browser.evaluate("document.title", sandbox="probe")

    def text(self):
        return self.browser.evaluate("document.body.innerText.trim()", sandbox="probe")

    def follow_link(self, ident, url):
        since = len(self.browser.events)
        self.browser.evaluate(f"(document.getElementById({json.dumps(ident)}).click(), true)")
        self.browser.wait_event("browsingContext.load", since, lambda p: p["url"] == url)

    def test_no_worker_takes_over_velks_origin(self):
        self.check_no_worker_takes_over()

    def test_a_route_worker_keeps_the_routes(self):
        self.check_a_route_worker_keeps_the_routes()

    def test_a_website_page_changes_and_reads_nothing(self):
        self.check_a_website_page_changes_and_reads_nothing()

    def test_a_local_app_still_writes(self):
        self.check_a_local_app_still_writes()


if __name__ == "__main__":
    unittest.main()
