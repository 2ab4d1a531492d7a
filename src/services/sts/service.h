// The STS service object on the kit's service base (which gives the awsQuery
// entry, the in-process doorway and the reset) and the eight actions velk
// carries out (role sessions from AssumeRole and its SAML and web-identity
// forms, the example credentials of GetSessionToken and GetFederationToken,
// GetCallerIdentity, GetAccessKeyInfo), and the account of every access key
// it issued, which the server asks for each signed request.
//
// All state lives in the "sts" database (storage.h); the object holds its
// handle, the IAM lookups it asks for role ids and access-key owners (none
// before IAM is built: then IAM knows no key and no role), and the example
// credential set. Immutable after construction; every method may be called
// from any thread. STS never holds its own database locks while it asks IAM.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service_base.h"
#include "services/sts/generated_declarations.h"
#include "services/sts/row.h"
#include "services/sts/settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::iam {
class Lookups;
}

namespace velk::sts {

class StsService final : public kit::ServiceBase<StsService> {
public:
    // Opens the "sts" database through the store, migrating it when needed.
    // `iam` may be null (no IAM service built).
    static core::Result<std::shared_ptr<StsService>> create(core::store::Store& store,
                                                            std::shared_ptr<const iam::Lookups> iam,
                                                            ExampleCredentials example = {});
    StsService(std::shared_ptr<core::store::ServiceDb> db, std::shared_ptr<const iam::Lookups> iam,
               ExampleCredentials example);

    // Whether the request's Action is one of the eight STS action names.
    bool claims_request(const core::Request& req) const override;
    // The account of the session issued with this key, expired or not; none
    // for a key STS never issued and on any storage error.
    std::optional<std::string> account_for_access_key(std::string_view access_key_id) const override;

    // Null when no IAM service is built.
    const iam::Lookups* iam() const { return iam_.get(); }
    // Whether a RoleArn names a role IAM holds: the ARN rules never refuse
    // the ARN of a role an earlier build stored (kit/constraints.h).
    bool stores_name(const core::RequestContext& ctx, std::string_view operation, std::string_view parameter,
                     std::string_view value) const;
    const ExampleCredentials& example_credentials() const { return example_; }

private:
    std::shared_ptr<const iam::Lookups> iam_;
    ExampleCredentials example_;
};

namespace service {

// ---- generated values (credentials.cpp) ----

// `n` bytes of the cryptographic random source.
std::vector<std::uint8_t> random_bytes(std::size_t n);
// One character of "A-Z0-9" per byte: the byte modulo 36.
std::string id_chars(const std::vector<std::uint8_t>& bytes);
// One character of "A-Za-z0-9+/" per byte: its low six bits.
std::string secret_chars(const std::vector<std::uint8_t>& bytes);
// `prefix`, `fixed` and `n` random characters of "A-Z0-9", each equally
// likely.
std::string random_id(std::string_view prefix, std::string_view fixed, std::size_t n);
// A fresh session token: 356 characters, a fixed 17-character prefix and
// the base64 text of 266 random bytes after it, ending in one "=".
std::string session_token();

// The ARN partition of a region: "aws-cn", "aws-us-gov", "aws-iso-b",
// "aws-iso" or "aws".
std::string_view partition_of(std::string_view region);

// The longest session policy accepted, in bytes.
inline constexpr std::size_t kMaxPolicyBytes = 2048;
// ValidationError for a policy longer than kMaxPolicyBytes; none otherwise.
std::optional<core::AwsError> check_policy(const std::optional<std::string>& policy);

// The temporary access key id prefix of session keys.
inline constexpr std::string_view kSessionKeyPrefix = "ASIA";

// A role session: its credentials and the assumed-role identity.
struct RoleSession {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
    std::int64_t expiration = 0;
    std::string arn;
    std::string assumed_role_id;
};

// Mints credentials for the role `role_arn` names and records the session
// (never its secret or token). The role need not exist; any duration is
// taken (3600 when none is given).
core::Result<RoleSession> issue_role_session(StsService& s, const core::RequestContext& ctx,
                                             std::string_view role_arn, std::string_view session_name,
                                             std::optional<std::int32_t> duration_seconds,
                                             const std::optional<std::string>& policy);

// A RoleArn the role-session actions take: "arn:" and five more fields
// separated by ":" (partition and service not empty, a resource after the
// account); else 400 ValidationError "{arn} is invalid: ...", as AWS
// refuses it.
core::Result<void> check_role_arn(std::string_view role_arn);

// The answer's parts of a role session (its secret and token move out).
model::Credentials take_credentials(RoleSession& session);
model::AssumedRoleUser assumed_role_user(const RoleSession& session);

// ---- the actions (credentials.cpp, federation.cpp) ----
core::Result<model::AssumeRoleResponse> assume_role(StsService& s, const core::RequestContext& ctx,
                                                    model::AssumeRoleRequest req);
core::Result<model::GetSessionTokenResponse> get_session_token(StsService& s, const core::RequestContext& ctx,
                                                               model::GetSessionTokenRequest req);
core::Result<model::GetFederationTokenResponse> get_federation_token(StsService& s,
                                                                     const core::RequestContext& ctx,
                                                                     model::GetFederationTokenRequest req);
core::Result<model::GetCallerIdentityResponse> get_caller_identity(StsService& s, const core::RequestContext& ctx,
                                                                   model::GetCallerIdentityRequest req);
core::Result<model::GetAccessKeyInfoResponse> get_access_key_info(StsService& s, const core::RequestContext& ctx,
                                                                  model::GetAccessKeyInfoRequest req);
core::Result<model::DecodeAuthorizationMessageResponse> decode_authorization_message(
    StsService& s, const core::RequestContext& ctx, model::DecodeAuthorizationMessageRequest req);
core::Result<model::AssumeRoleWithSAMLResponse> assume_role_with_saml(StsService& s,
                                                                      const core::RequestContext& ctx,
                                                                      model::AssumeRoleWithSAMLRequest req);
core::Result<model::AssumeRoleWithWebIdentityResponse> assume_role_with_web_identity(
    StsService& s, const core::RequestContext& ctx, model::AssumeRoleWithWebIdentityRequest req);

}  // namespace service

}  // namespace velk::sts
