// IAM's operation table: the actions velk carries out, laid over a row for
// every operation of the model (generated), which reads its input (so a
// malformed request gets its 400) and answers 501.
#include "services/iam/operations.h"

#include "kit/entry.h"
#include "kit/runner.h"
#include "services/iam/actions.h"
#include "services/iam/generated_constraints.h"
#include "services/iam/generated_operations.h"
#include "services/iam/generated_tables.h"

namespace velk::iam::model {

namespace {

namespace kit = velk::kit;
namespace op = iam::service;
namespace groups = iam::store;

constexpr kit::QueryOptions kQuery{.xml_namespace = kRow.xml_namespace, .constraints = kConstraints};

constexpr kit::Operation<IamService> kRows[] = {
    kit::op<op::add_role_to_instance_profile>("AddRoleToInstanceProfile"),
    kit::op<groups::add_user_to_group>("AddUserToGroup"),
    kit::op<op::attach_group_policy>("AttachGroupPolicy"),
    kit::op<op::attach_role_policy>("AttachRolePolicy"),
    kit::op<op::attach_user_policy>("AttachUserPolicy"),
    kit::op<op::create_access_key>("CreateAccessKey"),
    kit::op<op::create_account_alias>("CreateAccountAlias"),
    kit::op<groups::create_group>("CreateGroup"),
    kit::op<op::create_instance_profile>("CreateInstanceProfile"),
    kit::op<op::create_policy>("CreatePolicy"),
    kit::op<op::create_policy_version>("CreatePolicyVersion"),
    kit::op<op::create_role>("CreateRole"),
    kit::op<op::create_user>("CreateUser"),
    kit::op<op::delete_access_key>("DeleteAccessKey", kit::frees),
    kit::op<op::delete_account_alias>("DeleteAccountAlias", kit::frees),
    kit::op<groups::delete_group>("DeleteGroup", kit::frees),
    kit::op<groups::delete_group_policy>("DeleteGroupPolicy", kit::frees),
    kit::op<op::delete_instance_profile>("DeleteInstanceProfile", kit::frees),
    kit::op<op::delete_policy>("DeletePolicy", kit::frees),
    kit::op<op::delete_policy_version>("DeletePolicyVersion", kit::frees),
    kit::op<op::delete_role>("DeleteRole", kit::frees),
    kit::op<op::delete_role_policy>("DeleteRolePolicy", kit::frees),
    kit::op<op::delete_user>("DeleteUser", kit::frees),
    kit::op<op::detach_group_policy>("DetachGroupPolicy", kit::frees),
    kit::op<op::detach_role_policy>("DetachRolePolicy", kit::frees),
    kit::op<op::detach_user_policy>("DetachUserPolicy", kit::frees),
    kit::op<op::get_access_key_last_used>("GetAccessKeyLastUsed"),
    kit::op<groups::get_group>("GetGroup"),
    kit::op<groups::get_group_policy>("GetGroupPolicy"),
    kit::op<op::get_instance_profile>("GetInstanceProfile"),
    kit::op<op::get_policy>("GetPolicy"),
    kit::op<op::get_policy_version>("GetPolicyVersion"),
    kit::op<op::get_role>("GetRole"),
    kit::op<op::get_user>("GetUser"),
    kit::op<op::list_access_keys>("ListAccessKeys"),
    kit::op<op::list_account_aliases>("ListAccountAliases"),
    kit::op<op::list_attached_group_policies>("ListAttachedGroupPolicies"),
    kit::op<op::list_attached_role_policies>("ListAttachedRolePolicies"),
    kit::op<op::list_attached_user_policies>("ListAttachedUserPolicies"),
    kit::op<op::list_entities_for_policy>("ListEntitiesForPolicy"),
    kit::op<groups::list_group_policies>("ListGroupPolicies"),
    kit::op<groups::list_groups>("ListGroups"),
    kit::op<groups::list_groups_for_user>("ListGroupsForUser"),
    kit::op<op::list_instance_profile_tags>("ListInstanceProfileTags"),
    kit::op<op::list_instance_profiles>("ListInstanceProfiles"),
    kit::op<op::list_instance_profiles_for_role>("ListInstanceProfilesForRole"),
    kit::op<op::list_policies>("ListPolicies"),
    kit::op<op::list_policy_tags>("ListPolicyTags"),
    kit::op<op::list_policy_versions>("ListPolicyVersions"),
    kit::op<op::list_role_tags>("ListRoleTags"),
    kit::op<op::list_roles>("ListRoles"),
    kit::op<op::list_user_tags>("ListUserTags"),
    kit::op<op::list_users>("ListUsers"),
    kit::op<groups::put_group_policy>("PutGroupPolicy"),
    kit::op<op::put_role_policy>("PutRolePolicy"),
    kit::op<op::remove_role_from_instance_profile>("RemoveRoleFromInstanceProfile", kit::frees),
    kit::op<groups::remove_user_from_group>("RemoveUserFromGroup", kit::frees),
    kit::op<op::set_default_policy_version>("SetDefaultPolicyVersion"),
    kit::op<op::tag_instance_profile>("TagInstanceProfile"),
    kit::op<op::tag_policy>("TagPolicy"),
    kit::op<op::tag_role>("TagRole"),
    kit::op<op::tag_user>("TagUser"),
    kit::op<op::untag_instance_profile>("UntagInstanceProfile", kit::frees),
    kit::op<op::untag_policy>("UntagPolicy", kit::frees),
    kit::op<op::untag_role>("UntagRole", kit::frees),
    kit::op<op::untag_user>("UntagUser", kit::frees),
    kit::op<op::update_access_key>("UpdateAccessKey"),
    kit::op<op::update_assume_role_policy>("UpdateAssumeRolePolicy"),
    kit::op<groups::update_group>("UpdateGroup"),
    kit::op<op::update_role>("UpdateRole"),
    kit::op<op::update_role_description>("UpdateRoleDescription"),
    kit::op<op::update_user>("UpdateUser"),
};
constexpr auto kOperations = kit::with_rows(model_operations<IamService>, kRows);

constexpr kit::Table<IamService> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace

const velk::kit::Entry<IamService>& entry() {
    static constexpr auto kEntry = velk::kit::query_entry<kTable, kQuery>();
    return kEntry;
}

}  // namespace velk::iam::model
