#include "services/s3/blobs.h"
#include "services/s3/service.h"

#include "core/clock.h"
#include "core/md5.h"
#include "core/file_body.h"
#include "core/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>
#include <fstream>
#include <string>
#include <vector>

namespace velk::s3 {
namespace {

namespace fs = std::filesystem;

// Objects too large to hold in memory whole: answered from their files,
// assembled from their parts file to file.
// Bytes that differ at every offset a misplaced piece could land on.
std::string patterned_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string element_text(const std::string& xml, const std::string& element) {
    auto open = "<" + element + ">";
    auto at = xml.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    return xml.substr(at, xml.find("</" + element + ">", at) - at);
}

// The bytes an answer carries, wherever it carries them.
std::string answered_bytes(const core::Response& r) {
    if (!r.file_body) return r.body;
    EXPECT_TRUE(r.body.empty());
    std::error_code ec;
    std::string bytes = core::read_file_body(*r.file_body, ec);
    EXPECT_FALSE(ec) << ec.message();
    return bytes;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = core::store::Store::new_ephemeral();
        auto s = S3Service::create(*store_);
        ASSERT_TRUE(s.has_value()) << s.error().display();
        service_ = *s;
        ctx_.account_id = "123456789012";
        ctx_.region = "us-east-1";
        ctx_.request_id = "req-1";
        ctx_.endpoint = "http://localhost:5070";
        dir_ = *store_->blob_dir("s3");
        ASSERT_EQ(call("PUT", "/bkt").status, 200);
    }

    core::Response call(std::string method, std::string path, std::string body = "", core::HeaderList headers = {},
                        std::string query = "") {
        core::Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.query = std::move(query);
        r.headers = std::move(headers);
        r.body = std::move(body);
        return handle(service_->state(), ctx_, r);
    }

    std::vector<std::string> blob_files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_ / "objects")) out.push_back(e.path().filename().string());
        return out;
    }

    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<S3Service> service_;
    core::RequestContext ctx_;
    fs::path dir_;
};

TEST_F(ServiceTest, KeysNeverBecomePaths) {
    const std::string big(100 * 1024, 'x');
    // Keys that would escape or confuse a path built from them.
    for (std::string key : std::vector<std::string>{"../../escape", "a/../../b", "nul%00byte", "/abs", "..", "%2e%2e/x"}) {
        auto put = call("PUT", "/bkt/" + key, big);
        ASSERT_EQ(put.status, 200) << key << put.body;
        auto get = call("GET", "/bkt/" + key);
        ASSERT_EQ(get.status, 200) << key;
        EXPECT_EQ(get.body, big);
    }
    for (const auto& name : blob_files()) EXPECT_TRUE(BlobStore::valid_name(name)) << name;
    EXPECT_EQ(blob_files().size(), 6u);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ServiceTest, ReplacedAndDeletedBlobsGoAfterCommit) {
    const std::string big(100 * 1024, 'a');
    ASSERT_EQ(call("PUT", "/bkt/k", big).status, 200);
    ASSERT_EQ(blob_files().size(), 1u);
    auto first = blob_files().front();
    ASSERT_EQ(call("PUT", "/bkt/k", std::string(100 * 1024, 'b')).status, 200);
    ASSERT_EQ(blob_files().size(), 1u);
    EXPECT_NE(blob_files().front(), first);
    // A write that fails inside its transaction leaves no file behind.
    auto missing = call("PUT", "/nobucket/k", big);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(blob_files().size(), 1u);
    auto precondition = call("PUT", "/bkt/k", big, {{"if-none-match", "*"}});
    EXPECT_EQ(precondition.status, 412);
    EXPECT_EQ(blob_files().size(), 1u);
    EXPECT_EQ(call("DELETE", "/bkt/k").status, 204);
    EXPECT_TRUE(blob_files().empty());
    // Small objects live in the row.
    ASSERT_EQ(call("PUT", "/bkt/small", "tiny").status, 200);
    EXPECT_TRUE(blob_files().empty());
    EXPECT_EQ(call("GET", "/bkt/small").body, "tiny");
}

TEST_F(ServiceTest, StartUpSweepsOrphans) {
    ASSERT_EQ(call("PUT", "/bkt/k", std::string(100 * 1024, 'a')).status, 200);
    auto kept = blob_files();
    {
        std::ofstream(dir_ / "tmp" / "0123456789abcdef0123456789abcdef") << "partial";
        std::ofstream(dir_ / "objects" / "fedcba9876543210fedcba9876543210") << "orphan";
        std::ofstream(dir_ / "objects" / "not-a-blob") << "stray";
    }
    auto again = S3Service::create(*store_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(blob_files(), kept);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ServiceTest, AnswersCarryRequestIdsOnce) {
    for (auto r : {call("GET", "/bkt/none"), call("GET", "/"), call("PATCH", "/bkt"), call("HEAD", "/bkt/none")}) {
        int ids = 0, host_ids = 0;
        for (const auto& [n, v] : r.headers) {
            ids += n == "x-amz-request-id";
            host_ids += n == "x-amz-id-2";
        }
        EXPECT_EQ(ids, 1);
        EXPECT_EQ(host_ids, 1);
    }
    EXPECT_TRUE(call("HEAD", "/bkt/none").body.empty());
    EXPECT_EQ(call("PATCH", "/bkt").status, 405);
}

TEST_F(ServiceTest, VirtualHostAndChunkedBodies) {
    auto put = call("PUT", "/k", "5;chunk-signature=x\r\nhello\r\n0;chunk-signature=y\r\n\r\n",
                    {{"host", "bkt.s3.us-east-1.amazonaws.com"},
                     {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
                     {"content-encoding", "aws-chunked,gzip"}});
    ASSERT_EQ(put.status, 200) << put.body;
    auto get = call("GET", "/bkt/k");
    EXPECT_EQ(get.body, "hello");
    EXPECT_EQ(get.header("Content-Encoding"), "gzip");
    auto bad = call("PUT", "/bkt/k2", "5\r\nhel", {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("<Code>IncompleteBody</Code>"), std::string::npos);
    EXPECT_EQ(resolve_entry(core::Request{"GET", "/", "list-type=2", {{"host", "bkt.localhost:5070"}}, ""}).operation,
              "ListObjectsV2");
}

// Only reads of one object answer at once (the server may answer them on
// the thread that read the request); writes, listings and a website's pages
// do not.
TEST_F(ServiceTest, OnlyObjectReadsAnswerAtOnce) {
    const std::tuple<const char*, const char*, const char*, bool> cases[] = {
        {"GET", "/bkt/k", "", true},
        {"HEAD", "/bkt/k", "", true},
        {"PUT", "/bkt/k", "", false},
        {"DELETE", "/bkt/k", "", false},
        {"GET", "/bkt/k", "tagging", false},
        {"GET", "/bkt", "list-type=2", false},
        {"GET", "/", "", false},
    };
    for (const auto& [method, path, query, quick] : cases) {
        auto call = resolve_entry(core::Request{method, path, query, {{"host", "127.0.0.1:5070"}}, ""});
        EXPECT_EQ(call.quick, quick) << method << " " << path << "?" << query;
    }
    auto site = resolve_entry(core::Request{"GET", "/k", "", {{"host", "bkt.s3-website-us-east-1.localhost"}}, ""});
    EXPECT_EQ(site.operation, "GetObject");
    EXPECT_FALSE(site.quick);
}

TEST_F(ServiceTest, RequiredListWrappersAreWrittenWhenEmpty) {
    ASSERT_EQ(call("DELETE", "/bkt").status, 204);
    auto buckets = call("GET", "/");
    EXPECT_NE(buckets.body.find("<Buckets></Buckets>"), std::string::npos) << buckets.body;
    ASSERT_EQ(call("PUT", "/bkt").status, 200);
    ASSERT_EQ(call("PUT", "/bkt/k", "x").status, 200);
    auto tags = call("GET", "/bkt/k", "", {}, "tagging");
    EXPECT_NE(tags.body.find("<TagSet></TagSet>"), std::string::npos) << tags.body;
    auto location = call("GET", "/bkt", "", {}, "location");
    EXPECT_NE(location.body.find("<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></LocationConstraint>"),
              std::string::npos)
        << location.body;
    ASSERT_EQ(call("PUT", "/bkt", "<Tagging><TagSet></TagSet></Tagging>", {}, "tagging").status, 200);
    auto bucket_tags = call("GET", "/bkt", "", {}, "tagging");
    EXPECT_NE(bucket_tags.body.find("<TagSet></TagSet>"), std::string::npos) << bucket_tags.body;
}

TEST_F(ServiceTest, BucketAnswersAsClientsReadThem) {
    auto acl = call("GET", "/bkt", "", {}, "acl");
    ASSERT_EQ(acl.status, 200) << acl.body;
    // The grantee's type travels as an attribute in the xsi namespace.
    EXPECT_NE(acl.body.find("<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                            "xsi:type=\"CanonicalUser\">"),
              std::string::npos)
        << acl.body;
    EXPECT_EQ(acl.body.find("<xsi:type>"), std::string::npos) << acl.body;

    auto head = call("HEAD", "/bkt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("x-amz-bucket-region"), "us-east-1");
    EXPECT_EQ(head.header("x-amz-access-point-alias"), "false");
    EXPECT_TRUE(head.body.empty());

    ASSERT_EQ(call("PUT", "/two").status, 200);
    auto list = call("GET", "/", "", {}, "max-buckets=1");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("<Buckets><Bucket><BucketRegion>us-east-1</BucketRegion><CreationDate>"),
              std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find("<Name>bkt</Name></Bucket></Buckets><ContinuationToken>"), std::string::npos)
        << list.body;
    EXPECT_EQ(list.body.find("<Name>two</Name>"), std::string::npos) << list.body;

    // A refused body leaves the stored versioning state alone.
    const std::string enabled = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
    ASSERT_EQ(call("PUT", "/bkt", enabled, {}, "versioning").status, 200);
    auto odd = call("PUT", "/bkt", "<VersioningConfiguration><Status>On</Status></VersioningConfiguration>", {},
                    "versioning");
    EXPECT_EQ(odd.status, 400);
    EXPECT_NE(odd.body.find("<Code>MalformedXML</Code>"), std::string::npos) << odd.body;
    EXPECT_NE(call("GET", "/bkt", "", {}, "versioning").body.find("<Status>Enabled</Status>"), std::string::npos);
}

// The keys and prefixes a listing answer names, in order.
std::vector<std::string> names_in(const std::string& xml, const std::string& element) {
    std::vector<std::string> out;
    std::string open = "<" + element + ">", close = "</" + element + ">";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        auto start = at + open.size();
        out.push_back(xml.substr(start, xml.find(close, start) - start));
    }
    return out;
}

// Every time S3 keeps (bucket creation, object and part writes, upload
// starts) is read from the shared clock.
TEST_F(ServiceTest, StoredTimesComeFromTheSharedClock) {
    core::clock::ManualClock clock(1'700'000'000'123);
    ASSERT_EQ(call("PUT", "/timed").status, 200);
    ASSERT_EQ(call("PUT", "/timed/k", "v").status, 200);
    EXPECT_EQ(call("HEAD", "/timed/k").header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_NE(call("GET", "/timed").body.find("<LastModified>2023-11-14T22:13:20Z</LastModified>"),
              std::string::npos);
    EXPECT_NE(call("GET", "/").body.find("<CreationDate>2023-11-14T22:13:20Z</CreationDate><Name>timed</Name>"),
              std::string::npos);

    clock.advance(std::chrono::hours(24));
    auto upload = call("POST", "/timed/big", "", {}, "uploads");
    ASSERT_EQ(upload.status, 200) << upload.body;
    auto id = names_in(upload.body, "UploadId").at(0);
    EXPECT_NE(call("GET", "/timed", "", {}, "uploads").body.find("<Initiated>2023-11-15T22:13:20Z</Initiated>"),
              std::string::npos);
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(call("PUT", "/timed/big", "part", {}, "partNumber=1&uploadId=" + id).status, 200);
    EXPECT_NE(call("GET", "/timed/big", "", {}, "uploadId=" + id).body.find(
                  "<LastModified>2023-11-15T22:13:21Z</LastModified>"),
              std::string::npos);
}

TEST_F(ServiceTest, ListingsWalkPrefixesAndMarkers) {
    for (std::string k : {"a", "b/1", "b/2", "b/c/3", "c", "d/4"}) ASSERT_EQ(call("PUT", "/bkt/" + k, "x").status, 200);
    struct Case {
        std::string query;
        std::vector<std::string> keys, prefixes;
        bool truncated;
    } cases[] = {
        {"delimiter=/", {"a", "c"}, {"b/", "d/"}, false},
        {"prefix=b/&delimiter=/", {"b/1", "b/2"}, {"b/c/"}, false},
        {"prefix=b/", {"b/1", "b/2", "b/c/3"}, {}, false},
        {"delimiter=/&max-keys=2", {"a"}, {"b/"}, true},
        {"delimiter=/&marker=b/", {"c"}, {"d/"}, false},     // a marker on a rolled-up prefix skips all of it
        {"delimiter=/&marker=b/2", {"c"}, {"d/"}, false},    // so does one inside it
        {"marker=b/2", {"b/c/3", "c", "d/4"}, {}, false},
        {"prefix=zz", {}, {}, false},
        {"max-keys=0", {}, {}, false},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/bkt", "", {}, c.query);
        ASSERT_EQ(r.status, 200) << c.query << r.body;
        auto keys = names_in(r.body, "Key");
        EXPECT_EQ(keys, c.keys) << c.query;
        std::vector<std::string> prefixes;
        for (auto& p : names_in(r.body, "CommonPrefixes")) prefixes.push_back(names_in(p, "Prefix").at(0));
        EXPECT_EQ(prefixes, c.prefixes) << c.query;
        EXPECT_NE(r.body.find(c.truncated ? "<IsTruncated>true" : "<IsTruncated>false"), std::string::npos) << c.query;
    }
    // Version listings roll up the same way.
    auto v = call("GET", "/bkt", "", {}, "versions&delimiter=/&key-marker=b/1");
    EXPECT_EQ(names_in(v.body, "Key"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(call("GET", "/bkt", "", {}, "encoding-type=xml").status, 400);
    EXPECT_EQ(call("GET", "/bkt", "", {}, "max-keys=-1").status, 400);
}

// The entry elements of a version listing in document order, as
// "Version:key" and "DeleteMarker:key".
std::vector<std::string> version_entries(const std::string& xml) {
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        auto v = xml.find("<Version>", at), m = xml.find("<DeleteMarker>", at);
        if (v == std::string::npos && m == std::string::npos) return out;
        bool marker = m < v;
        std::size_t start = marker ? m : v;
        std::string element = marker ? "DeleteMarker" : "Version";
        auto end = xml.find("</" + element + ">", start);
        out.push_back(element + ":" + names_in(xml.substr(start, end - start), "Key").at(0));
        at = end;
    }
}

TEST_F(ServiceTest, VersionListingsInterleaveVersionsAndDeleteMarkers) {
    ASSERT_EQ(call("PUT", "/bkt", "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", {},
                   "versioning")
                  .status,
              200);
    ASSERT_EQ(call("PUT", "/bkt/a%20b", "1").status, 200);
    ASSERT_EQ(call("DELETE", "/bkt/a%20b").status, 204);
    ASSERT_EQ(call("PUT", "/bkt/a%20b", "2").status, 200);
    ASSERT_EQ(call("PUT", "/bkt/c", "3").status, 200);
    ASSERT_EQ(call("DELETE", "/bkt/c").status, 204);
    auto r = call("GET", "/bkt", "", {}, "versions");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(version_entries(r.body), (std::vector<std::string>{"Version:a b", "DeleteMarker:a b", "Version:a b",
                                                                 "DeleteMarker:c", "Version:c"}))
        << r.body;
    EXPECT_EQ(r.body.find("EncodingType"), std::string::npos);
    auto encoded = call("GET", "/bkt", "", {}, "versions&encoding-type=url&key-marker=a%20b");
    EXPECT_EQ(version_entries(encoded.body), (std::vector<std::string>{"DeleteMarker:c", "Version:c"})) << encoded.body;
    EXPECT_NE(encoded.body.find("<KeyMarker>a%20b</KeyMarker>"), std::string::npos) << encoded.body;
    EXPECT_NE(encoded.body.find("<EncodingType>url</EncodingType>"), std::string::npos) << encoded.body;
    auto all = call("GET", "/bkt", "", {}, "versions&encoding-type=url");
    EXPECT_EQ(version_entries(all.body).size(), 5u) << all.body;
    EXPECT_NE(all.body.find("<Key>a%20b</Key>"), std::string::npos) << all.body;
}

TEST_F(ServiceTest, ListingsCheckTheExpectedOwner) {
    ASSERT_EQ(call("PUT", "/bkt/k", "x").status, 200);
    auto create = call("POST", "/bkt/up", "", {}, "uploads");
    ASSERT_EQ(create.status, 200) << create.body;
    auto id = names_in(create.body, "UploadId").at(0);
    const core::HeaderList other{{"x-amz-expected-bucket-owner", "000000000000"}};
    for (const std::string& query :
         std::vector<std::string>{"", "list-type=2", "versions", "uploads", "uploadId=" + id}) {
        auto path = query.starts_with("uploadId") ? "/bkt/up" : "/bkt";
        EXPECT_EQ(call("GET", path, "", other, query).status, 403) << query;
        EXPECT_EQ(call("GET", path, "", {{"x-amz-expected-bucket-owner", "123456789012"}}, query).status, 200) << query;
    }
}

TEST_F(ServiceTest, ReadingErrorsNameTheWireMember) {
    auto create = call("POST", "/bkt/up", "", {}, "uploads");
    ASSERT_EQ(create.status, 200) << create.body;
    auto id = names_in(create.body, "UploadId").at(0);
    struct Case {
        std::string method, path, query;
        core::HeaderList headers;
        std::string message;
    } cases[] = {
        {"GET", "/bkt", "max-keys=abc", {}, "Invalid value 'abc' for max-keys"},
        {"GET", "/bkt", "list-type=2&fetch-owner=maybe", {}, "Invalid value 'maybe' for fetch-owner"},
        {"GET", "/bkt", "uploads&max-uploads=x", {}, "Invalid value 'x' for max-uploads"},
        {"GET", "/bkt/up", "uploadId=" + id + "&part-number-marker=p", {}, "Invalid value 'p' for part-number-marker"},
        {"PUT", "/bkt/up", "partNumber=one&uploadId=" + id, {}, "Invalid value 'one' for partNumber"},
        {"PUT", "/bkt/up", "partNumber=1&uploadId=" + id,
         {{"x-amz-copy-source", "bkt/up"}, {"x-amz-copy-source-if-modified-since", "someday"}},
         "Invalid value 'someday' for x-amz-copy-source-if-modified-since"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, "", c.headers, c.query);
        EXPECT_EQ(r.status, 400) << c.query << r.body;
        std::string body = r.body;
        for (std::size_t at; (at = body.find("&apos;")) != std::string::npos;) body.replace(at, 6, "'");
        EXPECT_NE(body.find("<Message>" + c.message + "</Message>"), std::string::npos) << c.query << r.body;
    }
}

TEST_F(ServiceTest, ReadsDuringOverwritesSeeWholeVersions) {
    const std::string a(100 * 1024, 'a'), b(100 * 1024, 'b');
    ASSERT_EQ(call("PUT", "/bkt/k", a).status, 200);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) call("PUT", "/bkt/k", i % 2 ? a : b);
        done = true;
    });
    int reads = 0, bad = 0;
    std::string first_bad;
    while (!done || reads < 10) {
        auto r = call("GET", "/bkt/k");
        if (r.status != 200 || (r.body != a && r.body != b)) {
            if (bad++ == 0) first_bad = std::to_string(r.status) + " " + r.body.substr(0, 300);
        }
        // Copies read their source the same way.
        auto c = call("PUT", "/bkt/copy", "", {{"x-amz-copy-source", "bkt/k"}});
        if (c.status != 200 && bad++ == 0) first_bad = std::to_string(c.status) + " " + c.body.substr(0, 300);
        ++reads;
    }
    writer.join();
    EXPECT_EQ(bad, 0) << first_bad;
}

TEST_F(ServiceTest, LargeReadsAreAnsweredFromTheFile) {
    const std::string big = patterned_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string small = patterned_bytes(200 * 1024, 2);
    ASSERT_EQ(call("PUT", "/bkt/big", big).status, 200);
    ASSERT_EQ(call("PUT", "/bkt/small", small).status, 200);

    struct Case {
        std::string key;
        std::string range;  // the Range header; empty: none
        std::size_t first;
        std::size_t length;
        bool from_file;
    };
    const std::vector<Case> cases{
        {"big", "", 0, big.size(), true},
        {"big", "bytes=1000001-2600000", 1000001, 1600000, true},
        {"big", "bytes=-2000000", big.size() - 2000000, 2000000, true},
        // Short answers are cheaper read whole, also from a large object.
        {"big", "bytes=5-1004", 5, 1000, false},
        {"small", "", 0, small.size(), false},
    };
    for (const auto& c : cases) {
        core::HeaderList headers;
        if (!c.range.empty()) headers.emplace_back("range", c.range);
        auto r = call("GET", "/bkt/" + c.key, "", headers);
        ASSERT_EQ(r.status, c.range.empty() ? 200 : 206) << c.key << " " << c.range << r.body;
        EXPECT_EQ(r.file_body.has_value(), c.from_file) << c.key << " " << c.range;
        const std::string& whole = c.key == "big" ? big : small;
        EXPECT_TRUE(answered_bytes(r) == whole.substr(c.first, c.length)) << c.key << " " << c.range;
        EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(c.length)) << c.key << " " << c.range;
    }
    // The header-only read is as before: no body of either kind.
    auto head = call("HEAD", "/bkt/big");
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.file_body);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ServiceTest, AnAnsweredFileOutlivesItsReplacement) {
    const std::string first = patterned_bytes(2 * 1024 * 1024, 3);
    ASSERT_EQ(call("PUT", "/bkt/k", first).status, 200);
    auto r = call("GET", "/bkt/k");
    ASSERT_TRUE(r.file_body);
    // Replaced and then deleted while the answer is still being sent.
    ASSERT_EQ(call("PUT", "/bkt/k", patterned_bytes(2 * 1024 * 1024, 4)).status, 200);
    ASSERT_EQ(call("DELETE", "/bkt/k").status, 204);
    EXPECT_TRUE(fs::is_empty(dir_ / "objects"));
    EXPECT_TRUE(answered_bytes(r) == first);
}

TEST_F(ServiceTest, MultipartUploadsJoinTheirPartFiles) {
    // Two parts in files and a last one small enough to be kept in the
    // database: the object is joined from both kinds.
    const std::vector<std::string> parts{patterned_bytes(5 * 1024 * 1024, 5), patterned_bytes(5 * 1024 * 1024 + 3, 6),
                                         patterned_bytes(1000, 7)};
    auto created = call("POST", "/bkt/joined", "", {}, "uploads");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = element_text(created.body, "UploadId");
    std::string list = "<CompleteMultipartUpload>";
    std::string digests;
    std::string whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto n = std::to_string(i + 1);
        auto put = call("PUT", "/bkt/joined", parts[i], {}, "partNumber=" + n + "&uploadId=" + id);
        ASSERT_EQ(put.status, 200) << put.body;
        auto etag = std::string(put.header("etag").value_or(""));
        EXPECT_EQ(etag, "\"" + core::md5::hex_digest(parts[i]) + "\"");
        list += "<Part><PartNumber>" + n + "</PartNumber><ETag>" + etag + "</ETag></Part>";
        auto d = core::md5::digest(parts[i]);
        digests.append(reinterpret_cast<const char*>(d.data()), d.size());
        whole += parts[i];
    }
    list += "</CompleteMultipartUpload>";
    auto done = call("POST", "/bkt/joined", list, {}, "uploadId=" + id);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(element_text(done.body, "ETag"), "&quot;" + core::md5::hex_digest(digests) + "-3&quot;") << done.body;

    auto got = call("GET", "/bkt/joined");
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.file_body);
    EXPECT_TRUE(answered_bytes(got) == whole);
    auto second = call("GET", "/bkt/joined", "", {}, "partNumber=2");
    ASSERT_EQ(second.status, 206);
    EXPECT_TRUE(answered_bytes(second) == parts[1]);
    // Only the joined object's file is left; the parts' files are gone.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "objects")) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(ServiceTest, JoiningAShortSourceFailsAndLeavesNothing) {
    auto blobs = BlobStore::open(dir_ / "joins", false);
    ASSERT_TRUE(blobs);
    const std::string piece = patterned_bytes(3 * 1024 * 1024, 8);
    auto a = (*blobs)->write(piece);
    ASSERT_TRUE(a);
    auto joined = (*blobs)->write_joined({{.bytes = "head"}, {.blob = *a, .length = 1024}, {.blob = *a, .length = 3 * 1024 * 1024}});
    ASSERT_TRUE(joined) << joined.error().display();
    auto read = (*blobs)->read(*joined, 0, 4 + 1024 + 3 * 1024 * 1024);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == "head" + piece.substr(0, 1024) + piece);

    auto too_long = (*blobs)->write_joined({{.blob = *a, .length = 3 * 1024 * 1024 + 1}});
    EXPECT_FALSE(too_long);
    auto missing = (*blobs)->write_joined({{.blob = "0123456789abcdef0123456789abcdef", .length = 1}});
    EXPECT_FALSE(missing);
    EXPECT_TRUE(fs::is_empty(dir_ / "joins" / "tmp"));
}

// Made at the first write, the directories are owner-only and made once,
// also when the first writes come side by side.
TEST_F(ServiceTest, DirectoriesLeftToTheFirstWriteAreMadeOnceOwnerOnly) {
    const fs::path dir = dir_ / "later" / "blobs";
    auto blobs = BlobStore::open(dir, false, {}, BlobStore::Made::at_first_write);
    ASSERT_TRUE(blobs);
    EXPECT_FALSE(fs::exists(dir_ / "later"));
    EXPECT_FALSE((*blobs)->read("0123456789abcdef0123456789abcdef", 0, 1));
    constexpr int kWriters = 8;
    std::vector<std::string> names(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            auto name = (*blobs)->write(patterned_bytes(4096, i));
            names[i] = name ? *name : "failed: " + name.error().display();
        });
    for (auto& t : writers) t.join();
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_TRUE(BlobStore::valid_name(names[i])) << names[i];
        auto read = (*blobs)->read(names[i], 0, 4096);
        ASSERT_TRUE(read);
        EXPECT_TRUE(*read == patterned_bytes(4096, i));
    }
    for (const fs::path& d : {dir_ / "later", dir, dir / "objects", dir / "tmp"})
        EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d;
}

// A service on a store in memory makes no directory before its first
// object file; the store's root goes with the store.
TEST_F(ServiceTest, AStoreInMemoryMakesNoDirectoryBeforeTheFirstObjectFile) {
    auto store = core::store::Store::new_ephemeral();
    const fs::path dir = *store->blob_path("s3");
    auto s3 = S3Service::create(*store);
    ASSERT_TRUE(s3.has_value()) << s3.error().display();
    service_ = *s3;
    ASSERT_EQ(call("PUT", "/fresh").status, 200);
    ASSERT_EQ(call("PUT", "/fresh/small", "tiny").status, 200);
    EXPECT_FALSE(fs::exists(dir.parent_path()));
    const std::string big = patterned_bytes(200 * 1024, 3);
    ASSERT_EQ(call("PUT", "/fresh/big", big).status, 200);
    EXPECT_EQ(fs::status(dir.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "objects").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(answered_bytes(call("GET", "/fresh/big")) == big);
    service_.reset();
    s3->reset();
    store.reset();
    EXPECT_FALSE(fs::exists(dir.parent_path()));
}

TEST_F(ServiceTest, DecodedLengthMustMatch) {
    core::HeaderList h = {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                          {"x-amz-decoded-content-length", "4"}};
    EXPECT_EQ(call("PUT", "/bkt/k", "5\r\nhello\r\n0\r\n\r\n", h).status, 400);
    h[1].second = "5";
    EXPECT_EQ(call("PUT", "/bkt/k", "5\r\nhello\r\n0\r\n\r\n", h).status, 200);
}

TEST_F(ServiceTest, SseCustomerKeyIsNeverKept) {
    auto put = call("PUT", "/bkt/secret", "data",
                    {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                     {"x-amz-server-side-encryption-customer-key", "c2VjcmV0LWtleS1zZWNyZXQta2V5LXNlY3JldC1rZXkh"},
                     {"x-amz-server-side-encryption-customer-key-md5", "bWQ1"}});
    ASSERT_EQ(put.status, 200);
    auto head = call("HEAD", "/bkt/secret");
    EXPECT_EQ(head.header("x-amz-server-side-encryption-customer-key-MD5"), "bWQ1");
    for (const auto& [n, v] : head.headers) EXPECT_EQ(v.find("c2VjcmV0"), std::string::npos) << n;
    auto stored = service_->state().db->with_transaction([](core::sqlite::Connection& c) {
        return c.query_all<std::string>("SELECT headers FROM objects");
    });
    ASSERT_TRUE(stored.has_value());
    for (const auto& h : *stored) EXPECT_EQ(h.find("c2VjcmV0"), std::string::npos);
}

TEST_F(ServiceTest, ReadsOfDeleteMarkersSayWhatTheyHit) {
    ASSERT_EQ(call("PUT", "/bkt", "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", {},
                   "versioning")
                  .status,
              200);
    auto put = call("PUT", "/bkt/k", "v1");
    ASSERT_EQ(put.status, 200);
    std::string live(*put.header("x-amz-version-id"));
    auto del = call("DELETE", "/bkt/k");
    ASSERT_EQ(del.status, 204);
    ASSERT_EQ(del.header("x-amz-delete-marker"), "true");
    std::string marker(*del.header("x-amz-version-id"));
    for (std::string method : {"GET", "HEAD"}) {
        // The current version is the marker: 404 NoSuchKey, marked.
        auto current = call(method, "/bkt/k");
        EXPECT_EQ(current.status, 404) << method;
        EXPECT_EQ(current.header("x-amz-delete-marker"), "true") << method;
        EXPECT_EQ(current.header("x-amz-version-id"), marker) << method;
        EXPECT_FALSE(current.header("Last-Modified")) << method;
        // The marker asked for by id: 405 MethodNotAllowed, marked, with its time.
        auto by_id = call(method, "/bkt/k", "", {}, "versionId=" + marker);
        EXPECT_EQ(by_id.status, 405) << method;
        EXPECT_EQ(by_id.header("x-amz-delete-marker"), "true") << method;
        EXPECT_EQ(by_id.header("x-amz-version-id"), marker) << method;
        EXPECT_TRUE(by_id.header("Last-Modified")) << method;
        if (method == "GET") {
            EXPECT_NE(current.body.find("<Code>NoSuchKey</Code>"), std::string::npos) << current.body;
            EXPECT_NE(by_id.body.find("<Code>MethodNotAllowed</Code>"), std::string::npos) << by_id.body;
        } else {
            EXPECT_TRUE(current.body.empty());
            EXPECT_TRUE(by_id.body.empty());
        }
        // The version under the marker still reads, unmarked.
        auto old = call(method, "/bkt/k", "", {}, "versionId=" + live);
        EXPECT_EQ(old.status, 200) << method;
        EXPECT_FALSE(old.header("x-amz-delete-marker")) << method;
    }
    // A key that never existed is not marked.
    auto never = call("GET", "/bkt/never");
    EXPECT_EQ(never.status, 404);
    EXPECT_FALSE(never.header("x-amz-delete-marker"));
}

TEST_F(ServiceTest, ObjectAnswersFromTheirRecords) {
    ASSERT_EQ(call("PUT", "/bkt/k", "hello", {{"x-amz-meta-b", "2"}, {"x-amz-meta-a", "1"}, {"content-type", "text/plain"}})
                  .status,
              200);
    auto got = call("GET", "/bkt/k", "", {}, "response-expires=0&response-content-type=application/x-test");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "hello");
    EXPECT_EQ(got.header("Content-Type"), "application/x-test");
    EXPECT_EQ(got.header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(got.header("x-amz-meta-a"), "1");
    EXPECT_EQ(got.header("x-amz-meta-b"), "2");
    EXPECT_EQ(got.header("ETag"), "\"5d41402abc4b2a76b9719d911017c592\"");
    EXPECT_EQ(call("GET", "/bkt/k", "", {}, "response-expires=someday").status, 400);

    auto attributes = call("GET", "/bkt/k", "", {{"x-amz-object-attributes", "ETag,ObjectSize"}}, "attributes");
    ASSERT_EQ(attributes.status, 200) << attributes.body;
    EXPECT_NE(attributes.body.find("<ETag>5d41402abc4b2a76b9719d911017c592</ETag>"), std::string::npos) << attributes.body;
    EXPECT_NE(attributes.body.find("<ObjectSize>5</ObjectSize>"), std::string::npos) << attributes.body;
    EXPECT_EQ(attributes.body.find("StorageClass"), std::string::npos) << attributes.body;
    EXPECT_TRUE(attributes.header("Last-Modified"));
    // An empty header and no header at all get the same answer.
    for (const core::HeaderList& headers : {core::HeaderList{{"x-amz-object-attributes", ""}}, core::HeaderList{}}) {
        auto none = call("GET", "/bkt/k", "", headers, "attributes");
        EXPECT_EQ(none.status, 400);
        EXPECT_NE(none.body.find("Argument x-amz-object-attributes must be provided"), std::string::npos) << none.body;
    }

    auto acl = call("GET", "/bkt/k", "", {}, "acl");
    ASSERT_EQ(acl.status, 200);
    EXPECT_NE(acl.body.find("<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">"),
              std::string::npos)
        << acl.body;

    // A Content-MD5 sent with a document body is checked against it.
    const std::string doc = "<Delete><Object><Key>k</Key></Object></Delete>";
    auto bad = call("POST", "/bkt", doc, {{"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "delete");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("<Code>BadDigest</Code>"), std::string::npos) << bad.body;
    EXPECT_EQ(call("GET", "/bkt/k").status, 200);
    auto deleted = call("POST", "/bkt", doc, {}, "delete");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_NE(deleted.body.find("<Deleted><Key>k</Key></Deleted>"), std::string::npos) << deleted.body;
    EXPECT_EQ(call("GET", "/bkt/k").status, 404);
}

// What S3 reads of a request once, before anything runs: the route of its
// path-style form, the labels (the key decoded strictly) and the query; the
// operations then read only its headers and body.
TEST(S3Record, RouteLabelsAndQueryAreReadOnce) {
    struct Case {
        const char* name;
        core::Request request;
        std::optional<std::string> operation;
        std::vector<std::pair<std::string, std::string>> labels;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"path style", {"GET", "/bkt/a%20b/c", "tagging", {}, ""}, "GetObjectTagging", {{"Bucket", "bkt"}, {"Key", "a b/c"}}, {}},
        {"virtual host", {"PUT", "/k", "", {{"host", "bkt.s3.us-east-1.amazonaws.com"}}, "x"}, "PutObject",
         {{"Bucket", "bkt"}, {"Key", "k"}}, {}},
        {"bucket only", {"GET", "/", "list-type=2", {{"host", "bkt.localhost:5070"}}, ""}, "ListObjectsV2",
         {{"Bucket", "bkt"}}, {}},
        {"a key that is not UTF-8", {"GET", "/bkt/%FF", "", {}, ""}, "GetObject", {}, "InvalidArgument"},
        {"no route", {"PATCH", "/bkt", "", {}, ""}, std::nullopt, {}, "MethodNotAllowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = resolve_call(c.request);
        EXPECT_EQ(call.operation, c.operation);
        EXPECT_EQ(call.error ? std::optional<std::string>(call.error->code) : std::nullopt, c.code);
        if (c.code) continue;
        const auto* match = std::get_if<velk::kit::RouteMatch>(&call.input);
        ASSERT_NE(match, nullptr);
        EXPECT_EQ(match->labels, c.labels);
        EXPECT_NE(call.row, nullptr);
    }
    auto listing = resolve_call({"GET", "/bkt", "list-type=2&prefix=p", {}, ""});
    EXPECT_EQ(std::get<velk::kit::RouteMatch>(listing.input).query,
              (protocol::Pairs{{"list-type", "2"}, {"prefix", "p"}}));
}

// Only a Host that names a bucket has it folded into the path; the bare
// endpoint names SDKs are pointed at carry none, so "GET /" on them is
// ListBuckets.
TEST(S3Record, HostsNamingABucket) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"bkt.s3.localhost:5070", "bkt"},
        {"bkt.s3.localhost", "bkt"},
        {"my.dotted.bkt.s3.us-east-1.amazonaws.com", "my.dotted.bkt"},
        {"bkt.s3.amazonaws.com", "bkt"},
        {"bkt.s3-us-west-2.amazonaws.com", "bkt"},
        {"a.s3-b.s3.localhost", "a.s3-b"},
        {"bkt.localhost:4566", "bkt"},
        {"BKT.S3.LOCALHOST", "BKT"},
        {"s3.localhost:5070", std::nullopt},
        {"s3.us-east-1.localhost", std::nullopt},
        {"localhost:5070", std::nullopt},
        {"localhost", std::nullopt},
        {"s3.amazonaws.com", std::nullopt},
        {"s3.eu-west-1.amazonaws.com", std::nullopt},
        {"s3-external-1.amazonaws.com", std::nullopt},
        {"127.0.0.1:5070", std::nullopt},
        {"[::1]:5070", std::nullopt},
        {".localhost", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [host, bucket] : cases) {
        EXPECT_EQ(bucket_of_virtual_host(host), bucket) << host;
        core::Request root{"GET", "/", "", {{"host", host}}, ""};
        EXPECT_EQ(resolve_call(root).operation, bucket ? "ListObjects" : "ListBuckets") << host;
    }
}

// An aws-chunked body is undone before the route is matched: the record
// holds the data and the trailers, and a framing that does not parse is 400
// IncompleteBody even where no route takes the request.
TEST(S3Record, ChunkedBodiesAreDecodedBeforeRouting) {
    core::HeaderList h = {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                          {"x-amz-trailer", "x-amz-checksum-crc32"}};
    auto put = resolve_call({"PUT", "/bkt/k", "", h, "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n"});
    EXPECT_FALSE(put.error.has_value());
    EXPECT_EQ(put.operation, "PutObject");
    EXPECT_EQ(put.body, "hello");
    EXPECT_EQ(put.trailers, (core::HeaderList{{"x-amz-checksum-crc32", "NhCmhg=="}}));
    auto plain = resolve_call({"PUT", "/bkt/k", "", {}, "5\r\nhello\r\n0\r\n\r\n"});
    EXPECT_FALSE(plain.body.has_value());
    for (std::string method : {"PUT", "PATCH"}) {
        auto bad = resolve_call({method, "/bkt/k", "", h, "5\r\nhel"});
        ASSERT_TRUE(bad.error.has_value()) << method;
        EXPECT_EQ(bad.error->code, "IncompleteBody") << method;
    }
}

TEST_F(ServiceTest, CompletionsAreRememberedUpToTheirBound) {
    auto& db = *service_->state().db;
    auto record = [&](std::int64_t from, std::int64_t to) {
        return db.with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
            for (std::int64_t i = from; i < to; ++i)
                VELK_TRY(store::record_completion(
                    c, {"upload-" + std::to_string(i), "bkt", "k", "null", "\"etag\"", {{"crc32", "AAAAAA=="}},
                        "COMPOSITE", {}}));
            return {};
        });
    };
    auto find = [&](std::int64_t i) {
        auto r = db.with_transaction([&](core::sqlite::Connection& c) {
            return store::find_completion(c, "bkt", "upload-" + std::to_string(i));
        });
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::nullopt;
    };
    ASSERT_TRUE(record(0, kCompletedUploadsKept).has_value());
    auto first = find(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->checksums, (NamedValues{{"crc32", "AAAAAA=="}}));
    EXPECT_EQ(first->checksum_type, "COMPOSITE");
    // One more forgets the oldest, and only it.
    ASSERT_TRUE(record(kCompletedUploadsKept, kCompletedUploadsKept + 1).has_value());
    EXPECT_FALSE(find(0).has_value());
    EXPECT_TRUE(find(1).has_value());
    EXPECT_TRUE(find(kCompletedUploadsKept).has_value());
    // Not found under another bucket; gone with its own.
    auto other = db.with_transaction([&](core::sqlite::Connection& c) {
        return store::find_completion(c, "other", "upload-1");
    });
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());
    ASSERT_EQ(call("DELETE", "/bkt").status, 204);
    EXPECT_FALSE(find(1).has_value());
}

}  // namespace
}  // namespace velk::s3
