#include "core/on_demand/library.h"

#include <curl/curl.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace velk::core::on_demand {
namespace {

TEST(OnDemandLibrary, FindsFunctionsOfALibraryThatLoads) {
    Library libc("libc.so.6");
    auto* length = reinterpret_cast<std::size_t (*)(const char*)>(libc.symbol("strlen"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("velk"), 4u);
    EXPECT_EQ(libc.symbol("velk_no_such_function"), nullptr);
}

TEST(OnDemandLibrary, AMissingLibraryGivesNoFunctionsEachTime) {
    Library missing("libvelk-no-such-library.so.0");
    EXPECT_EQ(missing.symbol("strlen"), nullptr);
    EXPECT_EQ(missing.symbol("strlen"), nullptr);
}

// Each argument type of curl_easy_setopt and curl_easy_getinfo reaches the
// library as passed: a wrong one would be refused or crash.
TEST(OnDemandCurl, ForwardsEveryKindOfArgument) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);             // pointer
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);                       // long
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{3}), CURLE_OK);      // off_t
    auto sink = +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; };
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink), CURLE_OK);                     // function
    EXPECT_NE(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "nosuchprotocol"), CURLE_OK);
    long status = -1;
    EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 0);
    curl_slist* headers = curl_slist_append(nullptr, "x-velk: 1");
    ASSERT_NE(headers, nullptr);
    EXPECT_STREQ(headers->data, "x-velk: 1");
    curl_slist_free_all(headers);
    curl_easy_reset(curl);
    curl_easy_cleanup(curl);
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

TEST(OnDemandZip, ReportsWhatLibzipFindsWrongWithAFile) {
    auto path = std::filesystem::temp_directory_path() / ("velk-on-demand-" + std::to_string(::getpid()) + ".zip");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("not a zip archive at all, but long enough to be looked at", f);
        std::fclose(f);
    }
    int code = 0;
    EXPECT_EQ(zip_open(path.c_str(), ZIP_RDONLY, &code), nullptr);
    EXPECT_EQ(code, ZIP_ER_NOZIP);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    EXPECT_STREQ(zip_error_strerror(&error), "Not a zip archive");
    zip_error_fini(&error);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace velk::core::on_demand
