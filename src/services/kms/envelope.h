// The ciphertext of KMS: what Encrypt, ReEncrypt and the data-key operations
// answer as `CiphertextBlob`, and what Decrypt and ReEncrypt open.
//
// A blob is real AES-256-GCM under the key's own 32 secret bytes:
//
//   version (1 byte, 1) | ARN length (2 bytes, big-endian) | key ARN |
//   nonce (12 random bytes) | encrypted plaintext | tag (16 bytes)
//
// The associated data is everything before the nonce followed by the
// canonical JSON of the encryption context (members in byte order of their
// names, `{}` for none), so a blob opens only under the key that sealed it,
// with the same context, and any changed byte is refused. The key ARN stands
// in the clear so that Decrypt can find the key without being told.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::kms::envelope {

inline constexpr std::size_t kMaterialBytes = 32;

// Fills `out` from a cryptographic random source; false when it failed.
bool secure_random(std::span<unsigned char> out);
// `n` random bytes, or none when the source failed.
std::optional<std::string> random_string(std::size_t n);

// The canonical JSON text of an encryption context.
std::string context_text(const std::map<std::string, std::string>& context);

// The sealed blob; none when no nonce could be drawn.
std::optional<std::string> seal(std::string_view material, std::string_view key_arn, std::string_view context_json,
                                std::string_view plaintext);

// The key ARN a blob names; none when the blob is not of this format.
std::optional<std::string> key_arn_of(std::string_view blob);

// The plaintext; none when the blob was not sealed under this material, ARN
// and context, or was changed since.
std::optional<std::string> open(std::string_view material, std::string_view context_json, std::string_view blob);

}  // namespace velk::kms::envelope
