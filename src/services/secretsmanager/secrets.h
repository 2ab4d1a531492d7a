// The shared core of the Secrets Manager operations: the secret and version
// records as the operations see them, the stored JSON forms of the tags,
// labels and rotation rules, the resolution of a `SecretId`, the moving of
// staging labels, the adding of a version, and the records the read
// operations answer with.
//
// A secret found by its ARN may belong to another account or region than the
// caller's; the record keeps the scope it was found in and every statement
// about it uses that scope, so a same-named secret of the caller's is never
// touched instead.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "core/store.h"
#include "services/secretsmanager/generated_shapes.h"
#include "services/secretsmanager/service.h"
#include "services/secretsmanager/storage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::secretsmanager::secrets {

using Db = storage::Db;

inline constexpr std::string_view kCurrent = "AWSCURRENT";
inline constexpr std::string_view kPrevious = "AWSPREVIOUS";

struct Secret {
    std::string account_id;  // the scope the secret lives in
    std::string region;
    std::string name;
    std::string arn;
    std::optional<std::string> description;
    std::optional<std::string> kms_key_id;
    std::int64_t created_at = 0;
    std::int64_t changed_at = 0;
    std::optional<std::int64_t> accessed_at;
    std::optional<std::int64_t> deleted_at;  // set: marked for deletion, due then
    std::vector<model::Tag> tags;
    std::optional<std::string> policy;
    bool rotation_enabled = false;
    std::optional<std::string> rotation_lambda_arn;
    std::optional<model::RotationRulesType> rotation_rules;
    std::optional<std::int64_t> last_rotated_at;

    storage::SecretKey key() const { return {account_id, region, name}; }
};

struct SecretVersion {
    std::string version_id;
    std::vector<std::string> stages;
    std::optional<std::string> secret_string;
    std::optional<std::string> secret_binary;
    std::int64_t created_at = 0;

    bool has_stage(std::string_view label) const;
};

// Whole seconds since the epoch from the shared clock; 0 before 1970.
std::int64_t now_secs();
// "aws-cn" for "cn-" regions, "aws-us-gov" for "us-gov-" ones, else "aws".
std::string_view partition_of(std::string_view region);
// A new random version-4 UUID.
std::string new_version_id();
// One character of a-z, A-Z, 0-9 per byte (the byte modulo 62), at most `count`.
std::string random_alphanumeric(std::span<const unsigned char> bytes, std::size_t count);

// ---- stored forms (never fail on reading: damaged text reads as empty) ----
std::string tags_to_json(const std::vector<model::Tag>& tags);
std::string stages_to_json(const std::vector<std::string>& stages);
std::optional<std::string> rules_to_json(const std::optional<model::RotationRulesType>& rules);
std::vector<model::Tag> tags_from_json(std::string_view text);
std::vector<std::string> stages_from_json(std::string_view text);
std::optional<model::RotationRulesType> rules_from_json(const std::optional<std::string>& text);
Secret secret_from_row(std::string_view account_id, std::string_view region, storage::SecretRow row);

// ---- lookups ----
core::Result<std::optional<Secret>> find_secret(Db& db, const core::RequestContext& ctx, std::string_view id);
// ResourceNotFoundException / InvalidRequestException (marked for deletion).
core::Result<Secret> ensure_not_deleted(Db& db, const core::RequestContext& ctx, std::string_view id);
core::Result<std::vector<SecretVersion>> load_secret_versions(Db& db, const Secret& secret);
const SecretVersion* find_version(const std::vector<SecretVersion>& versions, std::string_view version_id);
// The first version, oldest first, carrying the label.
const SecretVersion* version_with_stage(const std::vector<SecretVersion>& versions, std::string_view label);

core::AwsError secret_not_found();
core::AwsError marked_for_deletion();
// 400 InvalidParameterException with `message`.
core::AwsError invalid_parameter(std::string_view message);
// Tags whose keys repeat, compared without case.
core::AwsError duplicate_tags();

// ---- labels and versions ----
void remove_label(std::vector<std::string>& labels, std::string_view label);
void remove_tags_by_key(std::vector<model::Tag>& tags, std::span<const std::string> keys);
// Whether two keys equal each other when case is folded (a missing key is "").
bool has_duplicate_tag_keys(const std::vector<model::Tag>& tags);

core::Result<void> write_version_stages(Db& db, const Secret& secret, std::string_view version_id,
                                        const std::vector<std::string>& labels);
// Puts the label on the target version alone (on none when no version has
// that id).
core::Result<void> move_stage(Db& db, const Secret& secret, std::string_view label, std::string_view target);
// Inserts the version and moves its labels to it; "AWSCURRENT" sends
// "AWSPREVIOUS" to the version that was current.
core::Result<void> add_secret_version(Db& db, const Secret& secret, std::string_view version_id,
                                      const std::optional<std::string>& secret_string,
                                      const std::optional<std::string>& secret_binary,
                                      const std::vector<std::string>& labels);
// Both absent, or both present and equal byte for byte, for the string and
// for the bytes.
bool same_value(const SecretVersion& version, const std::optional<std::string>& secret_string,
                const std::optional<std::string>& secret_binary);

// ---- answers ----
model::DescribeSecretResponse describe_secret_record(const Secret& secret, const std::vector<SecretVersion>& versions);
// The same description as a ListSecrets entry (its map named SecretVersionsToStages).
model::SecretListEntry list_secret_record(const Secret& secret, const std::vector<SecretVersion>& versions);
model::SecretValueEntry secret_value_entry(const Secret& secret, const SecretVersion& version);
// An answer naming the secret by its ARN and name, its other members unset.
template <class R>
R named_answer(const Secret& secret) {
    R r{};
    r.arn = secret.arn;
    r.name = secret.name;
    return r;
}

// ---- listing helpers (listing.cpp) ----
template <class T>
struct Page {
    std::vector<T> items;
    std::optional<std::string> next_token;
};
// The position a NextToken names: absent or empty is 0; else an optional '+'
// and decimal digits within 64 bits.
core::Result<std::uint64_t> next_token_position(const std::optional<std::string>& token);
template <class T>
core::Result<Page<T>> decode_next_token(std::vector<T> list, const std::optional<std::string>& token,
                                        std::size_t page_size) {
    auto pos = VELK_TRY(next_token_position(token));
    Page<T> page;
    const std::uint64_t total = list.size();
    const std::uint64_t first = std::min<std::uint64_t>(pos, total);
    const std::uint64_t end = std::min<std::uint64_t>(first + page_size, total);
    for (std::uint64_t i = first; i < end; ++i) page.items.push_back(std::move(list[i]));
    if (end < total) page.next_token = std::to_string(end);
    return page;
}
bool matches_filter(const Secret& secret, std::string_view key, const std::vector<std::string>& values);
bool matches_any_value(const std::vector<std::string>& values, const std::vector<std::string>& candidates);
// Full Unicode lower-casing (final sigma included) and case folding.
std::string lower_case(std::string_view text);
std::string fold_case(std::string_view text);

}  // namespace velk::secretsmanager::secrets
