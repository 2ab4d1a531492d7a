#include "services/kms/envelope.h"

#include "protocol/json.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <climits>
#include <memory>

namespace velk::kms::envelope {

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Length of the clear header (version, ARN length, ARN), or 0 when `blob`
// has none of this format.
std::size_t header_length(std::string_view blob) {
    if (blob.size() < 3 || static_cast<unsigned char>(blob[0]) != kVersion) return 0;
    std::size_t arn = (std::size_t{static_cast<unsigned char>(blob[1])} << 8) | static_cast<unsigned char>(blob[2]);
    std::size_t header = 3 + arn;
    if (arn == 0 || blob.size() < header + kNonceBytes + kTagBytes) return 0;
    return header;
}

// Runs AES-256-GCM over `in` with the associated data `aad` (two parts);
// `tag` is written when sealing and checked when opening.
bool gcm(bool sealing, std::string_view material, const unsigned char* nonce, std::string_view aad1,
         std::string_view aad2, std::string_view in, unsigned char* out, unsigned char* tag) {
    if (material.size() != kMaterialBytes || in.size() > INT_MAX || aad2.size() > INT_MAX) return false;
    Cipher c(EVP_CIPHER_CTX_new());
    if (!c) return false;
    int len = 0;
    auto init = sealing ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    auto update = sealing ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (init(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) return false;
    if (init(c.get(), nullptr, nullptr, bytes(material), nonce) != 1) return false;
    if (update(c.get(), nullptr, &len, bytes(aad1), static_cast<int>(aad1.size())) != 1) return false;
    if (update(c.get(), nullptr, &len, bytes(aad2), static_cast<int>(aad2.size())) != 1) return false;
    if (!in.empty() && update(c.get(), out, &len, bytes(in), static_cast<int>(in.size())) != 1) return false;
    if (sealing) {
        if (EVP_EncryptFinal_ex(c.get(), out + in.size(), &len) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    }
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) return false;
    return EVP_DecryptFinal_ex(c.get(), out + in.size(), &len) == 1;
}

}  // namespace

bool secure_random(std::span<unsigned char> out) {
    if (out.empty()) return true;
    if (out.size() > INT_MAX) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> random_string(std::size_t n) {
    std::string s(n, '\0');
    if (!secure_random({reinterpret_cast<unsigned char*>(s.data()), s.size()})) return std::nullopt;
    return s;
}

std::string context_text(const std::map<std::string, std::string>& context) {
    boost::json::object o;
    for (const auto& [k, v] : context) o[k] = v;
    return protocol::json::write(o);
}

std::optional<std::string> seal(std::string_view material, std::string_view key_arn, std::string_view context_json,
                                std::string_view plaintext) {
    if (key_arn.empty() || key_arn.size() > 0xFFFF) return std::nullopt;
    std::string blob;
    blob.reserve(3 + key_arn.size() + kNonceBytes + plaintext.size() + kTagBytes);
    blob.push_back(static_cast<char>(kVersion));
    blob.push_back(static_cast<char>(key_arn.size() >> 8));
    blob.push_back(static_cast<char>(key_arn.size() & 0xFF));
    blob.append(key_arn);
    const std::size_t header = blob.size();
    blob.resize(header + kNonceBytes + plaintext.size() + kTagBytes);
    auto* p = reinterpret_cast<unsigned char*>(blob.data());
    if (!secure_random({p + header, kNonceBytes})) return std::nullopt;
    if (!gcm(true, material, p + header, std::string_view(blob.data(), header), context_json, plaintext,
             p + header + kNonceBytes, p + header + kNonceBytes + plaintext.size()))
        return std::nullopt;
    return blob;
}

std::optional<std::string> key_arn_of(std::string_view blob) {
    std::size_t header = header_length(blob);
    if (header == 0) return std::nullopt;
    return std::string(blob.substr(3, header - 3));
}

std::optional<std::string> open(std::string_view material, std::string_view context_json, std::string_view blob) {
    std::size_t header = header_length(blob);
    if (header == 0) return std::nullopt;
    std::string_view sealed = blob.substr(header + kNonceBytes, blob.size() - header - kNonceBytes - kTagBytes);
    unsigned char tag[kTagBytes];
    std::copy_n(bytes(blob) + blob.size() - kTagBytes, kTagBytes, tag);
    std::string plain(sealed.size(), '\0');
    if (!gcm(false, material, bytes(blob) + header, blob.substr(0, header), context_json, sealed,
             reinterpret_cast<unsigned char*>(plain.data()), tag))
        return std::nullopt;
    return plain;
}

}  // namespace velk::kms::envelope
