"""Static website hosting with a plain HTTP client and the website Host."""
import unittest

from harness import ServerTestCase


class S3WebsiteTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        s3.create_bucket(Bucket="www")
        s3.put_bucket_website(Bucket="www", WebsiteConfiguration={
            "IndexDocument": {"Suffix": "index.html"}, "ErrorDocument": {"Key": "404.html"},
            "RoutingRules": [{"Condition": {"KeyPrefixEquals": "blog/"},
                              "Redirect": {"ReplaceKeyPrefixWith": "posts/"}}]})
        for key, body in [("index.html", b"<h1>home</h1>"), ("guide/index.html", b"guide"),
                          ("404.html", b"not here")]:
            s3.put_object(Bucket="www", Key=key, Body=body, ContentType="text/html")
        s3.put_object(Bucket="www", Key="old", Body=b"", WebsiteRedirectLocation="/guide/")
        s3.create_bucket(Bucket="moved")
        s3.put_bucket_website(Bucket="moved", WebsiteConfiguration={
            "RedirectAllRequestsTo": {"HostName": "example.com", "Protocol": "https"}})

    def get(self, path, bucket="www", method="GET"):
        return self.server.request(method, path, headers={"Host": f"{bucket}.s3-website-us-east-1.amazonaws.com"})

    def test_serving(self):
        cases = [
            ("/", 200, b"<h1>home</h1>", None),
            ("/guide/", 200, b"guide", None),
            ("/guide", 302, None, "/guide/"),
            ("/nothing.html", 404, b"not here", None),
            ("/blog/first", 301, None, "http://www.s3-website-us-east-1.amazonaws.com/posts/first"),
            ("/old", 301, None, "/guide/"),
        ]
        for path, status, body, location in cases:
            with self.subTest(path=path):
                got, headers, data = self.get(path)
                self.assertEqual(got, status)
                if body is not None:
                    self.assertEqual(data, body)
                if location is not None:
                    self.assertEqual(headers.get("location"), location)
        status, headers, data = self.get("/", method="HEAD")
        self.assertEqual((status, data), (200, b""))
        self.assertEqual(headers["content-type"], "text/html")

    def test_redirect_all_requests(self):
        status, headers, _ = self.get("/a/b?x=1", bucket="moved")
        self.assertEqual(status, 301)
        self.assertEqual(headers["location"], "https://example.com/a/b?x=1")

    # A website endpoint only reads: any other method, with or without a
    # body, gets the methods it takes and nothing else, and changes nothing.
    def test_other_methods_are_refused(self):
        for method, body in [("PUT", b"<h1>replaced</h1>"), ("POST", b"x=1"), ("DELETE", None),
                             ("PATCH", b"{}"), ("OPTIONS", None)]:
            with self.subTest(method=method):
                status, headers, data = self.server.request(
                    method, "/index.html", body=body,
                    headers={"Host": f"www.s3-website.localhost:{self.server.port}"})
                self.assertEqual(status, 405)
                self.assertEqual(headers.get("allow"), "GET, HEAD")
                self.assertEqual(data, b"")
        self.assertEqual(self.get("/")[2], b"<h1>home</h1>")


if __name__ == "__main__":
    unittest.main()
