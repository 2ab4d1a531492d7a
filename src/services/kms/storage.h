// KMS storage: the schema of the "kms" database (one migration) and every
// statement the KMS service runs, in one place.
//
// Each function runs on the connection of the caller's transaction (the
// caller holds the database's locks) and passes SQLite failures on as the
// shared storage error. Finding no row is a normal result. Every value is
// bound as a parameter.
#pragma once

#include "core/error.h"

#include <cstdint>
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

namespace velk::kms::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// Rows are separated by account and region; names and ids compare byte for
// byte.
struct Scope {
    std::string_view account;
    std::string_view region;
};

// ---- keys ----

// `metadata` is the key's document as canonical JSON text; `material` the
// key's secret bytes, which no answer ever carries.
core::Result<void> insert_key_row(Db& db, const Scope& scope, std::string_view id, std::string_view metadata,
                                  std::string_view material);
core::Result<std::optional<std::string>> find_key_metadata(Db& db, const Scope& scope, std::string_view id);
struct KeyRow {
    std::string metadata;
    std::string material;
};
// The document and the secret bytes at once, for the operations that seal
// or open ciphertexts.
core::Result<std::optional<KeyRow>> find_key_row(Db& db, const Scope& scope, std::string_view id);
// Every document of the scope, in ascending key id order.
core::Result<std::vector<std::string>> list_key_metadata(Db& db, const Scope& scope);
// Rows changed.
core::Result<std::int64_t> update_key_metadata(Db& db, const Scope& scope, std::string_view id,
                                               std::string_view metadata);

// ---- aliases ----

struct AliasWithKeyRow {
    std::string name;
    std::string key_id;
    double created_at = 0;
    std::string metadata;  // the target key's document
};

core::Result<void> insert_alias_row(Db& db, const Scope& scope, std::string_view name, std::string_view key_id,
                                    double created_at);
core::Result<bool> alias_exists(Db& db, const Scope& scope, std::string_view name);
core::Result<std::optional<std::string>> find_alias_key_id(Db& db, const Scope& scope, std::string_view name);
// Aliases whose key row exists, in ascending byte order of their names.
core::Result<std::vector<AliasWithKeyRow>> list_aliases_with_keys(Db& db, const Scope& scope);
// Rows changed.
core::Result<std::int64_t> update_alias_key_id(Db& db, const Scope& scope, std::string_view name,
                                               std::string_view key_id);
// Rows deleted.
core::Result<std::int64_t> delete_alias_row(Db& db, const Scope& scope, std::string_view name);

// ---- whole database ----

// Every alias, then every key.
core::Result<void> delete_all(Db& db);

}  // namespace velk::kms::storage
