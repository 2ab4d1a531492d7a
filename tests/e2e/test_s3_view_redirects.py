"""An object's website redirect under the console's browser view
(/s3/{bucket}/) stays under the view as a browser reads it, in Chromium and
Firefox, and S3 refuses the redirects AWS refuses.

PutObject, CopyObject and CreateMultipartUpload take a redirect location
only with the prefix "/", "http://" or "https://" (400
InvalidRedirectLocation otherwise, as AWS answers), and PutBucketWebsite a
redirect protocol only of "http" or "https". Objects stored before the
location check hold what it refuses now: the test makes such a data
directory (an object stored with an accepted location, its row then given
the old spelling while the server is stopped) and restarts on it. Each
spelling a browser reads as a path of velk's origin ("http:/velk-api/", the
page's own scheme with no "//") is answered under the view, and a browser
that follows it stays there; a URL that names a host goes as stored."""
import os
import sqlite3
import tempfile
import unittest

from botocore.exceptions import ClientError

from browser import CHROMIUM, Browser
from firefox import FIREFOX, Firefox
from harness import Server, ServerTestCase

OUTPUT = os.environ.get("VELK_TEST_OUTPUT_DIR") or os.path.join(tempfile.gettempdir(), "velk-view-redirects")

# Read by a browser as the page's own scheme and no authority: a path.
SAME_SCHEME = ["http:/velk-api/", "http:../../velk-api/", "HTTP:/velk-api/#x", "http:\\velk-api/",
               "Http:%2e%2e/%2e%2e/velk-api/", "http:/./../velk-api/", " http:/s3/other/secret.txt"]
# Relative references that already stayed under the view.
RELATIVE = ["../../velk-api/", "%2e%2e/%2E%2e/velk-api/", "\\..\\..\\velk-api\\", ".\t./.\t./velk-api/",
            "  ../../velk-api/", "/../../velk-api/"]
# A path with a tab, which one browser drops ("//.." a host) and another
# keeps ("/%09/.." a path), as objects stored before tabs were refused hold
# them: the view sends each encoded, one path under itself to both.
TABBED = ["/\t/../velk-api/", "/\t/../s3/other/secret.html",
          "/\t/../velk-api/s3/object?bucket=other&key=secret.html", "/\t\t/../../velk-api/", "/x/\t/../../../velk-api/"]
# URLs that name a host of their own.
ELSEWHERE = ["//example.com/x", "http://example.com/x", "https://example.com/x"]


def dot_segment(segment):
    s = segment.lower().replace("%2e", ".")
    return s in (".", "..")


def under_view(location, bucket):
    """Whether a browser reads `location`, sent for a page under
    /s3/{bucket}/ of velk's origin, as a path under that prefix: a
    path-absolute reference without the characters a browser reads
    otherwise than as written and without dot segments."""
    if not location.startswith(f"/s3/{bucket}/") or location.startswith("//"):
        return False
    if any(c in location for c in "\\\t\r\n ") or any(ord(c) < 0x20 for c in location):
        return False
    path = location.split("?", 1)[0].split("#", 1)[0]
    return not any(dot_segment(s) for s in path.split("/"))


class RedirectsAwsRefusesTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        cls.s3.create_bucket(Bucket="site")
        cls.s3.put_object(Bucket="site", Key="source", Body=b"src")

    def writes(self):
        s3 = self.s3
        return {
            "PutObject": lambda key, to: s3.put_object(Bucket="site", Key=key, Body=b"x", WebsiteRedirectLocation=to),
            "CopyObject": lambda key, to: s3.copy_object(Bucket="site", Key=key, CopySource="site/source",
                                                         MetadataDirective="REPLACE", WebsiteRedirectLocation=to),
            "CreateMultipartUpload": lambda key, to: s3.create_multipart_upload(Bucket="site", Key=key,
                                                                                WebsiteRedirectLocation=to),
        }

    def assert_each_refused(self, locations, tag, message):
        """Each write of each location answers 400 InvalidRedirectLocation
        with `message`, and stores no object or upload."""
        for op, write in self.writes().items():
            for n, to in enumerate(locations):
                with self.subTest(operation=op, location=to):
                    with self.assertRaises(ClientError) as caught:
                        write(f"{tag}-{op}-{n}", to)
                    error = caught.exception.response
                    self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], 400)
                    self.assertEqual(error["Error"]["Code"], "InvalidRedirectLocation")
                    self.assertEqual(error["Error"]["Message"], message)
        listed = [o["Key"] for o in self.s3.list_objects_v2(Bucket="site").get("Contents", [])]
        self.assertEqual([k for k in listed if k.startswith(tag + "-")], [])
        uploads = [u["Key"] for u in self.s3.list_multipart_uploads(Bucket="site").get("Uploads", [])]
        self.assertEqual([k for k in uploads if k.startswith(tag + "-")], [])

    def test_locations_without_the_prefix_are_refused(self):
        refused = ["javascript:alert(1)", "data:text/html,<script>alert(1)</script>", "index.html", "../x",
                   "http:/velk-api/", "HTTP://example.com/"]
        self.assert_each_refused(refused, "refused", "The website redirect location must have a prefix "
                                                     "of 'http://' or 'https://' or '/'.")

    def test_locations_with_control_characters_are_refused(self):
        # Other control characters never reach S3: the front refuses a
        # header holding one.
        self.assert_each_refused(TABBED + ["http://example.com/\tx"], "control",
                                 "The website redirect location must not contain control characters.")

    def test_locations_with_the_prefix_are_kept(self):
        for op, write in self.writes().items():
            for n, to in enumerate(["/guide/", "http://example.com/a", "https://example.com/a?b#c"]):
                with self.subTest(operation=op, location=to):
                    key = f"kept-{op}-{n}"
                    write(key, to)
                    if op != "CreateMultipartUpload":
                        self.assertEqual(self.s3.head_object(Bucket="site", Key=key)["WebsiteRedirectLocation"], to)

    def test_each_spelling_is_refused_or_stays_under_the_view(self):
        """Written today, each spelling of the view's escapes is refused or,
        kept, answered under the view; a URL that names a host goes as
        stored."""
        for n, to in enumerate(SAME_SCHEME + RELATIVE + ELSEWHERE):
            with self.subTest(location=to):
                key = f"spelled{n}"
                try:
                    self.s3.put_object(Bucket="site", Key=key, Body=b"x", WebsiteRedirectLocation=to)
                except ClientError as caught:
                    self.assertNotIn(to, ELSEWHERE)
                    self.assertEqual(caught.response["ResponseMetadata"]["HTTPStatusCode"], 400)
                    self.assertEqual(caught.response["Error"]["Code"], "InvalidRedirectLocation")
                    continue
                status, headers, _ = self.server.request("GET", f"/s3/site/{key}")
                self.assertEqual(status, 301)
                if to in ELSEWHERE:
                    self.assertEqual(headers.get("location"), to)
                else:
                    self.assertTrue(under_view(headers.get("location"), "site"), headers.get("location"))

    def test_redirect_protocols_other_than_http_are_refused(self):
        self.s3.put_bucket_website(Bucket="site", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        configurations = {
            "a routing rule": lambda p: {"IndexDocument": {"Suffix": "index.html"}, "RoutingRules": [
                {"Condition": {"KeyPrefixEquals": "old/"}, "Redirect": {"HostName": "example.com", "Protocol": p}}]},
            "every request": lambda p: {"RedirectAllRequestsTo": {"HostName": "example.com", "Protocol": p}},
        }
        for what, configuration in configurations.items():
            for protocol in ("javascript", "data", "ftp"):
                with self.subTest(what, protocol=protocol):
                    with self.assertRaises(ClientError) as caught:
                        self.s3.put_bucket_website(Bucket="site", WebsiteConfiguration=configuration(protocol))
                    self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)
                    self.assertEqual(caught.exception.response["Error"]["Code"], "InvalidRequest")
            # The configuration before stays.
            self.assertNotIn("RedirectAllRequestsTo", self.s3.get_bucket_website(Bucket="site"))
        for protocol in ("http", "https"):
            self.s3.put_bucket_website(Bucket="site", WebsiteConfiguration=configurations["every request"](protocol))
            got = self.s3.get_bucket_website(Bucket="site")["RedirectAllRequestsTo"]
            self.assertEqual(got, {"HostName": "example.com", "Protocol": protocol})
        self.s3.delete_bucket_website(Bucket="site")


def old_data_directory(server, locations):
    """Objects `site/jump{n}` whose stored redirect locations are
    `locations`, as objects stored before PutObject checked them hold them;
    the server is restarted on that data directory."""
    s3 = server.client("s3", s3={"addressing_style": "path"})
    s3.create_bucket(Bucket="site")
    s3.put_bucket_website(Bucket="site", WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
    for n in range(len(locations)):
        s3.put_object(Bucket="site", Key=f"jump{n}", Body=b"", WebsiteRedirectLocation="/placeholder")
    server.stop()
    db = sqlite3.connect(os.path.join(server.data_dir, "s3.db"))
    try:
        with db:
            for n, to in enumerate(locations):
                changed = db.execute("UPDATE objects SET headers = json_set(headers, "
                                     "'$.\"x-amz-website-redirect-location\"', ?) WHERE bucket = 'site' AND key = ?",
                                     (to, f"jump{n}")).rowcount
                assert changed == 1, to
    finally:
        db.close()
    server.start()


class StoredRedirectsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ephemeral=False)
        cls.server.start()
        cls.locations = SAME_SCHEME + RELATIVE + ELSEWHERE + TABBED
        old_data_directory(cls.server, cls.locations)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_the_view_answers_each_under_itself(self):
        s3 = self.server.client("s3", s3={"addressing_style": "path"})
        for n, to in enumerate(self.locations):
            with self.subTest(location=to):
                # The object holds its location as stored (a header's
                # blanks at its ends aside), and its website Host sends it
                # as stored.
                self.assertEqual(s3.head_object(Bucket="site", Key=f"jump{n}")["WebsiteRedirectLocation"],
                                 to.strip(" "))
                status, headers, _ = self.server.request(
                    "GET", f"/jump{n}", headers={"Host": f"site.s3-website.localhost:{self.server.port}"})
                self.assertEqual((status, headers.get("location")), (301, to.strip(" ")))
                status, headers, _ = self.server.request("GET", f"/s3/site/jump{n}")
                self.assertEqual(status, 301)
                if to in ELSEWHERE:
                    self.assertEqual(headers.get("location"), to)
                else:
                    self.assertTrue(under_view(headers.get("location"), "site"), headers.get("location"))


class BrowserChecks:
    """What a browser that opens /s3/site/jump{n} of an old data directory
    ends at: under the view, for every spelling of the page's own scheme.
    Each browser's class opens its browser and tells where it lands."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(ephemeral=False)
        cls.server.start()
        old_data_directory(cls.server, SAME_SCHEME + RELATIVE + TABBED)
        s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        s3.create_bucket(Bucket="other")
        s3.put_object(Bucket="other", Key="secret.html", Body=b"<p>other</p>", ContentType="text/html")
        cls.browser = cls.open_browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.stop()
        cls.server.close()

    def test_each_redirect_stays_under_the_view(self):
        view = f"http://127.0.0.1:{self.server.port}/s3/site/"
        for n, to in enumerate(SAME_SCHEME + RELATIVE + TABBED):
            with self.subTest(location=to):
                landed = self.follow(view + f"jump{n}")
                self.assertTrue(landed.startswith(view), f"{to!r} led to {landed}")


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (scripts/setup installs it)")
class ChromiumTest(BrowserChecks, unittest.TestCase):
    @staticmethod
    def open_browser():
        return Browser(os.path.join(OUTPUT, "chromium"))

    def follow(self, url):
        """Opens `url` as a typed address; where the browser is once the
        document it led to has loaded."""
        since = len(self.browser.events)
        result = self.browser.call("Page.navigate", url=url)
        self.assertFalse(result.get("errorText"), result)
        self.browser.wait_event("Page.loadEventFired", since)
        self.browser.wait_for("document.readyState === 'complete'")
        return self.browser.evaluate("location.href")


@unittest.skipUnless(FIREFOX, "Firefox is not installed (scripts/setup installs firefox-esr)")
class FirefoxTest(BrowserChecks, unittest.TestCase):
    @staticmethod
    def open_browser():
        return Firefox(os.path.join(OUTPUT, "firefox"))

    def follow(self, url):
        self.browser.navigate(url)
        # Read by a realm of the test's beside the page's, which runs even
        # where the view's sandbox lets no script of the page run.
        return self.browser.evaluate("location.href", sandbox="probe")


if __name__ == "__main__":
    unittest.main()
