// What every KMS operation shares: the key document, the four ways a request
// names a key (key id, key ARN, alias name, alias ARN) and the state checks.
//
// A key is one row of the "kms" database holding its document, a JSON object
// (`KeyMetadata` and the key's policy, tags and rotation settings), stored
// as canonical JSON. Operations read the document, change members and write
// it back whole, inside their one transaction.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/store.h"
#include "services/kms/generated_declarations.h"
#include "services/kms/service.h"
#include "services/kms/storage.h"

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace velk::kms {
class KmsService;
}

namespace velk::kms::service {

using Document = boost::json::object;

// Unix seconds with their fraction, from the shared clock.
double unix_time_seconds();

storage::Scope scope_of(const core::RequestContext& ctx);
std::string key_arn(const core::RequestContext& ctx, std::string_view key_id);
std::string alias_arn(const core::RequestContext& ctx, std::string_view alias_name);

// The member's text when it is a string, else empty text.
std::string str_field(const Document& doc, std::string_view name);

// The document of the key `reference` names in the caller's account and
// region: an alias name or alias ARN through its alias, a key ARN of the
// caller's account and region or a bare key id directly.
// NotFoundException "Alias not found" / "Invalid keyId {}"; InternalException
// "Invalid stored key" for a document that is not JSON.
core::Result<Document> resolve_key(storage::Db& db, const core::RequestContext& ctx, std::string_view reference);

// DisabledException "Key is disabled" unless the key is "Enabled".
core::Result<void> ensure_key_enabled(const Document& doc);

// 400 ValidationException with `message`.
core::AwsError validation_error(std::string_view message);
// 400 NotFoundException "Invalid keyId {}".
core::AwsError invalid_key_id(std::string_view key_id);

// The document of a key, read in a read transaction of its own, beside the
// writers.
core::Result<Document> read_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference);

// Runs `body(storage::Db&)`, which writes keys or aliases, as one
// transaction, dropping the sealing keys kept in memory before and after it.
template <class F>
auto write_keys(KmsService& s, F&& body) -> std::invoke_result_t<F&, storage::Db&>;

// The key `reference` names with its secret bytes, as resolve_secret_key
// reads it (and with its errors), from the keys kept in memory or else read
// in a read transaction of its own and kept.
core::Result<KeyCache::Held> sealing_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference);

// Reads the key `reference` names, lets `change` edit its document and
// writes it back, all in one transaction; an error of `change` leaves the
// key as it was.
core::Result<void> change_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference,
                              const std::function<core::Result<void>(Document&)>& change);

// Whether a reference names an alias rather than a key.
bool names_alias(std::string_view reference);

// Writes the document back over the row of its `KeyId`.
core::Result<void> save_key_metadata(storage::Db& db, const core::RequestContext& ctx, const Document& doc);

// Parses a stored document; InternalException "Invalid stored key" when it
// is not a JSON object.
core::Result<Document> parse_document(std::string_view text);

// The answer's view of a document: the members of `KeyMetadata` only, dates
// in whole seconds.
model::KeyMetadata key_metadata_of(const Document& doc);

// A key with its secret bytes, as the operations that seal and open
// ciphertexts need it.
struct SecretKey {
    Document doc;
    std::string material;
};
// As resolve_key, with the key's secret bytes.
core::Result<SecretKey> resolve_secret_key(storage::Db& db, const core::RequestContext& ctx,
                                           std::string_view reference);

// ValidationException "Only SYMMETRIC_DEFAULT is supported" unless the
// algorithm is absent or that text.
core::Result<void> check_symmetric_default(const std::optional<std::string>& algorithm);

template <class F>
auto write_keys(KmsService& s, F&& body) -> std::invoke_result_t<F&, storage::Db&> {
    s.keys.changed();
    auto r = s.db().with_transaction(body);
    s.keys.changed();
    return r;
}

}  // namespace velk::kms::service
