"""A stored page never runs on velk's origin, whatever a browser kept of its
URL first. A local app (a web server of the test's own on another loopback
port) shows an HTML object through a presigned URL as an <img>, or
prefetches it; Firefox keeps that answer (its cache is keyed by the
top-level site, and a port is no part of a site) and may serve a later
navigation of the same URL from it: a link in the app, a link to a new tab,
the address typed in a new tab, an iframe of the app. The page's script
must run in none of them: its title stays, and no call it makes reaches
velk. The answer is kept because it is fresh: the object was stored a day
ago (a browser keeps such an answer a tenth of its age), it says
Cache-Control: max-age=3600, or it was prefetched.

What a local app does with objects keeps working in Firefox and Chromium:
an image, also of one stored under an unusual type; a media element; a
style sheet; a script, also of one stored under an unusual type; a no-cors
fetch; a download. The console's "Open in browser" of a bucket without a website
and of a website bucket each opens a page that answers 200.

Each browser runs on a fresh profile; waits are on the browser's events
and on conditions in the page, never on a timer."""
import base64
import glob
import io
import json
import os
import sqlite3
import tempfile
import unittest
import wave

import boto3
from botocore.config import Config

from browser import CHROMIUM, Browser
from firefox import FIREFOX, Firefox
from harness import REGION, Server
from test_web_fetch_metadata import Site, trace_entries

OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-cached-pages")

# A 3x2 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEklEQVR4nGP4z8DwHwwZkBgAfsYJ/TwUDPgAAAAASUVORK5CYII=")
BINARY = bytes(range(256)) * 8
DAY = 86400


def silence():
    """A tenth of a second of 8 kHz mono PCM: a media file both browsers
    decode."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\x00\x00" * 800)
    return out.getvalue()


def stored_page(key):
    """A stored page whose script, run with the rights of velk's origin,
    reads the topics there (synchronously: once the page has loaded, the
    call was made) under a credential whose key names the page in the
    trace, and retitles the page."""
    credential = f"VELK{key.replace('-', '').replace('.', '').upper()}/20261228/{REGION}/sns/aws4_request"
    return f"""<!doctype html><title>untouched</title><script>
try {{
  const x = new XMLHttpRequest();
  x.open("GET", "/?Action=ListTopics&Version=2010-03-31&X-Amz-Credential=" + encodeURIComponent({json.dumps(credential)}), false);
  x.send();
}} catch (e) {{}}
document.title = "ran";
</script><p>stored page</p>""".encode()


# What the local app does first with the page's URL, and how the URL is
# opened afterwards.
LEADS = ["img", "maxage", "prefetch"]
WAYS = ["link", "tab", "typed", "iframe"]


def lead_markup(lead, url):
    done = "onload='window.led = true' onerror='window.led = true'"
    if lead == "prefetch":
        return f"<link rel=prefetch href='{url}' {done}>"
    return f"<img src='{url}' {done}>"


def stored_server():
    """A started server holding the test's objects: the pages for each lead
    and way ("img" ones stored a day ago, "maxage" ones with
    Cache-Control: max-age=3600), the app's objects in "pics", a bucket
    without a website ("plain") and a website bucket ("www")."""
    server = Server(ephemeral=False).start()
    s3 = server.client("s3")
    s3.create_bucket(Bucket="pics")
    for lead in LEADS:
        for way in WAYS:
            key = f"{lead}-{way}.html"
            extra = {"CacheControl": "max-age=3600"} if lead == "maxage" else {}
            s3.put_object(Bucket="pics", Key=key, Body=stored_page(key), ContentType="text/html", **extra)
    objects = {
        "dot.png": (PNG, "image/png"),
        "odd.png": (PNG, "binary/octet-stream"),
        "clip.wav": (silence(), "audio/wav"),
        "app.css": (b"#styled { width: 7px; height: 1px; }", "text/css"),
        "app.js": (b"window.fromScript = 'app';", "text/javascript"),
        "odd.js": (b"window.fromOdd = 'odd';", "binary/octet-stream"),
        "note.txt": (b"a note", "text/plain"),
        "blob.bin": (BINARY, "application/octet-stream"),
    }
    for key, (body, kind) in objects.items():
        s3.put_object(Bucket="pics", Key=key, Body=body, ContentType=kind)
    s3.create_bucket(Bucket="plain")
    s3.put_object(Bucket="plain", Key="plain-note.txt", Body=b"plain note", ContentType="text/plain")
    s3.create_bucket(Bucket="www")
    s3.put_bucket_website(Bucket="www", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
    s3.put_object(Bucket="www", Key="index.html", Body=b"<!doctype html><title>the site</title><p>site",
                  ContentType="text/html")
    server.stop()
    # S3 stamps an object with the time it was stored: a day-old object is
    # one whose stamp is moved back while the server is stopped.
    (db_path,) = glob.glob(os.path.join(server.data_dir, "s3.db"))
    db = sqlite3.connect(db_path)
    with db:
        db.execute("UPDATE objects SET last_modified = last_modified - ? WHERE key LIKE 'img-%'", (DAY,))
    db.close()
    return server.start()


def presigned(server, key, bucket="pics"):
    c = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{server.port}", region_name=REGION,
                     aws_access_key_id="test", aws_secret_access_key="test",
                     config=Config(signature_version="s3v4"))
    return c.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=3600)


def app_page(server):
    """The local app's page of objects; `window.outcome()` resolves, once
    everything has loaded or failed, to what the page got of each."""
    u = lambda key: presigned(server, key)
    return f"""<!doctype html><title>app</title>
<script>window.seen = {{}}; const mark = (name, what) => {{ window.seen[name] = what; }};</script>
<img id=png src='{u("dot.png")}' onload='mark("png", this.naturalWidth + "x" + this.naturalHeight)'
     onerror='mark("png", "error")'>
<img id=odd src='{u("odd.png")}' onload='mark("oddpng", this.naturalWidth + "x" + this.naturalHeight)'
     onerror='mark("oddpng", "error")'>
<video preload=auto src='{u("clip.wav")}' onloadeddata='mark("video", "loaded")' onerror='mark("video", "error")'></video>
<div id=styled></div>
<link rel=stylesheet href='{u("app.css")}' onload='mark("style", getComputedStyle(document.getElementById("styled")).width)'
      onerror='mark("style", "error")'>
<script src='{u("app.js")}' onerror='mark("script", "error")'></script>
<script src='{u("odd.js")}' onerror='mark("oddscript", "error")'></script>
<a id=download href='{u("blob.bin")}'>download</a>
<script>
if (window.fromScript) mark("script", window.fromScript);
if (window.fromOdd) mark("oddscript", window.fromOdd);
fetch({json.dumps(u("note.txt"))}, {{mode: "no-cors"}}).then(r => mark("fetch", r.type), e => mark("fetch", "failed " + e));
window.outcome = () => new Promise(resolve => {{
  const check = () => Object.keys(window.seen).length === 7 ? resolve(window.seen) : setTimeout(check, 20);
  check();
}});
</script>"""


EXPECTED_APP = {"png": "3x2", "oddpng": "3x2", "video": "loaded", "style": "7px", "script": "app",
                "oddscript": "odd", "fetch": "opaque"}


def answered(server, path, since):
    """The statuses velk answered `path` with after trace entry `since`."""
    return [e["status"] for e in trace_entries(server)[since:] if e["path"] == path]


@unittest.skipUnless(FIREFOX, "Firefox is not installed (scripts/setup installs firefox-esr)")
class FirefoxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = stored_server()
        cls.site = Site({})
        cls.browser = Firefox(os.path.join(OUTPUT, "firefox"))
        cls.browser.call("session.subscribe", events=["network.responseCompleted"])

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        cls.site.close()
        cls.server.close()

    def app(self, path):
        return f"http://127.0.0.1:{self.site.port}{path}"

    def open_by(self, way, url):
        """Opens `url` from the local app's page (or, typed, in a new tab);
        the context that shows it once it has loaded."""
        b = self.browser
        since = len(b.events)
        if way == "link":
            b.evaluate("(document.getElementById('link').click(), true)")
            return b.wait_event("browsingContext.load", since, lambda p: p["url"] == url)["context"]
        if way == "tab":
            b.evaluate("(document.getElementById('tab').click(), true)", activation=True)
            return b.wait_event("browsingContext.load", since,
                                lambda p: p["url"] == url and p["context"] != b.context)["context"]
        if way == "typed":
            tab = b.new_tab()
            b.navigate(url, tab)
            return tab
        b.evaluate(f"""new Promise(resolve => {{
            const frame = document.createElement("iframe");
            frame.onload = () => resolve(true);
            frame.src = {json.dumps(url)};
            document.body.append(frame); }})""")
        (frame,) = b.children(b.context)
        return frame["context"]

    def test_a_stored_page_kept_from_a_local_apps_load_runs_no_script(self):
        b = self.browser
        for lead in LEADS:
            for way in WAYS:
                with self.subTest(lead=lead, way=way):
                    key = f"{lead}-{way}.html"
                    url = presigned(self.server, key)
                    self.site.pages[f"/{lead}-{way}"] = (
                        "<!doctype html><title>app</title>" + lead_markup(lead, url) +
                        f"<a id=link href='{url}'>link</a><a id=tab target=_blank href='{url}'>tab</a>")
                    since = len(trace_entries(self.server))
                    b.navigate(self.app(f"/{lead}-{way}"))
                    b.wait_for("window.led")
                    context = self.open_by(way, url)
                    # Read by a realm of the test's beside the page's: the
                    # page's own runs no script.
                    title = b.evaluate("document.readyState === 'complete' && document.title", context, "probe")
                    if context != b.context and way != "iframe":
                        b.close_tab(context)
                    self.assertEqual(title, "untouched")
                    calls = [e for e in trace_entries(self.server)[since:] if e["service"] != "s3"]
                    self.assertEqual(calls, [])
                    # The object was asked for once or twice; never refused.
                    self.assertTrue(set(answered(self.server, f"/pics/{key}", since)) <= {200, 304})

    def test_a_local_apps_objects_keep_working(self):
        b = self.browser
        self.site.pages["/objects"] = app_page(self.server)
        since = len(trace_entries(self.server))
        b.navigate(self.app("/objects"))
        self.assertEqual(b.evaluate("window.outcome()"), EXPECTED_APP)
        self.assertEqual(answered(self.server, "/pics/note.txt", since), [200])
        mark = len(b.events)
        b.evaluate("(document.getElementById('download').click(), true)")
        done = b.wait_event("browsingContext.downloadEnd", mark, lambda p: "/pics/blob.bin?" in p["url"])
        self.assertEqual(done["status"], "complete", done)
        with open(done["filepath"], "rb") as f:
            self.assertEqual(f.read(), BINARY)

    def test_the_consoles_open_in_browser_links_answer_200(self):
        b = self.browser
        port = self.server.port
        b.navigate(f"http://127.0.0.1:{port}/velk-api/#/s3/buckets")
        b.wait_for("document.body.dataset.ready === 'true' && "
                   "document.getElementById('main').dataset.shown === location.hash")
        for bucket, shown in (("plain", "document.body.innerText.includes('plain-note.txt') && "
                                        "document.body.innerText.includes('bucket = plain')"),
                              ("www", "document.title === 'the site'")):
            with self.subTest(bucket):
                find = f"""[...document.querySelectorAll('table.rows tbody tr')]
                    .filter(tr => [...tr.cells].some(td => td.textContent === {json.dumps(bucket)}))
                    .map(tr => [...tr.querySelectorAll('a')].find(a => a.textContent === 'Open in browser'))[0]"""
                href = b.evaluate(f"{find}.href")
                since = len(b.events)
                b.evaluate(f"({find}.click(), true)", activation=True)
                tab = b.wait_event("browsingContext.load", since,
                                   lambda p: p["url"] == href and p["context"] != b.context)["context"]
                response = b.wait_event("network.responseCompleted", since,
                                        lambda p: p["context"] == tab and p["request"]["url"] == href)
                self.assertEqual(response["response"]["status"], 200)
                b.wait_for(shown, tab, "probe")
                b.close_tab(tab)


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class ChromiumTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = stored_server()
        cls.site = Site({})
        cls.browser = Browser(os.path.join(OUTPUT, "chromium"))
        cls.downloads = tempfile.TemporaryDirectory(prefix="velk-downloads-")
        cls.watch = cls.browser.browser_session()
        cls.watch.call("Browser.setDownloadBehavior", behavior="allowAndName", downloadPath=cls.downloads.name,
                       eventsEnabled=True)

    @classmethod
    def tearDownClass(cls):
        cls.watch.close()
        cls.browser.stop()
        cls.downloads.cleanup()
        cls.site.close()
        cls.server.close()

    def test_a_local_apps_objects_keep_working(self):
        b = self.browser
        self.site.pages["/objects"] = app_page(self.server)
        since = len(trace_entries(self.server))
        b.navigate(f"http://127.0.0.1:{self.site.port}/objects")
        self.assertEqual(b.evaluate("window.outcome()"), EXPECTED_APP)
        self.assertEqual(answered(self.server, "/pics/note.txt", since), [200])
        mark = len(self.watch.events)
        b.evaluate("document.getElementById('download').click(), true")
        begun = self.watch.wait_until(lambda events: next(
            (e["params"] for e in events[mark:] if e["method"] == "Browser.downloadWillBegin"), None))
        self.assertIn("/pics/blob.bin?", begun["url"])
        done = self.watch.wait_until(lambda events: next(
            (e["params"] for e in events[mark:] if e["method"] == "Browser.downloadProgress" and
             e["params"]["guid"] == begun["guid"] and e["params"]["state"] != "inProgress"), None))
        self.assertEqual(done["state"], "completed", done)
        with open(os.path.join(self.downloads.name, begun["guid"]), "rb") as f:
            self.assertEqual(f.read(), BINARY)


if __name__ == "__main__":
    unittest.main()
