"""What a page of another site learns from velk in a browser, beyond its
embeds: whether an object exists, through the popup it opens on a download
or a page, or through a prefetch its speculation rules ask for before it
navigates; anything, under the Hosts a browser sends no Fetch Metadata to
(0.0.0.0 and an IPv4-mapped address, which reach velk on 127.0.0.1); the
console, framed. It learns nothing, and what a developer does in a browser
(a typed address and the console's links, after a refused prefetch too),
and what a program does under those Hosts, still works. A stored page
opened on velk's own Host acts with none of its rights.

A headless Chromium plays the browser; the foreign site is a web server of
the test's own, reached as evil.example by --host-resolver-rules. A
connection to the browser itself hears of the popups' documents and of
downloads: each popup is judged once velk's answer has either opened a
document in it or begun a download, never after a wait of some length."""
import base64
import html
import json
import os
import re
import tempfile
import unittest
import urllib.parse
import urllib.request

import boto3
from botocore.config import Config

from browser import CHROMIUM, Browser, Session
from harness import REGION
from test_web_fetch_metadata import Site, credential, server_on_every_loopback, wait_for

OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-foreign-pages")

# A 3x2 PNG: an image whose size a page could read.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEklEQVR4nGP4z8DwHwwZkBgAfsYJ/TwUDPgAAAAASUVORK5CYII=")
TEMPLATE = json.dumps({"Resources": {"Queue": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "kept"}}}})
BINARY = b"\x00\x01 a binary object"
# A stored page whose script, run with the rights of the origin it is shown
# on, makes a topic and reads the topics there. Its requests are synchronous:
# once the page has loaded, whatever it did is done.
PAGE_THAT_ACTS = """<!doctype html><title>untouched</title><script>
const signed = "X-Amz-Credential=" + encodeURIComponent("AKIDEXAMPLE/20261228/us-east-1/sns/aws4_request");
const call = (method, query, body) => {
  try {
    const x = new XMLHttpRequest();
    x.open(method, "/?" + query + "&" + signed, false);
    if (body) x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    x.send(body || null);
    return x.status + " " + x.responseText;
  } catch (e) { return "blocked"; }
};
const made = call("POST", "Version=2010-03-31", "Action=CreateTopic&Name=planted-by-page&Version=2010-03-31");
const read = call("GET", "Action=ListTopics&Version=2010-03-31");
document.title = "ran";
window.read = made + "\\n" + read;
</script><p id=shown>stored page</p>"""


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class ForeignPagesLearnNothingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server_on_every_loopback()
        s = cls.server
        s.client("sns").create_topic(Name="present")
        s.client("iam").create_user(UserName="present")
        cfn = s.client("cloudformation")
        cfn.create_stack(StackName="kept", TemplateBody=TEMPLATE)
        wait_for(lambda: cfn.describe_stacks(StackName="kept")["Stacks"][0]["StackStatus"] == "CREATE_COMPLETE",
                 "the stack")
        s3 = s.client("s3")
        for bucket in ("pics", "plain"):
            s3.create_bucket(Bucket=bucket)
            s3.put_object(Bucket=bucket, Key="blob.bin", Body=BINARY, ContentType="application/octet-stream")
            s3.put_object(Bucket=bucket, Key="note.txt", Body=b"a note", ContentType="text/plain")
        s3.put_object(Bucket="pics", Key="dot.png", Body=PNG, ContentType="image/png")
        s3.create_bucket(Bucket="www")
        s3.put_bucket_website(Bucket="www", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        s3.put_object(Bucket="www", Key="index.html", ContentType="text/html",
                      Body=b"<!doctype html><title>the site</title><img id=dot src='dot.png'>")
        s3.put_object(Bucket="www", Key="dot.png", Body=PNG, ContentType="image/png")
        cls.site = Site({"/blank": "<!doctype html><title>blank</title><body></body>"})
        cls.browser = Browser(OUTPUT, ["--host-resolver-rules=MAP evil.example 127.0.0.1", "--disable-popup-blocking",
                                       # Every frame in the page's process, where the
                                       # test can look into it.
                                       "--disable-site-isolation-trials",
                                       "--disable-features=IsolateOrigins,site-per-process"])
        cls.watch = cls.browser.browser_session()
        # Downloads are refused, and told of.
        cls.watch.call("Browser.setDownloadBehavior", behavior="deny", eventsEnabled=True)
        cls.watch.call("Target.setDiscoverTargets", discover=True)
        # What becomes of the prefetches a page's speculation rules ask for.
        cls.browser.call("Preload.enable")
        s3.put_object(Bucket="pics", Key="page.html", ContentType="text/html", Body=PAGE_THAT_ACTS.encode())

    @classmethod
    def tearDownClass(cls):
        cls.watch.close()
        cls.browser.stop()
        cls.site.close()
        cls.server.close()

    def foreign(self, path="/blank"):
        self.browser.navigate(f"http://evil.example:{self.site.port}{path}")

    def presigned(self, authority, bucket, key):
        c = boto3.client("s3", endpoint_url=f"http://{authority}", region_name=REGION, aws_access_key_id="test",
                         aws_secret_access_key="test", config=Config(signature_version="s3v4"))
        return c.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=3600)

    def outcomes(self, urls):
        """Opens each URL in a popup of the foreign page and returns, per
        URL, what velk's answer made of it ("download" or "document") and
        whether the foreign page can read the popup's location afterwards."""
        self.foreign()
        since = len(self.watch.events)
        self.browser.evaluate(f"window.popups = {json.dumps(urls)}.map(u => window.open(u, '_blank')), true")

        def settled(events):
            seen = {}
            for e in events[since:]:
                p = e["params"]
                if e["method"] == "Browser.downloadWillBegin" and p["url"] in urls:
                    seen[p["url"]] = "download"
                elif e["method"] == "Target.targetInfoChanged" and p["targetInfo"]["url"] in urls:
                    seen.setdefault(p["targetInfo"]["url"], "document")
            return seen if len(seen) == len(urls) else None
        seen = self.watch.wait_until(settled)
        # The foreign page learns of each outcome a moment after the
        # browser: a popup that opened a document of velk's becomes
        # unreadable to it, one whose download began (and was refused) is
        # closed.
        kinds = json.dumps([seen[u] for u in urls])
        self.browser.wait_for(f"""{kinds}.every((kind, i) => {{
            const w = window.popups[i];
            if (kind === "download") return w.closed;
            try {{ w.location.href; return false; }} catch (e) {{ return true; }} }})""")
        readable = self.browser.evaluate("""window.popups.map(w => {
            if (w.closed) return "closed";
            try { return "readable " + w.location.href; } catch (e) { return "unreadable"; } })""")
        self.browser.evaluate("window.popups.forEach(w => w && w.close()), true")
        return {u: (seen[u], r) for u, r in zip(urls, readable)}

    def test_a_popup_tells_no_existing_object_from_a_missing_one(self):
        port = self.server.port
        pairs = []
        for authority in (f"127.0.0.1:{port}", f"localhost:{port}"):
            base = f"http://{authority}"
            pairs.append((f"{base}/velk-api/s3/object?bucket=pics&key=blob.bin",
                          f"{base}/velk-api/s3/object?bucket=pics&key=none.bin"))
            pairs.append((f"{base}/s3/pics/blob.bin", f"{base}/s3/pics/none.bin"))
        # A bucket without a website configuration, and a missing bucket.
        pairs.append((f"http://plain.s3-website.localhost:{port}/blob.bin",
                      f"http://plain.s3-website.localhost:{port}/none.bin"))
        pairs.append((f"http://plain.s3-website.localhost:{port}/blob.bin",
                      f"http://gone.s3-website.localhost:{port}/blob.bin"))
        urls = sorted({u for pair in pairs for u in pair})
        got = self.outcomes(urls)
        for present, missing in pairs:
            with self.subTest(present=present, missing=missing):
                self.assertEqual(got[present], got[missing], got)
        self.assertEqual({kind for kind, _ in got.values()}, {"document"}, got)

    def insert_prefetch(self, url, referrer_policy=None):
        """The foreign page's speculation rules ask for `url` at once; returns
        the Preload status Chromium ends the prefetch with ("Ready" when it
        kept an answer for the navigation, "Failure" when it did not)."""
        rule = {"source": "list", "urls": [url], "eagerness": "immediate"}
        if referrer_policy:
            rule["referrer_policy"] = referrer_policy
        since = len(self.browser.events)
        self.browser.evaluate(f"""(() => {{
            const s = document.createElement("script");
            s.type = "speculationrules";
            s.textContent = {json.dumps(json.dumps({"prefetch": [rule]}))};
            document.head.append(s);
            return true; }})()""")

        def ended(events):
            for e in events[since:]:
                p = e["params"]
                if (e["method"] == "Preload.prefetchStatusUpdated" and p.get("prefetchUrl") == url and
                        p["status"] in ("Ready", "Success", "Failure", "NotSupported")):
                    return p["status"]
        return self.browser.wait_until(ended)

    def opened(self, url, since):
        """What velk's answer to a navigation to `url` made of it, as the
        browser tells after event number `since` of the connection to the
        browser: ("download", None), or ("document", the target that shows
        it)."""
        def settled(events):
            for e in events[since:]:
                p = e["params"]
                if e["method"] == "Browser.downloadWillBegin" and p["url"] == url:
                    return "download", None
                if e["method"] == "Target.targetInfoChanged" and p["targetInfo"]["url"] == url:
                    return "document", p["targetInfo"]["targetId"]
        return self.watch.wait_until(settled)

    def prefetch_then_navigate(self, url, referrer_policy):
        """The foreign page prefetches `url`, then navigates its tab there:
        ("download", "") when velk's answer began a download (the foreign
        page stays, its opener could tell), else ("document", its text)."""
        self.foreign()
        self.insert_prefetch(url, referrer_policy)
        since = len(self.watch.events)
        self.browser.evaluate(f"location.href = {json.dumps(url)}, true")
        kind, _ = self.opened(url, since)
        if kind == "download":
            return kind, ""
        self.browser.wait_for(f"location.href === {json.dumps(url)} && document.readyState === 'complete'")
        text = self.browser.evaluate("document.body ? document.body.innerText : ''")
        # Every answer has a request id of its own.
        return kind, re.sub(r"<RequestId>[^<]*</RequestId>", "", text)

    def test_a_prefetch_then_a_navigation_tells_no_existing_object_from_a_missing_one(self):
        port = self.server.port
        signed = f"X-Amz-Credential={credential('AKIDEXAMPLE', 's3')}"
        pairs = []
        for authority in (f"127.0.0.1:{port}", f"localhost:{port}"):
            base = f"http://{authority}"
            pairs.append((f"{base}/velk-api/s3/object?bucket=pics&key=blob.bin",
                          f"{base}/velk-api/s3/object?bucket=pics&key=none.bin"))
            pairs.append((f"{base}/pics/blob.bin?{signed}", f"{base}/pics/none.bin?{signed}"))
        for referrer_policy in (None, "no-referrer"):
            for present, missing in pairs:
                with self.subTest(present=present, referrer_policy=referrer_policy):
                    got = {u: self.prefetch_then_navigate(u, referrer_policy) for u in (present, missing)}
                    self.assertEqual(got[present], got[missing], got)
                    kind, text = got[present]
                    self.assertEqual(kind, "document", got)
                    self.assertIn("velk serves a navigation that a page of another site sent", text)

    def tab_text(self, target_id, url):
        """The text of the document `url` once it has loaded in the tab
        `target_id`, through a connection of its own."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.browser.devtools_port}/json/list", timeout=60) as r:
            page = next(t for t in json.load(r) if t["id"] == target_id)
        tab = Session(page["webSocketDebuggerUrl"])
        try:
            # Asked again after each event of the page's loading, not by a
            # timer of the page's: a sandboxed document runs none.
            tab.call("Page.enable")
            while True:
                since = len(tab.events)
                state = tab.call("Runtime.evaluate", returnByValue=True, expression=(
                    "[location.href, document.readyState, document.body ? document.body.innerText : '']"))
                href, ready, text = state["result"]["value"]
                if href == url and ready == "complete":
                    return text
                tab.wait_until(lambda events: len(events) > since)
        finally:
            tab.close()
            self.watch.call("Target.closeTarget", targetId=target_id)

    def console_link(self, bucket, key, label):
        """Clicks the console's `label` link on the row of `key` in `bucket`'s
        objects: ("tab", the text its new tab shows) or ("download", "")."""
        port = self.server.port
        self.browser.navigate(f"http://127.0.0.1:{port}/velk-api/#/s3/objects?field=bucket&value={bucket}")
        find = f"""[...document.querySelectorAll('table.rows tbody tr')]
            .filter(tr => [...tr.cells].some(td => td.textContent === {json.dumps(key)}))
            .map(tr => [...tr.querySelectorAll('a')].find(a => a.textContent === {json.dumps(label)}))[0]"""
        self.browser.wait_for(f"document.body.dataset.ready === 'true' && {find}")
        href = self.browser.evaluate(f"{find}.href")
        since = len(self.watch.events)
        self.browser.evaluate(f"{find}.click(), true")
        kind, target = self.opened(href, since)
        return ("download", "") if kind == "download" else ("tab", self.tab_text(target, href).strip())

    def test_the_consoles_links_open_objects_of_a_bucket_without_a_website(self):
        self.assertEqual(self.console_link("plain", "note.txt", "Open in browser"), ("tab", "a note"))
        self.assertEqual(self.console_link("plain", "blob.bin", "Download"), ("download", ""))

    def test_a_typed_address_and_the_consoles_links_work_after_a_refused_prefetch(self):
        port = self.server.port
        typed = self.presigned(f"127.0.0.1:{port}", "plain", "note.txt")
        view = f"http://127.0.0.1:{port}/s3/plain/note.txt"
        download = f"http://127.0.0.1:{port}/velk-api/s3/object?bucket=plain&key=note.txt"
        for referrer_policy in (None, "no-referrer"):
            for url in (typed, view, download):
                with self.subTest(url, referrer_policy=referrer_policy):
                    self.foreign()
                    self.assertEqual(self.insert_prefetch(url, referrer_policy), "Failure")
        self.browser.navigate(typed)
        self.assertEqual(self.browser.evaluate("document.body.innerText.trim()"), "a note")
        self.assertEqual(self.console_link("plain", "note.txt", "Open in browser"), ("tab", "a note"))
        self.assertEqual(self.console_link("plain", "note.txt", "Download"), ("download", ""))

    def test_a_stored_page_opened_by_a_typed_url_acts_with_no_rights(self):
        port = self.server.port
        sns = self.server.client("sns")
        before = sorted(t["TopicArn"] for t in sns.list_topics()["Topics"])
        for authority in (f"127.0.0.1:{port}", f"localhost:{port}"):
            with self.subTest(authority):
                self.browser.navigate(self.presigned(authority, "pics", "page.html"))
                self.assertEqual(self.browser.evaluate("document.getElementById('shown').textContent"),
                                 "stored page")
                self.assertEqual(sorted(t["TopicArn"] for t in sns.list_topics()["Topics"]), before)
                read = self.browser.evaluate("window.read === undefined ? null : window.read")
                self.assertNotIn(":present<", read or "")

    def embed_probes(self, authority):
        port_free = {
            "topic": ("script", f"http://{authority}/?Action=GetTopicAttributes&Version=2010-03-31"
                                f"&TopicArn=arn%3Aaws%3Asns%3A{REGION}%3A123456789012%3A{{name}}"
                                f"&X-Amz-Credential={credential('AKIDEXAMPLE', 'sns')}"),
            "user": ("script", f"http://{authority}/?Action=GetUser&UserName={{name}}&Version=2010-05-08"
                               f"&X-Amz-Credential={credential('AKIDEXAMPLE', 'iam')}"),
            "stack": ("script", f"http://{authority}/?Action=DescribeStacks&StackName={{name}}&Version=2010-05-15"
                                f"&X-Amz-Credential={credential('AKIDEXAMPLE', 'cloudformation')}"),
            "object": ("img", f"http://{authority}/pics/{{name}}?X-Amz-Credential={credential('AKIDEXAMPLE', 's3')}"),
        }
        names = {"topic": ("present", "missing"), "user": ("present", "missing"), "stack": ("kept", "missing"),
                 "object": ("dot.png", "no.png")}
        return port_free, names

    def test_embeds_under_hosts_without_fetch_metadata_learn_nothing(self):
        port = self.server.port
        for authority in (f"0.0.0.0:{port}", f"[::ffff:127.0.0.1]:{port}"):
            probes, names = self.embed_probes(authority)
            script = ["const out = {}; const all = [];"]
            for kind, (tag, url) in probes.items():
                for name in names[kind]:
                    key = json.dumps(f"{kind}:{name}")
                    script.append(f"""all.push(new Promise(resolve => {{
  const el = document.createElement({json.dumps(tag)});
  el.onload = () => {{ out[{key}] = "load " + (el.naturalWidth || 0) + "x" + (el.naturalHeight || 0); resolve(); }};
  el.onerror = () => {{ out[{key}] = "error"; resolve(); }};
  el.src = {json.dumps(url.format(name=name))}; document.body.appendChild(el);
}}));""")
            script.append("await Promise.all(all); return JSON.stringify(out);")
            self.foreign()
            out = json.loads(self.browser.evaluate("(async () => {" + "\n".join(script) + "})()"))
            for kind, (present, missing) in names.items():
                with self.subTest(authority=authority, kind=kind):
                    self.assertEqual(out[f"{kind}:{present}"], out[f"{kind}:{missing}"], out)
                    self.assertEqual(out[f"{kind}:{present}"], "error", out)

    def test_the_console_is_framed_by_no_foreign_page_under_any_host(self):
        port = self.server.port
        hosts = ["127.0.0.1", "localhost", "velk.localhost", "[::1]", "0.0.0.0", "[::ffff:127.0.0.1]"]
        frames = "".join(f"<iframe src='http://{h}:{port}/velk-api/' width=50 height=50></iframe>" for h in hosts)
        self.site.pages["/frames"] = "<!doctype html><title>frames</title>" + frames
        # The page's load event comes after every frame's.
        self.foreign("/frames")
        children = self.browser.call("Page.getFrameTree")["frameTree"].get("childFrames", [])
        self.assertEqual(len(children), len(hosts))
        seen = {}
        for child in children:
            frame = child["frame"]
            world = self.browser.call("Page.createIsolatedWorld", frameId=frame["id"])
            title = self.browser.call("Runtime.evaluate", expression="document.title", returnByValue=True,
                                      contextId=world["executionContextId"])["result"].get("value")
            seen[frame.get("unreachableUrl") or frame["url"]] = (frame["url"], title)
        for url, (shown, title) in seen.items():
            with self.subTest(url):
                self.assertNotEqual(title, "velk console", seen)
                # Not even a refusal's text is shown in the frame.
                self.assertTrue(shown.startswith("chrome-error:"), seen)

    def test_what_a_developer_does_in_a_browser_keeps_working(self):
        port = self.server.port
        # A local app's presigned images, also under a Host without Fetch
        # Metadata: the app's Referer is a loopback one.
        authorities = [f"127.0.0.1:{port}", f"localhost:{port}", f"0.0.0.0:{port}"]
        imgs = "".join(f"<img id=i{i} src='{html.escape(self.presigned(a, 'pics', 'dot.png'), quote=True)}'>"
                       for i, a in enumerate(authorities))
        app = Site({"/": "<!doctype html><title>app</title>" + imgs})
        try:
            self.browser.navigate(f"http://localhost:{app.port}/")
            ids = json.dumps([f"i{i}" for i in range(len(authorities))])
            self.browser.wait_for(f"{ids}.every(id => document.getElementById(id).complete)")
            sizes = self.browser.evaluate(f"{ids}.map(id => document.getElementById(id).naturalWidth + 'x' + "
                                          "document.getElementById(id).naturalHeight)")
            self.assertEqual(sizes, ["3x2"] * len(authorities))
        finally:
            app.close()
        # A presigned URL typed in the address bar, a binary object's too
        # (its download begins).
        self.browser.navigate(self.presigned(f"127.0.0.1:{port}", "pics", "note.txt"))
        self.assertEqual(self.browser.evaluate("document.body.innerText.trim()"), "a note")
        # The console used by a person: its page and its own requests, and
        # the object view it links to.
        console = f"http://127.0.0.1:{port}/velk-api/"
        self.browser.navigate(console)
        self.browser.wait_for("document.body.innerText.includes('buckets')")
        self.assertEqual(self.browser.evaluate("document.title"), "velk console")
        since = len(self.browser.events)
        self.browser.evaluate("location.href = '/s3/pics/note.txt', true")
        self.browser.wait_event("Page.loadEventFired", since)
        self.browser.wait_for("location.pathname === '/s3/pics/note.txt' && document.readyState === 'complete'")
        self.assertEqual(self.browser.evaluate("document.body.innerText.trim()"), "a note")
        # A bucket website, linked from another site, and a link to the
        # console.
        for target, check in ((f"http://www.s3-website.localhost:{port}/", "document.title === 'the site' && "
                               "document.getElementById('dot').complete && "
                               "document.getElementById('dot').naturalWidth === 3"),
                              (console, "document.title === 'velk console' && "
                                        "document.body.innerText.includes('buckets')")):
            with self.subTest(target):
                self.site.pages["/links"] = f"<!doctype html><a href='{target}'>go</a>"
                self.foreign("/links")
                since = len(self.browser.events)
                self.browser.click("go")
                self.browser.wait_event("Page.loadEventFired", since)
                self.browser.wait_for(f"location.href === {json.dumps(target)} && document.readyState === 'complete'")
                self.browser.wait_for(check)
        # Typed in the address bar, a bucket without a website configuration
        # is served as with an empty one.
        self.browser.navigate(f"http://plain.s3-website.localhost:{port}/note.txt")
        self.assertEqual(self.browser.evaluate("document.body.innerText.trim()"), "a note")

    def test_a_program_is_served_under_every_host(self):
        port = self.server.port
        for authority in (f"0.0.0.0:{port}", f"[::ffff:127.0.0.1]:{port}"):
            with self.subTest(authority):
                def client(service):
                    return boto3.client(service, endpoint_url=f"http://{authority}", region_name=REGION,
                                        aws_access_key_id="test", aws_secret_access_key="test")
                body = client("s3").get_object(Bucket="pics", Key="note.txt")["Body"].read()
                self.assertEqual(body, b"a note")
                arn = client("sns").create_topic(Name="by-program")["TopicArn"]
                self.assertTrue(client("sns").get_topic_attributes(TopicArn=arn)["Attributes"])
                self.assertEqual(client("iam").get_user(UserName="present")["User"]["UserName"], "present")
                stack = client("cloudformation").describe_stacks(StackName="kept")["Stacks"][0]
                self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE")
                self.assertEqual(client("sts").get_caller_identity()["Account"], "123456789012")


if __name__ == "__main__":
    unittest.main()
