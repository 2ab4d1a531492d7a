#include "services/lambda/rules.h"

#include "core/clock.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"
#include "services/lambda/row.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace velk::lambda::rules {

namespace bj = boost::json;

namespace {

constexpr std::string_view kLatestSuffix = ":$LATEST";
// The en dash is part of the text clients see.
constexpr std::string_view kBadName =
    "FunctionName must contain 1\xE2\x80\x93" "64 letters, digits, hyphens or underscores; only $LATEST is supported";

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A JSON integer within [lo, hi]; a number with a fraction (3.0 included)
// is no integer.
bool integer_between(const bj::value* v, std::int64_t lo, std::int64_t hi) {
    if (!v) return false;
    if (v->is_uint64()) return v->get_uint64() >= static_cast<std::uint64_t>(lo) && v->get_uint64() <= static_cast<std::uint64_t>(hi);
    if (v->is_int64()) return v->get_int64() >= lo && v->get_int64() <= hi;
    return false;
}

}  // namespace

std::string function_arn_prefix(const core::RequestContext& ctx) {
    return fmt::format("arn:aws:lambda:{}:{}:function:", ctx.region, ctx.account_id);
}

core::AwsError invalid_parameter(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidParameterValueException", message);
}

core::AwsError function_not_found(std::string_view what) {
    return core::AwsError::sender_owned(404, "ResourceNotFoundException", fmt::format("Function not found: {}", what));
}

core::Result<std::string> resolve_function(const core::RequestContext& ctx, std::string_view name) {
    std::string prefix = function_arn_prefix(ctx);
    std::string_view rest = name;
    if (name.size() > 3 && name.starts_with("arn:")) {
        if (!name.starts_with(prefix)) return core::fail(function_not_found(name));
        rest = name.substr(prefix.size());
        // The rest resolves by the same steps; it cannot begin with "arn:"
        // and still be a valid name, so one more level is all there is.
        if (rest.size() > 3 && rest.starts_with("arn:")) return resolve_function(ctx, rest);
    }
    if (rest.size() >= kLatestSuffix.size() && rest.ends_with(kLatestSuffix))
        rest.remove_suffix(kLatestSuffix.size());
    if (!valid_name(rest)) return core::fail(invalid_parameter(kBadName));
    return prefix + std::string(rest);
}

core::Result<void> check_qualifier(const std::optional<std::string>& qualifier) {
    if (qualifier && *qualifier != "$LATEST") return core::fail(core::error::not_implemented(kRow.name, "versions/aliases"));
    return {};
}

core::Result<std::string> resolve_latest(const core::RequestContext& ctx, std::string_view name,
                                         const std::optional<std::string>& qualifier) {
    VELK_TRY(check_qualifier(qualifier));
    return resolve_function(ctx, name);
}

core::Result<void> validate_function_config(const bj::object& config) {
    if (!integer_between(config.if_contains("Timeout"), 1, 900))
        return core::fail(invalid_parameter("Timeout must be between 1 and 900 seconds"));
    if (!integer_between(config.if_contains("MemorySize"), 128, 10240))
        return core::fail(invalid_parameter("MemorySize must be between 128 and 10240"));
    const bj::value* env = config.if_contains("Environment");
    const bj::value* vars = env && env->is_object() ? env->get_object().if_contains("Variables") : nullptr;
    if (!vars || !vars->is_object()) return {};
    for (const auto& kv : vars->get_object()) {
        std::string_view key = kv.key();
        bool bad = key.empty() || key.find('=') != std::string_view::npos || key.find('\0') != std::string_view::npos ||
                   !kv.value().is_string() ||
                   std::string_view(kv.value().get_string()).find('\0') != std::string_view::npos;
        if (bad) return core::fail(invalid_parameter("Invalid environment variable"));
    }
    return {};
}

void stamp_revision(bj::object& config) {
    config["RevisionId"] = core::new_uuid_string();
    config["LastModified"] = protocol::timestamp::format_iso8601(core::clock::now_ms() / 1000);
}

void set_code_digest(bj::object& config, std::string_view package) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(package.data(), package.size(), md, &len, EVP_sha256(), nullptr);
    config["CodeSize"] = static_cast<std::int64_t>(package.size());
    config["CodeSha256"] = protocol::base64::encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

void layers_as_objects(bj::object& config) {
    bj::value* layers = config.if_contains("Layers");
    if (!layers || !layers->is_array()) return;
    for (bj::value& e : layers->get_array()) {
        if (!e.is_string()) continue;
        bj::object layer;
        layer["Arn"] = e.get_string();
        e = std::move(layer);
    }
}

core::Result<void> check_revision(const bj::object& config, const std::optional<std::string>& expected) {
    if (!expected) return {};
    const bj::value* stored = config.if_contains("RevisionId");
    if (stored && stored->is_string() && std::string_view(stored->get_string()) == *expected) return {};
    return core::fail(core::AwsError::sender_error(412, "PreconditionFailedException", "RevisionId mismatch"));
}

}  // namespace velk::lambda::rules
