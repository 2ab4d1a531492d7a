// Lambda storage: the schema of the "lambda" database (two migrations) and
// every statement the Lambda service runs, in one place.
//
// Each function runs on the connection of the caller's transaction (the
// caller holds the database's locks) and maps SQLite failures to the shared
// storage error. Finding no row is a normal result. Every value is bound as
// a parameter.
//
// Functions are keyed by their full ARN, which embeds the region and the
// account. The listings select one account and region by an exact range of
// ARNs (the ARN prefix up to ":function:" and the next character after it),
// so letter case and LIKE wildcards in a region or account never widen them.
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

namespace velk::lambda::storage {

using Db = core::sqlite::Connection;

std::span<const core::store::Migration> migrations();

// ---- functions ----

// The JSON texts of one function's row.
struct FunctionRow {
    std::string config;
    std::string tags;
    std::string policy;
};

core::Result<std::int64_t> count_function(Db& db, std::string_view arn);
core::Result<void> insert_function(Db& db, std::string_view arn, std::string_view config, std::string_view code,
                                   std::string_view tags);
core::Result<std::optional<std::string>> select_function_config(Db& db, std::string_view arn);
core::Result<std::optional<std::string>> select_function_tags(Db& db, std::string_view arn);
core::Result<std::optional<std::string>> select_function_policy(Db& db, std::string_view arn);
// The configuration and the tags in one read.
core::Result<std::optional<FunctionRow>> select_function(Db& db, std::string_view arn);
// The configurations of the functions whose ARN begins with `prefix` and
// sorts after `marker`, in ascending ARN order, at most `limit`.
core::Result<std::vector<std::string>> select_function_page(Db& db, std::string_view prefix, std::string_view marker,
                                                            std::int64_t limit);
// Rows changed.
core::Result<std::int64_t> set_function_config(Db& db, std::string_view arn, std::string_view config);
core::Result<std::int64_t> set_function_config_code(Db& db, std::string_view arn, std::string_view config,
                                                    std::string_view code);
core::Result<std::int64_t> set_function_tags(Db& db, std::string_view arn, std::string_view tags);
core::Result<std::int64_t> set_function_policy(Db& db, std::string_view arn, std::string_view policy);
// Also discards the function's queued invocations. Rows changed in
// "functions".
core::Result<std::int64_t> delete_function(Db& db, std::string_view arn);

// ---- invocations ----

struct InvocationRow {
    std::string id;
    std::string arn;
    std::string state;
    std::int32_t attempts = 0;
    std::optional<std::string> result;
    std::optional<std::string> logs;
    std::int64_t created = 0;
};

core::Result<void> insert_invocation_row(Db& db, std::string_view id, std::string_view arn, std::string_view job,
                                         std::string_view state, std::int64_t created, std::string_view origin);
// The outcome of one run; rows changed. A finished one ("succeeded",
// "failed") keeps no job, and finished rows of its account and region
// beyond the newest 100 (prune_finished_invocations) are deleted.
core::Result<std::int64_t> set_invocation_outcome(Db& db, std::string_view id, std::string_view state,
                                                  std::int32_t attempts, std::int64_t due, std::string_view result,
                                                  std::string_view logs);
// A direct run's only row, written once it has ended ("succeeded",
// "failed"): its job is not kept, and the finished rows beyond the newest
// 100 are pruned as by set_invocation_outcome.
core::Result<void> insert_finished_invocation(Db& db, std::string_view id, std::string_view arn,
                                              std::string_view state, std::int32_t attempts, std::int64_t due,
                                              std::string_view result, std::string_view logs, std::int64_t created);
// Deletes the finished invocations of the account and region of `arn` (a
// function ARN) that are not among the newest 100 rows of any state there:
// nothing the console lists, nothing a retry needs.
core::Result<void> prune_finished_invocations(Db& db, std::string_view arn);
core::Result<void> set_invocation_state(Db& db, std::string_view id, std::string_view state);

// The queued row created first among those due at `now` whose function is
// not one of `busy_arns` (a JSON array of function ARNs).
struct DueInvocation {
    std::string id;
    std::string arn;
    std::string job;
    std::int32_t attempts = 0;
    // Rows stored before a start have lower row ids than every row the
    // start stores (last_invocation_rowid).
    std::int64_t rowid = 0;
};
core::Result<std::optional<DueInvocation>> select_due_invocation(Db& db, std::int64_t now,
                                                                 std::string_view busy_arns = "[]");

// The highest row id in the table (0 when it is empty).
core::Result<std::int64_t> last_invocation_rowid(Db& db);

// The rows left "running" by an earlier run of the server, which restart
// recovery settles.
struct RunningInvocation {
    std::string id;
    std::string arn;
    std::string origin;
};
core::Result<std::vector<RunningInvocation>> select_running_invocations(Db& db);

// The log text of a direct run a restart interrupted.
inline constexpr std::string_view kRestartLogs = "Execution interrupted by server restart";

// Interrupted work after a restart: running asynchronous rows are queued
// again, running direct rows are failed with the restart's log text, as
// one attempt (as a run the stop's grace ended is recorded).
core::Result<void> requeue_running_invocations(Db& db);
core::Result<void> fail_running_invocations(Db& db);
// The newest invocations of the functions of one account and region,
// `prefix` their ARNs' common start ("arn:aws:lambda:{region}:{account}:function:"):
// newest created first, the later inserted first among equals.
core::Result<std::vector<InvocationRow>> select_recent_invocations(Db& db, std::string_view prefix, std::int64_t limit);

// ---- event-source mappings (event_sources_storage.cpp) ----

// Every statement that names a mapping matches its UUID together with the
// account and region it belongs to.
core::Result<std::optional<std::string>> select_mapping_config(Db& db, std::string_view uuid, std::string_view account,
                                                               std::string_view region);
// The documents of one account and region, optionally of one queue and of
// one function, whose UUID sorts after `marker`, in UUID order, at most
// `limit`.
core::Result<std::vector<std::string>> select_mapping_page(Db& db, std::string_view account, std::string_view region,
                                                           const std::optional<std::string>& source,
                                                           const std::optional<std::string>& function,
                                                           std::string_view marker, std::int64_t limit);
struct MappingKey {
    std::string uuid;
    std::string account;
    std::string region;
};
core::Result<std::vector<MappingKey>> select_mapping_keys(Db& db);
// Whether the pair is mapped already, by any mapping but `except_uuid`
// (none: by any mapping).
core::Result<bool> mapping_pair_exists(Db& db, std::string_view account, std::string_view region,
                                       std::string_view source, std::string_view function,
                                       std::optional<std::string_view> except_uuid);
core::Result<void> insert_mapping_row(Db& db, std::string_view uuid, std::string_view account, std::string_view region,
                                      std::string_view source, std::string_view function, std::string_view config);
// Rows changed.
core::Result<std::int64_t> set_mapping_function_config(Db& db, std::string_view uuid, std::string_view account,
                                                       std::string_view region, std::string_view function,
                                                       std::string_view config);
// Sets LastProcessingResult alone, unless it holds that text already; rows
// changed.
core::Result<std::int64_t> patch_mapping_last_result(Db& db, std::string_view uuid, std::string_view account,
                                                     std::string_view region, std::string_view text);
core::Result<std::int64_t> delete_mapping_row(Db& db, std::string_view uuid, std::string_view account,
                                              std::string_view region);

// ---- whole database ----

// Every mapping, every function, every invocation.
core::Result<void> delete_all(Db& db);

}  // namespace velk::lambda::storage
