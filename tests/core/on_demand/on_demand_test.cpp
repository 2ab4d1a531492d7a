#include "core/on_demand/library.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The multi interface's calls reach the library: a transfer runs to its
// end through them, and a wait ends when a descriptor of the caller's is
// readable.
TEST(OnDemandCurl, ForwardsTheMultiInterface) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    CURLM* multi = curl_multi_init();
    ASSERT_NE(multi, nullptr);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    // Port 9 on the loopback refuses at once.
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
    ASSERT_EQ(curl_multi_add_handle(multi, curl), CURLM_OK);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    curl_waitfd extra{};
    extra.fd = fds[0];
    extra.events = CURL_WAIT_POLLIN;
    int ready = 0;
    ASSERT_EQ(curl_multi_poll(multi, &extra, 1, 60000, &ready), CURLM_OK);
    EXPECT_GE(ready, 1);
    EXPECT_TRUE(extra.revents & CURL_WAIT_POLLIN);
    std::optional<CURLcode> result;
    while (!result) {
        int running = 0;
        ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) result = msg->data.result;
        }
        if (!result) {
            ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 1000, nullptr), CURLM_OK);
        }
    }
    EXPECT_EQ(*result, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(curl_multi_remove_handle(multi, curl), CURLM_OK);
    curl_easy_cleanup(curl);
    EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
    EXPECT_STREQ(curl_multi_strerror(CURLM_OK), "No error");
    ::close(fds[0]);
    ::close(fds[1]);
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

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

std::string digest(const EVP_MD* md, std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), out, &length, md, nullptr) != 1) return "failed";
    return hex(out, length);
}

// Every libcrypto function the program calls reaches the library with its
// arguments in place: the published test vectors come out, and what one
// call makes the next one takes.
TEST(OnDemandCrypto, DigestsMacsAndCiphersComeOutAsPublished) {
    EXPECT_EQ(digest(EVP_md5(), ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(digest(EVP_sha1(), "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digest(EVP_sha256(), "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "a", 1), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "bc", 2), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, out, &length), 1);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(hex(out, length), digest(EVP_sha256(), "abc"));

    // RFC 4231, test case 2.
    const std::string data = "what do ya want for nothing?";
    ASSERT_NE(
        HMAC(EVP_sha256(), "Jefe", 4, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length),
        nullptr);
    EXPECT_EQ(hex(out, length), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // AES-256-GCM, a 12-byte nonce and a 16-byte tag, there and back; a
    // changed tag is refused.
    unsigned char key[32], iv[12];
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    ASSERT_EQ(RAND_bytes(iv, sizeof iv), 1);
    const std::string plain = "velk keeps this secret";
    std::vector<unsigned char> sealed(plain.size());
    unsigned char tag[16];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    ASSERT_NE(enc, nullptr);
    int n = 0, tail = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(enc, nullptr, nullptr, key, iv), 1);
    ASSERT_EQ(EVP_EncryptUpdate(enc, sealed.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(enc, sealed.data() + n, &tail), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag), 1);
    EVP_CIPHER_CTX_free(enc);
    EXPECT_NE(std::string(sealed.begin(), sealed.end()), plain);

    auto open = [&](unsigned char last_tag_byte) {
        std::vector<unsigned char> back(sealed.size());
        unsigned char given[16];
        std::memcpy(given, tag, sizeof given);
        given[15] = last_tag_byte;
        EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
        int m = 0, rest = 0;
        bool ok = EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr) == 1 &&
                  EVP_DecryptInit_ex(dec, nullptr, nullptr, key, iv) == 1 &&
                  EVP_DecryptUpdate(dec, back.data(), &m, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, sizeof given, given) == 1 &&
                  EVP_DecryptFinal_ex(dec, back.data() + m, &rest) == 1;
        EVP_CIPHER_CTX_free(dec);
        return ok ? std::string(back.begin(), back.end()) : std::string("refused");
    };
    EXPECT_EQ(open(tag[15]), plain);
    EXPECT_EQ(open(static_cast<unsigned char>(tag[15] ^ 1)), "refused");

    OPENSSL_cleanse(key, sizeof key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), sizeof key), std::string(sizeof key, '\0'));
}

}  // namespace
}  // namespace velk::core::on_demand
