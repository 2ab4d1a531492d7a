// Role sessions and the actions that hand out or describe credentials:
// AssumeRole, GetSessionToken, GetFederationToken, GetCallerIdentity,
// GetAccessKeyInfo and DecodeAuthorizationMessage.
//
// Secrets and session tokens exist only in the answer that carries them:
// they are never stored, logged or put in an error.
#include "core/arn.h"
#include "services/sts/service.h"

#include "core/clock.h"
#include "core/store.h"
#include "protocol/errors.h"
#include "protocol/scalars.h"
#include "services/iam/lookup.h"
#include "services/sts/generated_shapes.h"
#include "services/sts/storage.h"

#include <fmt/format.h>

namespace velk::sts::service {

namespace {

constexpr std::string_view kIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kSecretAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Session tokens begin like the ones AWS issues.
constexpr std::string_view kTokenPrefix = "IQoJb3JpZ2luX2VjE";
static_assert(kTokenPrefix.size() == 17);
constexpr std::size_t kTokenBytes = 266;

constexpr std::int32_t kRoleSessionSeconds = 3600;
constexpr std::int64_t kExampleSeconds = 43200;
constexpr std::int32_t kPackedPolicySize = 6;

std::string_view after_last_slash(std::string_view arn) {
    auto slash = arn.rfind('/');
    return slash == std::string_view::npos ? arn : arn.substr(slash + 1);
}

// The fifth ":"-separated field of an ARN, when it exists and is not empty.
std::optional<std::string_view> arn_account(std::string_view arn) {
    std::size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        auto colon = arn.find(':', start);
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
    auto end = arn.find(':', start);
    auto account = arn.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (account.empty()) return std::nullopt;
    return account;
}

// Only issue_role_session writes sessions, and every key it makes has this
// form: a key of any other form was never issued here and needs no read.
bool could_be_session_key(std::string_view access_key_id) {
    return access_key_id.size() == kSessionKeyPrefix.size() + 16 && access_key_id.starts_with(kSessionKeyPrefix);
}

model::Credentials example_credentials(const ExampleCredentials& example, std::string_view token,
                                       std::optional<std::int32_t> duration) {
    model::Credentials c;
    c.access_key_id = example.access_key_id;
    c.secret_access_key = example.secret_access_key;
    c.session_token = std::string(token);
    c.expiration = core::clock::now_seconds() + (duration ? *duration : kExampleSeconds);
    return c;
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (n) core::random_bytes(out.data(), n);
    return out;
}

std::string id_chars(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (auto b : bytes) s.push_back(kIdAlphabet[b % kIdAlphabet.size()]);
    return s;
}

std::string secret_chars(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (auto b : bytes) s.push_back(kSecretAlphabet[b & 0x3f]);
    return s;
}

std::string random_id(std::string_view prefix, std::string_view fixed, std::size_t n) {
    // Bytes from 252 up would make the first four characters likelier than
    // the rest: they are drawn again.
    constexpr unsigned kLimit = 256 - 256 % kIdAlphabet.size();
    std::string s;
    s.reserve(prefix.size() + fixed.size() + n);
    s.append(prefix).append(fixed);
    std::vector<std::uint8_t> kept;
    kept.reserve(n);
    while (kept.size() < n) {
        for (auto b : random_bytes(n - kept.size() + 2))
            if (b < kLimit && kept.size() < n) kept.push_back(b);
    }
    s += id_chars(kept);
    return s;
}

std::string session_token() {
    auto bytes = random_bytes(kTokenBytes);
    std::string text = protocol::base64::encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    text.replace(0, kTokenPrefix.size(), kTokenPrefix);
    return text;
}

std::string_view partition_of(std::string_view region) {
    if (region.starts_with("cn-")) return "aws-cn";
    if (region.starts_with("us-gov-")) return "aws-us-gov";
    if (region.starts_with("us-isob-")) return "aws-iso-b";
    if (region.starts_with("us-iso-")) return "aws-iso";
    return "aws";
}

std::optional<core::AwsError> check_policy(const std::optional<std::string>& policy) {
    if (!policy || policy->size() <= kMaxPolicyBytes) return std::nullopt;
    return core::AwsError::sender_owned(
        400, "ValidationError",
        fmt::format("1 validation error detected: Value '{}' at 'policy' failed to satisfy constraint: Member must "
                    "have length less than or equal to {}",
                    protocol::quotable(*policy), kMaxPolicyBytes));
}

model::Credentials take_credentials(RoleSession& session) {
    model::Credentials c;
    c.access_key_id = std::move(session.access_key_id);
    c.secret_access_key = std::move(session.secret_access_key);
    c.session_token = std::move(session.session_token);
    c.expiration = session.expiration;
    return c;
}

model::AssumedRoleUser assumed_role_user(const RoleSession& session) {
    return model::AssumedRoleUser{session.arn, session.assumed_role_id};
}

namespace {
// An ARN whose partition, service and resource are not empty (the region
// and account may be).
bool is_arn(std::string_view text) {
    auto arn = core::arn::parse(text);
    return arn && !arn->partition.empty() && !arn->service.empty() && !arn->resource.empty();
}
}  // namespace

core::Result<void> check_role_arn(std::string_view role_arn) {
    if (is_arn(role_arn)) return {};
    return core::fail(core::AwsError::sender_owned(
        400, "ValidationError",
        fmt::format("{} is invalid: a role ARN is arn:partition:service:region:account:resource",
                    protocol::quotable(role_arn))));
}

core::Result<RoleSession> issue_role_session(StsService& s, const core::RequestContext& ctx,
                                             std::string_view role_arn, std::string_view session_name,
                                             std::optional<std::int32_t> duration_seconds,
                                             const std::optional<std::string>& policy) {
    if (auto bad = check_policy(policy)) return core::fail(std::move(*bad));
    const std::int64_t duration = duration_seconds ? *duration_seconds : kRoleSessionSeconds;
    std::string account(arn_account(role_arn).value_or(ctx.account_id));
    std::string_view role_name = after_last_slash(role_arn);

    // IAM is asked before, never while, the "sts" database is locked.
    std::optional<std::string> role_id;
    if (const iam::Lookups* iam = s.iam()) role_id = iam->role_id_for_arn(role_arn);
    if (!role_id) role_id = random_id("AROA", "3X42LBCD", 9);

    RoleSession session;
    session.access_key_id = random_id(kSessionKeyPrefix, "", 16);
    session.secret_access_key = secret_chars(random_bytes(40));
    session.session_token = session_token();
    session.expiration = core::clock::now_seconds() + duration;

    storage::SessionRow row{session.access_key_id, account,    std::string(role_arn), std::string(session_name),
                            *role_id,              session.expiration};
    auto inserted =
        s.db().with_transaction([&](storage::Db& db) { return storage::insert_session(db, row); });
    if (!inserted) return core::fail(std::move(inserted.error()));

    session.arn = fmt::format("arn:{}:sts::{}:assumed-role/{}/{}", partition_of(ctx.region), account, role_name,
                              session_name);
    session.assumed_role_id = fmt::format("{}:{}", *role_id, session_name);
    return session;
}

core::Result<model::AssumeRoleResponse> assume_role(StsService& s, const core::RequestContext& ctx,
                                                    model::AssumeRoleRequest req) {
    VELK_TRY(check_role_arn(req.role_arn));
    auto session =
        VELK_TRY(issue_role_session(s, ctx, req.role_arn, req.role_session_name, req.duration_seconds, req.policy));
    model::AssumeRoleResponse out;
    out.assumed_role_user = assumed_role_user(session);
    out.credentials = take_credentials(session);
    out.source_identity = std::move(req.source_identity);
    return out;
}

core::Result<model::GetSessionTokenResponse> get_session_token(StsService& s, const core::RequestContext&,
                                                               model::GetSessionTokenRequest req) {
    const auto& example = s.example_credentials();
    model::GetSessionTokenResponse out;
    out.credentials = example_credentials(example, example.session_token, req.duration_seconds);
    return out;
}

core::Result<model::GetFederationTokenResponse> get_federation_token(StsService& s,
                                                                     const core::RequestContext& ctx,
                                                                     model::GetFederationTokenRequest req) {
    if (auto bad = check_policy(req.policy)) return core::fail(std::move(*bad));
    const auto& example = s.example_credentials();
    model::GetFederationTokenResponse out;
    out.credentials = example_credentials(example, example.federation_token, req.duration_seconds);
    out.federated_user = model::FederatedUser{
        fmt::format("arn:{}:sts::{}:federated-user/{}", partition_of(ctx.region), ctx.account_id, req.name),
        fmt::format("{}:{}", ctx.account_id, req.name)};
    out.packed_policy_size = kPackedPolicySize;
    return out;
}

core::Result<model::GetCallerIdentityResponse> get_caller_identity(StsService& s, const core::RequestContext& ctx,
                                                                   model::GetCallerIdentityRequest) {
    const std::string_view partition = partition_of(ctx.region);
    model::GetCallerIdentityResponse out;
    if (ctx.access_key_id) {
        const std::string& key = *ctx.access_key_id;
        if (could_be_session_key(key)) {
            auto row = s.db().with_read([&](storage::Db& db) { return storage::load_session(db, key); });
            if (!row) return core::fail(std::move(row.error()));
            if (*row) {
                const auto& r = **row;
                out.account = r.account_id;
                out.arn = fmt::format("arn:{}:sts::{}:assumed-role/{}/{}", partition, r.account_id,
                                      after_last_slash(r.role_arn), r.session_name);
                out.user_id = fmt::format("{}:{}", r.role_id, r.session_name);
                return out;
            }
        }
        if (const iam::Lookups* iam = s.iam()) {
            if (auto owner = iam->find_access_key(key)) {
                out.arn = fmt::format("arn:{}:iam::{}:user{}{}", partition, owner->account_id, owner->user_path,
                                      owner->user_name);
                out.account = std::move(owner->account_id);
                out.user_id = std::move(owner->user_id);
                return out;
            }
        }
    }
    out.account = ctx.account_id;
    out.arn = fmt::format("arn:{}:sts::{}:user/rezu", partition, ctx.account_id);
    out.user_id = s.example_credentials().access_key_id;
    return out;
}

core::Result<model::GetAccessKeyInfoResponse> get_access_key_info(StsService& s, const core::RequestContext& ctx,
                                                                  model::GetAccessKeyInfoRequest req) {
    model::GetAccessKeyInfoResponse out;
    if (auto account = s.account_for_access_key(req.access_key_id)) {
        out.account = std::move(*account);
        return out;
    }
    if (const iam::Lookups* iam = s.iam()) {
        if (auto owner = iam->find_access_key(req.access_key_id)) {
            out.account = std::move(owner->account_id);
            return out;
        }
    }
    out.account = ctx.account_id;
    return out;
}

core::Result<model::DecodeAuthorizationMessageResponse> decode_authorization_message(
    StsService&, const core::RequestContext&, model::DecodeAuthorizationMessageRequest) {
    return core::fail(core::error::not_implemented(kRow.name, "DecodeAuthorizationMessage"));
}

}  // namespace velk::sts::service
