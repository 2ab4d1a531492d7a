// Secrets Manager storage: the schema of the "secretsmanager" database (two
// migrations) and every statement the service runs, in one place.
//
// The inspection console reads the two tables directly, so their names and
// columns are an interface. Each function runs on the connection of the
// caller's transaction (the caller holds the database's locks); SQLite
// failures come back as the shared storage error. Every value is bound as a
// parameter. Every statement is keyed by a `SecretKey`: the account and
// region a secret was found in, never assumed from the caller.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}
namespace velk::core::store {
struct Migration;
}

namespace velk::secretsmanager::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

struct SecretKey {
    std::string_view account_id;
    std::string_view region;
    std::string_view name;
};

// A `secrets` row without its account and region.
struct SecretRow {
    std::string name;
    std::string arn;
    std::optional<std::string> description;
    std::optional<std::string> kms_key_id;
    std::int64_t created_at = 0;
    std::int64_t changed_at = 0;
    std::optional<std::int64_t> accessed_at;
    std::optional<std::int64_t> deleted_at;
    std::string tags;  // JSON text
    std::optional<std::string> policy;
    std::int64_t rotation_enabled = 0;
    std::optional<std::string> rotation_lambda_arn;
    std::optional<std::string> rotation_rules;  // JSON text
    std::optional<std::int64_t> last_rotated_at;
};

// A `secret_versions` row of a known secret.
struct SecretVersionRow {
    std::string version_id;
    std::optional<std::string> secret_string;
    std::optional<std::string> secret_binary;
    std::string stages;  // JSON text
    std::int64_t created_at = 0;
};

// ---- secrets ----

core::Result<std::optional<SecretRow>> select_secret_by_arn(Db& db, std::string_view account_id,
                                                            std::string_view region, std::string_view arn);
core::Result<std::optional<SecretRow>> select_secret_by_name(Db& db, const SecretKey& key);
// The orders secrets are listed in: by creation time, by name, and by the
// time of the last change or read, each of the last two then by creation
// time and name (a secret never read comes first).
enum class SecretOrder { created, name, changed, accessed };
// Hands `take` the secrets of the scope one at a time, in `order` or its
// exact reverse, until it returns false or none is left.
core::Result<void> each_secret(Db& db, std::string_view account_id, std::string_view region, SecretOrder order,
                               bool descending, const std::function<bool(SecretRow)>& take);
// The secrets of the scope not marked for deletion, by name.
core::Result<std::vector<SecretRow>> select_live_secrets(Db& db, std::string_view account_id,
                                                         std::string_view region);

struct NewSecret {
    std::string_view arn;
    const std::optional<std::string>& description;
    const std::optional<std::string>& kms_key_id;
    std::int64_t created_at;
    std::int64_t changed_at;
    std::string_view tags;
};
core::Result<void> insert_secret(Db& db, const SecretKey& key, const NewSecret& secret);
core::Result<void> update_secret_details(Db& db, const SecretKey& key, const std::optional<std::string>& description,
                                         const std::optional<std::string>& kms_key_id, std::int64_t changed_at);
core::Result<void> update_secret_changed_at(Db& db, const SecretKey& key, std::int64_t changed_at);
core::Result<void> update_secret_accessed_at(Db& db, const SecretKey& key, std::int64_t accessed_at);
core::Result<void> update_secret_deleted_at(Db& db, const SecretKey& key, std::optional<std::int64_t> deleted_at);
core::Result<void> update_secret_rotation(Db& db, const SecretKey& key, bool enabled,
                                          const std::optional<std::string>& lambda_arn,
                                          const std::optional<std::string>& rules, std::int64_t rotated_at);
core::Result<void> update_secret_rotation_enabled(Db& db, const SecretKey& key, bool enabled);
core::Result<void> update_secret_tags(Db& db, const SecretKey& key, std::string_view tags);
core::Result<void> update_secret_policy(Db& db, const SecretKey& key, const std::optional<std::string>& policy);
core::Result<void> delete_secret_row(Db& db, const SecretKey& key);

// ---- versions ----

// The secret's versions, oldest first.
core::Result<std::vector<SecretVersionRow>> select_secret_versions(Db& db, const SecretKey& key);
struct NewVersion {
    std::string_view version_id;
    const std::optional<std::string>& secret_string;
    const std::optional<std::string>& secret_binary;
    std::string_view stages;
    std::int64_t created_at;
};
core::Result<void> insert_secret_version(Db& db, const SecretKey& key, const NewVersion& version);
core::Result<void> update_version_stages(Db& db, const SecretKey& key, std::string_view version_id,
                                         std::string_view stages);
core::Result<void> delete_secret_versions(Db& db, const SecretKey& key);

// ---- whole database ----

// Every version, then every secret (the reset).
core::Result<void> delete_all(Db& db);

}  // namespace velk::secretsmanager::storage
