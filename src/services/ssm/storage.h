// SSM storage: the schema of the "ssm" database (one migration) and every
// statement the service runs, in one place.
//
// `parameters` holds one row per version of a parameter, `resource_tags` one
// row per tag key of a parameter (ordered by `seq`, which SQLite never
// reuses). `value_digest_key` holds the one random key under which
// SecureString values shown without decryption are digested (values.cpp):
// it lives with the data it protects and survives a reset.
//
// Each function runs on the connection of the caller's transaction (the
// caller holds the database's locks or reads a snapshot); SQLite failures
// come back as the shared storage error. Every value is bound as a
// parameter. Every statement except the whole-table deletes is restricted to
// the caller's account and region (`Scope`).
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core::sqlite {
class Connection;
}
namespace velk::core::store {
struct Migration;
}

namespace velk::ssm::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

struct Scope {
    std::string_view account_id;
    std::string_view region;
};

// One row of `parameters`, every column in table order.
struct ParameterRow {
    std::string account_id;
    std::string region;
    std::string name;
    std::int64_t version = 0;
    std::string type;
    std::string value;
    std::optional<std::string> description;
    std::optional<std::string> allowed_pattern;
    std::optional<std::string> key_id;
    std::string data_type;
    std::string tier;
    std::optional<std::string> policies;
    std::string labels;  // JSON array text
    std::int64_t last_modified = 0;
};

using TagPair = std::pair<std::string, std::string>;  // key, value

// ---- parameters ----

// Each name of the scope from `from` (inclusive) up to `below` (exclusive;
// empty: no bound) in byte order, with its newest version, read off the
// primary key's index: the cost is the names visited, not the store.
// `visit` returns false to stop; setting `seek` (a name above the one
// visited) goes on from there instead of from the next name.
struct NameVisit {
    std::string_view name;
    std::int64_t version = 0;
    std::string seek;
};
core::Result<void> walk_latest_names(Db& db, const Scope& scope, std::string from, std::string_view below,
                                     bool (*visit)(NameVisit& at, void* context), void* context);
// Whether the scope holds a name from `from` up to `below` (exclusive).
core::Result<bool> any_name_between(Db& db, const Scope& scope, std::string_view from, std::string_view below);
// One version of one parameter; none when it is not stored.
core::Result<std::optional<ParameterRow>> select_parameter_version(Db& db, const Scope& scope, std::string_view name,
                                                                   std::int64_t version);
// Every version of one parameter, ascending by version; empty: no parameter.
core::Result<std::vector<ParameterRow>> select_parameter_versions(Db& db, const Scope& scope, std::string_view name);
core::Result<void> insert_parameter_version(Db& db, const ParameterRow& row);
core::Result<void> update_version_labels(Db& db, const Scope& scope, std::string_view name, std::int64_t version,
                                         std::string_view labels);
core::Result<void> delete_parameter_version(Db& db, const Scope& scope, std::string_view name, std::int64_t version);
// Every version of one parameter; gives how many rows went.
core::Result<std::int64_t> delete_parameter(Db& db, const Scope& scope, std::string_view name);

// ---- tags ----

// The tags of one resource in `seq` order.
core::Result<std::vector<TagPair>> select_resource_tags(Db& db, const Scope& scope, std::string_view resource_type,
                                                        std::string_view resource_id);
// Inserts the key (at the end of the order) or replaces its value (keeping
// its place).
core::Result<void> upsert_resource_tag(Db& db, const Scope& scope, std::string_view resource_type,
                                       std::string_view resource_id, std::string_view key, std::string_view value);
core::Result<void> delete_resource_tag(Db& db, const Scope& scope, std::string_view resource_type,
                                       std::string_view resource_id, std::string_view key);
core::Result<void> delete_resource_tags(Db& db, const Scope& scope, std::string_view resource_type,
                                        std::string_view resource_id);

// ---- whole database ----

// Every parameter row, then every tag row (the reset; the digest key stays).
core::Result<void> delete_all(Db& db);

// The digest key, made from the system's random source on first use.
core::Result<std::string> digest_key(Db& db);

}  // namespace velk::ssm::storage
