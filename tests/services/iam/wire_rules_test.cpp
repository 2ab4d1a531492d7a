// How IAM's generated records are read from awsQuery parameters and written
// as XML: members in byte order with the first fault winning, full-key
// MissingParameter, the i32 and boolean texts, lists ending at the first gap,
// keyed maps; and answers with children in byte order, every list written
// (empty ones as an empty element) and Tags always.
#include "services/iam/generated_tables.h"

#include "protocol/bind.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "protocol/query.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace velk;
namespace model = velk::iam::model;
namespace bind = protocol::bind;


namespace {

// The record read straight from the parameters (the entry's own path), as
// the JSON document of its fields, or "Code: message".
template <class R>
std::string read(std::string_view params) {
    auto r = velk::kit::detail::read_query_request<R>(protocol::query::parse_pairs(params));
    if (!r) return r.error().code + ": " + r.error().message;
    return protocol::json::write(bind::unbind(*r));
}

template <class R>
std::string write(const R& r) {
    return velk::kit::write_query_output(bind::shape_of<R>, bind::unbind(r));
}

std::string missing(std::string_view key) {
    return "MissingParameter: The request must contain the parameter " + std::string(key) + ".";
}

TEST(IamWireRead, MembersReadInByteOrderFirstFaultWins) {
    // MaxSessionDuration comes before RoleName.
    EXPECT_EQ(read<model::CreateRoleRequest>("AssumeRolePolicyDocument=%7B%7D&MaxSessionDuration=abc"),
              "InvalidParameterValue: Value 'abc' at 'MaxSessionDuration' is not a valid i32");
    EXPECT_EQ(read<model::CreateRoleRequest>("AssumeRolePolicyDocument=%7B%7D&MaxSessionDuration=5"), missing("RoleName"));
    EXPECT_EQ(read<model::CreateRoleRequest>("MaxSessionDuration=5"), missing("AssumeRolePolicyDocument"));
    EXPECT_EQ(read<model::CreatePolicyRequest>(""), missing("PolicyDocument"));
    EXPECT_EQ(read<model::CreatePolicyVersionRequest>(""), missing("PolicyArn"));
    EXPECT_EQ(read<model::GetPolicyVersionRequest>("PolicyArn=a"), missing("VersionId"));
}

TEST(IamWireRead, IntegerAndBooleanTexts) {
    struct Case {
        std::string_view value;
        bool ok;
    };
    for (const Case& c : {Case{"%2B5", true}, Case{"05", true}, Case{"-3", true}, Case{"2147483648", false},
                          Case{"5.0", false}, Case{"%205", false}, Case{"", false}, Case{"-", false}, Case{"1e3", false}}) {
        std::string got = read<model::ListUsersRequest>("MaxItems=" + std::string(c.value));
        EXPECT_EQ(got.starts_with("InvalidParameterValue: Value '"), !c.ok) << c.value << " -> " << got;
        if (!c.ok) {
            EXPECT_TRUE(got.ends_with("' at 'MaxItems' is not a valid i32")) << got;
        }
    }
    EXPECT_EQ(read<model::ListUsersRequest>("MaxItems=%2B5"), R"({"MaxItems":5})");
    EXPECT_EQ(read<model::CreatePolicyVersionRequest>("PolicyArn=a&PolicyDocument=d&SetAsDefault=TRUE"),
              "InvalidParameterValue: Value 'TRUE' at 'SetAsDefault' must be true or false");
    EXPECT_EQ(read<model::CreatePolicyVersionRequest>("PolicyArn=a&PolicyDocument=d&SetAsDefault=1"),
              "InvalidParameterValue: Value '1' at 'SetAsDefault' must be true or false");
}

TEST(IamWireRead, TagListsNameTheFullKey) {
    EXPECT_EQ(read<model::TagUserRequest>("UserName=u&Tags.member.1.Key=k"), missing("Tags.member.1.Value"));
    EXPECT_EQ(read<model::TagUserRequest>("UserName=u&Tags.member.1.Value=v"), missing("Tags.member.1.Key"));
    EXPECT_EQ(read<model::TagUserRequest>("UserName=u&Tags.member.1=x"), missing("Tags.member.1.Key"));
    EXPECT_EQ(read<model::TagUserRequest>("UserName=u"), missing("Tags"));
    // Tags comes before UserName, RoleName before Tags; a required list is
    // judged only after every member has been read.
    EXPECT_EQ(read<model::TagUserRequest>("Tags.member.1.Key=k"), missing("Tags.member.1.Value"));
    EXPECT_EQ(read<model::TagUserRequest>(""), missing("UserName"));
    EXPECT_EQ(read<model::TagRoleRequest>("Tags.member.1.Key=k"), missing("RoleName"));
    // A gap ends the list; a leading zero is another name.
    EXPECT_EQ(read<model::TagUserRequest>(
                  "UserName=u&Tags.member.1.Key=a&Tags.member.1.Value=&Tags.member.3.Key=c&Tags.member.3.Value=3"),
              R"({"Tags":[{"Key":"a","Value":""}],"UserName":"u"})");
    EXPECT_EQ(read<model::TagUserRequest>("UserName=u&Tags.member.01.Key=a&Tags.member.01.Value=1"), missing("Tags"));
    // A required list sent empty or out of order reads as absent.
    EXPECT_EQ(read<model::UntagUserRequest>("UserName=u&TagKeys.member.2=a"), missing("TagKeys"));
    EXPECT_EQ(read<model::UntagUserRequest>("UserName=u&TagKeys="), missing("TagKeys"));
    // An empty text satisfies a required member.
    EXPECT_EQ(read<model::DeleteGroupRequest>("GroupName="), R"({"GroupName":""})");
    // The query string's pair comes first and wins.
    EXPECT_EQ(read<model::GetUserRequest>("UserName=first&UserName=second"), R"({"UserName":"first"})");
}

TEST(IamWireRead, KeyedMapsOfTheAddedActions) {
    EXPECT_EQ(read<model::PutAccountPropertiesRequest>(
                  "Properties.entry.1.key=b&Properties.entry.1.value=1&Properties.entry.2.key=a&Properties.entry.2.value=2"),
              R"({"Properties":{"a":"2","b":"1"}})");
    EXPECT_EQ(read<model::PutAccountPropertiesRequest>("Properties.entry.1.key=b"), missing("Properties.entry.1.value"));
    // The first number without its key ends the map.
    EXPECT_EQ(read<model::PutAccountPropertiesRequest>("Properties.entry.2.key=b&Properties.entry.2.value=1"),
              R"({"Properties":{}})");
    EXPECT_EQ(read<model::AcquireRoleRequest>("ReplacementValues.entry.1.key=k"),
              missing("ReplacementValues.entry.1.value"));
    EXPECT_EQ(read<model::AcquireRoleRequest>("ReplacementValues.entry.1.key=k&ReplacementValues.entry.1.value.X=1"),
              missing("ReplacementValues.entry.1.value.Values"));
    EXPECT_EQ(read<model::AcquireRoleRequest>(
                  "ReplacementValues.entry.1.key=k&ReplacementValues.entry.1.value.Values.member.1=v"),
              missing("TemplateArn"));
    EXPECT_EQ(read<model::AcquireRoleRequest>(
                  "TemplateArn=t&TemplateMinorVersion=2&ReplacementValues.entry.1.key=k&"
                  "ReplacementValues.entry.1.value.Values.member.1=v"),
              R"({"ReplacementValues":{"k":{"Values":["v"]}},"TemplateArn":"t","TemplateMinorVersion":2})");
    EXPECT_EQ(read<model::GetRoleTemplateVersionRequest>("MinorVersion=x"),
              "InvalidParameterValue: Value 'x' at 'MinorVersion' is not a valid i32");
}

TEST(IamWireWrite, ChildrenInByteOrderTagsAlways) {
    model::User u;
    u.arn = "arn:aws:iam::123456789012:user/a&b";
    u.path = "/";
    u.user_id = "AIDAX";
    u.user_name = "a&b";
    model::GetUserResponse r;
    r.user = u;
    EXPECT_EQ(write(r), "<User><Arn>arn:aws:iam::123456789012:user/a&amp;b</Arn><CreateDate>1970-01-01T00:00:00Z"
                        "</CreateDate><Path>/</Path><Tags></Tags><UserId>AIDAX</UserId><UserName>a&amp;b</UserName>"
                        "</User>");
    model::GetGroupPolicyResponse p;
    p.group_name = "g";
    // A policy document goes out URL-encoded (RFC 3986), as AWS writes it and
    // every SDK decodes it; the other texts are only escaped.
    p.policy_document = "{\"a\":\"50%25 x+y/\xc3\xa9~\"}";
    p.policy_name = "n";
    EXPECT_EQ(write(p), "<GroupName>g</GroupName><PolicyDocument>%7B%22a%22%3A%2250%2525%20x%2By%2F%C3%A9~%22%7D"
                        "</PolicyDocument><PolicyName>n</PolicyName>");
}

TEST(IamWireWrite, EveryListWrittenEvenEmpty) {
    model::ListEntitiesForPolicyResponse e;
    e.is_truncated = false;
    EXPECT_EQ(write(e), "<IsTruncated>false</IsTruncated><PolicyGroups></PolicyGroups><PolicyRoles></PolicyRoles>"
                        "<PolicyUsers></PolicyUsers>");
    model::ListAttachedRolePoliciesResponse a;
    a.attached_policies.push_back({});
    a.attached_policies.push_back({.policy_arn = std::nullopt, .policy_name = "only"});
    a.is_truncated = false;
    EXPECT_EQ(write(a), "<AttachedPolicies><member></member><member><PolicyName>only</PolicyName></member>"
                        "</AttachedPolicies><IsTruncated>false</IsTruncated>");
    model::ListPolicyVersionsResponse v;
    v.is_truncated = true;
    v.marker = "1";
    EXPECT_EQ(write(v), "<IsTruncated>true</IsTruncated><Marker>1</Marker><Versions></Versions>");
    model::ListUsersResponse users;
    users.is_truncated = false;
    EXPECT_EQ(write(users), "<IsTruncated>false</IsTruncated><Users></Users>");
    model::InstanceProfile ip;
    model::GetInstanceProfileResponse gip;
    gip.instance_profile = ip;
    EXPECT_EQ(write(gip), "<InstanceProfile><Arn></Arn><CreateDate>1970-01-01T00:00:00Z</CreateDate>"
                          "<InstanceProfileId></InstanceProfileId><InstanceProfileName></InstanceProfileName>"
                          "<Path></Path><Roles></Roles><Tags></Tags></InstanceProfile>");
    // UpdateRole answers an empty result element.
    EXPECT_EQ(write(model::UpdateRoleResponse{}), "");
}

}  // namespace
