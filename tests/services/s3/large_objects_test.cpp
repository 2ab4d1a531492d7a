// Objects too large to hold in memory whole: answered from their files,
// assembled from their parts file to file.
#include "services/s3/blobs.h"
#include "services/s3/service.h"

#include "core/file_body.h"
#include "core/md5.h"
#include "core/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velk::s3 {
namespace {

namespace fs = std::filesystem;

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

class LargeObjectTest : public ::testing::Test {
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
        ASSERT_EQ(send("PUT", "/bkt").status, 200);
    }

    core::Response send(std::string method, std::string path, std::string body = "", core::HeaderList headers = {},
                        std::string query = "") {
        core::Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.query = std::move(query);
        r.headers = std::move(headers);
        r.body = std::move(body);
        return handle(service_->state(), ctx_, r);
    }

    std::shared_ptr<core::store::Store> store_;
    std::shared_ptr<S3Service> service_;
    core::RequestContext ctx_;
    fs::path dir_;
};

TEST_F(LargeObjectTest, LargeReadsAreAnsweredFromTheFile) {
    const std::string big = patterned_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string small = patterned_bytes(200 * 1024, 2);
    ASSERT_EQ(send("PUT", "/bkt/big", big).status, 200);
    ASSERT_EQ(send("PUT", "/bkt/small", small).status, 200);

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
        auto r = send("GET", "/bkt/" + c.key, "", headers);
        ASSERT_EQ(r.status, c.range.empty() ? 200 : 206) << c.key << " " << c.range << r.body;
        EXPECT_EQ(r.file_body.has_value(), c.from_file) << c.key << " " << c.range;
        const std::string& whole = c.key == "big" ? big : small;
        EXPECT_TRUE(answered_bytes(r) == whole.substr(c.first, c.length)) << c.key << " " << c.range;
        EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(c.length)) << c.key << " " << c.range;
    }
    // The header-only read is as before: no body of either kind.
    auto head = send("HEAD", "/bkt/big");
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.file_body);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(LargeObjectTest, AnAnsweredFileOutlivesItsReplacement) {
    const std::string first = patterned_bytes(2 * 1024 * 1024, 3);
    ASSERT_EQ(send("PUT", "/bkt/k", first).status, 200);
    auto r = send("GET", "/bkt/k");
    ASSERT_TRUE(r.file_body);
    // Replaced and then deleted while the answer is still being sent.
    ASSERT_EQ(send("PUT", "/bkt/k", patterned_bytes(2 * 1024 * 1024, 4)).status, 200);
    ASSERT_EQ(send("DELETE", "/bkt/k").status, 204);
    EXPECT_TRUE(fs::is_empty(dir_ / "objects"));
    EXPECT_TRUE(answered_bytes(r) == first);
}

TEST_F(LargeObjectTest, MultipartUploadsJoinTheirPartFiles) {
    // Two parts in files and a last one small enough to be kept in the
    // database: the object is joined from both kinds.
    const std::vector<std::string> parts{patterned_bytes(5 * 1024 * 1024, 5), patterned_bytes(5 * 1024 * 1024 + 3, 6),
                                         patterned_bytes(1000, 7)};
    auto created = send("POST", "/bkt/joined", "", {}, "uploads");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = element_text(created.body, "UploadId");
    std::string list = "<CompleteMultipartUpload>";
    std::string digests;
    std::string whole;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto n = std::to_string(i + 1);
        auto put = send("PUT", "/bkt/joined", parts[i], {}, "partNumber=" + n + "&uploadId=" + id);
        ASSERT_EQ(put.status, 200) << put.body;
        auto etag = std::string(put.header("etag").value_or(""));
        EXPECT_EQ(etag, "\"" + core::md5::hex_digest(parts[i]) + "\"");
        list += "<Part><PartNumber>" + n + "</PartNumber><ETag>" + etag + "</ETag></Part>";
        auto d = core::md5::digest(parts[i]);
        digests.append(reinterpret_cast<const char*>(d.data()), d.size());
        whole += parts[i];
    }
    list += "</CompleteMultipartUpload>";
    auto done = send("POST", "/bkt/joined", list, {}, "uploadId=" + id);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(element_text(done.body, "ETag"), "&quot;" + core::md5::hex_digest(digests) + "-3&quot;") << done.body;

    auto got = send("GET", "/bkt/joined");
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.file_body);
    EXPECT_TRUE(answered_bytes(got) == whole);
    auto second = send("GET", "/bkt/joined", "", {}, "partNumber=2");
    ASSERT_EQ(second.status, 206);
    EXPECT_TRUE(answered_bytes(second) == parts[1]);
    // Only the joined object's file is left; the parts' files are gone.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "objects")) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(LargeObjectTest, JoiningAShortSourceFailsAndLeavesNothing) {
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

}  // namespace
}  // namespace velk::s3
