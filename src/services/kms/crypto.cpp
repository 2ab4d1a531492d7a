// Ciphertexts and random bytes: Encrypt, Decrypt, ReEncrypt,
// GenerateDataKey, GenerateDataKeyWithoutPlaintext and GenerateRandom. Blobs
// are sealed with the key's own secret bytes (envelope.h), read once and kept
// in memory while the key is unchanged (key_cache.h); nothing here writes to
// the database, and no plaintext or key material is ever logged.
#include "core/store.h"
#include "services/kms/envelope.h"
#include "services/kms/generated_shapes.h"
#include "services/kms/references.h"
#include "services/kms/service.h"

namespace velk::kms::service {

namespace {

constexpr std::size_t kMaxPlaintext = 4096;
constexpr std::string_view kAlgorithm = "SYMMETRIC_DEFAULT";

core::AwsError random_failed() {
    return core::AwsError::sender_error(400, "InternalException", "Random byte generation failed");
}

core::AwsError invalid_ciphertext() {
    return core::AwsError::sender_error(400, "InvalidCiphertextException", "Invalid ciphertext or encryption context");
}

// An enabled key with its secret bytes, as kept in memory (key_cache.h).
using SealingKey = KeyCache::Held;

core::AwsError disabled() { return core::AwsError::sender_error(400, "DisabledException", "Key is disabled"); }

core::Result<SealingKey> enabled_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference) {
    auto key = VELK_TRY(sealing_key(s, ctx, reference));
    if (!key->enabled) return core::fail(disabled());
    return key;
}

core::Result<std::string> seal(const SealingKey& key, const std::map<std::string, std::string>& context,
                               std::string_view plaintext) {
    auto blob = envelope::seal(key->material, key->arn, envelope::context_text(context), plaintext);
    if (!blob) return core::fail(random_failed());
    return std::move(*blob);
}

struct Opened {
    std::string key_arn;
    std::string plaintext;
};

// The key a blob names must exist in the caller's account and region, be
// enabled and, when the request names a key too, be that key; only then is
// the blob opened (open_with), under the request's context.
core::Result<SealingKey> blob_key(KmsService& s, const core::RequestContext& ctx, const std::optional<std::string>& blob,
                                  const std::optional<std::string>& named_key) {
    auto arn = envelope::key_arn_of(blob.value_or(""));
    if (!arn) return core::fail(invalid_ciphertext());
    // The key part is part of the blob: one that names no key of the
    // caller's, or names it otherwise than by the key's own ARN (an alias,
    // a bare id, another account's ARN), is a damaged blob, not a key the
    // caller asked for.
    auto found = sealing_key(s, ctx, *arn);
    if (!found) {
        if (found.error().status >= 500) return core::fail(std::move(found.error()));
        return core::fail(invalid_ciphertext());
    }
    if ((*found)->arn != *arn) return core::fail(invalid_ciphertext());
    if (!(*found)->enabled) return core::fail(disabled());
    if (named_key) {
        auto named = VELK_TRY(sealing_key(s, ctx, *named_key));
        if (named->arn != *arn)
            return core::fail(
                core::AwsError::sender_error(400, "IncorrectKeyException", "Ciphertext belongs to another key"));
    }
    return std::move(*found);
}

// The blob opened with the key blob_key found.
core::Result<Opened> open_with(const SealingKey& key, const std::optional<std::string>& blob,
                               const std::map<std::string, std::string>& context) {
    auto plaintext = envelope::open(key->material, envelope::context_text(context), blob.value_or(""));
    if (!plaintext) return core::fail(invalid_ciphertext());
    return Opened{key->arn, std::move(*plaintext)};
}

core::Result<Opened> open_blob(KmsService& s, const core::RequestContext& ctx, const std::optional<std::string>& blob,
                               const std::map<std::string, std::string>& context,
                               const std::optional<std::string>& named_key) {
    auto key = VELK_TRY(blob_key(s, ctx, blob, named_key));
    return open_with(key, blob, context);
}

// The size of a data key: a key spec or a count, exactly one of them.
core::Result<std::size_t> data_key_size(const std::optional<std::string>& key_spec,
                                        std::optional<std::int32_t> number_of_bytes) {
    if (key_spec && !number_of_bytes) {
        if (*key_spec == "AES_256") return 32;
        if (*key_spec == "AES_128") return 16;
    } else if (!key_spec && number_of_bytes) {
        if (*number_of_bytes < 1 || *number_of_bytes > 1024) return core::fail(validation_error("Invalid NumberOfBytes"));
        return static_cast<std::size_t>(*number_of_bytes);
    }
    return core::fail(validation_error("Specify either AES_128/AES_256 KeySpec or NumberOfBytes"));
}

struct DataKey {
    std::string arn;
    std::string blob;
    std::string plaintext;
};

template <class Req>
core::Result<DataKey> make_data_key(KmsService& s, const core::RequestContext& ctx, const Req& req) {
    auto key = VELK_TRY(enabled_key(s, ctx, req.key_id));
    auto size = VELK_TRY(data_key_size(req.key_spec, req.number_of_bytes));
    auto plaintext = envelope::random_string(size);
    if (!plaintext) return core::fail(random_failed());
    auto blob = VELK_TRY(seal(key, req.encryption_context, *plaintext));
    return DataKey{key->arn, std::move(blob), std::move(*plaintext)};
}

}  // namespace

core::Result<model::EncryptResponse> encrypt(KmsService& s, const core::RequestContext& ctx, model::EncryptRequest req) {
    VELK_TRY(check_symmetric_default(req.encryption_algorithm));
    auto key = VELK_TRY(enabled_key(s, ctx, req.key_id));
    if (req.plaintext.size() > kMaxPlaintext)
        return core::fail(validation_error("Plaintext must contain no more than 4096 bytes"));
    auto blob = VELK_TRY(seal(key, req.encryption_context, req.plaintext));
    model::EncryptResponse out;
    out.ciphertext_blob = std::move(blob);
    out.encryption_algorithm = std::string(kAlgorithm);
    out.key_id = key->arn;
    return out;
}

core::Result<model::DecryptResponse> decrypt(KmsService& s, const core::RequestContext& ctx, model::DecryptRequest req) {
    VELK_TRY(check_symmetric_default(req.encryption_algorithm));
    auto opened = VELK_TRY(open_blob(s, ctx, req.ciphertext_blob, req.encryption_context, req.key_id));
    model::DecryptResponse out;
    out.encryption_algorithm = std::string(kAlgorithm);
    out.key_id = std::move(opened.key_arn);
    out.plaintext = std::move(opened.plaintext);
    return out;
}

core::Result<model::ReEncryptResponse> re_encrypt(KmsService& s, const core::RequestContext& ctx,
                                                  model::ReEncryptRequest req) {
    VELK_TRY(check_symmetric_default(req.source_encryption_algorithm));
    VELK_TRY(check_symmetric_default(req.destination_encryption_algorithm));
    auto opened = VELK_TRY(open_blob(s, ctx, req.ciphertext_blob, req.source_encryption_context, req.source_key_id));
    auto destination = VELK_TRY(enabled_key(s, ctx, req.destination_key_id));
    auto blob = VELK_TRY(seal(destination, req.destination_encryption_context, opened.plaintext));
    model::ReEncryptResponse out;
    out.ciphertext_blob = std::move(blob);
    out.destination_encryption_algorithm = std::string(kAlgorithm);
    out.key_id = destination->arn;
    out.source_encryption_algorithm = std::string(kAlgorithm);
    out.source_key_id = std::move(opened.key_arn);
    return out;
}

core::Result<model::GenerateDataKeyResponse> generate_data_key(KmsService& s, const core::RequestContext& ctx,
                                                               model::GenerateDataKeyRequest req) {
    auto made = VELK_TRY(make_data_key(s, ctx, req));
    model::GenerateDataKeyResponse out;
    out.ciphertext_blob = std::move(made.blob);
    out.key_id = std::move(made.arn);
    out.plaintext = std::move(made.plaintext);
    return out;
}

core::Result<model::GenerateDataKeyWithoutPlaintextResponse> generate_data_key_without_plaintext(
    KmsService& s, const core::RequestContext& ctx, model::GenerateDataKeyWithoutPlaintextRequest req) {
    auto made = VELK_TRY(make_data_key(s, ctx, req));
    model::GenerateDataKeyWithoutPlaintextResponse out;
    out.ciphertext_blob = std::move(made.blob);
    out.key_id = std::move(made.arn);
    return out;
}

core::Result<model::GenerateRandomResponse> generate_random(KmsService&, const core::RequestContext&,
                                                            model::GenerateRandomRequest req) {
    std::int32_t n = req.number_of_bytes.value_or(32);
    if (n < 1 || n > 1024) return core::fail(validation_error("NumberOfBytes must be between 1 and 1024"));
    auto bytes = envelope::random_string(static_cast<std::size_t>(n));
    if (!bytes) return core::fail(random_failed());
    model::GenerateRandomResponse out;
    out.plaintext = std::move(*bytes);
    return out;
}

}  // namespace velk::kms::service
