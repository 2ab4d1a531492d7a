// Access control lists: the policy record, its XML form (the answer of the
// Get…Acl operations and the text kept per bucket and per object), and the
// policy a request's canned-ACL or grant headers describe. ACLs are kept and
// answered, never enforced.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/s3/generated_shapes.h"

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::s3 {

// The one canonical user every bucket and object belongs to.
inline constexpr std::string_view kOwnerId = "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a";
inline constexpr std::string_view kOwnerDisplayName = "velk";
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
inline constexpr std::string_view kAuthenticatedUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
inline constexpr std::string_view kLogDelivery = "http://acs.amazonaws.com/groups/s3/LogDelivery";

namespace model {

// The canonical user as a record: the owner every listing and answer names.
Owner canonical_owner();
// The canonical user of an account: the fixed one for the server's own
// account (`server_account`, and every account when that is empty), else
// one of its own, derived from the account id, the same on every run.
Owner canonical_owner(std::string_view account, std::string_view server_account);

// The policy as XML under `root` ("AccessControlPolicy"); with
// `with_namespace` the root carries the S3 document namespace.
std::string write_AccessControlPolicy(const AccessControlPolicy& policy, std::string_view root, bool with_namespace);
// Reads a policy element (any root name): 400 MalformedXML when a grantee
// has no type.
core::Result<AccessControlPolicy> read_AccessControlPolicy(const pugi::xml_node& root);

}  // namespace model

namespace acl {

model::AccessControlPolicy default_acl();
// The same for another owner: that owner with FULL_CONTROL.
model::AccessControlPolicy default_acl(const model::Owner& owner);
void push_grant(model::AccessControlPolicy& policy, model::Grantee grantee, std::string_view permission);
// The policy of the request's x-amz-acl or x-amz-grant-* headers; none when
// it has neither. 400 InvalidArgument for an unknown canned ACL or a bad
// grantee, 400 InvalidRequest when both forms are given.
core::Result<std::optional<model::AccessControlPolicy>> resolve_acl(const core::Request& request);

// The canned-ACL and grant header values of a request record.
struct AclHeaders {
    std::optional<std::string> acl, grant_full_control, grant_read, grant_read_acp, grant_write, grant_write_acp;
};
template <class R>
AclHeaders acl_headers_of(const R& in) {
    AclHeaders h{in.acl, in.grant_full_control, in.grant_read, in.grant_read_acp, std::nullopt, in.grant_write_acp};
    if constexpr (requires { in.grant_write; }) h.grant_write = in.grant_write;
    return h;
}
// resolve_acl over values already read.
core::Result<std::optional<model::AccessControlPolicy>> resolve_acl(const AclHeaders& headers);
// What a Put…Acl request sets: the policy of its headers, else its
// document; 400 MalformedXML when it brings neither.
core::Result<model::AccessControlPolicy> policy_to_put(const AclHeaders& headers,
                                                       std::optional<model::AccessControlPolicy> document);
// The kept text read back; a text that does not read falls back to the
// default policy.
model::AccessControlPolicy parse_stored_AccessControlPolicy(std::string_view text);

}  // namespace acl

}  // namespace velk::s3
