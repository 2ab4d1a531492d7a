// Secrets, versions and staging labels: the records, their stored forms, the
// lookups and the label moves every operation shares.
#include "services/secretsmanager/secrets.h"

#include "core/clock.h"
#include "protocol/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

namespace velk::secretsmanager::secrets {

bool SecretVersion::has_stage(std::string_view label) const {
    return std::find(stages.begin(), stages.end(), label) != stages.end();
}

std::int64_t now_secs() { return core::clock::now_seconds(); }

std::string_view partition_of(std::string_view region) {
    if (region.starts_with("cn-")) return "aws-cn";
    if (region.starts_with("us-gov-")) return "aws-us-gov";
    return "aws";
}

std::string new_version_id() { return core::new_uuid_string(); }

std::string random_alphanumeric(std::span<const unsigned char> bytes, std::size_t count) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < count; ++i) out.push_back(kAlphabet[bytes[i] % kAlphabet.size()]);
    return out;
}

// ---- stored forms ----

std::string tags_to_json(const std::vector<model::Tag>& tags) {
    boost::json::array a;
    for (const auto& t : tags) {
        boost::json::object o;
        if (t.key) o["Key"] = *t.key;
        if (t.value) o["Value"] = *t.value;
        a.emplace_back(std::move(o));
    }
    return protocol::json::write(a);
}

std::string stages_to_json(const std::vector<std::string>& stages) {
    boost::json::array a;
    for (const auto& s : stages) a.emplace_back(boost::json::string(s));
    return protocol::json::write(a);
}

std::optional<std::string> rules_to_json(const std::optional<model::RotationRulesType>& rules) {
    if (!rules) return std::nullopt;
    boost::json::object o;
    if (rules->automatically_after_days) o["AutomaticallyAfterDays"] = *rules->automatically_after_days;
    if (rules->duration) o["Duration"] = *rules->duration;
    if (rules->schedule_expression) o["ScheduleExpression"] = *rules->schedule_expression;
    return protocol::json::write(o);
}

namespace {

// A member that is absent, or a string; anything else spoils the element.
bool read_text_member(const boost::json::object& o, std::string_view name, std::optional<std::string>& out) {
    auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
}

}  // namespace

std::vector<model::Tag> tags_from_json(std::string_view text) {
    std::vector<model::Tag> out;
    auto v = protocol::json::parse(text);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        if (!e.is_object()) continue;
        model::Tag t;
        if (!read_text_member(e.get_object(), "Key", t.key) || !read_text_member(e.get_object(), "Value", t.value))
            continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> stages_from_json(std::string_view text) {
    std::vector<std::string> out;
    auto v = protocol::json::parse(text);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) return {};
        out.emplace_back(e.get_string());
    }
    return out;
}

std::optional<model::RotationRulesType> rules_from_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto v = protocol::json::parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->get_object();
    model::RotationRulesType r;
    if (auto it = o.find("AutomaticallyAfterDays"); it != o.end() && !it->value().is_null()) {
        if (it->value().is_int64())
            r.automatically_after_days = it->value().get_int64();
        else if (it->value().is_uint64() && it->value().get_uint64() <= INT64_MAX)
            r.automatically_after_days = static_cast<std::int64_t>(it->value().get_uint64());
        else
            return std::nullopt;
    }
    if (!read_text_member(o, "Duration", r.duration) || !read_text_member(o, "ScheduleExpression", r.schedule_expression))
        return std::nullopt;
    return r;
}

Secret secret_from_row(std::string_view account_id, std::string_view region, storage::SecretRow row) {
    Secret s;
    s.account_id = std::string(account_id);
    s.region = std::string(region);
    s.name = std::move(row.name);
    s.arn = std::move(row.arn);
    s.description = std::move(row.description);
    s.kms_key_id = std::move(row.kms_key_id);
    s.created_at = row.created_at;
    s.changed_at = row.changed_at;
    s.accessed_at = row.accessed_at;
    s.deleted_at = row.deleted_at;
    s.tags = tags_from_json(row.tags);
    s.policy = std::move(row.policy);
    s.rotation_enabled = row.rotation_enabled != 0;
    s.rotation_lambda_arn = std::move(row.rotation_lambda_arn);
    s.rotation_rules = rules_from_json(row.rotation_rules);
    s.last_rotated_at = row.last_rotated_at;
    return s;
}

// ---- lookups ----

core::AwsError secret_not_found() {
    return core::AwsError::sender_error(400, "ResourceNotFoundException", "Secrets Manager can't find the specified secret.");
}

core::AwsError invalid_parameter(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidParameterException", message);
}

core::AwsError duplicate_tags() {
    return invalid_parameter("Duplicate tag keys found. Please note that Tag keys are case insensitive.");
}

core::AwsError marked_for_deletion() {
    return core::AwsError::sender_error(
        400, "InvalidRequestException",
        "You can't perform this operation on the secret because it was marked for deletion.");
}

core::Result<std::optional<Secret>> find_secret(Db& db, const core::RequestContext& ctx, std::string_view id) {
    auto found = [](std::string_view account, std::string_view region,
                    core::Result<std::optional<storage::SecretRow>> row) -> core::Result<std::optional<Secret>> {
        if (!row) return core::fail(std::move(row.error()));
        if (!*row) return std::optional<Secret>();
        return std::optional<Secret>(secret_from_row(account, region, std::move(**row)));
    };
    if (id.size() >= 4 && id.starts_with("arn:")) {
        // partition:service:region:account:"secret":name, the name keeping any ':'.
        std::vector<std::string_view> parts;
        std::string_view rest = id.substr(4);
        while (parts.size() < 5) {
            auto colon = rest.find(':');
            if (colon == std::string_view::npos) break;
            parts.push_back(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
        if (parts.size() != 5 || parts[4] != "secret") return std::optional<Secret>();
        const std::string_view region = parts[2], account = parts[3];
        auto by_arn = found(account, region, storage::select_secret_by_arn(db, account, region, id));
        if (!by_arn || *by_arn) return by_arn;
        return found(account, region, storage::select_secret_by_name(db, {account, region, rest}));
    }
    return found(ctx.account_id, ctx.region, storage::select_secret_by_name(db, {ctx.account_id, ctx.region, id}));
}

core::Result<Secret> ensure_not_deleted(Db& db, const core::RequestContext& ctx, std::string_view id) {
    auto s = VELK_TRY(find_secret(db, ctx, id));
    if (!s) return core::fail(secret_not_found());
    if (s->deleted_at) return core::fail(marked_for_deletion());
    return std::move(*s);
}

core::Result<std::vector<SecretVersion>> load_secret_versions(Db& db, const Secret& secret) {
    auto rows = VELK_TRY(storage::select_secret_versions(db, secret.key()));
    std::vector<SecretVersion> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        out.push_back({std::move(r.version_id), stages_from_json(r.stages), std::move(r.secret_string),
                       std::move(r.secret_binary), r.created_at});
    return out;
}

const SecretVersion* find_version(const std::vector<SecretVersion>& versions, std::string_view version_id) {
    for (const auto& v : versions)
        if (v.version_id == version_id) return &v;
    return nullptr;
}

const SecretVersion* version_with_stage(const std::vector<SecretVersion>& versions, std::string_view label) {
    for (const auto& v : versions)
        if (v.has_stage(label)) return &v;
    return nullptr;
}

// ---- labels and versions ----

void remove_label(std::vector<std::string>& labels, std::string_view label) {
    std::erase(labels, label);
}

void remove_tags_by_key(std::vector<model::Tag>& tags, std::span<const std::string> keys) {
    std::erase_if(tags, [&](const model::Tag& t) {
        return t.key && std::find(keys.begin(), keys.end(), *t.key) != keys.end();
    });
}

bool has_duplicate_tag_keys(const std::vector<model::Tag>& tags) {
    std::vector<std::string> folded;
    folded.reserve(tags.size());
    for (const auto& t : tags) folded.push_back(fold_case(t.key.value_or("")));
    std::sort(folded.begin(), folded.end());
    return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

core::Result<void> write_version_stages(Db& db, const Secret& secret, std::string_view version_id,
                                        const std::vector<std::string>& labels) {
    return storage::update_version_stages(db, secret.key(), version_id, stages_to_json(labels));
}

core::Result<void> move_stage(Db& db, const Secret& secret, std::string_view label, std::string_view target) {
    auto versions = VELK_TRY(load_secret_versions(db, secret));
    for (auto& v : versions) {
        const bool is_target = v.version_id == target;
        const bool carries = v.has_stage(label);
        if (!is_target && carries) {
            remove_label(v.stages, label);
        } else if (is_target && !carries) {
            v.stages.emplace_back(label);
        } else {
            continue;
        }
        if (auto w = write_version_stages(db, secret, v.version_id, v.stages); !w) return w;
    }
    return {};
}

core::Result<void> add_secret_version(Db& db, const Secret& secret, std::string_view version_id,
                                      const std::optional<std::string>& secret_string,
                                      const std::optional<std::string>& secret_binary,
                                      const std::vector<std::string>& labels) {
    const std::string stages = stages_to_json(labels);
    auto inserted = storage::insert_secret_version(
        db, secret.key(), {version_id, secret_string, secret_binary, stages, now_secs()});
    if (!inserted) return inserted;
    for (const auto& label : labels) {
        if (label == kCurrent) {
            auto versions = VELK_TRY(load_secret_versions(db, secret));
            std::optional<std::string> previous;
            for (const auto& v : versions)
                if (v.version_id != version_id && v.has_stage(kCurrent)) {
                    previous = v.version_id;
                    break;
                }
            if (auto m = move_stage(db, secret, kCurrent, version_id); !m) return m;
            if (previous)
                if (auto m = move_stage(db, secret, kPrevious, *previous); !m) return m;
        } else {
            if (auto m = move_stage(db, secret, label, version_id); !m) return m;
        }
    }
    return storage::update_secret_changed_at(db, secret.key(), now_secs());
}

bool same_value(const SecretVersion& version, const std::optional<std::string>& secret_string,
                const std::optional<std::string>& secret_binary) {
    return version.secret_string == secret_string && version.secret_binary == secret_binary;
}

// ---- answers ----

namespace {

// The members DescribeSecret and a ListSecrets entry share, by the same names.
template <class R>
R description_of(const Secret& s) {
    R d;
    d.arn = s.arn;
    d.name = s.name;
    d.description = s.description;
    d.kms_key_id = s.kms_key_id;
    d.created_date = s.created_at;
    d.last_changed_date = s.changed_at;
    d.last_accessed_date = s.accessed_at;
    d.deleted_date = s.deleted_at;
    d.last_rotated_date = s.last_rotated_at;
    if (s.rotation_enabled) d.rotation_enabled = true;
    d.rotation_lambda_arn = s.rotation_lambda_arn;
    d.rotation_rules = s.rotation_rules;
    d.tags = s.tags;
    return d;
}

// Version id to labels, for the versions that carry any.
std::map<std::string, std::vector<std::string>> stages_by_version(const std::vector<SecretVersion>& versions) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& v : versions)
        if (!v.stages.empty()) out[v.version_id] = v.stages;
    return out;
}

}  // namespace

model::DescribeSecretResponse describe_secret_record(const Secret& s, const std::vector<SecretVersion>& versions) {
    auto d = description_of<model::DescribeSecretResponse>(s);
    d.version_ids_to_stages = stages_by_version(versions);
    return d;
}

model::SecretListEntry list_secret_record(const Secret& s, const std::vector<SecretVersion>& versions) {
    auto e = description_of<model::SecretListEntry>(s);
    e.secret_versions_to_stages = stages_by_version(versions);
    return e;
}

model::SecretValueEntry secret_value_entry(const Secret& secret, const SecretVersion& version) {
    model::SecretValueEntry e;
    e.arn = secret.arn;
    e.name = secret.name;
    e.version_id = version.version_id;
    e.version_stages = version.stages;
    e.secret_string = version.secret_string;
    e.secret_binary = version.secret_binary;
    e.created_date = version.created_at;
    return e;
}

}  // namespace velk::secretsmanager::secrets
