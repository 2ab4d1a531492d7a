// The IAM actions velk carries out, one function each: the service object,
// the request's context and the record read from the request; the answer's
// record or the error. Group actions hold their transaction themselves
// (namespace store); the others the same way, named by the service.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/iam/generated_shapes.h"
#include "services/iam/service.h"

namespace velk::iam {

namespace service {

core::Result<void> add_role_to_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::AddRoleToInstanceProfileRequest req);
core::Result<void> attach_group_policy(IamService& s, const core::RequestContext& ctx,
    model::AttachGroupPolicyRequest req);
core::Result<void> attach_role_policy(IamService& s, const core::RequestContext& ctx,
    model::AttachRolePolicyRequest req);
core::Result<void> attach_user_policy(IamService& s, const core::RequestContext& ctx,
    model::AttachUserPolicyRequest req);
core::Result<model::CreateAccessKeyResponse> create_access_key(IamService& s, const core::RequestContext& ctx,
    model::CreateAccessKeyRequest req);
core::Result<void> create_account_alias(IamService& s, const core::RequestContext& ctx,
    model::CreateAccountAliasRequest req);
core::Result<model::CreateInstanceProfileResponse> create_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::CreateInstanceProfileRequest req);
core::Result<model::CreatePolicyResponse> create_policy(IamService& s, const core::RequestContext& ctx,
    model::CreatePolicyRequest req);
core::Result<model::CreatePolicyVersionResponse> create_policy_version(IamService& s, const core::RequestContext& ctx,
    model::CreatePolicyVersionRequest req);
core::Result<model::CreateRoleResponse> create_role(IamService& s, const core::RequestContext& ctx,
    model::CreateRoleRequest req);
core::Result<model::CreateUserResponse> create_user(IamService& s, const core::RequestContext& ctx,
    model::CreateUserRequest req);
core::Result<void> delete_access_key(IamService& s, const core::RequestContext& ctx,
    model::DeleteAccessKeyRequest req);
core::Result<void> delete_account_alias(IamService& s, const core::RequestContext& ctx,
    model::DeleteAccountAliasRequest req);
core::Result<void> delete_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::DeleteInstanceProfileRequest req);
core::Result<void> delete_policy(IamService& s, const core::RequestContext& ctx,
    model::DeletePolicyRequest req);
core::Result<void> delete_policy_version(IamService& s, const core::RequestContext& ctx,
    model::DeletePolicyVersionRequest req);
core::Result<void> delete_role(IamService& s, const core::RequestContext& ctx,
    model::DeleteRoleRequest req);
core::Result<void> delete_role_policy(IamService& s, const core::RequestContext& ctx,
    model::DeleteRolePolicyRequest req);
core::Result<void> delete_user(IamService& s, const core::RequestContext& ctx,
    model::DeleteUserRequest req);
core::Result<void> detach_group_policy(IamService& s, const core::RequestContext& ctx,
    model::DetachGroupPolicyRequest req);
core::Result<void> detach_role_policy(IamService& s, const core::RequestContext& ctx,
    model::DetachRolePolicyRequest req);
core::Result<void> detach_user_policy(IamService& s, const core::RequestContext& ctx,
    model::DetachUserPolicyRequest req);
core::Result<model::GetAccessKeyLastUsedResponse> get_access_key_last_used(IamService& s, const core::RequestContext& ctx,
    model::GetAccessKeyLastUsedRequest req);
core::Result<model::GetInstanceProfileResponse> get_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::GetInstanceProfileRequest req);
core::Result<model::GetPolicyResponse> get_policy(IamService& s, const core::RequestContext& ctx,
    model::GetPolicyRequest req);
core::Result<model::GetPolicyVersionResponse> get_policy_version(IamService& s, const core::RequestContext& ctx,
    model::GetPolicyVersionRequest req);
core::Result<model::GetRoleResponse> get_role(IamService& s, const core::RequestContext& ctx,
    model::GetRoleRequest req);
core::Result<model::GetUserResponse> get_user(IamService& s, const core::RequestContext& ctx,
    model::GetUserRequest req);
core::Result<model::ListAccessKeysResponse> list_access_keys(IamService& s, const core::RequestContext& ctx,
    model::ListAccessKeysRequest req);
core::Result<model::ListAccountAliasesResponse> list_account_aliases(IamService& s, const core::RequestContext& ctx,
    model::ListAccountAliasesRequest req);
core::Result<model::ListAttachedGroupPoliciesResponse> list_attached_group_policies(IamService& s, const core::RequestContext& ctx,
    model::ListAttachedGroupPoliciesRequest req);
core::Result<model::ListAttachedRolePoliciesResponse> list_attached_role_policies(IamService& s, const core::RequestContext& ctx,
    model::ListAttachedRolePoliciesRequest req);
core::Result<model::ListAttachedUserPoliciesResponse> list_attached_user_policies(IamService& s, const core::RequestContext& ctx,
    model::ListAttachedUserPoliciesRequest req);
core::Result<model::ListEntitiesForPolicyResponse> list_entities_for_policy(IamService& s, const core::RequestContext& ctx,
    model::ListEntitiesForPolicyRequest req);
core::Result<model::ListInstanceProfileTagsResponse> list_instance_profile_tags(IamService& s, const core::RequestContext& ctx,
    model::ListInstanceProfileTagsRequest req);
core::Result<model::ListInstanceProfilesResponse> list_instance_profiles(IamService& s, const core::RequestContext& ctx,
    model::ListInstanceProfilesRequest req);
core::Result<model::ListInstanceProfilesForRoleResponse> list_instance_profiles_for_role(IamService& s, const core::RequestContext& ctx,
    model::ListInstanceProfilesForRoleRequest req);
core::Result<model::ListPoliciesResponse> list_policies(IamService& s, const core::RequestContext& ctx,
    model::ListPoliciesRequest req);
core::Result<model::ListPolicyTagsResponse> list_policy_tags(IamService& s, const core::RequestContext& ctx,
    model::ListPolicyTagsRequest req);
core::Result<model::ListPolicyVersionsResponse> list_policy_versions(IamService& s, const core::RequestContext& ctx,
    model::ListPolicyVersionsRequest req);
core::Result<model::ListRoleTagsResponse> list_role_tags(IamService& s, const core::RequestContext& ctx,
    model::ListRoleTagsRequest req);
core::Result<model::ListRolesResponse> list_roles(IamService& s, const core::RequestContext& ctx,
    model::ListRolesRequest req);
core::Result<model::ListUserTagsResponse> list_user_tags(IamService& s, const core::RequestContext& ctx,
    model::ListUserTagsRequest req);
core::Result<model::ListUsersResponse> list_users(IamService& s, const core::RequestContext& ctx,
    model::ListUsersRequest req);
core::Result<void> put_role_policy(IamService& s, const core::RequestContext& ctx,
    model::PutRolePolicyRequest req);
core::Result<void> remove_role_from_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::RemoveRoleFromInstanceProfileRequest req);
core::Result<void> set_default_policy_version(IamService& s, const core::RequestContext& ctx,
    model::SetDefaultPolicyVersionRequest req);
core::Result<void> tag_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::TagInstanceProfileRequest req);
core::Result<void> tag_policy(IamService& s, const core::RequestContext& ctx,
    model::TagPolicyRequest req);
core::Result<void> tag_role(IamService& s, const core::RequestContext& ctx,
    model::TagRoleRequest req);
core::Result<void> tag_user(IamService& s, const core::RequestContext& ctx,
    model::TagUserRequest req);
core::Result<void> untag_instance_profile(IamService& s, const core::RequestContext& ctx,
    model::UntagInstanceProfileRequest req);
core::Result<void> untag_policy(IamService& s, const core::RequestContext& ctx,
    model::UntagPolicyRequest req);
core::Result<void> untag_role(IamService& s, const core::RequestContext& ctx,
    model::UntagRoleRequest req);
core::Result<void> untag_user(IamService& s, const core::RequestContext& ctx,
    model::UntagUserRequest req);
core::Result<void> update_access_key(IamService& s, const core::RequestContext& ctx,
    model::UpdateAccessKeyRequest req);
core::Result<void> update_assume_role_policy(IamService& s, const core::RequestContext& ctx,
    model::UpdateAssumeRolePolicyRequest req);
core::Result<model::UpdateRoleResponse> update_role(IamService& s, const core::RequestContext& ctx,
    model::UpdateRoleRequest req);
core::Result<model::UpdateRoleDescriptionResponse> update_role_description(IamService& s, const core::RequestContext& ctx,
    model::UpdateRoleDescriptionRequest req);
core::Result<void> update_user(IamService& s, const core::RequestContext& ctx,
    model::UpdateUserRequest req);

}  // namespace service

namespace store {

core::Result<void> add_user_to_group(IamService& s, const core::RequestContext& ctx,
    model::AddUserToGroupRequest req);
core::Result<model::CreateGroupResponse> create_group(IamService& s, const core::RequestContext& ctx,
    model::CreateGroupRequest req);
core::Result<void> delete_group(IamService& s, const core::RequestContext& ctx,
    model::DeleteGroupRequest req);
core::Result<void> delete_group_policy(IamService& s, const core::RequestContext& ctx,
    model::DeleteGroupPolicyRequest req);
core::Result<model::GetGroupResponse> get_group(IamService& s, const core::RequestContext& ctx,
    model::GetGroupRequest req);
core::Result<model::GetGroupPolicyResponse> get_group_policy(IamService& s, const core::RequestContext& ctx,
    model::GetGroupPolicyRequest req);
core::Result<model::ListGroupPoliciesResponse> list_group_policies(IamService& s, const core::RequestContext& ctx,
    model::ListGroupPoliciesRequest req);
core::Result<model::ListGroupsResponse> list_groups(IamService& s, const core::RequestContext& ctx,
    model::ListGroupsRequest req);
core::Result<model::ListGroupsForUserResponse> list_groups_for_user(IamService& s, const core::RequestContext& ctx,
    model::ListGroupsForUserRequest req);
core::Result<void> put_group_policy(IamService& s, const core::RequestContext& ctx,
    model::PutGroupPolicyRequest req);
core::Result<void> remove_user_from_group(IamService& s, const core::RequestContext& ctx,
    model::RemoveUserFromGroupRequest req);
core::Result<void> update_group(IamService& s, const core::RequestContext& ctx,
    model::UpdateGroupRequest req);

}  // namespace store

}  // namespace velk::iam
