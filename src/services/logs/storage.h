// Logs storage: the schema of the "logs" database (one migration) and every
// statement the Logs service runs, in one place.
//
// Each function runs on the connection of the caller's transaction (the
// caller holds the database's locks) and maps SQLite failures to the shared
// storage error. Finding no row is a normal result. Every value is bound as a
// parameter; the two statements composed at run time only choose which
// fixed terms they carry.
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

namespace velk::logs::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// A log group is identified by account, region and name, compared byte for
// byte.
struct GroupKey {
    std::string_view account_id;
    std::string_view region;
    std::string_view name;
};

struct GroupRow {
    std::string log_group_name;
    std::int64_t creation_time = 0;
    std::optional<std::int32_t> retention_in_days;
    std::string tags;  // JSON object text
    std::int64_t stored_bytes = 0;
};

struct EventRow {
    std::int64_t id = 0;
    std::string log_stream_name;
    std::int64_t timestamp = 0;
    std::int64_t ingestion_time = 0;
    std::string message;
};

// ---- groups ----

core::Result<std::optional<GroupRow>> select_log_group(Db& db, const GroupKey& key);
core::Result<std::int64_t> count_log_group(Db& db, const GroupKey& key);
core::Result<void> insert_log_group(Db& db, const GroupKey& key, std::int64_t creation_time, std::string_view tags);
// Leaves an existing group as it is.
core::Result<void> insert_log_group_if_absent(Db& db, const GroupKey& key, std::int64_t creation_time);
// Rows changed.
core::Result<std::int64_t> set_retention(Db& db, const GroupKey& key, std::optional<std::int32_t> days);
core::Result<void> set_tags(Db& db, const GroupKey& key, std::string_view tags);
core::Result<std::int64_t> read_stored_bytes(Db& db, const GroupKey& key);
core::Result<void> set_stored_bytes(Db& db, const GroupKey& key, std::int64_t bytes);
// Rows deleted; the group's events go with it.
core::Result<std::int64_t> delete_log_group(Db& db, const GroupKey& key);
// The groups of an account and region in byte order of their names, only
// those beginning with `prefix` when one is given.
core::Result<std::vector<GroupRow>> list_log_groups(Db& db, std::string_view account_id, std::string_view region,
                                                    const std::optional<std::string>& prefix);

// ---- events ----

core::Result<void> insert_log_event(Db& db, const GroupKey& key, std::string_view stream, std::int64_t timestamp,
                                    std::int64_t ingestion_time, std::string_view message);

struct EventFilter {
    std::optional<std::int64_t> start_time;  // inclusive
    std::optional<std::int64_t> end_time;    // exclusive
    // A non-empty list wins over the prefix.
    std::span<const std::string> stream_names;
    std::optional<std::string> stream_prefix;
    // Messages holding this text, byte for byte (instr() matches exactly
    // where a byte search would, for any message and a UTF-8 needle).
    std::optional<std::string> message_contains;
    // Of the matching events in order, `count` from position `skip` on.
    std::int64_t skip = 0;
    std::int64_t count = -1;  // -1: all
};
// The group's matching events in timestamp order, equal timestamps in
// storage order.
core::Result<std::vector<EventRow>> search_events(Db& db, const GroupKey& key, const EventFilter& filter);

// ---- whole database ----

// Every event, then every group.
core::Result<void> delete_all(Db& db);

}  // namespace velk::logs::storage
