#include "server/lua_service/bundle.h"
#include "server/lua_service/manifest.h"

#include "bundle_dir.h"

#include <gtest/gtest.h>

namespace velk::server::lua_service {
namespace {

constexpr std::string_view kQueryModel =
    R"({"metadata":{"protocol":"query"},"operations":{},"shapes":{}})";

struct ManifestCase {
    const char* what;
    std::string manifest;
    const char* message;  // empty: loads
};

std::string json_entry(std::string_view name, std::string_view prefix) {
    return std::string(R"({"service":")") + std::string(name) + R"(","script":"s.lua","target_prefix":")" +
           std::string(prefix) + R"(","json_version":"1.0"})";
}

TEST(LuaManifest, ChecksEveryFieldWithItsMessage) {
    const std::string name64(64, 'a');
    const std::string name65(65, 'a');
    const ManifestCase cases[] = {
        {"not an object", "[]", "expected an object"},
        {"unknown root key", R"({"version":1,"services":[],"extra":1})", "unknown root manifest field"},
        {"version missing", R"({"services":[]})", "version must be 1"},
        {"version fractional", R"({"version":1.0,"services":[]})", "version must be 1"},
        {"version a string", R"({"version":"1","services":[]})", "version must be 1"},
        {"common null", R"({"version":1,"common":null,"services":[]})", "common must be a relative Lua script path"},
        {"common not lua", R"({"version":1,"common":"c.txt","services":[]})",
         "common must be a relative Lua script path"},
        {"services missing", R"({"version":1})", "services must be an array"},
        {"services empty", R"({"version":1,"services":[]})", ""},
        {"entry not object", R"({"version":1,"services":[1]})", "service entry must be an object"},
        {"unknown entry key", R"({"version":1,"services":[{"service":"a","x":1}]})", "unknown service entry field"},
        {"service missing", R"({"version":1,"services":[{"script":"s.lua"}]})", "service is required"},
        {"service empty", R"({"version":1,"services":[{"service":"","script":"s.lua"}]})",
         "service must contain only lowercase letters, digits, or hyphens"},
        {"service upper case", R"({"version":1,"services":[{"service":"Ab","script":"s.lua"}]})",
         "service must contain only lowercase letters, digits, or hyphens"},
        {"service 65 chars", R"({"version":1,"services":[)" + json_entry(name65, "A.") + "]}",
         "service must contain only lowercase letters, digits, or hyphens"},
        {"service 64 chars", R"({"version":1,"services":[)" + json_entry(name64, "A.") + "]}", ""},
        {"duplicate", R"({"version":1,"services":[)" + json_entry("a", "A.") + "," + json_entry("a", "B.") + "]}",
         "duplicate service"},
        {"script missing", R"({"version":1,"services":[{"service":"a"}]})",
         "script must be a relative Lua script path"},
        {"script escapes", R"({"version":1,"services":[{"service":"a","script":"../s.lua"}]})",
         "script must be a relative Lua script path"},
        {"script absolute", R"({"version":1,"services":[{"service":"a","script":"/s.lua"}]})",
         "script must be a relative Lua script path"},
        {"script .lua alone", R"({"version":1,"services":[{"service":"a","script":".lua","target_prefix":"A.","json_version":"1.1"}]})",
         ""},
        {"protocol unknown", R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"xml"}]})",
         "unsupported protocol"},
        {"protocol a number is json", R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":7}]})",
         "target_prefix is required"},
        {"model protocol with json field",
         R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"query","json_version":null,"model":"m.json"}]})",
         "model protocols cannot specify JSON target fields"},
        {"model missing", R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"query"}]})",
         "model must be a relative JSON path"},
        {"model file missing",
         R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"query","model":"none.json"}]})",
         "cannot open bundle file none.json"},
        {"model bad JSON",
         R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"query","model":"bad.json"}]})",
         "invalid Lua bundle manifest: invalid service model: "},
        {"model protocol differs",
         R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"rest-json","model":"q.json"}]})",
         "model protocol/operations/shapes mismatch"},
        {"model fits", R"({"version":1,"services":[{"service":"a","script":"s.lua","protocol":"query","model":"q.json"}]})",
         ""},
        {"json model never read",
         R"({"version":1,"services":[{"service":"a","script":"s.lua","model":"none.json","target_prefix":"A.","json_version":"1.1"}]})",
         ""},
        {"prefix missing", R"({"version":1,"services":[{"service":"a","script":"s.lua"}]})",
         "target_prefix is required"},
        {"prefix without dot", R"({"version":1,"services":[)" + json_entry("a", "Svc") + "]}",
         "target_prefix must be an ASCII target ending with a dot"},
        {"prefix only a dot", R"({"version":1,"services":[)" + json_entry("a", ".") + "]}",
         "target_prefix must be an ASCII target ending with a dot"},
        {"prefixes overlap", R"({"version":1,"services":[)" + json_entry("a", "Svc.") + "," + json_entry("b", "Svc.Sub.") + "]}",
         "target_prefix overlaps another service"},
        {"prefixes apart", R"({"version":1,"services":[)" + json_entry("a", "SvcA.") + "," + json_entry("b", "SvcB.") + "]}",
         ""},
        {"version missing in entry", R"({"version":1,"services":[{"service":"a","script":"s.lua","target_prefix":"A."}]})",
         "json_version is required"},
        {"version 2.0", R"({"version":1,"services":[{"service":"a","script":"s.lua","target_prefix":"A.","json_version":"2.0"}]})",
         "json_version must be 1.0 or 1.1"},
    };
    for (const auto& c : cases) {
        test::BundleDir dir;
        dir.write("manifest.json", c.manifest);
        dir.write("q.json", kQueryModel);
        dir.write("bad.json", "{");
        auto bundle = Bundle::open(dir.root());
        ASSERT_TRUE(bundle) << c.what;
        auto specs = read_manifest(**bundle);
        if (std::string_view(c.message).empty()) {
            EXPECT_TRUE(specs) << c.what << ": " << specs.error().display();
            continue;
        }
        ASSERT_FALSE(specs) << c.what;
        EXPECT_EQ(specs.error().code, "InternalFailure");
        EXPECT_EQ(specs.error().status, 500);
        const std::string& m = specs.error().message;
        if (std::string_view(c.message).starts_with("cannot open") ||
            std::string_view(c.message).starts_with("invalid Lua bundle manifest: "))
            EXPECT_TRUE(m.starts_with(c.message)) << c.what << ": " << m;
        else
            EXPECT_EQ(m, "invalid Lua bundle manifest: " + std::string(c.message)) << c.what;
    }
}

TEST(LuaManifest, EntriesCarryTheirFieldsInOrder) {
    test::BundleDir dir;
    dir.write("manifest.json",
              R"({"version":1,"common":"lib/common.lua","services":[)"
              R"({"service":"widgets","script":"w.lua","target_prefix":"Widgets.","json_version":"1.0"},)"
              R"({"service":"things","script":"t.lua","protocol":"query","model":"q.json"}]})");
    dir.write("q.json", kQueryModel);
    auto specs = read_manifest(**Bundle::open(dir.root()));
    ASSERT_TRUE(specs);
    ASSERT_EQ(specs->size(), 2u);
    EXPECT_EQ((*specs)[0].name, "widgets");
    EXPECT_EQ((*specs)[0].target_prefix, "Widgets.");
    EXPECT_EQ((*specs)[0].json_version, "1.0");
    EXPECT_FALSE((*specs)[0].model);
    EXPECT_EQ((*specs)[0].common, "lib/common.lua");
    EXPECT_EQ((*specs)[1].name, "things");
    EXPECT_EQ((*specs)[1].json_version, "1.1");
    EXPECT_EQ((*specs)[1].target_prefix, "");
    ASSERT_TRUE((*specs)[1].model);
    EXPECT_EQ((*specs)[1].model->protocol, "query");
}

TEST(LuaBundle, SafePathsAreRelativeAndPlain) {
    const std::pair<const char*, bool> cases[] = {
        {"a.lua", true},   {"dir/a.lua", true}, {"a_b-c.d/e", true}, {"", false},       {"/a", false},
        {"a/", false},     {"a//b", false},     {"./a", false},      {"a/../b", false}, {"..", false},
        {"a b", false},    {"a\\b", false},     {"C:a", false},      {"é", false},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_bundle_path(name), safe) << name;
    EXPECT_TRUE(is_lua_script_path(".lua"));
    EXPECT_FALSE(is_lua_script_path("lua"));
    EXPECT_TRUE(is_json_path(".json"));
    EXPECT_FALSE(is_json_path("a.jso"));
}

TEST(LuaBundle, ReadsUpToOneMebibyteOfUtf8) {
    test::BundleDir dir;
    dir.write("exact.lua", std::string(kMaxBundleFileBytes, 'x'));
    dir.write("over.lua", std::string(kMaxBundleFileBytes + 1, 'x'));
    dir.write("latin1.lua", "caf\xe9");
    auto bundle = Bundle::open(dir.root());
    ASSERT_TRUE(bundle);
    auto exact = read_bundle_file(**bundle, "exact.lua");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), kMaxBundleFileBytes);
    auto over = read_bundle_file(**bundle, "over.lua");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "bundle file over.lua exceeds 1 MiB");
    auto latin = read_bundle_file(**bundle, "latin1.lua");
    ASSERT_FALSE(latin);
    EXPECT_TRUE(latin.error().message.starts_with("invalid UTF-8 in latin1.lua: ")) << latin.error().message;
    auto missing = read_bundle_file(**bundle, "missing.lua");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("cannot open bundle file missing.lua: "));
}

TEST(LuaBundle, RefusesLinksThatLeaveTheBundle) {
    test::BundleDir outside;
    outside.write("secret.lua", "return 1");
    test::BundleDir dir;
    dir.write("inside.lua", "return 2");
    std::filesystem::create_symlink(outside.root() / "secret.lua", dir.root() / "escape.lua");
    std::filesystem::create_symlink(dir.root() / "inside.lua", dir.root() / "alias.lua");
    std::filesystem::create_directory_symlink(outside.root(), dir.root() / "lib");
    auto bundle = Bundle::open(dir.root());
    ASSERT_TRUE(bundle);
    for (const char* name : {"escape.lua", "lib/secret.lua", "../x.lua"}) {
        auto r = read_bundle_file(**bundle, name);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().message.starts_with(std::string("cannot open bundle file ") + name + ": "))
            << r.error().message;
    }
    auto alias = read_bundle_file(**bundle, "alias.lua");
    ASSERT_TRUE(alias);
    EXPECT_EQ(*alias, "return 2");
}

TEST(LuaBundle, NoSuchPathIsReported) {
    auto r = Bundle::open("/nonexistent/velk/bundle.zip");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("cannot open Lua service bundle /nonexistent/velk/bundle.zip: "));
    test::BundleDir dir;
    dir.write("not.zip", "plain text");
    auto z = Bundle::open(dir.root() / "not.zip");
    ASSERT_FALSE(z);
    EXPECT_TRUE(z.error().message.starts_with("invalid Lua service ZIP ")) << z.error().message;
}

}  // namespace
}  // namespace velk::server::lua_service
