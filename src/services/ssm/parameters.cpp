// Parameters and their versions: the stored form, names, selectors,
// PutParameter, GetParameter and GetParameters.
#include "services/ssm/parameters.h"

#include "core/clock.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/ssm/generated_shapes.h"
#include "services/ssm/service.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <charconv>

namespace velk::ssm::parameters {

namespace {

constexpr std::size_t kMaxVersions = 100;
constexpr std::size_t kMaxNames = 10;
constexpr std::string_view kDefaultKeyId = "alias/aws/ssm";
constexpr std::string_view kSecretsManagerPrefix = "/aws/reference/secretsmanager/";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The newest of `versions` carrying `label`.
std::optional<StoredParameter> newest_with_label(std::vector<StoredParameter>& versions, std::string_view label) {
    for (auto it = versions.rbegin(); it != versions.rend(); ++it)
        if (std::find(it->labels.begin(), it->labels.end(), label) != it->labels.end()) return std::move(*it);
    return std::nullopt;
}

// A selector without an ARN: "name", "name:version" or "name:label".
core::Result<std::optional<StoredParameter>> resolve_plain(Db& db, const storage::Scope& scope, std::string_view text) {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
        return std::optional<StoredParameter>();
    const std::string_view name = text.substr(0, colon);
    auto versions = VELK_TRY(load_parameter_versions(db, scope, name));
    if (versions.empty()) return std::optional<StoredParameter>();
    if (colon == std::string_view::npos) return std::optional<StoredParameter>(std::move(versions.back()));
    const std::string_view selector = text.substr(colon + 1);
    if (!all_digits(selector)) return newest_with_label(versions, selector);
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(selector.data(), selector.data() + selector.size(), number);
    if (!selector.empty() && ec == std::errc() && end == selector.data() + selector.size())
        for (auto& v : versions)
            if (v.version == number) return std::optional<StoredParameter>(std::move(v));
    return core::fail(version_not_found(selector, name));
}

}  // namespace

core::AwsError validation(std::string message) {
    return core::AwsError::sender_owned(400, "ValidationException", std::move(message));
}

core::AwsError parameter_not_found(std::string_view name) {
    return core::AwsError::sender_owned(400, "ParameterNotFound", "Parameter " + std::string(name) + " not found.");
}

core::AwsError version_not_found(std::string_view version, std::string_view name) {
    return core::AwsError::sender_owned(400, "ParameterVersionNotFound",
                                        "Systems Manager could not find version " + std::string(version) + " of " +
                                            std::string(name) + ". Verify the version and try again.");
}

// ---- stored versions ----

storage::Scope scope_of(const core::RequestContext& ctx) { return {ctx.account_id, ctx.region}; }

std::vector<std::string> parse_labels(std::string_view text) {
    std::vector<std::string> out;
    if (text == "[]") return out;
    auto v = protocol::json::parse(text);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        if (!e.is_string()) return {};
        out.emplace_back(e.get_string());
    }
    return out;
}

std::string labels_text(const std::vector<std::string>& labels) {
    boost::json::array a;
    for (const auto& l : labels) a.emplace_back(l);
    return protocol::json::write(a);
}

StoredParameter stored_parameter_from_row(storage::ParameterRow row) {
    StoredParameter p;
    p.name = std::move(row.name);
    p.type = std::move(row.type);
    p.value = std::move(row.value);
    p.data_type = std::move(row.data_type);
    p.tier = std::move(row.tier);
    p.labels = parse_labels(row.labels);
    p.description = std::move(row.description);
    p.allowed_pattern = std::move(row.allowed_pattern);
    p.key_id = std::move(row.key_id);
    p.policies = std::move(row.policies);
    p.version = row.version;
    p.last_modified = row.last_modified;
    return p;
}

core::Result<std::vector<StoredParameter>> load_parameter_versions(Db& db, const storage::Scope& scope,
                                                                   std::string_view name) {
    auto rows = VELK_TRY(storage::select_parameter_versions(db, scope, name));
    std::vector<StoredParameter> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(stored_parameter_from_row(std::move(r)));
    return out;
}

// ---- names ----

std::optional<core::AwsError> reserved_name_error(std::string_view name) {
    const std::string lower = lower_ascii(name);
    std::string_view rest = lower;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.size() < 3 || !(rest.starts_with("aws") || rest.starts_with("ssm"))) return std::nullopt;
    const auto slashes = std::count(name.begin(), name.end(), '/');
    if (lower.starts_with("/aws") && slashes >= 2)
        return core::AwsError::sender_owned(400, "AccessDeniedException",
                                            "No access to reserved parameter name: " + std::string(name) + ".");
    if (slashes >= 2)
        return validation(
            "Parameter name: can't be prefixed with \"ssm\" (case-insensitive). If formed as a path, it can consist "
            "of sub-paths divided by slash symbol; each sub-path can be formed as a mix of letters, numbers and the "
            "following 3 symbols .-_");
    return validation("Parameter name: can't be prefixed with \"aws\" or \"ssm\" (case-insensitive).");
}

// ---- selectors ----

core::Result<std::optional<StoredParameter>> resolve_parameter_selector(Db& db, const storage::Scope& scope,
                                                                        std::string_view text) {
    while (text.size() >= 4 && text.starts_with("arn:")) {
        const auto at = text.find(":parameter");
        if (at == std::string_view::npos) return std::optional<StoredParameter>();
        std::string_view rest = text.substr(at + std::string_view(":parameter").size());
        auto found = resolve_parameter_selector(db, scope, rest);
        if (!found || *found) return found;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        text = rest;
    }
    return resolve_plain(db, scope, text);
}

// ---- PutParameter ----

core::Result<model::PutParameterResult> put_parameter(Service& s, const core::RequestContext& ctx,
                                                      model::PutParameterRequest req) {
    const bool overwrite = req.overwrite.value_or(false);
    if (req.value.empty())
        return core::fail(validation("1 validation error detected: Value '' at 'value' failed to satisfy constraint: "
                                     "Member must have length greater than or equal to 1."));
    if (overwrite && !req.tags.empty())
        return core::fail(validation(
            "Invalid request: tags and overwrite can't be used together. To create a parameter with tags, please "
            "remove overwrite flag. To update tags for an existing parameter, please use AddTagsToResource or "
            "RemoveTagsFromResource."));
    if (auto refused = reserved_name_error(req.name)) return core::fail(std::move(*refused));
    if (req.type && *req.type != "String" && *req.type != "StringList" && *req.type != "SecureString")
        return core::fail(validation("1 validation error detected: Value '" + *req.type +
                                     "' at 'type' failed to satisfy constraint: Member must satisfy enum value set: "
                                     "[SecureString, StringList, String]"));
    std::string data_type = "text";
    if (req.data_type) {
        if (*req.data_type != "text" && *req.data_type != "aws:ec2:image")
            return core::fail(validation("The following data type is not supported: " + *req.data_type +
                                         " (Data type names are all lowercase.)"));
        data_type = *req.data_type;
    }

    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<model::PutParameterResult> {
        auto versions = VELK_TRY(load_parameter_versions(db, scope, req.name));
        const StoredParameter* previous = versions.empty() ? nullptr : &versions.back();
        if (previous && !overwrite)
            return core::fail(core::AwsError::sender_error(
                400, "ParameterAlreadyExists",
                "The parameter already exists. To overwrite this value, set the overwrite option in the request to "
                "true."));
        if (!previous && !req.type)
            return core::fail(validation("A parameter type is required when you create a parameter."));
        if (versions.size() >= kMaxVersions) {
            const StoredParameter& oldest = versions.front();
            if (!oldest.labels.empty())
                return core::fail(core::AwsError::sender_owned(
                    400, "ParameterMaxVersionLimitExceeded",
                    "You attempted to create a new version of " + req.name +
                        " by calling the PutParameter API with the overwrite flag. Version " +
                        std::to_string(oldest.version) +
                        ", the oldest version, can't be deleted because it has a label associated with it. Move the "
                        "label to another version of the parameter, and try again."));
            VELK_TRY(storage::delete_parameter_version(db, scope, req.name, oldest.version));
        }

        storage::ParameterRow row;
        row.account_id = ctx.account_id;
        row.region = ctx.region;
        row.name = req.name;
        row.type = req.type ? *req.type : previous->type;
        if (req.key_id)
            row.key_id = req.key_id;
        else if (previous && previous->key_id)
            row.key_id = previous->key_id;
        else if (row.type == "SecureString")
            row.key_id = std::string(kDefaultKeyId);
        row.value = row.type == "SecureString" ? "kms:" + *row.key_id + ":" + req.value : req.value;
        row.tier = req.tier ? *req.tier : previous ? previous->tier : std::string("Standard");
        row.description = req.description ? req.description : previous ? previous->description : std::nullopt;
        row.allowed_pattern =
            req.allowed_pattern ? req.allowed_pattern : previous ? previous->allowed_pattern : std::nullopt;
        row.policies = req.policies ? req.policies : previous ? previous->policies : std::nullopt;
        row.data_type = data_type;
        row.version = previous ? previous->version + 1 : 1;
        row.labels = "[]";
        const std::int64_t now = core::clock::now_seconds();
        row.last_modified = previous ? std::max(now, previous->last_modified + 1) : now;
        VELK_TRY(storage::insert_parameter_version(db, row));
        for (const auto& tag : req.tags)
            VELK_TRY(storage::upsert_resource_tag(db, scope, "Parameter", req.name, tag.key, tag.value));
        model::PutParameterResult out;
        out.tier = row.tier;
        out.version = row.version;
        return out;
    });
}

// ---- GetParameter, GetParameters ----

core::Result<model::GetParameterResult> get_parameter(Service& s, const core::RequestContext& ctx,
                                                      model::GetParameterRequest req) {
    const bool decrypt = req.with_decryption.value_or(false);
    if (req.name.starts_with(kSecretsManagerPrefix) && !decrypt)
        return core::fail(validation("WithDecryption flag must be True for retrieving a Secret Manager secret."));
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_read([&](Db& db) -> core::Result<model::GetParameterResult> {
        auto found = VELK_TRY(resolve_parameter_selector(db, scope, req.name));
        if (!found) return core::fail(parameter_not_found(req.name));
        model::GetParameterResult out;
        out.parameter = build_parameter(ctx, *found, decrypt, s.digest_key());
        return out;
    });
}

core::Result<model::GetParametersResult> get_parameters(Service& s, const core::RequestContext& ctx,
                                                        model::GetParametersRequest req) {
    const bool decrypt = req.with_decryption.value_or(false);
    if (req.names.size() > kMaxNames) {
        std::string joined;
        for (const auto& n : req.names) {
            if (!joined.empty()) joined += ", ";
            joined += n;
        }
        return core::fail(validation("1 validation error detected: Value '[" + joined +
                                     "]' at 'names' failed to satisfy constraint: Member must have length less than "
                                     "or equal to 10."));
    }
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_read([&](Db& db) -> core::Result<model::GetParametersResult> {
        model::GetParametersResult out;
        for (std::size_t i = 0; i < req.names.size(); ++i) {
            const std::string& name = req.names[i];
            if (std::find(req.names.begin(), req.names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
                req.names.begin() + static_cast<std::ptrdiff_t>(i))
                continue;
            auto found = resolve_parameter_selector(db, scope, name);
            if (!found) {
                // Only an absent version is the caller's; a storage fault
                // fails the call rather than passing for a wrong name.
                if (found.error().code != "ParameterVersionNotFound") return core::fail(std::move(found.error()));
                out.invalid_parameters.push_back(name);
            } else if (!*found) {
                out.invalid_parameters.push_back(name);
            } else {
                out.parameters.push_back(build_parameter(ctx, **found, decrypt, s.digest_key()));
            }
        }
        return out;
    });
}

}  // namespace velk::ssm::parameters
