"""What a page of another site can do with the requests a browser sends
without an Origin: GETs and HEADs of embeds, navigations and no-cors
fetches. It changes nothing (a query-protocol write named in a URL is
refused for every Host velk answers a browser under, sns.localhost's
routing by the Host included) and learns nothing (an existing and a missing
topic, user or object look the same). What a developer does in a browser
keeps working: a local app's presigned <img>, a presigned URL typed in the
address bar, a bucket website, a link to the console.

A headless Chromium plays the browser; the foreign site is a web server of
the test's own, reached as evil.example by --host-resolver-rules, and the
local app is another one reached as localhost."""
import base64
import html
import http.server
import json
import os
import tempfile
import threading
import time
import unittest
import urllib.parse

import boto3
from botocore.config import Config

from browser import CHROMIUM, Browser
from harness import REGION, Server

OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-fetch-metadata")
DEADLINE = 120

# A 3x2 PNG: an image whose size a page could read.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEklEQVR4nGP4z8DwHwwZkBgAfsYJ/TwUDPgAAAAASUVORK5CYII=")

TEMPLATE = json.dumps({"Resources": {"Queue": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "kept"}}}})


def credential(key, service):
    """A query credential naming `service`; a key starting VELK is the trace
    id of what it sends, which tells the test which mechanism arrived."""
    return urllib.parse.quote(f"{key}/20261228/{REGION}/{service}/aws4_request", safe="")


def writes(authority, tag):
    """One write a URL can name, per query-protocol service: (name, URL)."""
    base = f"http://{authority}/?"
    out = []
    if authority.startswith("sns."):
        # Routed by the Host's first label: no credential at all.
        out.append(("sns", base + f"Action=CreateTopic&Name=planted-{tag}&Version=2010-03-31"))
    else:
        out.append(("sns", base + f"Action=CreateTopic&Name=planted-{tag}&Version=2010-03-31"
                    f"&X-Amz-Credential={credential('VELK' + tag + 'sns', 'sns')}"))
    out.append(("iam", base + f"Action=CreateUser&UserName=planted-{tag}&Version=2010-05-08"
                f"&X-Amz-Credential={credential('VELK' + tag + 'iam', 'iam')}"))
    out.append(("sts", base + "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdev"
                "&RoleSessionName=planted&Version=2011-06-15"
                f"&X-Amz-Credential={credential('VELK' + tag + 'sts', 'sts')}"))
    out.append(("cloudformation", base + "Action=DeleteStack&StackName=kept&Version=2010-05-15"
                f"&X-Amz-Credential={credential('VELK' + tag + 'cfn', 'cloudformation')}"))
    return out


# The mechanisms of a page: subresources (an element per URL), then
# top-level navigations (a window per URL, opened on a page of the foreign
# site that navigates it).
EMBEDS = {
    "img": "<img src='{u}'>",
    "script": "<script src='{u}'></script>",
    "style": "<link rel='stylesheet' href='{u}'>",
    "prefetch": "<link rel='prefetch' href='{u}'>",
    "preload": "<link rel='preload' as='image' href='{u}'>",
    "cssurl": "<div style=\"background-image:url('{u}');width:5px;height:5px\"></div>",
    "object": "<object data='{u}' width='5' height='5'></object>",
    "embed": "<embed src='{u}' width='5' height='5'>",
    "iframe": "<iframe src='{u}' width='5' height='5'></iframe>",
}
# Media elements, made by the page's script a few at a time (Chromium holds
# back the loads of many players at once).
MEDIA = ["video", "audio"]
NAVIGATIONS = ["open", "location", "meta", "form", "r302", "r307"]
FETCHES = ["fetchget", "fetchhead"]
MECHANISMS = list(EMBEDS) + MEDIA + NAVIGATIONS + FETCHES


def tag_of(mechanism, host_index):
    return f"{mechanism}{host_index}".upper().replace("-", "")


def trace_id_of(url):
    """The trace id a URL's credential gives its request; none when unsigned."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    key = query.get("X-Amz-Credential", [""])[0].split("/")[0]
    return key or None


def attack_page(authorities):
    """The foreign page: every mechanism at once, for each authority. The
    embeds and fetches go at once; each top-level navigation gets a window
    of its own, closed once velk has seen its request ("/seen" asks the
    trace), a few at a time, once the media elements have loaded. The unsigned ones (sns.localhost) cannot be
    told apart in the trace: their windows stay open."""
    parts, windows, fetches, media = [], [], [], []
    for i, authority in enumerate(authorities):
        for m in MECHANISMS:
            for _, url in writes(authority, tag_of(m, i)):
                if m in EMBEDS:
                    parts.append(EMBEDS[m].format(u=html.escape(url, quote=True)))
                elif m in MEDIA:
                    media.append((m, url))
                elif m in NAVIGATIONS:
                    target = url if m == "open" else f"/{m}?to=" + urllib.parse.quote(url, safe="")
                    windows.append((target, trace_id_of(url)))
                else:
                    fetches.append((url, "HEAD" if m == "fetchhead" else "GET"))
    script = f"""<script>
window.opened = [];
const windows = {json.dumps(windows)};
const fetches = {json.dumps(fetches)};
const seen = async id => {{
  for (;;) {{
    if ((await (await fetch("/seen?id=" + encodeURIComponent(id))).text()) === "yes") return;
    await new Promise(r => setTimeout(r, 50));
  }}
}};
const lane = async queue => {{
  while (queue.length) {{
    const [url, id] = queue.shift();
    const w = window.open(url, "_blank");
    window.opened.push(w);
    if (id) {{ await seen(id); w.close(); }}
  }}
}};
const players = {json.dumps(media)};
const play = async () => {{
  while (players.length) {{
    const [tag, url] = players.shift();
    await new Promise(resolve => {{
      const el = document.createElement(tag);
      el.preload = "auto";
      const done = () => {{ el.remove(); resolve(); }};
      el.onerror = done; el.onloadeddata = done;
      el.src = url;
      document.body.appendChild(el);
    }});
  }}
}};
// A page behind other windows defers its media loads: the windows come
// after the players.
const queue = windows.slice();
Promise.all([...Array(4)].map(play)).then(() => {{
  window.played = true;
  return Promise.all([...Array(6)].map(() => lane(queue)));
}}).then(() => {{ window.navigated = true; }});
Promise.allSettled(fetches.map(([u, m]) => fetch(u, {{mode: "no-cors", method: m}})))
  .then(() => {{ window.fetched = true; }});
</script>"""
    return "<!doctype html><title>attack</title>" + "".join(parts) + script


def navigation_page(kind, to):
    if kind == "location":
        return f"<script>location.href = {json.dumps(to)};</script>"
    if kind == "meta":
        return f"<meta http-equiv='refresh' content='0;url={html.escape(to, quote=True)}'>"
    if kind == "form":
        target = urllib.parse.urlsplit(to)
        pairs = urllib.parse.parse_qsl(target.query, keep_blank_values=True)
        inputs = "".join(f"<input type='hidden' name='{html.escape(k, quote=True)}' "
                         f"value='{html.escape(v, quote=True)}'>" for k, v in pairs)
        action = f"{target.scheme}://{target.netloc}{target.path}"
        return f"<form method='GET' action='{html.escape(action, quote=True)}'>{inputs}</form>" \
               "<script>document.forms[0].submit();</script>"
    raise ValueError(kind)


class Site:
    """A web server of the test's own on a loopback port: `pages` maps a
    path to HTML; "/r302" and "/r307" redirect to their `to`, "/location",
    "/meta" and "/form" navigate to it."""

    def __init__(self, pages, seen=None):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path, _, query = self.path.partition("?")
                to = urllib.parse.parse_qs(query).get("to", [""])[0]
                if path == "/seen":
                    ident = urllib.parse.parse_qs(query).get("id", [""])[0]
                    body = b"yes" if site.seen and site.seen(ident) else b"no"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/plain")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if path in ("/r302", "/r307"):
                    self.send_response(int(path[2:]))
                    self.send_header("Location", to)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if path in ("/location", "/meta", "/form"):
                    body = navigation_page(path[1:], to).encode()
                elif path in site.pages:
                    body = site.pages[path].encode()
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.pages = pages
        self.seen = seen
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def trace_entries(server):
    _, _, body = server.request("GET", "/velk-api/trace")
    return json.loads(body)["entries"]


def wait_for(condition, what):
    """Polls `condition` until it holds; fails after a generous deadline."""
    deadline = time.monotonic() + DEADLINE
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def server_on_every_loopback():
    """A started server on "::": reached as [::1] and, through the mapped
    addresses, as 127.0.0.1 and every other IPv4 loopback address."""
    server = Server()
    server.args[server.args.index("127.0.0.1")] = "::"
    return server.start()


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class ForeignPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server_on_every_loopback()
        port = cls.server.port
        cls.authorities = [f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}", f"sns.localhost:{port}"]
        cls.site = Site({}, seen=lambda ident: any(e.get("trace_id") == ident for e in trace_entries(cls.server)))
        cls.site.pages["/attack"] = attack_page(cls.authorities)
        s = cls.server
        s.client("sns").create_topic(Name="present")
        s.client("iam").create_user(UserName="present")
        s.client("iam").create_role(RoleName="dev", AssumeRolePolicyDocument="{}")
        cfn = s.client("cloudformation")
        cfn.create_stack(StackName="kept", TemplateBody=TEMPLATE)
        wait_for(lambda: cfn.describe_stacks(StackName="kept")["Stacks"][0]["StackStatus"] == "CREATE_COMPLETE",
                 "the stack")
        s3 = s.client("s3")
        s3.create_bucket(Bucket="pics")
        s3.put_object(Bucket="pics", Key="dot.png", Body=PNG, ContentType="image/png")
        s3.put_object(Bucket="pics", Key="a.txt", Body=b"object body", ContentType="text/plain")
        s3.create_bucket(Bucket="www")
        s3.put_bucket_website(Bucket="www", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        s3.put_object(Bucket="www", Key="index.html", ContentType="text/html",
                      Body=b"<!doctype html><title>the site</title><img id=dot src='dot.png'>")
        s3.put_object(Bucket="www", Key="dot.png", Body=PNG, ContentType="image/png")
        cls.browser = Browser(OUTPUT, [f"--host-resolver-rules=MAP evil.example 127.0.0.1",
                                       "--disable-popup-blocking", "--autoplay-policy=no-user-gesture-required",
                                       # The attacking page goes on in the background
                                       # behind the windows it opens.
                                       "--disable-background-media-suspend", "--disable-renderer-backgrounding",
                                       "--disable-background-timer-throttling",
                                       "--disable-backgrounding-occluded-windows"])

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        cls.site.close()
        cls.server.close()

    def presigned(self, authority, key):
        c = boto3.client("s3", endpoint_url=f"http://{authority}", region_name=REGION, aws_access_key_id="test",
                         aws_secret_access_key="test", config=Config(signature_version="s3v4"))
        return c.generate_presigned_url("get_object", Params={"Bucket": "pics", "Key": key}, ExpiresIn=3600)

    def assert_nothing_changed(self):
        s = self.server
        topics = [t["TopicArn"].rsplit(":", 1)[1] for t in s.client("sns").list_topics()["Topics"]]
        self.assertEqual(topics, ["present"])
        self.assertEqual([u["UserName"] for u in s.client("iam").list_users()["Users"]], ["present"])
        stack = s.client("cloudformation").describe_stacks(StackName="kept")["Stacks"][0]
        self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE")

    def test_a_foreign_page_changes_nothing_by_any_mechanism_under_any_host(self):
        before = len(trace_entries(self.server))
        self.browser.navigate(f"http://evil.example:{self.site.port}/attack")
        # Every request has reached velk: the signed ones by their trace ids,
        # the unsigned SNS calls under sns.localhost by their number.
        want = {trace_id_of(url) for i, a in enumerate(self.authorities) for m in MECHANISMS
                for _, url in writes(a, tag_of(m, i))} - {None}
        unsigned = len(MECHANISMS)

        def missing():
            entries = trace_entries(self.server)[before:]
            seen = {e.get("trace_id") for e in entries}
            left = sorted(want - seen)
            count = len([e for e in entries if e.get("service") == "sns" and not e.get("trace_id")])
            return left + ([f"{unsigned - count} unsigned"] if count < unsigned else [])
        deadline = time.monotonic() + DEADLINE
        while missing():
            if time.monotonic() > deadline:
                raise AssertionError(f"never arrived: {missing()}")
            time.sleep(0.1)
        self.browser.wait_for("window.fetched === true && window.navigated === true && window.played === true")
        entries = trace_entries(self.server)[before:]
        self.browser.evaluate("window.opened.forEach(w => w && w.close()), true")
        self.assert_nothing_changed()
        served = sorted({(e.get("trace_id") or f"{e.get('service')} unsigned", e["status"]) for e in entries
                         if e["status"] != 403 or e.get("error_code") != "AccessDenied"}, key=str)
        self.assertEqual(served, [], "requests of a foreign page that were not refused")

    def test_a_foreign_page_learns_nothing_of_what_exists(self):
        port = self.server.port
        probes = {
            "topic": ("script", f"http://127.0.0.1:{port}/?Action=GetTopicAttributes&Version=2010-03-31"
                                f"&TopicArn=arn%3Aaws%3Asns%3A{REGION}%3A123456789012%3A{{name}}"
                                f"&X-Amz-Credential={credential('AKIDEXAMPLE', 'sns')}"),
            "user": ("script", f"http://127.0.0.1:{port}/?Action=GetUser&UserName={{name}}&Version=2010-05-08"
                               f"&X-Amz-Credential={credential('AKIDEXAMPLE', 'iam')}"),
            "object": ("img", f"http://127.0.0.1:{port}/pics/{{name}}"
                              f"?X-Amz-Credential={credential('AKIDEXAMPLE', 's3')}"),
        }
        names = {"topic": ("present", "missing"), "user": ("present", "missing"), "object": ("dot.png", "no.png")}
        script = ["const out = {}; const all = [];"]
        for kind, (tag, url) in probes.items():
            for name in names[kind]:
                u = json.dumps(url.format(name=name))
                key = json.dumps(f"{kind}:{name}")
                script.append(f"""all.push(new Promise(resolve => {{
  const el = document.createElement({json.dumps(tag)});
  el.onload = () => {{ out[{key}] = "load " + (el.naturalWidth || 0) + "x" + (el.naturalHeight || 0); resolve(); }};
  el.onerror = () => {{ out[{key}] = "error"; resolve(); }};
  el.src = {u}; document.body.appendChild(el);
}}));""")
        script.append("await Promise.all(all); return JSON.stringify(out);")
        self.site.pages["/probe"] = "<!doctype html><title>probe</title><body></body>"
        self.browser.navigate(f"http://evil.example:{self.site.port}/probe")
        out = json.loads(self.browser.evaluate("(async () => {" + "\n".join(script) + "})()"))
        for kind, (present, missing) in names.items():
            with self.subTest(kind=kind):
                self.assertEqual(out[f"{kind}:{present}"], out[f"{kind}:{missing}"], out)
                self.assertEqual(out[f"{kind}:{present}"], "error", out)

    def test_what_a_developer_does_in_a_browser_keeps_working(self):
        port = self.server.port
        # A local app on localhost:APP shows presigned images of both
        # loopback names.
        app = Site({"/": "<!doctype html><title>app</title>"
                         f"<img id=a src='{html.escape(self.presigned(f'127.0.0.1:{port}', 'dot.png'), quote=True)}'>"
                         f"<img id=b src='{html.escape(self.presigned(f'localhost:{port}', 'dot.png'), quote=True)}'>"})
        try:
            self.browser.navigate(f"http://localhost:{app.port}/")
            self.browser.wait_for("['a', 'b'].every(id => document.getElementById(id).complete)")
            sizes = self.browser.evaluate(
                "['a', 'b'].map(id => document.getElementById(id).naturalWidth + 'x' + "
                "document.getElementById(id).naturalHeight)")
            self.assertEqual(sizes, ["3x2", "3x2"])
        finally:
            app.close()
        # A presigned URL typed in the address bar.
        url = self.presigned(f"127.0.0.1:{port}", "a.txt")
        self.browser.navigate(url)
        self.assertEqual(self.browser.evaluate("document.body.innerText.trim()"), "object body")
        # A bucket website, and the image its page embeds.
        site = f"http://www.s3-website.localhost:{port}/"
        self.browser.navigate(site)
        self.browser.wait_for("document.getElementById('dot') && document.getElementById('dot').complete")
        self.assertEqual(self.browser.evaluate("document.title"), "the site")
        self.assertEqual(self.browser.evaluate("document.getElementById('dot').naturalWidth"), 3)
        # A link to the console from a page of another site.
        console = f"http://127.0.0.1:{port}/velk-api/"
        self.site.pages["/links"] = f"<!doctype html><a href='{console}'>console</a>"
        self.browser.navigate(f"http://evil.example:{self.site.port}/links")
        since = len(self.browser.events)
        self.browser.click("console")
        # The new document is asked about once it has loaded: asked while the
        # clicked page is being left, the question goes with that page.
        self.browser.wait_event("Page.loadEventFired", since)
        self.browser.wait_for(f"location.href === {json.dumps(console)} && document.readyState === 'complete'")
        self.assertNotIn("velk answers no request", self.browser.evaluate("document.body.innerText"))
        self.assertIn("<html", self.browser.evaluate("document.documentElement.outerHTML").lower())


if __name__ == "__main__":
    unittest.main()
