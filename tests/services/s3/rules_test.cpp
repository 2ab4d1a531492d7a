#include "services/s3/acl.h"
#include "services/s3/routes.h"
#include "services/s3/rules.h"

#include "core/md5.h"
#include "kit/runner.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/xml_reader.h"

#include <gtest/gtest.h>

namespace velk::s3 {
namespace {

core::Request make(std::string method, std::string path, std::string query = "", core::HeaderList headers = {}) {
    core::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.headers = std::move(headers);
    return r;
}

struct RouteCase {
    std::string method, path, query;
    core::HeaderList headers;
    std::string operation;  // empty: no match
    std::string bucket;
    std::optional<std::string> key;
};

TEST(Routes, MatchesInTableOrder) {
    const RouteCase cases[] = {
        {"PUT", "/b/k", "partNumber=1&uploadId=u", {{"x-amz-copy-source", "b/x"}}, "UploadPartCopy", "b", "k"},
        {"PUT", "/b/k", "partNumber=1&uploadId=u", {}, "UploadPart", "b", "k"},
        {"PUT", "/b/k2", "tagging", {{"x-amz-copy-source", "b/k"}}, "CopyObject", "b", "k2"},
        {"DELETE", "/b/k", "uploadId=u&tagging", {}, "AbortMultipartUpload", "b", "k"},
        {"GET", "/b/k", "uploadId=zz", {}, "ListParts", "b", "k"},
        {"GET", "/b", "list-type=1", {}, "ListObjects", "b", std::nullopt},
        {"GET", "/b", "list-type=2", {}, "ListObjectsV2", "b", std::nullopt},
        {"GET", "/b/", "", {}, "ListObjects", "b", std::nullopt},
        {"GET", "/b//", "", {}, "GetObject", "b", "/"},
        {"GET", "/b//a", "", {}, "GetObject", "b", "/a"},
        {"GET", "/my%20bucket/a%2Fb+c%zz", "", {}, "GetObject", "my bucket", "a/b+c%zz"},
        {"POST", "/WriteGetObjectResponse", "delete", {}, "DeleteObjects", "WriteGetObjectResponse", std::nullopt},
        {"POST", "/WriteGetObjectResponse", "", {}, "WriteGetObjectResponse", "", std::nullopt},
        {"GET", "/", "", {}, "ListBuckets", "", std::nullopt},
        {"GET", "/b", "analytics", {}, "ListBucketAnalyticsConfigurations", "b", std::nullopt},
        {"GET", "/b", "analytics&id=x", {}, "GetBucketAnalyticsConfiguration", "b", std::nullopt},
        {"GET", "/b", "lifecycle", {}, "GetBucketLifecycleConfiguration", "b", std::nullopt},
        {"POST", "/b/k", "select&select-type=2", {}, "SelectObjectContent", "b", "k"},
        {"POST", "/b/k", "select", {}, "", "", std::nullopt},
        {"HEAD", "/b", "", {}, "HeadBucket", "b", std::nullopt},
        {"HEAD", "/", "", {}, "", "", std::nullopt},
        {"get", "/b", "", {}, "", "", std::nullopt},
        {"GET", "//key", "", {}, "", "", std::nullopt},
        {"PATCH", "/b1", "", {}, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto req = make(c.method, c.path, c.query, c.headers);
        auto m = velk::kit::match_route(generated::ROUTES, req, req.path, kPathRules);
        SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
        if (c.operation.empty()) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->route->operation, c.operation);
        std::string bucket;
        std::optional<std::string> key;
        for (const auto& [name, value] : m->labels) {
            if (name == "Bucket") bucket = value;
            if (name == "Key") key = value;
        }
        EXPECT_EQ(bucket, c.bucket);
        EXPECT_EQ(key, c.key);
    }
    EXPECT_EQ(generated::ROUTES.size(), 116u);
}

TEST(CopySource, SplitsBeforeDecoding) {
    struct Case {
        std::string raw, bucket, key;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"b/k", "b", "k", std::nullopt},
        {"/b/dir/k%20x", "b", "dir/k x", std::nullopt},
        {"b/k?versionId=v1", "b", "k", "v1"},
        {"b/odd%3FversionId%3Dx", "b", "odd?versionId=x", std::nullopt},
        {"b/a%2Bb+c?versionId=3%2F4", "b", "a+b+c", "3/4"},
    };
    for (const auto& c : cases) {
        auto cs = service::parse_copy_source(c.raw);
        ASSERT_TRUE(cs.has_value()) << c.raw;
        EXPECT_EQ(cs->bucket, c.bucket);
        EXPECT_EQ(cs->key, c.key);
        EXPECT_EQ(cs->version_id, c.version);
    }
    for (std::string bad : {"nokey", "b/", "/b", "", "/"}) {
        auto cs = service::parse_copy_source(bad);
        ASSERT_FALSE(cs.has_value()) << bad;
        EXPECT_EQ(cs.error().code, "InvalidArgument");
        EXPECT_EQ(cs.error().message, "Copy Source must mention the source bucket and key: sourcebucket/sourcekey");
    }
}

// Keys are taken as sent or refused, never repaired.
TEST(ObjectKeys, NotUtf8OrLongerThan1024BytesIsRefused) {
    const std::pair<std::string, std::string> cases[] = {
        // (percent-encoded key, code or the decoded key)
        {"a%2Fb%20c", "a/b c"},
        {std::string(1024, 'k'), std::string(1024, 'k')},
        {std::string(1022, 'k') + "%C3%A9", std::string(1022, 'k') + "\xC3\xA9"},
        {std::string(1025, 'k'), "KeyTooLongError"},
        {std::string(1023, 'k') + "%C3%A9", "KeyTooLongError"},
        {std::string(60000, 'k'), "KeyTooLongError"},
        {"k%ff%fe", "InvalidArgument"},
        {"k%fe%ff", "InvalidArgument"},
        {std::string(2000, 'k') + "%ff", "InvalidArgument"},
    };
    for (const auto& [text, want] : cases) {
        auto key = decode_object_key(text);
        EXPECT_EQ(key ? *key : key.error().code, want) << text.substr(0, 40);
        if (!key) {
            EXPECT_EQ(key.error().status, 400);
        }
    }
    EXPECT_EQ(decode_object_key("k%ff").error().message, "The specified key is not valid UTF-8.");
    EXPECT_EQ(decode_object_key(std::string(1025, 'k')).error().message, "Your key is too long");
    EXPECT_TRUE(check_object_key("\xEF\xBF\xBD").has_value());
    EXPECT_EQ(check_object_key("\xFF").error().code, "InvalidArgument");
    EXPECT_EQ(check_object_key(std::string(1025, 'k')).error().code, "KeyTooLongError");
    for (std::string raw : {"b/k%ff", "/b/k%fe%ff?versionId=1"})
        EXPECT_EQ(service::parse_copy_source(raw).error().code, "InvalidArgument") << raw;
    EXPECT_EQ(service::parse_copy_source("b/" + std::string(1025, 'k')).error().code, "KeyTooLongError");
}

// The model's storage classes byte for byte; anything else, absent aside,
// is InvalidStorageClass naming what was asked, quoted as XML can hold it.
TEST(StorageClasses, OnlyTheModelsAreTaken) {
    for (const char* taken : {"STANDARD", "REDUCED_REDUNDANCY", "STANDARD_IA", "ONEZONE_IA", "INTELLIGENT_TIERING",
                              "GLACIER", "DEEP_ARCHIVE", "OUTPOSTS", "GLACIER_IR", "SNOW", "EXPRESS_ONEZONE",
                              "FSX_OPENZFS", "FSX_ONTAP"})
        EXPECT_TRUE(check_storage_class(std::string(taken))) << taken;
    EXPECT_TRUE(check_storage_class(std::nullopt));
    for (const std::string refused : {"BOGUS", "standard", "", " STANDARD", "STANDARD\xE9", "\uFFFF"}) {
        auto e = check_storage_class(refused);
        ASSERT_FALSE(e) << refused;
        EXPECT_EQ(e.error().status, 400);
        EXPECT_EQ(e.error().code, "InvalidStorageClass");
        EXPECT_EQ(e.error().message, "The storage class you specified is not valid");
    }
    EXPECT_EQ(check_storage_class(std::string("a\x01")).error().extra.at(0),
              (std::pair<std::string, std::string>{"StorageClassRequested", "a\uFFFD"}));
}

// A redirect location holding a control character is refused, whatever its
// prefix: browsers read it differently.
TEST(RedirectLocations, ControlCharactersAreRefused) {
    const std::string refused_locations[] = {"/\t/../velk-api/", "/a\nb", "/a\rb", "http://example.com/\x01", "/\x7F",
                                             std::string("/a\0b", 4)};
    for (const std::string& refused : refused_locations) {
        auto e = check_website_redirect_location(refused);
        ASSERT_FALSE(e) << refused;
        EXPECT_EQ(e.error().code, "InvalidRedirectLocation");
        EXPECT_EQ(e.error().message, "The website redirect location must not contain control characters.");
    }
    EXPECT_TRUE(check_website_redirect_location(std::string("/a b/\xC3\xA9")));
}

TEST(Ranges, ResolveAgainstSize) {
    struct Case {
        std::string header;
        std::int64_t first, last;  // -1: whole object
        bool unsatisfiable = false;
    };
    const Case cases[] = {
        {"bytes=0-4", 0, 4},      {"bytes=6-", 6, 10},     {"bytes=-3", 8, 10},  {"bytes=5-100", 5, 10},
        {"bytes=-50", 0, 10},     {"bytes=100-200", 0, 0, true},               {"bytes=11-", 0, 0, true},
        {"bytes=4-2", -1, -1},    {"bytes=a-b", -1, -1},   {"items=0-1", -1, -1}, {"bytes=0-1,3-4", -1, -1},
        {"bytes=-0", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = resolve_range(c.header, 11);
        if (c.unsatisfiable) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().status, 416);
            EXPECT_EQ(r.error().code, "InvalidRange");
            EXPECT_EQ(r.error().extra.at(0), (std::pair<std::string, std::string>{"ActualObjectSize", "11"}));
            continue;
        }
        ASSERT_TRUE(r.has_value());
        if (c.first < 0) {
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->first, c.first);
        EXPECT_EQ((*r)->last, c.last);
    }
    EXPECT_EQ(content_range(ByteRange{0, 4}, 11), "bytes 0-4/11");
}

TEST(Ranges, CopyRangeErrors) {
    auto ok = resolve_copy_range("bytes=2-9", 10);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->first, 2);
    EXPECT_EQ(ok->last, 9);
    // A range past the source's end is refused, not shortened; so is any
    // form but "bytes=first-last".
    for (std::string_view past : {"bytes=2-100", "bytes=0-10"}) {
        auto r = resolve_copy_range(past, 10);
        ASSERT_FALSE(r.has_value()) << past;
        EXPECT_EQ(r.error().code, "InvalidArgument");
        EXPECT_EQ(r.error().message, "Range specified is not valid for source object of size: 10");
    }
    for (std::string_view form : {"0-4", "bytes=3-", "bytes=-3", "bytes 0-4", "items=0-4"}) {
        auto r = resolve_copy_range(form, 10);
        ASSERT_FALSE(r.has_value()) << form;
        EXPECT_EQ(r.error().code, "InvalidArgument");
        EXPECT_TRUE(r.error().message.starts_with("The x-amz-copy-source-range value must be of the form")) << form;
    }
    auto bad = resolve_copy_range("bytes=x-1", 10);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message.starts_with("The x-amz-copy-source-range value must be of the form"));
    auto out = resolve_copy_range("bytes=10-12", 10);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Range specified is not valid for source object of size: 10");
}

TEST(AwsChunked, SignedUnsignedAndTrailers) {
    auto signed_body = decode_aws_chunked(
        "5;chunk-signature=abc\r\nhello\r\n6;chunk-signature=def\r\n world\r\n0;chunk-signature=000\r\n\r\n");
    ASSERT_TRUE(signed_body.has_value());
    EXPECT_EQ(signed_body->data, "hello world");
    EXPECT_TRUE(signed_body->trailers.empty());

    auto trailer = decode_aws_chunked("3\r\nabc\r\n0\r\nx-amz-checksum-crc32:NSRBwg==\r\n\r\n");
    ASSERT_TRUE(trailer.has_value());
    EXPECT_EQ(trailer->data, "abc");
    ASSERT_EQ(trailer->trailers.size(), 1u);
    EXPECT_EQ(trailer->trailers[0].first, "x-amz-checksum-crc32");
    EXPECT_EQ(trailer->trailers[0].second, "NSRBwg==");
    EXPECT_TRUE(check_checksums({{"crc32", trailer->trailers[0].second}}, trailer->data).has_value());

    auto empty = decode_aws_chunked("0\r\n\r\n");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->data, "");

    for (std::string bad : {"5\r\nhel", "zz\r\nabc\r\n0\r\n", "3\r\nabcXY0\r\n\r\n", ""})
        EXPECT_FALSE(decode_aws_chunked(bad).has_value()) << bad;
}

TEST(ETags, MultipartDigestOfPartDigests) {
    std::string a(5242880, 'a'), b = "b";
    std::string expect_md5;
    {
        core::md5::Md5 m;
        auto da = core::md5::digest(a), db = core::md5::digest(b);
        m.update(da.data(), 16);
        m.update(db.data(), 16);
        expect_md5 = core::md5::to_hex(m.finish());
    }
    EXPECT_EQ(multipart_etag({core::md5::hex_digest(a), core::md5::hex_digest(b)}), "\"" + expect_md5 + "-2\"");
    EXPECT_EQ(quoted_etag(core::md5::hex_digest("hello world")), "\"5eb63bbbe01eeed093cb22bb8f5acdc3\"");
    EXPECT_EQ(unquote_etag("\"abc\""), "abc");
    EXPECT_EQ(unquote_etag("abc"), "abc");
}

TEST(Digests, ContentMd5AndChecksums) {
    std::string body = "hello world";
    std::string md5 = core::md5::hex_digest(body);
    EXPECT_TRUE(check_content_md5("XrY7u+Ae7tCTyyK7j1rNww==", md5).has_value());
    auto bad = check_content_md5("XrY7u+Ae7tCTyyK7j1rNxw==", md5);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "BadDigest");
    auto invalid = check_content_md5("not base64!", md5);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().code, "InvalidDigest");

    // Reference values of "hello world".
    EXPECT_EQ(compute_checksum("crc32", body), "DUoRhQ==");
    EXPECT_EQ(compute_checksum("crc32c", body), "yZRlqg==");
    EXPECT_EQ(compute_checksum("sha1", body), "Kq5sNclPz7QV2+lfQIuc6R7oRu0=");
    EXPECT_EQ(compute_checksum("sha256", body), "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek=");
    EXPECT_EQ(compute_checksum("crc64nvme", body), "jSnVw/bqjr4=");
    EXPECT_EQ(compute_checksum("crc64nvme", "123456789"), "rosUhgp5mIg=");  // the check value 0xAE8B14860A799888
    EXPECT_EQ(compute_checksum("md5", body), "XrY7u+Ae7tCTyyK7j1rNww==");
    EXPECT_FALSE(compute_checksum("xxhash64", body).has_value());
    auto mismatch = check_checksums({{"sha256", "AAAA"}}, body);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().code, "BadDigest");
    auto crc64 = check_checksums({{"crc64nvme", "AAAAAAAAAAA="}}, body);
    ASSERT_FALSE(crc64.has_value());
    EXPECT_EQ(crc64.error().message, "The CRC64NVME you specified did not match the calculated checksum.");
}

TEST(Conditions, ReadAndCopyOrder) {
    const std::string etag = "\"abc\"";
    const std::int64_t modified = 1000;
    struct Case {
        Conditions c;
        int read_status;  // 0: passes
        int copy_status;
    };
    const Case cases[] = {
        {{"\"abc\"", std::nullopt, std::nullopt, std::nullopt}, 0, 0},
        {{"*", std::nullopt, std::nullopt, std::nullopt}, 0, 0},
        {{"\"zzz\"", std::nullopt, std::nullopt, std::nullopt}, 412, 412},
        {{std::nullopt, "abc", std::nullopt, std::nullopt}, 304, 412},
        {{std::nullopt, "\"x\"", std::nullopt, std::nullopt}, 0, 0},
        {{std::nullopt, std::nullopt, 2000, std::nullopt}, 304, 412},
        {{std::nullopt, std::nullopt, 500, std::nullopt}, 0, 0},
        {{std::nullopt, std::nullopt, std::nullopt, 500}, 412, 412},
        {{"\"abc\"", std::nullopt, std::nullopt, 500}, 0, 0},  // If-Match wins over If-Unmodified-Since
        {{std::nullopt, "\"x\"", 2000, std::nullopt}, 0, 0},   // If-None-Match wins over If-Modified-Since
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto r = check_read_conditions(cases[i].c, etag, modified);
        EXPECT_EQ(r ? 0 : r.error().status, cases[i].read_status);
        auto c = check_copy_conditions(cases[i].c, etag, modified);
        EXPECT_EQ(c ? 0 : c.error().status, cases[i].copy_status);
    }
}

TEST(Conditions, Writes) {
    struct Case {
        std::optional<std::string> if_match, if_none_match;
        std::optional<std::string_view> current;  // none: no live object
        int status;                               // 0: passes
    };
    const Case cases[] = {
        {std::nullopt, "*", std::nullopt, 0},
        {std::nullopt, "*", "\"abc\"", 412},
        {"\"abc\"", std::nullopt, "\"abc\"", 0},
        {"abc", std::nullopt, "\"abc\"", 0},
        {"*", std::nullopt, "\"abc\"", 0},
        {"\"zzz\"", std::nullopt, "\"abc\"", 412},
        {"\"abc\"", std::nullopt, std::nullopt, 404},
        {std::nullopt, std::nullopt, "\"abc\"", 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto r = check_write_conditions(cases[i].if_match, cases[i].if_none_match, cases[i].current, "k");
        EXPECT_EQ(r ? 0 : r.error().status, cases[i].status);
    }
}

TEST(HeaderText, KeptWholeAndAnsweredMailSafe) {
    EXPECT_EQ(header_text("plain"), "plain");
    EXPECT_EQ(header_text("\xc3\xbf-ok"), "\xc3\xbf-ok");  // UTF-8 stays
    EXPECT_EQ(header_text("\xff-ok"), "\xc3\xbf-ok");      // else ISO-8859-1
    EXPECT_EQ(header_text("caf\xe9 \xc3"), "caf\xc3\xa9 \xc3\x83");
    EXPECT_EQ(mail_safe("plain\ttext ~"), "plain\ttext ~");
    EXPECT_EQ(mail_safe("=?UTF-8?B?w78tb2s=?="), "=?UTF-8?B?w78tb2s=?=");
    EXPECT_EQ(mail_safe("\xc3\xbf-ok"), "=?UTF-8?B?w78tb2s=?=");
    EXPECT_EQ(mail_safe("a\nb"), "=?UTF-8?B?YQpi?=");
    // Tags: raw bytes as header_text reads them; escapes must be UTF-8.
    auto tags = parse_tagging_header("t=%C3%BF&r=\xc3\xbf");
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(*tags, (TagSet{{"t", "\xc3\xbf"}, {"r", "\xc3\xbf"}}));
    EXPECT_EQ(*parse_tagging_header("l=\xff"), (TagSet{{"l", "\xc3\xbf"}}));
    EXPECT_EQ(parse_tagging_header("t=%FF").error().message, "The TagValue you have provided is invalid");
    EXPECT_EQ(parse_tagging_header("%FF=v").error().message, "The TagKey you have provided is invalid");
}

TEST(Names, BucketsAndTags) {
    for (std::string ok : std::vector<std::string>{"abc", "my.bucket-1", std::string(63, 'a')}) EXPECT_TRUE(valid_bucket_name(ok)) << ok;
    for (std::string bad : std::vector<std::string>{"ab", "Bad_Name", "-abc", "abc-", "a..b", "192.168.1.1", std::string(64, 'a'), "a b"})
        EXPECT_FALSE(valid_bucket_name(bad)) << bad;
    auto tags = parse_tagging_header("k1=v1&k%202=v+2&empty=");
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(*tags, (TagSet{{"k1", "v1"}, {"k 2", "v 2"}, {"empty", ""}}));
    EXPECT_TRUE(check_tags(*tags, 10).has_value());
    EXPECT_EQ(check_tags(TagSet{{"a", "1"}, {"a", "2"}}, 10).error().code, "InvalidTag");
    EXPECT_EQ(url_encode_key("a b+c%/d\xc3\xa9"), "a%20b%2Bc%25/d%C3%A9");
    EXPECT_EQ(url_encode_key("a b+c%/d\xc3\xa9", /*space_as_plus=*/true), "a+b%2Bc%25/d%C3%A9");
}

TEST(Acl, CannedAndGrantHeaders) {
    auto none = acl::resolve_acl(make("PUT", "/b"));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto pub = acl::resolve_acl(make("PUT", "/b", "", {{"x-amz-acl", "public-read"}}));
    ASSERT_TRUE(pub.has_value() && pub->has_value());
    ASSERT_EQ((*pub)->grants.size(), 2u);
    EXPECT_EQ((*pub)->grants[1].grantee->uri, std::string(kAllUsers));
    EXPECT_EQ((*pub)->grants[1].permission, "READ");

    auto grants = acl::resolve_acl(make("PUT", "/b", "",
                                        {{"x-amz-grant-read", "id=\"abc\", uri=\"" + std::string(kAllUsers) + "\""},
                                         {"x-amz-grant-write-acp", "emailAddress=\"a@b.c\""}}));
    ASSERT_TRUE(grants.has_value() && grants->has_value());
    ASSERT_EQ((*grants)->grants.size(), 3u);
    EXPECT_EQ((*grants)->grants[0].grantee->type, "CanonicalUser");
    EXPECT_EQ((*grants)->grants[1].grantee->type, "Group");
    EXPECT_EQ((*grants)->grants[2].grantee->type, "AmazonCustomerByEmail");
    EXPECT_EQ((*grants)->grants[2].permission, "WRITE_ACP");

    EXPECT_EQ(acl::resolve_acl(make("PUT", "/b", "", {{"x-amz-acl", "nope"}})).error().code, "InvalidArgument");
    EXPECT_EQ(acl::resolve_acl(make("PUT", "/b", "", {{"x-amz-acl", "private"}, {"x-amz-grant-read", "id=\"x\""}}))
                  .error()
                  .code,
              "InvalidRequest");

    // The written text reads back the same, whatever prefix binds the XSI namespace.
    std::string text = model::write_AccessControlPolicy(**pub, "AccessControlPolicy", false);
    auto back = acl::parse_stored_AccessControlPolicy(text);
    ASSERT_EQ(back.grants.size(), 2u);
    EXPECT_EQ(back.grants[1].grantee->type, "Group");
    auto odd = acl::parse_stored_AccessControlPolicy(
        "<AccessControlPolicy><Owner><ID>o</ID></Owner><AccessControlList><Grant><Grantee "
        "xmlns:foo=\"http://www.w3.org/2001/XMLSchema-instance\" foo:type=\"CanonicalUser\"><ID>x</ID></Grantee>"
        "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>");
    ASSERT_EQ(odd.grants.size(), 1u);
    EXPECT_EQ(odd.grants[0].grantee->type, "CanonicalUser");
    // Unreadable text falls back to the default policy.
    auto fallback = acl::parse_stored_AccessControlPolicy("<nope");
    ASSERT_EQ(fallback.grants.size(), 1u);
    EXPECT_EQ(fallback.grants[0].permission, "FULL_CONTROL");
}

TEST(AwsChunked, ReadThroughAWindowAsFromAString) {
    const std::string big(2 * 1024 * 1024 + 3, 'q');
    const std::string framings[] = {
        "5;chunk-signature=abc\r\nhello\r\n6;chunk-signature=def\r\n world\r\n0;chunk-signature=000\r\n\r\n",
        "3\r\nabc\r\n0\r\nx-amz-checksum-crc32:NSRBwg==\r\n\r\n",
        "0\r\n\r\n",
        "200003\r\n" + big + "\r\n0\r\nx-amz-checksum-sha256:AAAA\r\nx-amz-other: b \r\n",
        "5\r\nhel",
        "zz\r\nabc\r\n0\r\n",
        "3\r\nabcXY0\r\n\r\n",
        "",
    };
    for (const auto& framed : framings) {
        SCOPED_TRACE(framed.substr(0, 40));
        std::size_t calls = 0;
        std::size_t largest = 0;
        auto at = [&](std::uint64_t offset, std::size_t want) {
            ++calls;
            return offset >= framed.size() ? std::string_view() : std::string_view(framed).substr(offset, want);
        };
        std::string data;
        auto emit = [&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            data += piece;
            return true;
        };
        std::vector<std::pair<std::string, std::string>> trailers;
        bool ok = decode_aws_chunked(framed.size(), at, emit, trailers);
        auto whole = decode_aws_chunked(framed);
        ASSERT_EQ(ok, whole.has_value());
        if (!ok) continue;
        EXPECT_TRUE(data == whole->data);
        EXPECT_EQ(trailers, whole->trailers);
        EXPECT_LE(largest, 1024u * 1024u);
    }
    // The taker can stop the decoding.
    std::string_view framed = "3\r\nabc\r\n0\r\n\r\n";
    std::vector<std::pair<std::string, std::string>> trailers;
    EXPECT_FALSE(decode_aws_chunked(
        framed.size(), [&](std::uint64_t o, std::size_t w) { return framed.substr(o, w); },
        [](std::string_view) { return false; }, trailers));
}

TEST(Digests, ChecksumsOfDataInPieces) {
    const std::string body = "hello world";
    for (std::string_view algorithm : {"crc32", "CRC32C", "crc64nvme", "md5", "sha1", "sha256", "sha512"}) {
        SCOPED_TRACE(std::string(algorithm));
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{5}, body.size()}) {
            ChecksumStream stream(algorithm);
            ASSERT_TRUE(stream.computed());
            stream.update(std::string_view(body).substr(0, split));
            stream.update(std::string_view(body).substr(split));
            EXPECT_EQ(stream.finish(), compute_checksum(algorithm, body));
        }
    }
    EXPECT_FALSE(ChecksumStream("xxhash3").computed());

    using Sums = std::vector<std::pair<std::string, std::string>>;
    ChecksumCheck none(Sums{{"xxhash3", "anything"}});
    EXPECT_FALSE(none.any());
    EXPECT_TRUE(none.verify().has_value());
    ChecksumCheck good(Sums{{"crc32", "DUoRhQ=="}, {"sha1", "Kq5sNclPz7QV2+lfQIuc6R7oRu0="}});
    ASSERT_TRUE(good.any());
    good.update("hello ");
    good.update("world");
    EXPECT_TRUE(good.verify().has_value());
    ChecksumCheck bad(Sums{{"crc32", "DUoRhQ=="}, {"sha256", "AAAA"}});
    bad.update(body);
    auto verdict = bad.verify();
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().code, "BadDigest");
    EXPECT_EQ(verdict.error().message, "The SHA256 you specified did not match the calculated checksum.");
}

namespace {
// CRC-64/NVME a bit at a time, the definition the table form must match.
std::string crc64nvme_bitwise(std::string_view data) {
    std::uint64_t c = ~std::uint64_t{0};
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x9A6C9329AC4BC9B5ull : c >> 1;
    }
    c = ~c;
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(c >> (56 - 8 * i));
    return velk::protocol::base64::encode(bytes);
}

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& ch : s) {
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 16);
    }
    return s;
}
}  // namespace

TEST(Digests, Crc64NvmeOfEveryLengthAndAlignment) {
    const std::string data = pseudo_random_bytes(1000, 7);
    for (std::size_t start : {0u, 1u, 3u, 7u})
        for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 993u}) {
            std::string_view piece = std::string_view(data).substr(start, n);
            EXPECT_EQ(compute_checksum("crc64nvme", piece), crc64nvme_bitwise(piece)) << start << " " << n;
        }
}

TEST(Digests, FullObjectChecksumJoinsPartCrcs) {
    const std::string data = pseudo_random_bytes(70000, 3);
    const std::vector<std::vector<std::size_t>> splits = {{70000}, {1, 69999}, {35000, 35000}, {5, 0, 69995},
                                                          {10000, 20000, 30000, 10000}};
    for (std::string_view algorithm : {"crc32", "crc32c", "crc64nvme"}) {
        for (const auto& sizes : splits) {
            std::vector<std::pair<std::string, std::int64_t>> parts;
            std::size_t at = 0;
            for (std::size_t n : sizes) {
                parts.emplace_back(*compute_checksum(algorithm, std::string_view(data).substr(at, n)),
                                   static_cast<std::int64_t>(n));
                at += n;
            }
            EXPECT_EQ(full_object_checksum(algorithm, parts), compute_checksum(algorithm, data))
                << algorithm << " in " << sizes.size() << " parts";
        }
    }
    // Not a CRC, or not a CRC's value.
    std::vector<std::pair<std::string, std::int64_t>> parts = {{"DUoRhQ==", 11}};
    EXPECT_FALSE(full_object_checksum("sha256", parts).has_value());
    parts = {{"AAAA", 11}};
    EXPECT_FALSE(full_object_checksum("crc32", parts).has_value());
}

TEST(Digests, CompositeChecksumOfPartChecksums) {
    const std::string a = "first part", b = "second part";
    for (std::string_view algorithm : {"crc32", "sha1", "sha256"}) {
        std::vector<std::string> parts = {*compute_checksum(algorithm, a), *compute_checksum(algorithm, b)};
        std::string joined = *velk::protocol::base64::decode(parts[0]) + *velk::protocol::base64::decode(parts[1]);
        EXPECT_EQ(composite_checksum(algorithm, parts), *compute_checksum(algorithm, joined) + "-2") << algorithm;
    }
    std::vector<std::string> bad = {"not base64!"};
    EXPECT_FALSE(composite_checksum("sha256", bad).has_value());
    EXPECT_FALSE(composite_checksum("xxhash64", std::vector<std::string>{}).has_value());
}

TEST(Digests, WhatAChecksumRequestMayAsk) {
    using Sums = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Sums sums;
        std::optional<std::string> sdk;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {{}, std::nullopt, ""},
        {{{"crc32", "DUoRhQ=="}}, std::nullopt, ""},
        {{{"crc64nvme", "jSnVw/bqjr4="}}, "CRC64NVME", ""},
        {{{"crc32", "DUoRhQ=="}, {"sha1", "Kq5sNclPz7QV2+lfQIuc6R7oRu0="}}, std::nullopt,
         "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed."},
        {{{"crc32", "AAAA"}}, std::nullopt, "Value for x-amz-checksum-crc32 header is invalid."},
        {{{"crc32", "AAAAAAAAAAA="}}, std::nullopt, "Value for x-amz-checksum-crc32 header is invalid."},
        {{{"sha256", "!!"}}, std::nullopt, "Value for x-amz-checksum-sha256 header is invalid."},
        {{{"xxhash64", "AAAAAAAAAAA="}}, std::nullopt, "Value for x-amz-checksum-xxhash64 header is invalid."},
        {{}, "CRC32", "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or x-amz-trailer "
                      "headers were found."},
        {{{"crc32", "DUoRhQ=="}}, "XXHASH3", "Value for x-amz-sdk-checksum-algorithm header is invalid."},
        {{{"crc32", "DUoRhQ=="}}, "CRC16", "Value for x-amz-sdk-checksum-algorithm header is invalid."},
        {{{"crc32c", "yZRlqg=="}}, "CRC32", "Value for x-amz-sdk-checksum-algorithm header is invalid."},
    };
    for (const auto& c : cases) {
        auto r = check_checksum_request(c.sums, c.sdk);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().code, "InvalidRequest");
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(Digests, UploadChecksumTypes) {
    struct Case {
        std::optional<std::string> algorithm, type;
        std::string result;  // the type, or the message of the refusal
        bool ok;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "", true},
        {"CRC64NVME", std::nullopt, "FULL_OBJECT", true},
        {"CRC32", std::nullopt, "COMPOSITE", true},
        {"crc32c", "FULL_OBJECT", "FULL_OBJECT", true},
        {"SHA256", "COMPOSITE", "COMPOSITE", true},
        {"SHA256", "FULL_OBJECT", "The FULL_OBJECT checksum type cannot be used with the sha256 checksum algorithm.",
         false},
        {"CRC64NVME", "COMPOSITE",
         "The COMPOSITE checksum type cannot be used with the crc64nvme checksum algorithm.", false},
        {"CRC32", "WHOLE", "Value for x-amz-checksum-type header is invalid.", false},
        {"XXHASH64", std::nullopt, "Value for x-amz-checksum-algorithm header is invalid.", false},
        {std::nullopt, "FULL_OBJECT",
         "The x-amz-checksum-type header can only be used with the x-amz-checksum-algorithm header.", false},
    };
    for (const auto& c : cases) {
        auto r = upload_checksum_type(c.algorithm, c.type);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, c.result);
        } else {
            ASSERT_FALSE(r.has_value()) << c.result;
            EXPECT_EQ(r.error().code, "InvalidRequest");
            EXPECT_EQ(r.error().message, c.result);
        }
    }
}

}  // namespace
}  // namespace velk::s3
