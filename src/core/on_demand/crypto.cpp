// libcrypto's functions, as the program calls them, forwarding to the
// library loaded on the first call (library.h). Unlike libcurl's and
// libzip's, a missing libcrypto is not a feature that fails: hashes, keys
// and receipts would come out wrong, so its first use ends the process.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/on_demand/library.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace {

velk::core::on_demand::Library& libcrypto() {
    static velk::core::on_demand::Library library(VELK_LIBCRYPTO_FILE);
    return library;
}

template <class F>
F* find(const char* name) {
    auto* f = libcrypto().function<F>(name);
    if (!f) {
        spdlog::critical("{} is required and could not be used; install it (Debian: libssl3)", VELK_LIBCRYPTO_FILE);
        std::abort();
    }
    return f;
}

}  // namespace

// Each forwarder looks its function up once.
#define VELK_CRYPTO_FUNCTION(name) static auto* const fn = find<decltype(::name)>(#name)

extern "C" {

const EVP_MD* EVP_md5(void) {
    VELK_CRYPTO_FUNCTION(EVP_md5);
    return fn();
}

const EVP_MD* EVP_sha1(void) {
    VELK_CRYPTO_FUNCTION(EVP_sha1);
    return fn();
}

const EVP_MD* EVP_sha256(void) {
    VELK_CRYPTO_FUNCTION(EVP_sha256);
    return fn();
}

const EVP_MD* EVP_sha512(void) {
    VELK_CRYPTO_FUNCTION(EVP_sha512);
    return fn();
}

const EVP_CIPHER* EVP_aes_256_gcm(void) {
    VELK_CRYPTO_FUNCTION(EVP_aes_256_gcm);
    return fn();
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
    VELK_CRYPTO_FUNCTION(EVP_Digest);
    return fn(data, count, md, size, type, impl);
}

EVP_MD_CTX* EVP_MD_CTX_new(void) {
    VELK_CRYPTO_FUNCTION(EVP_MD_CTX_new);
    return fn();
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    VELK_CRYPTO_FUNCTION(EVP_MD_CTX_free);
    fn(ctx);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    VELK_CRYPTO_FUNCTION(EVP_DigestInit_ex);
    return fn(ctx, type, impl);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
    VELK_CRYPTO_FUNCTION(EVP_DigestUpdate);
    return fn(ctx, d, cnt);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
    VELK_CRYPTO_FUNCTION(EVP_DigestFinal_ex);
    return fn(ctx, md, s);
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
    VELK_CRYPTO_FUNCTION(EVP_CIPHER_CTX_new);
    return fn();
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
    VELK_CRYPTO_FUNCTION(EVP_CIPHER_CTX_free);
    fn(ctx);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    VELK_CRYPTO_FUNCTION(EVP_CIPHER_CTX_ctrl);
    return fn(ctx, type, arg, ptr);
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
    VELK_CRYPTO_FUNCTION(EVP_EncryptInit_ex);
    return fn(ctx, cipher, impl, key, iv);
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
    VELK_CRYPTO_FUNCTION(EVP_EncryptUpdate);
    return fn(ctx, out, outl, in, inl);
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    VELK_CRYPTO_FUNCTION(EVP_EncryptFinal_ex);
    return fn(ctx, out, outl);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
    VELK_CRYPTO_FUNCTION(EVP_DecryptInit_ex);
    return fn(ctx, cipher, impl, key, iv);
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
    VELK_CRYPTO_FUNCTION(EVP_DecryptUpdate);
    return fn(ctx, out, outl, in, inl);
}

int EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
    VELK_CRYPTO_FUNCTION(EVP_DecryptFinal_ex);
    return fn(ctx, out, outl);
}

unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                    unsigned char* md, unsigned int* md_len) {
    VELK_CRYPTO_FUNCTION(HMAC);
    return fn(evp_md, key, key_len, data, data_len, md, md_len);
}

int RAND_bytes(unsigned char* buf, int num) {
    VELK_CRYPTO_FUNCTION(RAND_bytes);
    return fn(buf, num);
}

void OPENSSL_cleanse(void* ptr, size_t len) {
    VELK_CRYPTO_FUNCTION(OPENSSL_cleanse);
    fn(ptr, len);
}

}  // extern "C"
