// What a stored version looks like to a reader: its ARN, the value it is
// shown, and the three output records built from it.
#include "services/ssm/generated_shapes.h"
#include "services/ssm/parameters.h"
#include "protocol/scalars.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace velk::ssm::parameters {

namespace {

constexpr std::string_view kLastModifiedUser = "N/A";

// HMAC-SHA256 under `key` of the version's identity and stored value, each
// part length-prefixed so that no two versions can share an input.
std::string value_digest(const StoredParameter& p, std::string_view key) {
    std::string input;
    auto part = [&](std::string_view s) {
        input += std::to_string(s.size());
        input.push_back(':');
        input += s;
    };
    part(p.name);
    part(std::to_string(p.version));
    part(p.value);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), md, &len);
    return protocol::base64::encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::string parameter_arn(const core::RequestContext& ctx, std::string_view name) {
    const std::string_view partition = ctx.region.starts_with("cn-") ? "aws-cn" : "aws";
    std::string arn = "arn:";
    arn += partition;
    arn += ":ssm:";
    arn += ctx.region;
    arn += ':';
    arn += ctx.account_id;
    arn += ":parameter";
    if (!name.starts_with('/')) arn.push_back('/');
    arn += name;
    return arn;
}

std::string normalised_name(std::string_view name) {
    while (name.starts_with('/')) name.remove_prefix(1);
    std::string out = "/";
    out += name;
    return out;
}

std::string shown_value(const StoredParameter& p, bool with_decryption, std::string_view digest_key) {
    if (p.type != "SecureString") return p.value;
    if (!with_decryption) return value_digest(p, digest_key);
    std::string prefix = "kms:";
    prefix += p.key_id ? *p.key_id : std::string("default");
    prefix.push_back(':');
    if (p.value.starts_with(prefix)) return p.value.substr(prefix.size());
    return p.value;
}

model::Parameter build_parameter(const core::RequestContext& ctx, const StoredParameter& p, bool with_decryption,
                                 std::string_view digest_key) {
    model::Parameter out;
    out.arn = parameter_arn(ctx, p.name);
    out.data_type = p.data_type;
    out.last_modified_date = p.last_modified;
    out.name = p.name;
    out.type = p.type;
    out.value = shown_value(p, with_decryption, digest_key);
    out.version = p.version;
    return out;
}

model::ParameterHistory history_entry_from_row(const StoredParameter& p, bool with_decryption,
                                               std::string_view digest_key) {
    model::ParameterHistory out;
    out.allowed_pattern = p.allowed_pattern;
    out.data_type = p.data_type;
    out.description = p.description;
    out.key_id = p.key_id;
    out.labels = p.labels;
    out.last_modified_date = p.last_modified;
    out.last_modified_user = std::string(kLastModifiedUser);
    out.name = p.name;
    out.tier = p.tier;
    out.type = p.type;
    out.value = shown_value(p, with_decryption, digest_key);
    out.version = p.version;
    return out;
}

model::ParameterMetadata build_parameter_metadata(const core::RequestContext& ctx, const StoredParameter& p) {
    model::ParameterMetadata out;
    out.arn = parameter_arn(ctx, p.name);
    out.allowed_pattern = p.allowed_pattern;
    out.data_type = p.data_type;
    out.description = p.description;
    out.key_id = p.key_id;
    out.last_modified_date = p.last_modified;
    out.last_modified_user = std::string(kLastModifiedUser);
    out.name = p.name;
    out.tier = p.tier;
    out.type = p.type;
    out.version = p.version;
    return out;
}

}  // namespace velk::ssm::parameters
