#include "services/cloudformation/resource_types.h"

#include "core/sha256.h"
#include "protocol/json.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk::cloudformation::spec {
namespace resource_types_test {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;

std::string gzip(std::string_view text) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

constexpr std::string_view kDocument = R"({
  "PropertyTypes": {"AWS::SQS::Queue.X": {"Properties": {"Required": 1}}},
  "ResourceSpecificationVersion": "267.0.0",
  "ResourceTypes": {
    "AWS::SQS::Queue": {
      "Attributes": {"Arn": {"PrimitiveType": "String"}},
      "Documentation": "http://docs",
      "Properties": {
        "DelaySeconds": {"PrimitiveType": "Integer", "Required": false, "UpdateType": "Mutable"},
        "FifoQueue": {"PrimitiveType": "Boolean", "Required": false},
        "QueueName": {"PrimitiveType": "String", "Required": false},
        "RedrivePolicy": {"PrimitiveType": "Json", "Required": false},
        "Tags": {"Type": "List", "ItemType": "Tag", "Required": false}
      }
    },
    "AWS::Test::Thing": {
      "Properties": {
        "Name": {"PrimitiveType": "String", "Required": true},
        "Ratio": {"PrimitiveType": "Double"},
        "Size": {"PrimitiveType": "Long"}
      }
    },
    "AWS::Test::Bare": {}
  }
})";

// A one-route HTTP server on 127.0.0.1 that answers every GET with `body`
// and counts the requests.
class SpecServer {
public:
    explicit SpecServer(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SpecServer() {
        stopping_ = true;
        // Wakes the accept with one last connection.
        boost::system::error_code ec;
        asio::ip::tcp::socket s(io_);
        s.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
               "/267.0.0/gzip/CloudFormationResourceSpecification.json";
    }
    int requests() const { return requests_; }

private:
    void serve() {
        while (true) {
            boost::system::error_code ec;
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec || stopping_) return;
            asio::streambuf head;
            asio::read_until(s, head, "\r\n\r\n", ec);
            if (ec) continue;
            ++requests_;
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-gzip\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            asio::write(s, asio::buffer(answer), ec);
        }
    }
    std::string body_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stopping_{false};
};

class SpecLoad : public ::testing::Test {
protected:
    stdfs::path root;
    std::map<std::string, std::string> env;
    std::vector<std::string> warnings;
    std::string gz = gzip(kDocument);

    void SetUp() override {
        root = stdfs::temp_directory_path() /
               ("velk-spec-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(root);
        stdfs::create_directories(root);
        env["VELK_CACHE_DIR"] = (root / "cache").string();
    }
    void TearDown() override {
        std::error_code ec;
        stdfs::remove_all(root, ec);
    }
    LoadOptions options(const std::string& url, std::string digest) {
        LoadOptions o;
        o.source.url = url;
        o.source.digest = std::move(digest);
        o.source.timeout_seconds = 10;
        o.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        o.warn = [this](std::string_view line) { warnings.emplace_back(line); };
        return o;
    }
    stdfs::path cache_file() const {
        return stdfs::path(env.at("VELK_CACHE_DIR")) / "CloudFormationResourceSpecification-267.0.0.json.gz";
    }
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const stdfs::path& p, std::string_view bytes) {
        std::ofstream out(p, std::ios::binary);
        out << bytes;
    }
};

TEST_F(SpecLoad, OfflineTouchesNothingAndSaysNothing) {
    SpecServer server(gz);
    env["VELK_CFN_SPEC"] = "offline";
    EXPECT_FALSE(load_resource_spec(options(server.url(), core::sha256_hex(gz))));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(stdfs::exists(env["VELK_CACHE_DIR"]));
    // Only the exact value switches it off.
    for (const char* other : {"Offline", "off"}) {
        env["VELK_CFN_SPEC"] = other;
        EXPECT_TRUE(load_resource_spec(options(server.url(), core::sha256_hex(gz)))) << other;
    }
}

TEST_F(SpecLoad, DownloadsOnceThenReadsTheCacheWithoutNetwork) {
    const std::string digest = core::sha256_hex(gz);
    {
        SpecServer server(gz);
        auto s = load_resource_spec(options(server.url(), digest));
        ASSERT_TRUE(s);
        EXPECT_EQ(server.requests(), 1);
        EXPECT_TRUE(s->types.contains("AWS::SQS::Queue"));
        EXPECT_TRUE(warnings.empty()) << warnings[0];
        EXPECT_EQ(read(cache_file()), gz);
#if !defined(_WIN32)
        EXPECT_EQ(stdfs::status(env["VELK_CACHE_DIR"]).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
#endif
        EXPECT_FALSE(stdfs::exists(stdfs::path(env["VELK_CACHE_DIR"]) /
                                   "CloudFormationResourceSpecification-267.0.0.json.partial"));
    }
    // The server is gone: the cache alone answers.
    auto again = load_resource_spec(options("http://127.0.0.1:9/nothing", digest));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->types.at("AWS::Test::Thing").properties.size(), 3u);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(SpecLoad, ACachedFileWithOneByteChangedIsDownloadedAgainAndReplaced) {
    stdfs::create_directories(env["VELK_CACHE_DIR"]);
    std::string changed = gz;
    changed[changed.size() / 2] ^= 1;
    write(cache_file(), changed);
    SpecServer server(gz);
    EXPECT_TRUE(load_resource_spec(options(server.url(), core::sha256_hex(gz))));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(read(cache_file()), gz);
}

TEST_F(SpecLoad, AMismatchWarnsAndWritesNothing) {
    SpecServer server(gz);
    EXPECT_FALSE(load_resource_spec(options(server.url(), core::sha256_hex("other bytes"))));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "warning: CloudFormation resource spec 267.0.0 unavailable (checksum does not match the pinned version); "
              "using built-in template checks");
    EXPECT_FALSE(stdfs::exists(env["VELK_CACHE_DIR"]));
}

TEST_F(SpecLoad, NoNetworkOrNoPinnedDigestWarnsOnce) {
    EXPECT_FALSE(load_resource_spec(options("http://127.0.0.1:9/x", core::sha256_hex(gz))));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("warning: CloudFormation resource spec 267.0.0 unavailable (")) << warnings[0];
    EXPECT_FALSE(stdfs::exists(env["VELK_CACHE_DIR"]));
    warnings.clear();
    EXPECT_FALSE(load_resource_spec(options("http://127.0.0.1:9/x", "")));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("(no digest is pinned in this build)"), std::string::npos) << warnings[0];
}

TEST_F(SpecLoad, AnUnwritableCacheWarnsAndTheDownloadIsStillUsed) {
    // A file where the directory should be: no user, root included, can
    // create the directory.
    write(root / "plain-file", "x");
    env["VELK_CACHE_DIR"] = (root / "plain-file" / "cache").string();
    SpecServer server(gz);
    auto s = load_resource_spec(options(server.url(), core::sha256_hex(gz)));
    EXPECT_TRUE(s);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("warning: could not cache the CloudFormation spec: ")) << warnings[0];
}

// A cache directory that refuses the write (read-only, full), injected: file
// modes do not bind root, and CI runs as root.
TEST_F(SpecLoad, AReadOnlyCacheDirectoryWarnsAndTheDownloadIsStillUsed) {
    SpecServer server(gz);
    auto o = options(server.url(), core::sha256_hex(gz));
    std::vector<std::string> asked;
    o.write_cache = [&](const std::string& dir, std::string_view bytes) -> std::optional<std::string> {
        EXPECT_EQ(bytes, gz);
        asked.push_back(dir);
        return dir + ": Permission denied";
    };
    auto s = load_resource_spec(o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->types.contains("AWS::SQS::Queue"));
    EXPECT_EQ(asked, std::vector<std::string>{env["VELK_CACHE_DIR"]});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "warning: could not cache the CloudFormation spec: " + env["VELK_CACHE_DIR"] +
                               ": Permission denied");
    // Nothing was cached: the next load downloads again.
    warnings.clear();
    EXPECT_TRUE(load_resource_spec(o));
    EXPECT_EQ(server.requests(), 2);
}

#if !defined(_WIN32)
TEST_F(SpecLoad, AnotherUsersDirectoryIsNeitherReadNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
    const stdfs::path dir = env["VELK_CACHE_DIR"];
    stdfs::create_directories(dir);
    write(cache_file(), gz);  // a valid file, but in a directory that is not ours
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(cache_file().c_str(), 65534, 65534), 0);
    SpecServer server(gz);
    EXPECT_TRUE(load_resource_spec(options(server.url(), core::sha256_hex(gz))));
    EXPECT_EQ(server.requests(), 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("warning: could not cache the CloudFormation spec: ")) << warnings[0];
    struct stat st{};
    ASSERT_EQ(::stat(cache_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(SpecLoad, PlantedLinksAreNotWrittenThrough) {
    const stdfs::path victim = root / "victim";
    write(victim, "precious");
    // The partial file planted as a link in the cache directory.
    const stdfs::path dir = env["VELK_CACHE_DIR"];
    stdfs::create_directories(dir);
    stdfs::create_symlink(victim, dir / "CloudFormationResourceSpecification-267.0.0.json.partial");
    SpecServer server(gz);
    EXPECT_TRUE(load_resource_spec(options(server.url(), core::sha256_hex(gz))));
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(read(cache_file()), gz);

    // The cache directory itself a link: not used at all.
    const stdfs::path elsewhere = root / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::create_directory_symlink(elsewhere, root / "linked");
    env["VELK_CACHE_DIR"] = (root / "linked").string();
    warnings.clear();
    EXPECT_TRUE(load_resource_spec(options(server.url(), core::sha256_hex(gz))));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("warning: could not cache the CloudFormation spec: ")) << warnings[0];
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
}
#endif

TEST_F(SpecLoad, HomeGivesTheDirectoryWhenNoCacheDirIsSet) {
    env.erase("VELK_CACHE_DIR");
    env["HOME"] = (root / "home").string();
    SpecServer server(gz);
    EXPECT_TRUE(load_resource_spec(options(server.url(), core::sha256_hex(gz))));
    EXPECT_EQ(read(root / "home" / ".cache" / "velk" / "CloudFormationResourceSpecification-267.0.0.json.gz"), gz);
}

TEST_F(SpecLoad, AnUnreadableDocumentWarnsAndGivesNone) {
    for (std::string bytes : {std::string("not gzip at all"), gzip(R"({"ResourceTypes":[]})")}) {
        warnings.clear();
        SpecServer server(bytes);
        EXPECT_FALSE(load_resource_spec(options(server.url(), core::sha256_hex(bytes))));
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("warning: could not read the CloudFormation spec (")) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("); using built-in template checks")) << warnings[0];
    }
}

TEST(SpecDocument, SkipsUnreadMembersAndRefusesADuplicatedReadOne) {
    auto ok = read_document(R"({"X":{"Properties":1},"ResourceTypes":{"T":{"Properties":{"P":{"Required":true,
        "UpdateType":"Immutable","UpdateType":"Mutable"}}},"T":{"Properties":{"Q":{}}}}})");
    ASSERT_TRUE(ok) << ok.error();
    // The later declaration of a type name wins.
    EXPECT_EQ(ok->types.at("T").properties.count("Q"), 1u);
    EXPECT_EQ(ok->types.at("T").properties.count("P"), 0u);

    struct Case {
        std::string_view json;
        std::string_view error_part;
    } cases[] = {
        {R"({"ResourceTypes":{},"ResourceTypes":{}})", "duplicate field ResourceTypes in struct Document"},
        {R"({"ResourceTypes":{"T":{"Properties":{},"Properties":{}}}})", "duplicate field Properties in struct ResourceType"},
        {R"({"ResourceTypes":{"T":{"Properties":{"P":{"Required":true,"Required":false}}}}})",
         "duplicate field Required in struct Property"},
        {R"({"ResourceTypes":{"T":{"Properties":{"P":{"PrimitiveType":"a","PrimitiveType":"b"}}}}})",
         "duplicate field PrimitiveType in struct Property"},
        {R"({"PropertyTypes":{}})", "missing field ResourceTypes"},
        {R"([])", "struct Document"},
        {R"({"ResourceTypes":{"T":[]}})", "struct ResourceType"},
        {R"({"ResourceTypes":{"T":{"Properties":{"P":1}}}})", "struct Property"},
        {R"({"ResourceTypes":{"T":{"Properties":{"P":{"Required":"yes"}}}}})", "Required"},
        {R"({"ResourceTypes":{)", ""},
    };
    for (const auto& c : cases) {
        auto r = read_document(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.json << " -> " << r.error();
    }
}

class SpecChecks : public ::testing::Test {
protected:
    Specification spec = *read_document(kDocument);

    std::string check(std::string_view type, std::string_view properties_json) {
        auto props = protocol::json::parse(properties_json);
        EXPECT_TRUE(props) << properties_json;
        auto r = validate_resource_properties(spec, type, *props);
        return r ? "ok" : r.error();
    }
};

TEST_F(SpecChecks, PrimitiveTypes) {
    struct Case {
        std::string_view property;
        std::string_view value;
        bool accepted;
    } cases[] = {
        {"DelaySeconds", "5", true},           {"DelaySeconds", R"("5")", true},
        {"DelaySeconds", R"("+5")", true},     {"DelaySeconds", R"("-5")", true},
        {"DelaySeconds", "-5", true},          {"DelaySeconds", "5.5", false},
        {"DelaySeconds", "3.0", false},        {"DelaySeconds", R"("5.0")", false},
        {"DelaySeconds", R"("+")", false},     {"DelaySeconds", R"("")", false},
        {"DelaySeconds", "true", false},       {"DelaySeconds", R"("9223372036854775807")", true},
        {"DelaySeconds", R"("9223372036854775808")", false}, {"DelaySeconds", R"("+-5")", false},
        {"DelaySeconds", R"(" 5")", false},    {"DelaySeconds", "null", false},
        {"DelaySeconds", R"({"Ref":"P"})", true},       {"DelaySeconds", R"({"Fn::GetAtt":["A","B"]})", true},
        {"DelaySeconds", R"({"Ref":"P","Fn::Sub":"x"})", false}, {"DelaySeconds", R"({"Other":1})", false},
        {"FifoQueue", "true", true},           {"FifoQueue", R"("true")", true},
        {"FifoQueue", R"("false")", true},     {"FifoQueue", R"("True")", false},
        {"FifoQueue", "1", false},
        {"QueueName", "7", true},              {"QueueName", "false", true},
        {"QueueName", R"("q")", true},         {"QueueName", "null", false},
        {"QueueName", "[]", false},
        {"RedrivePolicy", R"({"a":[1]})", true}, {"RedrivePolicy", "null", true},
        {"Tags", "[]", true},
    };
    for (const auto& c : cases) {
        std::string props = "{\"" + std::string(c.property) + "\":" + std::string(c.value) + "}";
        std::string got = check("AWS::SQS::Queue", props);
        EXPECT_EQ(got == "ok", c.accepted) << props << " -> " << got;
    }
    EXPECT_EQ(check("AWS::SQS::Queue", R"({"DelaySeconds":5.5})"), "Property DelaySeconds of AWS::SQS::Queue must be a Integer");
    struct Thing {
        std::string_view props;
        bool accepted;
    } things[] = {
        {R"({"Name":"n","Ratio":1.5})", true},      {R"({"Name":"n","Ratio":2})", true},
        {R"({"Name":"n","Ratio":"1e5"})", true},    {R"({"Name":"n","Ratio":"inf"})", true},
        {R"({"Name":"n","Ratio":"NaN"})", true},    {R"({"Name":"n","Ratio":"-2.5"})", true},
        {R"({"Name":"n","Ratio":"abc"})", false},   {R"({"Name":"n","Ratio":""})", false},
        {R"({"Name":"n","Ratio":true})", false},    {R"({"Name":"n","Size":"-12"})", true},
        {R"({"Name":"n","Size":1.0})", false},
    };
    for (const auto& t : things) EXPECT_EQ(check("AWS::Test::Thing", t.props) == "ok", t.accepted) << t.props;
}

TEST_F(SpecChecks, NamesRequiredAndOrder) {
    EXPECT_EQ(check("AWS::Unknown::Type", R"({"Anything":[1]})"), "ok");
    EXPECT_EQ(check("AWS::SQS::Queue", "[]"), "Properties of AWS::SQS::Queue must be an object");
    // The first unknown name in byte order: upper case sorts before lower.
    EXPECT_EQ(check("AWS::SQS::Queue", R"({"zeta":1,"Zeta":1,"alpha":1})"), "Unknown property Zeta for AWS::SQS::Queue");
    EXPECT_EQ(check("AWS::Test::Bare", R"({"A":1})"), "Unknown property A for AWS::Test::Bare");
    EXPECT_EQ(check("AWS::Test::Bare", "{}"), "ok");
    EXPECT_EQ(check("AWS::Test::Thing", R"({"Ratio":1})"), "Missing required property Name for AWS::Test::Thing");
    // Null counts as present: the check that follows is the kind's.
    EXPECT_EQ(check("AWS::Test::Thing", R"({"Name":null})"), "Property Name of AWS::Test::Thing must be a String");
    // Names come before required properties, which come before kinds.
    EXPECT_EQ(check("AWS::Test::Thing", R"({"Ratio":"x","Bad":1})"), "Unknown property Bad for AWS::Test::Thing");
    EXPECT_EQ(check("AWS::Test::Thing", R"({"Ratio":"x"})"), "Missing required property Name for AWS::Test::Thing");
    EXPECT_EQ(check("AWS::Test::Thing", R"({"Name":[],"Ratio":"x"})"), "Property Name of AWS::Test::Thing must be a String");
    // An empty document checks nothing.
    EXPECT_TRUE(validate_resource_properties(Specification{}, "AWS::SQS::Queue", boost::json::value(1)));
}

TEST_F(SpecChecks, TemplatesReportTheResourceFirstInOrder) {
    auto tmpl = protocol::json::parse(R"({"Resources":{
        "B":{"Type":"AWS::SQS::Queue","Properties":{"Nope":1}},
        "A":{"Type":"AWS::Test::Thing"},
        "C":{"Type":"AWS::SQS::Queue"}}})");
    auto r = check_resource_types(&spec, *tmpl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "ValidationError");
    EXPECT_EQ(r.error().message, "Resource A: Missing required property Name for AWS::Test::Thing");
    EXPECT_TRUE(check_resource_types(nullptr, *tmpl));
}

}  // namespace resource_types_test
}  // namespace velk::cloudformation::spec
