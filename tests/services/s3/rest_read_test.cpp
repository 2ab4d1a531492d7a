// S3's REST-XML requests read straight into their records answer as the
// document the entry used to read first: the same record, or the same error
// in the same order.
#include "services/s3/generated_shapes.h"
#include "services/s3/generated_tables.h"
#include "services/s3/routes.h"
#include "support/rest_read_compare.h"

#include <gtest/gtest.h>

#include <functional>

namespace velk::s3::rest_read {
namespace {

namespace kit = velk::kit;
using namespace s3::model;

core::Request s3_call(std::string method, std::string target, std::string body = {}, core::HeaderList headers = {}) {
    core::Request r;
    r.method = std::move(method);
    auto [path, query] = core::Request::split_target(target);
    r.path = std::move(path);
    r.query = std::move(query);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

template <class R>
test::RestReadOutcome agree(core::Request req) {
    return test::expect_rest_readers_agree<R>(generated::ROUTES, req, kit::RestBody::xml, kPathRules);
}

TEST(S3RestRead, RecordsAndErrorsAsThroughTheDocument) {
    const char* kDelete =
        R"(<Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Object><Key>a</Key></Object>)"
        R"(<Object><Key>b</Key><VersionId>v</VersionId></Object><Quiet>true</Quiet></Delete>)";
    const char* kTagging = R"(<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>)";
    struct Case {
        const char* what;
        std::function<test::RestReadOutcome()> read;
        bool ok;
    };
    const Case cases[] = {
        {"put object, headers, metadata and raw payload",
         [] {
             return agree<PutObjectRequest>(s3_call("PUT", "/bkt/some/key.txt", "hello",
                                                    {{"content-type", "text/plain"},
                                                     {"content-length", "5"},
                                                     {"x-amz-meta-owner", "me"},
                                                     {"x-amz-meta-run", "7"},
                                                     {"x-amz-storage-class", "STANDARD"},
                                                     {"x-amz-object-lock-retain-until-date", "2030-01-01T00:00:00Z"},
                                                     {"expires", "Thu, 01 Jan 2037 00:00:00 GMT"}}));
         },
         true},
        {"put object, empty payload", [] { return agree<PutObjectRequest>(s3_call("PUT", "/bkt/k")); }, true},
        {"put object, length that is no number",
         [] { return agree<PutObjectRequest>(s3_call("PUT", "/bkt/k", "x", {{"content-length", "many"}})); }, false},
        {"put object, bad lock date",
         [] {
             return agree<PutObjectRequest>(
                 s3_call("PUT", "/bkt/k", "x", {{"x-amz-object-lock-retain-until-date", "someday"}}));
         },
         false},
        {"get object, range and dates",
         [] {
             return agree<GetObjectRequest>(s3_call("GET", "/bkt/a%20b?versionId=v1&partNumber=2",
                                                    "", {{"range", "bytes=0-9"},
                                                         {"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
         },
         true},
        {"get object, bad part number",
         [] { return agree<GetObjectRequest>(s3_call("GET", "/bkt/k?partNumber=two")); }, false},
        {"get object, bad date",
         [] { return agree<GetObjectRequest>(s3_call("GET", "/bkt/k", "", {{"if-modified-since", "never"}})); },
         false},
        {"list objects v2, query",
         [] {
             return agree<ListObjectsV2Request>(
                 s3_call("GET", "/bkt?list-type=2&prefix=a%2F&delimiter=%2F&max-keys=10&fetch-owner=true"));
         },
         true},
        {"list objects v2, bad max-keys",
         [] { return agree<ListObjectsV2Request>(s3_call("GET", "/bkt?list-type=2&max-keys=ten")); }, false},
        {"list objects v2, bad boolean",
         [] { return agree<ListObjectsV2Request>(s3_call("GET", "/bkt?list-type=2&fetch-owner=yes")); }, false},
        {"delete objects, XML payload",
         [&] { return agree<DeleteObjectsRequest>(s3_call("POST", "/bkt?delete", kDelete)); }, true},
        {"delete objects, malformed XML",
         [] { return agree<DeleteObjectsRequest>(s3_call("POST", "/bkt?delete", "<Delete><Object>")); }, false},
        {"delete objects, no body", [] { return agree<DeleteObjectsRequest>(s3_call("POST", "/bkt?delete")); }, false},
        {"put bucket tagging",
         [&] { return agree<PutBucketTaggingRequest>(s3_call("PUT", "/bkt?tagging", kTagging)); }, true},
        {"copy object, source header",
         [] {
             return agree<CopyObjectRequest>(s3_call("PUT", "/bkt/k", "", {{"x-amz-copy-source", "/src/key"},
                                                                          {"x-amz-metadata-directive", "REPLACE"}}));
         },
         true},
        {"create bucket, no configuration", [] { return agree<CreateBucketRequest>(s3_call("PUT", "/bkt")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outcome = c.read();
        EXPECT_EQ(outcome.ok, c.ok) << outcome.text;
    }
}

}  // namespace
}  // namespace velk::s3::rest_read
