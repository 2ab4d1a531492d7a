"""S3 listings read page by page: ListObjectsV2 and ListObjects with a
delimiter roll keys up into common prefixes and continue after each, and
ListObjectVersions pages through keys and their versions (newest first),
with and without a delimiter; every page size gives, concatenated, what the
model of the bucket's keys says, in order.
"""
import unittest

from harness import Server

KEYS = sorted(
    [f"top{i}" for i in range(5)]
    + [f"a/{i:02d}" for i in range(12)]
    + [f"a/b/{i}" for i in range(4)]
    + [f"b/{i}/x" for i in range(6)]
    + ["c/", "c//d", "d-e-f", "d-e", "d--", "z/y/x/w"]
    + [f"m{i}/k" for i in range(30)]
)


def model_listing(keys, prefix="", delimiter=None, after=None):
    """Keys and common prefixes in listing order after `after`."""
    out = []
    for k in keys:
        if not k.startswith(prefix):
            continue
        entry = ("key", k)
        if delimiter:
            at = k.find(delimiter, len(prefix))
            if at >= 0:
                entry = ("prefix", k[:at + len(delimiter)])
        if out and out[-1] == entry:
            continue
        out.append(entry)
    if after is not None:
        out = [e for e in out if e[1] > after and not (e[0] == "prefix" and after.startswith(e[1]))]
    return out


class ListingPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        cls.s3 = cls.server.client("s3")
        cls.s3.create_bucket(Bucket="pages")
        for k in KEYS:
            cls.s3.put_object(Bucket="pages", Key=k, Body=b"x")
        cls.s3.create_bucket(Bucket="versions")
        cls.s3.put_bucket_versioning(Bucket="versions", VersioningConfiguration={"Status": "Enabled"})
        cls.versions = {}
        plan = [("a/1", 3), ("a/2", 1), ("b", 25), ("b/c", 2), ("c", 1), ("d/e/f", 4), ("e", 7)]
        for key, n in plan:
            for _ in range(n):
                vid = cls.s3.put_object(Bucket="versions", Key=key, Body=b"v")["VersionId"]
                cls.versions.setdefault(key, []).insert(0, vid)
        for key in ("b", "e"):
            vid = cls.s3.delete_object(Bucket="versions", Key=key)["VersionId"]
            cls.versions[key].insert(0, vid)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def v2_pages(self, size, **kw):
        out, token = [], None
        while True:
            args = dict(Bucket="pages", MaxKeys=size, **kw)
            if token:
                args["ContinuationToken"] = token
            page = self.s3.list_objects_v2(**args)
            entries = [("key", o["Key"]) for o in page.get("Contents", [])]
            entries += [("prefix", p["Prefix"]) for p in page.get("CommonPrefixes", [])]
            self.assertEqual(page["KeyCount"], len(entries))
            out += sorted(entries, key=lambda e: e[1])
            if not page["IsTruncated"]:
                return out
            token = page["NextContinuationToken"]

    def v1_pages(self, size, **kw):
        out, marker = [], None
        while True:
            args = dict(Bucket="pages", MaxKeys=size, **kw)
            if marker:
                args["Marker"] = marker
            page = self.s3.list_objects(**args)
            entries = [("key", o["Key"]) for o in page.get("Contents", [])]
            entries += [("prefix", p["Prefix"]) for p in page.get("CommonPrefixes", [])]
            out += sorted(entries, key=lambda e: e[1])
            if not page["IsTruncated"]:
                return out
            marker = page.get("NextMarker") or entries and max(e[1] for e in entries)

    def test_delimiter_listings_in_pages(self):
        for prefix, delimiter in (("", "/"), ("", None), ("a/", "/"), ("", "-"), ("d", "-"), ("", "//"),
                                  ("m", "/"), ("b/", "/"), ("nothing", "/"), ("c/", "/")):
            want = model_listing(KEYS, prefix, delimiter)
            kw = {"Prefix": prefix}
            if delimiter:
                kw["Delimiter"] = delimiter
            for size in (1, 2, 3, 7, 1000):
                with self.subTest(prefix=prefix, delimiter=delimiter, size=size):
                    self.assertEqual(self.v2_pages(size, **kw), want)
                    self.assertEqual(self.v1_pages(size, **kw), want)

    def test_start_after_inside_a_prefix(self):
        for after in ("a/05", "a/", "m1", "m1/k", "b/3/x", "top", "zz", ""):
            with self.subTest(after=after):
                self.assertEqual(self.v2_pages(4, Delimiter="/", StartAfter=after),
                                 model_listing(KEYS, "", "/", after))

    def versions_pages(self, size, **kw):
        out, key_marker, version_marker = [], None, None
        while True:
            args = dict(Bucket="versions", MaxKeys=size, **kw)
            if key_marker is not None:
                args["KeyMarker"] = key_marker
                if version_marker:
                    args["VersionIdMarker"] = version_marker
            page = self.s3.list_object_versions(**args)
            entries = [(v["Key"], v["VersionId"]) for v in page.get("Versions", [])]
            entries += [(m["Key"], m["VersionId"]) for m in page.get("DeleteMarkers", [])]
            entries.sort(key=lambda e: (e[0], self.versions.get(e[0], []).index(e[1])
                                        if e[1] in self.versions.get(e[0], []) else 0))
            entries += [("prefix", p["Prefix"]) for p in page.get("CommonPrefixes", [])]
            out += entries
            self.assertLessEqual(len(entries), size)
            if not page["IsTruncated"]:
                return out
            key_marker = page["NextKeyMarker"]
            version_marker = page.get("NextVersionIdMarker")

    def test_versions_in_pages(self):
        want = [(k, v) for k in sorted(self.versions) for v in self.versions[k]]
        for size in (1, 2, 5, 24, 26, 1000):
            with self.subTest(size=size):
                self.assertEqual(self.versions_pages(size), want)
        with self.subTest(prefix="b"):
            self.assertEqual(self.versions_pages(4, Prefix="b"), [e for e in want if e[0].startswith("b")])
        rolled = [e for e in want if "/" not in e[0]] + [("prefix", "a/"), ("prefix", "b/"), ("prefix", "d/")]
        for size in (1, 3, 1000):
            with self.subTest(delimiter="/", size=size):
                got = self.versions_pages(size, Delimiter="/")
                self.assertEqual(sorted(got), sorted(rolled))
                self.assertEqual(len(got), len(rolled))

    def test_version_marker_in_the_middle_of_a_key(self):
        b = self.versions["b"]
        for i in (0, 5, 24):
            with self.subTest(after=i):
                page = self.s3.list_object_versions(Bucket="versions", KeyMarker="b", VersionIdMarker=b[i], MaxKeys=3)
                got = [(v["Key"], v["VersionId"]) for v in page.get("Versions", [])]
                want = [("b", v) for v in b[i + 1:]] + [("b/c", v) for v in self.versions["b/c"]]
                self.assertEqual(got, want[:3])


if __name__ == "__main__":
    unittest.main()
