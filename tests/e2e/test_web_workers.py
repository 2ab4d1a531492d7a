"""No service worker takes over velk's origin, and no page of a bucket
website changes or reads velk, in Chromium and Firefox.

A route page (under /velk-http/, which shares velk's origin with the
console) registers a worker with scope "/" (its route answers
Service-Worker-Allowed: /), and a stored object as a worker of its
bucket's path: neither is installed, and the console and an object's URL
answer as themselves. A worker of the routes' own paths still installs and
answers them.

A page of a bucket website (BUCKET.s3-website.localhost, a .localhost name)
sends a no-cors CreateTopic, a no-cors CreateMultipartUpload, a presigned
<img> and a WebSocket: nothing is made, the image and the socket are
refused. The same page served by a local app on another loopback port makes
both, shows the image and opens the socket.

Each browser runs on a fresh profile; waits are on the browser's events and
on conditions in the page, never on a timer."""
import json
import os
import tempfile
import unittest
import urllib.parse

import boto3
from botocore.config import Config

from browser import CHROMIUM, Browser
from firefox import FIREFOX, Firefox
from harness import REGION, Server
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
            "scopes": self.js(REGISTRATIONS),
        }
        # Typed: the console, and an object of the bucket, answer themselves.
        self.open(f"{here}/velk-api/")
        seen["console"] = self.title()
        self.open(presigned(port, "xss-b", "note.txt"))
        seen["object"] = self.text()
        # Refused outright, or limited to the routes' own paths.
        limited = seen["root"].startswith("refused") or seen["root"] == "installed /velk-http/"
        self.assertTrue(limited, seen)
        self.assertTrue(seen["stored"].startswith("refused"), seen)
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
        since = len(trace_entries(self.server))
        self.open(f"http://xweb-b.s3-website.localhost:{port}/swreg.html")
        out = self.js("window.outcome")
        # Each write was sent (the trace has it) and refused; nothing was made.
        entries = {e.get("trace_id"): e["status"] for e in trace_entries(self.server)[since:]}
        seen = {"topic": entries.get("VELKFROMSITETOPIC"), "upload": entries.get("VELKFROMSITEUPLOAD"),
                "image": out["image"], "socket": out["socket"], "made": [
                    *(t for t in self.topics() if t == "fromsite"), *(u for u in self.uploads() if u == "fromsite.txt")]}
        self.assertEqual(seen, {"topic": 403, "upload": 403, "image": "error", "socket": "refused", "made": []})
        # The site's own pages, images and error document keep working.
        self.open(f"http://xweb-b.s3-website.localhost:{port}/")
        self.wait("document.getElementById('dot') && document.getElementById('dot').complete")
        self.assertEqual((self.title(), self.js("document.getElementById('dot').naturalWidth")), ("the site", 3))
        self.open(f"http://xweb-b.s3-website.localhost:{port}/missing.html")
        self.assertEqual(self.title(), "not here")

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
