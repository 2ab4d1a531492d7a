#include "services/kms/references.h"

#include "core/clock.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/kms/generated_shapes.h"
#include "services/kms/service.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velk::kms::service {

namespace {

core::AwsError not_found(std::string message) {
    return core::AwsError::sender_owned(400, "NotFoundException", std::move(message));
}

core::AwsError invalid_stored_key() {
    return core::AwsError::sender_error(400, "InternalException", "Invalid stored key");
}

std::optional<double> number_field(const Document& doc, std::string_view name) {
    const auto* v = doc.if_contains(name);
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// Whole seconds toward zero, saturating, as answers carry dates.
std::int64_t whole_seconds(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::optional<std::string> opt_str(const Document& doc, std::string_view name) {
    const auto* v = doc.if_contains(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<bool> opt_bool(const Document& doc, std::string_view name) {
    const auto* v = doc.if_contains(name);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

}  // namespace

double unix_time_seconds() { return static_cast<double>(core::clock::now_ms()) / 1000.0; }

storage::Scope scope_of(const core::RequestContext& ctx) { return {ctx.account_id, ctx.region}; }

std::string key_arn(const core::RequestContext& ctx, std::string_view key_id) {
    return fmt::format("arn:aws:kms:{}:{}:key/{}", ctx.region, ctx.account_id, key_id);
}

std::string alias_arn(const core::RequestContext& ctx, std::string_view alias_name) {
    return fmt::format("arn:aws:kms:{}:{}:{}", ctx.region, ctx.account_id, alias_name);
}

std::string str_field(const Document& doc, std::string_view name) { return opt_str(doc, name).value_or(""); }

bool names_alias(std::string_view reference) {
    return reference.starts_with("alias/") || reference.find(":alias/") != std::string_view::npos;
}

core::Result<Document> parse_document(std::string_view text) {
    auto v = protocol::json::parse(text);
    if (!v || !v->is_object()) return core::fail(invalid_stored_key());
    return std::move(v->as_object());
}

namespace {

// The key id a reference names: through the alias for an alias name or
// alias ARN, the rest of a key ARN of the caller's account and region, else
// the reference itself.
core::Result<std::string> key_id_of(storage::Db& db, const core::RequestContext& ctx, std::string_view reference) {
    std::string name(reference);
    constexpr std::string_view kAliasMark = ":alias/";
    if (auto at = reference.find(kAliasMark); at != std::string_view::npos) {
        std::string_view rest = reference.substr(at + kAliasMark.size());
        if (auto second = rest.find(kAliasMark); second != std::string_view::npos) rest = rest.substr(0, second);
        name = fmt::format("alias/{}", rest);
    }
    if (name.starts_with("alias/")) {
        auto target = VELK_TRY(storage::find_alias_key_id(db, scope_of(ctx), name));
        if (!target) return core::fail(not_found("Alias not found"));
        return std::move(*target);
    }
    std::string prefix = key_arn(ctx, "");
    return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

}  // namespace

core::Result<Document> resolve_key(storage::Db& db, const core::RequestContext& ctx, std::string_view reference) {
    auto key_id = VELK_TRY(key_id_of(db, ctx, reference));
    auto text = VELK_TRY(storage::find_key_metadata(db, scope_of(ctx), key_id));
    if (!text) return core::fail(invalid_key_id(key_id));
    return parse_document(*text);
}

core::Result<SecretKey> resolve_secret_key(storage::Db& db, const core::RequestContext& ctx,
                                           std::string_view reference) {
    auto key_id = VELK_TRY(key_id_of(db, ctx, reference));
    auto row = VELK_TRY(storage::find_key_row(db, scope_of(ctx), key_id));
    if (!row) return core::fail(invalid_key_id(key_id));
    auto doc = VELK_TRY(parse_document(row->metadata));
    return SecretKey{std::move(doc), std::move(row->material)};
}

core::Result<KeyCache::Held> sealing_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference) {
    if (auto held = s.keys.find(ctx.account_id, ctx.region, reference)) return held;
    const std::uint64_t generation = s.keys.generation();
    auto read = s.db().with_read([&](storage::Db& db) { return resolve_secret_key(db, ctx, reference); });
    if (!read) return core::fail(std::move(read.error()));
    auto key = std::make_shared<const KeyCache::Key>(str_field(read->doc, "Arn"), opt_str(read->doc, "KeyState") == "Enabled",
                                                     std::move(read->material));
    s.keys.keep(generation, ctx.account_id, ctx.region, reference, key);
    return KeyCache::Held(std::move(key));
}

core::AwsError validation_error(std::string_view message) {
    return core::AwsError::sender_error(400, "ValidationException", message);
}

core::AwsError invalid_key_id(std::string_view key_id) { return not_found(fmt::format("Invalid keyId {}", key_id)); }

core::Result<Document> read_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference) {
    return s.db().with_read([&](storage::Db& db) { return resolve_key(db, ctx, reference); });
}

core::Result<void> change_key(KmsService& s, const core::RequestContext& ctx, std::string_view reference,
                              const std::function<core::Result<void>(Document&)>& change) {
    return write_keys(s, [&](storage::Db& db) -> core::Result<void> {
        auto doc = VELK_TRY(resolve_key(db, ctx, reference));
        if (auto r = change(doc); !r) return r;
        return save_key_metadata(db, ctx, doc);
    });
}

core::Result<void> ensure_key_enabled(const Document& doc) {
    if (opt_str(doc, "KeyState") == "Enabled") return {};
    return core::fail(core::AwsError::sender_error(400, "DisabledException", "Key is disabled"));
}

core::Result<void> save_key_metadata(storage::Db& db, const core::RequestContext& ctx, const Document& doc) {
    VELK_TRY(storage::update_key_metadata(db, scope_of(ctx), str_field(doc, "KeyId"), protocol::json::write(doc)));
    return {};
}

model::KeyMetadata key_metadata_of(const Document& doc) {
    model::KeyMetadata m;
    m.aws_account_id = opt_str(doc, "AWSAccountId");
    m.arn = opt_str(doc, "Arn");
    if (auto d = number_field(doc, "CreationDate")) m.creation_date = whole_seconds(*d);
    m.customer_master_key_spec = opt_str(doc, "CustomerMasterKeySpec");
    if (auto d = number_field(doc, "DeletionDate")) m.deletion_date = whole_seconds(*d);
    m.description = opt_str(doc, "Description");
    m.enabled = opt_bool(doc, "Enabled");
    if (const auto* algs = doc.if_contains("EncryptionAlgorithms"); algs && algs->is_array())
        for (const auto& a : algs->get_array())
            if (a.is_string()) m.encryption_algorithms.emplace_back(a.get_string());
    m.key_id = str_field(doc, "KeyId");
    m.key_manager = opt_str(doc, "KeyManager");
    m.key_spec = opt_str(doc, "KeySpec");
    m.key_state = opt_str(doc, "KeyState");
    m.key_usage = opt_str(doc, "KeyUsage");
    m.multi_region = opt_bool(doc, "MultiRegion");
    m.origin = opt_str(doc, "Origin");
    return m;
}

core::Result<void> check_symmetric_default(const std::optional<std::string>& algorithm) {
    if (!algorithm || *algorithm == "SYMMETRIC_DEFAULT") return {};
    return core::fail(validation_error("Only SYMMETRIC_DEFAULT is supported"));
}

}  // namespace velk::kms::service
