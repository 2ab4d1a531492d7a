#include "services/cloudformation/provision.h"

#include "protocol/json.h"
#include "services/cloudformation/resources.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <fmt/format.h>

namespace velk::cloudformation {
namespace {

using test_support::js;

// Answers calls from a script (by operation; an operation without one
// answers {}), and keeps "service:Operation input" of each call.
class FakeCaller : public ServiceCaller {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::deque<core::Result<bj::value>>> answers;

    void answer(const std::string& operation, core::Result<bj::value> r) { answers[operation].push_back(std::move(r)); }
    void fail(const std::string& operation, std::string code, std::uint16_t status = 400) {
        answer(operation, core::fail(core::AwsError::sender_owned(status, code, "it failed")));
    }

    core::Result<bj::value> call(const core::RequestContext&, std::string_view service, std::string_view operation,
                                 bj::value input) override {
        calls.push_back(std::string(service) + ":" + std::string(operation) + " " + protocol::json::write(input));
        auto& queue = answers[std::string(operation)];
        if (queue.empty()) return bj::value(bj::object());
        auto r = std::move(queue.front());
        queue.pop_front();
        return r;
    }
};

constexpr std::string_view kUuid = "0123abcd-ef45-4678-9abc-def012345678";

class Provision : public ::testing::Test {
protected:
    FakeCaller caller;
    core::RequestContext ctx;
    void SetUp() override {
        ctx.account_id = "123456789012";
        ctx.region = "eu-west-1";
    }
    core::Result<Resource> create(std::string_view type, std::string_view props, std::string_view id = "R") {
        return resources::create_resource(caller, ctx, "s", id, type, js(props), kUuid);
    }
    static std::string attrs(const Resource& r) {
        bj::object o;
        for (const auto& [k, v] : r.attributes) o[k] = v;
        return protocol::json::write(bj::value(std::move(o)));
    }
};

TEST_F(Provision, QueueChecksThenCreates) {
    caller.fail("GetQueueUrl", "AWS.SimpleQueueService.NonExistentQueue");
    auto r = create("AWS::SQS::Queue",
                    R"({"VisibilityTimeout":45,"RedrivePolicy":{"maxReceiveCount":3,"deadLetterTargetArn":"a"},"FifoQueue":true,"Tags":[]})",
                    "Q");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(caller.calls,
              (std::vector<std::string>{
                  R"(sqs:GetQueueUrl {"QueueName":"s-Q-0123abcd-ef4.fifo"})",
                  R"(sqs:CreateQueue {"Attributes":{"FifoQueue":"true","RedrivePolicy":"{\"deadLetterTargetArn\":\"a\",\"maxReceiveCount\":3}","VisibilityTimeout":"45"},"QueueName":"s-Q-0123abcd-ef4.fifo"})"}));
    EXPECT_EQ(r->physical_id, "https://sqs.eu-west-1.amazonaws.com/123456789012/s-Q-0123abcd-ef4.fifo");
    EXPECT_EQ(attrs(*r), R"({"Arn":"arn:aws:sqs:eu-west-1:123456789012:s-Q-0123abcd-ef4.fifo","QueueName":"s-Q-0123abcd-ef4.fifo"})");
    EXPECT_EQ(r->status, "CREATE_IN_PROGRESS");
    EXPECT_EQ(r->deletion_policy, "Delete");

    // The URL the queue service answered is the one a client can call.
    caller.fail("GetQueueUrl", "AWS.SimpleQueueService.NonExistentQueue");
    caller.answer("CreateQueue", bj::value(bj::object{{"QueueUrl", "http://localhost:4566/123456789012/named"}}));
    auto local = create("AWS::SQS::Queue", R"({"QueueName":"named"})", "Q");
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(local->physical_id, "http://localhost:4566/123456789012/named");

    FakeCaller existing;
    auto dup = resources::create_resource(existing, ctx, "s", "Q", "AWS::SQS::Queue", js(R"({"QueueName":"x"})"), kUuid);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "Queue x already exists");
    EXPECT_EQ(existing.calls.size(), 1u);
}

TEST_F(Provision, BucketInARegion) {
    caller.fail("HeadBucket", "NotFound", 404);
    auto r = create("AWS::S3::Bucket", "{}", "My_Bucket");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(caller.calls[1], R"(s3:CreateBucket {"Bucket":"s-my-bucket-0123abcd-ef4","CreateBucketConfiguration":{"LocationConstraint":"eu-west-1"}})");
    EXPECT_EQ(attrs(*r),
              R"({"Arn":"arn:aws:s3:::s-my-bucket-0123abcd-ef4","DomainName":"s-my-bucket-0123abcd-ef4.s3.amazonaws.com",)"
              R"("DualStackDomainName":"s-my-bucket-0123abcd-ef4.s3.dualstack.eu-west-1.amazonaws.com",)"
              R"("RegionalDomainName":"s-my-bucket-0123abcd-ef4.s3.eu-west-1.amazonaws.com",)"
              R"("WebsiteURL":"http://s-my-bucket-0123abcd-ef4.s3-website.eu-west-1.amazonaws.com"})");
    ctx.region = "us-east-1";
    FakeCaller east;
    east.fail("HeadBucket", "NotFound", 404);
    ASSERT_TRUE(resources::create_resource(east, ctx, "s", "B", "AWS::S3::Bucket", js(R"({"BucketName":123})"), kUuid));
    EXPECT_EQ(east.calls[1], R"(s3:CreateBucket {"Bucket":"123"})");
    FakeCaller taken;
    auto dup = resources::create_resource(taken, ctx, "s", "B", "AWS::S3::Bucket", js(R"({"BucketName":"b"})"), kUuid);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "Bucket b already exists");
}

TEST_F(Provision, TopicOnlyNotFoundLetsCreationOn) {
    caller.fail("GetTopicAttributes", "NotFound", 404);
    caller.answer("CreateTopic", js(R"({"TopicArn":"arn:aws:sns:eu-west-1:123456789012:t"})"));
    auto r = create("AWS::SNS::Topic", R"({"TopicName":"t","DisplayName":"d","Subscription":[],"Tags":[]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(caller.calls[0], R"(sns:GetTopicAttributes {"TopicArn":"arn:aws:sns:eu-west-1:123456789012:t"})");
    EXPECT_EQ(caller.calls[1], R"(sns:CreateTopic {"Attributes":{"DisplayName":"d"},"Name":"t"})");
    EXPECT_EQ(r->physical_id, "arn:aws:sns:eu-west-1:123456789012:t");

    FakeCaller other;
    other.fail("GetTopicAttributes", "AuthorizationError", 403);
    auto refused = resources::create_resource(other, ctx, "s", "T", "AWS::SNS::Topic", js("{}"), kUuid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "AuthorizationError");
    EXPECT_EQ(other.calls.size(), 1u);

    FakeCaller no_arn;
    no_arn.fail("GetTopicAttributes", "NotFound", 404);
    auto missing = resources::create_resource(no_arn, ctx, "s", "T", "AWS::SNS::Topic", js("{}"), kUuid);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 500);
    EXPECT_EQ(missing.error().message, "Missing TopicArn in resource response");
}

TEST_F(Provision, RoleAndPolicy) {
    caller.answer("CreateRole", js(R"({"Role":{"Arn":"arn:role","RoleId":"AROA1"}})"));
    auto r = create("AWS::IAM::Role",
                    R"({"AssumeRolePolicyDocument":{"Version":"2012-10-17","Statement":[]},"MaxSessionDuration":"7200","Path":"/p/","Tags":[{"Key":"a","Value":"1"}],"ManagedPolicyArns":["x"]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(caller.calls[0],
              R"(iam:CreateRole {"AssumeRolePolicyDocument":"{\"Statement\":[],\"Version\":\"2012-10-17\"}","MaxSessionDuration":7200,"Path":"/p/","RoleName":"s-R-0123abcd-ef4","Tags":[{"Key":"a","Value":"1"}]})");
    EXPECT_EQ(attrs(*r), R"({"Arn":"arn:role","RoleId":"AROA1"})");
    EXPECT_EQ(r->physical_id, "s-R-0123abcd-ef4");

    FakeCaller half;
    half.answer("CreateRole", js(R"({"Role":{"Arn":"arn:role"}})"));
    auto missing = resources::create_resource(half, ctx, "s", "R", "AWS::IAM::Role", js(R"({"AssumeRolePolicyDocument":"x"})"), kUuid);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Missing RoleId in resource response");

    FakeCaller none;
    auto policy = resources::create_resource(none, ctx, "s", "P", "AWS::IAM::Policy",
                                             js(R"({"PolicyName":"pol","PolicyDocument":{},"Roles":["r"]})"), kUuid);
    ASSERT_TRUE(policy);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_EQ(policy->physical_id, "pol");
    EXPECT_TRUE(policy->attributes.empty());
}

TEST_F(Provision, TableStreamAndFunction) {
    caller.answer("CreateTable", js(R"({"TableDescription":{"TableArn":"arn:t"}})"));
    auto t = create("AWS::DynamoDB::Table",
                    R"({"TableName":"given","KeySchema":[],"TimeToLiveSpecification":{"Enabled":true},"PointInTimeRecoverySpecification":{},)"
                    R"("StreamSpecification":{"StreamViewType":"NEW_IMAGE"},"SSESpecification":{"SSEEnabled":"true"},)"
                    R"("ProvisionedThroughput":{"ReadCapacityUnits":"5","WriteCapacityUnits":2},"Tags":[{"Key":"k","Value":"v"}]})");
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(caller.calls[0],
              R"(dynamodb:CreateTable {"KeySchema":[],"ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":2},)"
              R"("SSESpecification":{"Enabled":true},"StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_IMAGE"},)"
              R"("TableName":"given","Tags":[{"Key":"k","Value":"v"}]})");
    EXPECT_EQ(attrs(*t), R"({"Arn":"arn:t"})");
    FakeCaller bare;
    auto t2 = resources::create_resource(bare, ctx, "s", "T", "AWS::DynamoDB::Table", js("{}"), kUuid);
    ASSERT_TRUE(t2);
    EXPECT_EQ(attrs(*t2), R"({"Arn":null})");

    FakeCaller streams;
    ASSERT_TRUE(resources::create_resource(streams, ctx, "s", "K", "AWS::Kinesis::Stream", js("{}"), kUuid));
    ASSERT_TRUE(resources::create_resource(streams, ctx, "s", "K", "AWS::Kinesis::Stream",
                                           js(R"({"Name":"n","StreamModeDetails":{"StreamMode":"ON_DEMAND"},"ShardCount":4})"), kUuid));
    ASSERT_TRUE(resources::create_resource(streams, ctx, "s", "K", "AWS::Kinesis::Stream", js(R"({"Name":"m","ShardCount":"3"})"), kUuid));
    EXPECT_EQ(streams.calls,
              (std::vector<std::string>{
                  R"(kinesis:CreateStream {"ShardCount":1,"StreamModeDetails":{"StreamMode":"PROVISIONED"},"StreamName":"s-K-0123abcd-ef4"})",
                  R"(kinesis:CreateStream {"StreamModeDetails":{"StreamMode":"ON_DEMAND"},"StreamName":"n"})",
                  R"(kinesis:CreateStream {"ShardCount":3,"StreamModeDetails":{"StreamMode":"PROVISIONED"},"StreamName":"m"})"}));

    FakeCaller lambda;
    lambda.answer("CreateFunction", js(R"({"FunctionArn":"arn:aws:lambda:eu-west-1:123456789012:function:f"})"));
    auto f = resources::create_resource(
        lambda, ctx, "s", "F", "AWS::Lambda::Function",
        js(R"({"FunctionName":"f","Code":{"ZipFile":"hi"},"Timeout":"30","Tags":[{"Key":"b","Value":2},{"Key":"a","Value":"x"}]})"), kUuid);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(lambda.calls[0],
              R"(lambda:CreateFunction {"Code":{"ZipFile":"aGk="},"FunctionName":"f","Tags":{"a":"x","b":"2"},"Timeout":30})");
    EXPECT_EQ(f->physical_id, "f");
    EXPECT_EQ(attrs(*f), R"({"Arn":"arn:aws:lambda:eu-west-1:123456789012:function:f","Name":"f","Version":"$LATEST"})");
    FakeCaller no_code;
    auto bad = resources::create_resource(no_code, ctx, "s", "F", "AWS::Lambda::Function", js(R"({"Code":"x"})"), kUuid);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "AWS::Lambda::Function requires Code");
    EXPECT_TRUE(no_code.calls.empty());
    FakeCaller no_arn;
    auto omitted = resources::create_resource(no_arn, ctx, "s", "F", "AWS::Lambda::Function", js(R"({"Code":{}})"), kUuid);
    ASSERT_FALSE(omitted);
    EXPECT_EQ(omitted.error().message, "CreateFunction omitted FunctionArn");
}

TEST_F(Provision, NestedStackAndRefusals) {
    auto nested = create("AWS::CloudFormation::Stack", R"({"TemplateURL":"s3://b/k"})", "ChildStackWithAVeryLongLogicalId");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->name, "s-ChildStackWithAVeryLongL-0123abcd-ef4");
    EXPECT_EQ(nested->physical_id, nested->name);
    EXPECT_TRUE(caller.calls.empty());
    auto unknown = create("AWS::EC2::Instance", "{}");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unsupported resource type: AWS::EC2::Instance");
    auto bad_name = create("AWS::SQS::Queue", R"({"QueueName":[]})");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().message, "Expected a scalar value");
}

Resource stored_record(std::string_view type, std::string_view props) {
    Resource r;
    r.resource_type = type;
    r.name = "n";
    r.physical_id = "p";
    r.properties = js(props);
    return r;
}

TEST_F(Provision, Deletion) {
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::IAM::Role", R"({"ManagedPolicyArns":["a",5,"b"]})")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::IAM::Policy", R"({"Roles":["r1","r2"]})")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::IAM::Policy", R"({})")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::S3::Bucket", "{}")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::SQS::Queue", "{}")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::SNS::Topic", "{}")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::DynamoDB::Table", "{}")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::Kinesis::Stream", "{}")));
    ASSERT_TRUE(resources::delete_resource(caller, ctx, stored_record("AWS::Lambda::Function", "{}")));
    EXPECT_EQ(caller.calls, (std::vector<std::string>{
                                R"(iam:DetachRolePolicy {"PolicyArn":"a","RoleName":"n"})",
                                R"(iam:DetachRolePolicy {"PolicyArn":"b","RoleName":"n"})",
                                R"(iam:DeleteRole {"RoleName":"n"})",
                                R"(iam:DeleteRolePolicy {"PolicyName":"n","RoleName":"r1"})",
                                R"(iam:DeleteRolePolicy {"PolicyName":"n","RoleName":"r2"})",
                                R"(s3:DeleteBucket {"Bucket":"n"})",
                                R"(sqs:DeleteQueue {"QueueUrl":"p"})",
                                R"(sns:DeleteTopic {"TopicArn":"p"})",
                                R"(dynamodb:DeleteTable {"TableName":"n"})",
                                R"(kinesis:DeleteStream {"StreamName":"n"})",
                                R"(lambda:DeleteFunction {"FunctionName":"n"})"}));
    auto stack = resources::delete_resource(caller, ctx, stored_record("AWS::CloudFormation::Stack", "{}"));
    ASSERT_FALSE(stack);
    EXPECT_EQ(stack.error().message, "Unsupported resource type");
}

TEST_F(Provision, DeletionOfWhatIsAlreadyGone) {
    const std::pair<std::string_view, std::string_view> gone[] = {
        {"AWS::S3::Bucket", "NoSuchBucket"},
        {"AWS::SQS::Queue", "QueueDoesNotExist"},
        {"AWS::SQS::Queue", "AWS.SimpleQueueService.NonExistentQueue"},
        {"AWS::DynamoDB::Table", "ResourceNotFoundException"},
        {"AWS::Kinesis::Stream", "ResourceNotFoundException"},
        {"AWS::Lambda::Function", "ResourceNotFoundException"},
        {"AWS::SNS::Topic", "NotFound"},
        {"AWS::IAM::Role", "NoSuchEntity"},
    };
    for (const auto& [type, code] : gone) {
        FakeCaller c;
        for (auto op : {"DeleteBucket", "DeleteQueue", "DeleteTable", "DeleteStream", "DeleteFunction", "DeleteTopic", "DeleteRole"})
            c.fail(op, std::string(code), 404);
        EXPECT_TRUE(resources::delete_resource(c, ctx, stored_record(type, "{}"))) << type << " " << code;
    }
    // A mistyped managed-policy ARN was never attached: the role still goes.
    FakeCaller typo;
    typo.fail("DetachRolePolicy", "NoSuchEntity", 404);
    ASSERT_TRUE(resources::delete_resource(typo, ctx, stored_record("AWS::IAM::Role", R"({"ManagedPolicyArns":["arn:typo"]})")));
    EXPECT_EQ(typo.calls.back(), R"(iam:DeleteRole {"RoleName":"n"})");
    // Other errors end the deletion there.
    FakeCaller conflict;
    conflict.fail("DetachRolePolicy", "ServiceFailure", 500);
    auto r = resources::delete_resource(conflict, ctx, stored_record("AWS::IAM::Role", R"({"ManagedPolicyArns":["a","b"]})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "ServiceFailure");
    EXPECT_EQ(conflict.calls.size(), 1u);
    FakeCaller full;
    full.fail("DeleteBucket", "BucketNotEmpty", 409);
    auto not_empty = resources::delete_resource(full, ctx, stored_record("AWS::S3::Bucket", "{}"));
    ASSERT_FALSE(not_empty);
    EXPECT_EQ(not_empty.error().code, "BucketNotEmpty");
    EXPECT_EQ(not_empty.error().status, 409);
}


class Updating : public Provision {
protected:
    Resource existing(std::string_view type, std::string_view stored) {
        Resource r;
        r.resource_type = type;
        r.name = "n";
        r.physical_id = "p";
        r.properties = js(stored);
        r.attributes["Arn"] = "arn:x";
        return r;
    }
    // Runs the update and gives the calls made, or the error after them.
    std::vector<std::string> run(Resource& r, std::string_view props, resources::UpdateMode mode,
                                 const bj::value* baseline = nullptr) {
        caller.calls.clear();
        auto result = resources::update_resource(caller, ctx, r, js(props), mode, baseline);
        auto calls = caller.calls;
        if (!result) calls.push_back("error: " + result.error().message);
        return calls;
    }
    static constexpr auto kUpdate = resources::UpdateMode::update;
    static constexpr auto kConfigure = resources::UpdateMode::configure;
};

TEST_F(Updating, Roles) {
    auto role = existing("AWS::IAM::Role", R"({"ManagedPolicyArns":["A","B"],"Description":"d","Tags":[{"Key":"j","Value":"1"},{"Key":"k","Value":"1"}]})");
    EXPECT_EQ(run(role, R"({"ManagedPolicyArns":["B","C"],"Description":"d","Tags":[{"Key":"j","Value":"1"},{"Key":"k","Value":"1"}]})", kUpdate),
              (std::vector<std::string>{R"(iam:DetachRolePolicy {"PolicyArn":"A","RoleName":"n"})",
                                        R"(iam:AttachRolePolicy {"PolicyArn":"C","RoleName":"n"})"}));
    EXPECT_EQ(run(role, R"({"ManagedPolicyArns":["B","C"],"Tags":[{"Key":"k","Value":"2"}],"AssumeRolePolicyDocument":{"a":1}})", kUpdate),
              (std::vector<std::string>{R"(iam:UpdateAssumeRolePolicy {"PolicyDocument":"{\"a\":1}","RoleName":"n"})",
                                        R"(iam:UpdateRoleDescription {"Description":"","RoleName":"n"})",
                                        R"(iam:UntagRole {"RoleName":"n","TagKeys":["j"]})",
                                        R"(iam:TagRole {"RoleName":"n","Tags":[{"Key":"k","Value":"2"}]})"}));
    auto fresh = existing("AWS::IAM::Role", R"({"ManagedPolicyArns":["A","B"],"Tags":[{"Key":"k","Value":"1"}]})");
    EXPECT_EQ(run(fresh, R"({"ManagedPolicyArns":["A","B"],"Tags":[{"Key":"k","Value":"1"}]})", kConfigure),
              (std::vector<std::string>{R"(iam:AttachRolePolicy {"PolicyArn":"A","RoleName":"n"})",
                                        R"(iam:AttachRolePolicy {"PolicyArn":"B","RoleName":"n"})"}));
}

TEST_F(Updating, PoliciesAndFunctions) {
    auto policy = existing("AWS::IAM::Policy", R"({"PolicyDocument":{"S":1},"Roles":["r1","r2"]})");
    EXPECT_EQ(run(policy, R"({"PolicyDocument":{"S":1},"Roles":["r2","r3"]})", kUpdate),
              (std::vector<std::string>{R"(iam:DeleteRolePolicy {"PolicyName":"n","RoleName":"r1"})",
                                        R"(iam:PutRolePolicy {"PolicyDocument":"{\"S\":1}","PolicyName":"n","RoleName":"r2"})",
                                        R"(iam:PutRolePolicy {"PolicyDocument":"{\"S\":1}","PolicyName":"n","RoleName":"r3"})"}));
    EXPECT_EQ(run(policy, R"({"PolicyDocument":{},"Roles":[]})", kUpdate),
              std::vector<std::string>{"error: AWS::IAM::Policy requires at least one role"});
    EXPECT_EQ(run(policy, R"({"PolicyDocument":{},"Roles":"r"})", kUpdate),
              std::vector<std::string>{"error: AWS::IAM::Policy requires Roles"});
    auto function = existing("AWS::Lambda::Function", R"({"Code":{},"Timeout":3})");
    EXPECT_EQ(run(function, R"({"Code":{},"Timeout":4})", kUpdate),
              std::vector<std::string>{"error: Updating AWS::Lambda::Function configuration is not supported"});
    EXPECT_EQ(function.properties, js(R"({"Code":{},"Timeout":3})"));
    // The rollback of that refusal asks for what the function has: no call, no error.
    EXPECT_EQ(run(function, R"({"Code":{},"Timeout":3})", kUpdate), std::vector<std::string>{});
    EXPECT_EQ(run(function, R"({"Code":{},"Timeout":4})", kConfigure), std::vector<std::string>{});
    EXPECT_EQ(function.properties, js(R"({"Code":{},"Timeout":4})"));
    auto nested = existing("AWS::CloudFormation::Stack", "{}");
    EXPECT_EQ(run(nested, "{}", kUpdate), std::vector<std::string>{"error: Unsupported resource type"});
}

TEST_F(Updating, Buckets) {
    auto bucket = existing("AWS::S3::Bucket",
                           R"({"VersioningConfiguration":{"Status":"Enabled"},"BucketEncryption":{"ServerSideEncryptionConfiguration":[{"ServerSideEncryptionByDefault":{"SSEAlgorithm":"AES256"}}]},"PublicAccessBlockConfiguration":{"BlockPublicAcls":true},"Tags":[{"Key":"a","Value":"1"}]})");
    EXPECT_EQ(run(bucket, R"({"VersioningConfiguration":{"Status":"Enabled"},"BucketEncryption":{"ServerSideEncryptionConfiguration":[{"ServerSideEncryptionByDefault":{"SSEAlgorithm":"AES256"},"BucketKeyEnabled":"true"},{}]},"PublicAccessBlockConfiguration":{"BlockPublicAcls":"true"},"Tags":[{"Key":"a","Value":"2"}]})", kUpdate),
              (std::vector<std::string>{
                  R"(s3:PutBucketEncryption {"Bucket":"n","ServerSideEncryptionConfiguration":{"Rules":[{"ApplyServerSideEncryptionByDefault":{"SSEAlgorithm":"AES256"},"BucketKeyEnabled":true},{}]}})",
                  R"(s3:PutBucketVersioning {"Bucket":"n","VersioningConfiguration":{"Status":"Enabled"}})",
                  R"(s3:PutPublicAccessBlock {"Bucket":"n","PublicAccessBlockConfiguration":{"BlockPublicAcls":true}})",
                  R"(s3:PutBucketTagging {"Bucket":"n","Tagging":{"TagSet":[{"Key":"a","Value":"2"}]}})"}));
    EXPECT_EQ(run(bucket, "{}", kUpdate),
              (std::vector<std::string>{R"(s3:DeleteBucketEncryption {"Bucket":"n"})",
                                        R"(s3:PutBucketVersioning {"Bucket":"n","VersioningConfiguration":{"Status":"Suspended"}})",
                                        R"(s3:DeletePublicAccessBlock {"Bucket":"n"})",
                                        R"(s3:DeleteBucketTagging {"Bucket":"n"})"}));
    EXPECT_EQ(run(bucket, "{}", kUpdate), std::vector<std::string>{});
    EXPECT_EQ(run(bucket, R"({"BucketEncryption":{"ServerSideEncryptionConfiguration":{"a":1}},"Tags":[{"Key":"a","Value":"1"}]})", kUpdate),
              std::vector<std::string>{"error: BucketEncryption requires ServerSideEncryptionConfiguration"});
}

TEST_F(Updating, Queues) {
    auto queue = existing("AWS::SQS::Queue", R"({"VisibilityTimeout":60,"DelaySeconds":5,"MaximumMessageSize":1024,"Tags":[{"Key":"a","Value":"1"},{"Key":"b","Value":"1"}]})");
    EXPECT_EQ(run(queue, R"({"MaximumMessageSize":2048,"Tags":[{"Key":"b","Value":"2"}]})", kUpdate),
              (std::vector<std::string>{
                  R"(sqs:SetQueueAttributes {"Attributes":{"DelaySeconds":"0","MaximumMessageSize":"2048","VisibilityTimeout":"30"},"QueueUrl":"p"})",
                  R"(sqs:UntagQueue {"QueueUrl":"p","TagKeys":["a"]})",
                  R"(sqs:TagQueue {"QueueUrl":"p","Tags":{"b":"2"}})"}));
    auto odd = existing("AWS::SQS::Queue", R"({"Unknown":1,"DelaySeconds":1})");
    EXPECT_EQ(run(odd, "{}", kUpdate), std::vector<std::string>{"error: Removing queue property Unknown is not supported"});
    auto fresh = existing("AWS::SQS::Queue", R"({"DelaySeconds":1,"Tags":[{"Key":"a","Value":"1"}]})");
    EXPECT_EQ(run(fresh, R"({"DelaySeconds":1,"Tags":[{"Key":"a","Value":"1"}]})", kConfigure),
              std::vector<std::string>{R"(sqs:TagQueue {"QueueUrl":"p","Tags":{"a":"1"}})"});
}

TEST_F(Updating, Topics) {
    auto topic = existing("AWS::SNS::Topic", "{}");
    caller.answer("Subscribe", js(R"({"SubscriptionArn":"sub-1"})"));
    caller.answer("Subscribe", js(R"({"SubscriptionArn":"sub-2"})"));
    EXPECT_EQ(run(topic, R"({"DisplayName":"d","KmsMasterKeyId":"k","FifoTopic":true,"Subscription":[{"Protocol":"sqs","Endpoint":"q1"},{"Protocol":"sqs","Endpoint":"q2"}]})", kConfigure),
              (std::vector<std::string>{
                  R"(sns:SetTopicAttributes {"AttributeName":"DisplayName","AttributeValue":"d","TopicArn":"p"})",
                  R"(sns:SetTopicAttributes {"AttributeName":"KmsMasterKeyId","AttributeValue":"k","TopicArn":"p"})",
                  R"(sns:Subscribe {"Endpoint":"q1","Protocol":"sqs","ReturnSubscriptionArn":true,"TopicArn":"p"})",
                  R"(sns:Subscribe {"Endpoint":"q2","Protocol":"sqs","ReturnSubscriptionArn":true,"TopicArn":"p"})"}));
    EXPECT_EQ(topic.subscriptions, (std::vector<std::string>{"sub-1", "sub-2"}));

    // Only tags change: the subscriptions stay.
    EXPECT_EQ(run(topic, R"({"KmsMasterKeyId":"k","FifoTopic":true,"Subscription":[{"Protocol":"sqs","Endpoint":"q1"},{"Protocol":"sqs","Endpoint":"q2"}],"Tags":[{"Key":"t","Value":"1"}]})", kUpdate),
              (std::vector<std::string>{
                  R"(sns:SetTopicAttributes {"AttributeName":"DisplayName","AttributeValue":"","TopicArn":"p"})",
                  R"(sns:SetTopicAttributes {"AttributeName":"KmsMasterKeyId","AttributeValue":"k","TopicArn":"p"})",
                  R"(sns:TagResource {"ResourceArn":"p","Tags":[{"Key":"t","Value":"1"}]})"}));
    EXPECT_EQ(topic.subscriptions, (std::vector<std::string>{"sub-1", "sub-2"}));

    // [s1, s2] to [s2]: both go, last first, then s2 comes back.
    caller.answer("Subscribe", js(R"({"SubscriptionArn":"sub-3"})"));
    auto replaced = run(topic, R"({"FifoTopic":true,"Subscription":[{"Protocol":"sqs","Endpoint":"q2"}]})", kUpdate);
    ASSERT_EQ(replaced.size(), 5u);
    EXPECT_EQ(replaced[2], R"(sns:Unsubscribe {"SubscriptionArn":"sub-2"})");
    EXPECT_EQ(replaced[3], R"(sns:Unsubscribe {"SubscriptionArn":"sub-1"})");
    EXPECT_EQ(replaced[4], R"(sns:Subscribe {"Endpoint":"q2","Protocol":"sqs","ReturnSubscriptionArn":true,"TopicArn":"p"})");
    EXPECT_EQ(topic.subscriptions, std::vector<std::string>{"sub-3"});

    auto fifo = existing("AWS::SNS::Topic", R"({"FifoTopic":true})");
    EXPECT_EQ(run(fifo, R"({"FifoTopic":true,"Subscription":{}})", kUpdate), std::vector<std::string>{"error: Subscription must be a list"});
    auto odd = existing("AWS::SNS::Topic", R"({"Policy":"x"})");
    EXPECT_EQ(run(odd, "{}", kUpdate), std::vector<std::string>{"error: Removing topic property Policy is not supported"});
}

TEST_F(Updating, RollbackReappliesWhatAFailedUpdateChanged) {
    auto topic = existing("AWS::SNS::Topic", R"({"Subscription":[{"Protocol":"sqs","Endpoint":"old"}]})");
    topic.subscriptions = {"sub-old"};
    // The update removes the old subscription, then the new one is refused.
    caller.fail("Subscribe", "InvalidParameter");
    auto failed = run(topic, R"({"Subscription":[{"Protocol":"sqs","Endpoint":"new"}]})", kUpdate);
    EXPECT_EQ(failed.back(), "error: it failed");
    EXPECT_TRUE(topic.subscriptions.empty());
    EXPECT_EQ(topic.properties, js(R"({"Subscription":[{"Protocol":"sqs","Endpoint":"old"}]})"));
    // Compared with its own unchanged properties, the rollback would send
    // nothing; compared with what the failed update tried, it restores.
    auto attempted = js(R"({"Subscription":[{"Protocol":"sqs","Endpoint":"new"}]})");
    caller.answer("Subscribe", js(R"({"SubscriptionArn":"sub-again"})"));
    // An undo reads the topic first.
    EXPECT_EQ(run(topic, R"({"Subscription":[{"Protocol":"sqs","Endpoint":"old"}]})", kUpdate, &attempted),
              (std::vector<std::string>{R"(sns:GetTopicAttributes {"TopicArn":"p"})",
                                        R"(sns:Subscribe {"Endpoint":"old","Protocol":"sqs","ReturnSubscriptionArn":true,"TopicArn":"p"})"}));
    EXPECT_EQ(topic.subscriptions, std::vector<std::string>{"sub-again"});
}

TEST_F(Updating, Tables) {
    auto table = existing("AWS::DynamoDB::Table",
                          R"({"BillingMode":"PROVISIONED","ProvisionedThroughput":{"ReadCapacityUnits":1,"WriteCapacityUnits":1},"StreamSpecification":{"StreamViewType":"KEYS_ONLY"},"TimeToLiveSpecification":{"AttributeName":"t","Enabled":true}})");
    EXPECT_EQ(run(table, R"({"BillingMode":"PAY_PER_REQUEST","ProvisionedThroughput":{"ReadCapacityUnits":"5","WriteCapacityUnits":5},"StreamSpecification":{"StreamViewType":"KEYS_ONLY"},"TimeToLiveSpecification":{"AttributeName":"t","Enabled":"true"}})", kUpdate),
              (std::vector<std::string>{
                  R"(dynamodb:UpdateTable {"BillingMode":"PAY_PER_REQUEST","ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":5},"TableName":"n"})",
                  R"(dynamodb:UpdateTimeToLive {"TableName":"n","TimeToLiveSpecification":{"AttributeName":"t","Enabled":true}})"}));
    EXPECT_EQ(run(table, R"({"BillingMode":"PAY_PER_REQUEST","StreamSpecification":{"StreamViewType":"NEW_IMAGE"},"TimeToLiveSpecification":{"AttributeName":"t","Enabled":"true"}})", kUpdate),
              std::vector<std::string>{"error: Removing DynamoDB property ProvisionedThroughput is not supported"});
    auto fresh = existing("AWS::DynamoDB::Table", "{}");
    EXPECT_EQ(run(fresh, R"({"StreamSpecification":{"StreamViewType":"NEW_IMAGE"},"Tags":[{"Key":"a","Value":"1"}],"TimeToLiveSpecification":{"AttributeName":"t","Enabled":true},"PointInTimeRecoverySpecification":{"PointInTimeRecoveryEnabled":true}})", kConfigure),
              (std::vector<std::string>{
                  R"(dynamodb:UpdateTimeToLive {"TableName":"n","TimeToLiveSpecification":{"AttributeName":"t","Enabled":true}})",
                  R"(dynamodb:UpdateContinuousBackups {"PointInTimeRecoverySpecification":{"PointInTimeRecoveryEnabled":true},"TableName":"n"})"}));
    EXPECT_EQ(run(fresh, R"({"StreamSpecification":{"StreamViewType":"NEW_IMAGE"},"Tags":[{"Key":"b","Value":"1"}],"TimeToLiveSpecification":{"AttributeName":"t","Enabled":true}})", kUpdate),
              (std::vector<std::string>{
                  R"(dynamodb:UntagResource {"ResourceArn":"arn:x","TagKeys":["a"]})",
                  R"(dynamodb:TagResource {"ResourceArn":"arn:x","Tags":[{"Key":"b","Value":"1"}]})",
                  "error: Removing DynamoDB property PointInTimeRecoverySpecification is not supported"}));
    auto streamed = existing("AWS::DynamoDB::Table", R"({"BillingMode":"PAY_PER_REQUEST"})");
    EXPECT_EQ(run(streamed, R"({"BillingMode":"PAY_PER_REQUEST","StreamSpecification":{"StreamViewType":"NEW_IMAGE"}})", kUpdate),
              std::vector<std::string>{R"(dynamodb:UpdateTable {"StreamSpecification":{"StreamEnabled":true,"StreamViewType":"NEW_IMAGE"},"TableName":"n"})"});
}

TEST_F(Updating, Streams) {
    auto stream = existing("AWS::Kinesis::Stream", R"({"StreamEncryption":{"EncryptionType":"KMS","KeyId":"k"},"Tags":[{"Key":"a","Value":"1"}]})");
    auto summary = [&](std::string_view s) { caller.answer("DescribeStreamSummary", js(s)); };
    summary(R"({"StreamDescriptionSummary":{"RetentionPeriodHours":24,"OpenShardCount":2,"StreamModeDetails":{"StreamMode":"PROVISIONED"}}})");
    EXPECT_EQ(run(stream, R"({"RetentionPeriodHours":"48","ShardCount":"2","StreamModeDetails":{"StreamMode":"PROVISIONED"}})", kUpdate),
              (std::vector<std::string>{
                  R"(kinesis:DescribeStreamSummary {"StreamName":"n"})",
                  R"(kinesis:IncreaseStreamRetentionPeriod {"RetentionPeriodHours":48,"StreamName":"n"})",
                  R"(kinesis:RemoveTagsFromStream {"StreamName":"n","TagKeys":["a"]})",
                  R"(kinesis:StopStreamEncryption {"EncryptionType":"KMS","KeyId":"k","StreamName":"n"})"}));
    summary(R"({"StreamDescriptionSummary":{"RetentionPeriodHours":48,"OpenShardCount":2}})");
    EXPECT_EQ(run(stream, R"({"ShardCount":3,"StreamModeDetails":{"StreamMode":"ON_DEMAND"},"StreamEncryption":{"EncryptionType":"KMS"},"Tags":[{"Key":"b","Value":"1"}]})", kUpdate),
              (std::vector<std::string>{
                  R"(kinesis:DescribeStreamSummary {"StreamName":"n"})",
                  R"(kinesis:UpdateStreamMode {"StreamARN":"arn:x","StreamModeDetails":{"StreamMode":"ON_DEMAND"}})",
                  R"(kinesis:UpdateShardCount {"ScalingType":"UNIFORM_SCALING","StreamName":"n","TargetShardCount":3})",
                  R"(kinesis:DecreaseStreamRetentionPeriod {"RetentionPeriodHours":24,"StreamName":"n"})",
                  R"(kinesis:AddTagsToStream {"StreamName":"n","Tags":{"b":"1"}})",
                  R"(kinesis:StartStreamEncryption {"EncryptionType":"KMS","KeyId":null,"StreamName":"n"})"}));
    summary(R"({"StreamDescriptionSummary":{"RetentionPeriodHours":24}})");
    // Numbers are compared as numbers, whatever their representation.
    EXPECT_EQ(run(stream, R"({"RetentionPeriodHours":48.0})", kConfigure),
              (std::vector<std::string>{R"(kinesis:DescribeStreamSummary {"StreamName":"n"})",
                                        R"(kinesis:IncreaseStreamRetentionPeriod {"RetentionPeriodHours":48.0,"StreamName":"n"})"}));
    summary(R"({"StreamDescriptionSummary":{"RetentionPeriodHours":24}})");
    EXPECT_EQ(run(stream, R"({"ShardCount":9})", kConfigure),
              std::vector<std::string>{R"(kinesis:DescribeStreamSummary {"StreamName":"n"})"});
}

TEST_F(Updating, RetentionAndShardsAreComparedAsNumbers) {
    auto stream = existing("AWS::Kinesis::Stream", R"({"RetentionPeriodHours":72})");
    auto summary = [&](std::string_view s) { caller.answer("DescribeStreamSummary", js(s)); };
    // The service's numbers come back signed; the template's are unsigned.
    bj::value reported = js(R"({"StreamDescriptionSummary":{"OpenShardCount":2,"StreamModeDetails":{"StreamMode":"PROVISIONED"}}})");
    reported.at("StreamDescriptionSummary").as_object()["RetentionPeriodHours"] = std::int64_t{72};
    reported.at("StreamDescriptionSummary").as_object()["OpenShardCount"] = std::int64_t{2};
    caller.answer("DescribeStreamSummary", reported);
    EXPECT_EQ(run(stream, R"({"RetentionPeriodHours":48,"ShardCount":2})", kUpdate),
              (std::vector<std::string>{R"(kinesis:DescribeStreamSummary {"StreamName":"n"})",
                                        R"(kinesis:DecreaseStreamRetentionPeriod {"RetentionPeriodHours":48,"StreamName":"n"})"}));
    struct Case {
        std::int64_t current;
        std::string_view wanted;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {48, R"({"RetentionPeriodHours":48})", {}},
        {48, R"({"RetentionPeriodHours":"48"})", {}},
        {24, "{}", {}},
        {24, R"({"RetentionPeriodHours":168})", {R"(kinesis:IncreaseStreamRetentionPeriod {"RetentionPeriodHours":168,"StreamName":"n"})"}},
        {168, R"({"RetentionPeriodHours":"100"})", {R"(kinesis:DecreaseStreamRetentionPeriod {"RetentionPeriodHours":100,"StreamName":"n"})"}},
        {48, "{}", {R"(kinesis:DecreaseStreamRetentionPeriod {"RetentionPeriodHours":24,"StreamName":"n"})"}},
    };
    for (const auto& c : cases) {
        bj::value answer = js(R"({"StreamDescriptionSummary":{}})");
        answer.at("StreamDescriptionSummary").as_object()["RetentionPeriodHours"] = c.current;
        caller.answer("DescribeStreamSummary", answer);
        auto calls = run(stream, c.wanted, kUpdate);
        ASSERT_FALSE(calls.empty());
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls) << c.current << " " << c.wanted;
    }
    summary(R"({"StreamDescriptionSummary":{"RetentionPeriodHours":24,"OpenShardCount":2}})");
    EXPECT_EQ(run(stream, R"({"ShardCount":"2"})", kUpdate),
              std::vector<std::string>{R"(kinesis:DescribeStreamSummary {"StreamName":"n"})"});
}

TEST_F(Updating, TimeToLiveIsSentOnlyWhenItChanges) {
    auto table = existing("AWS::DynamoDB::Table", R"({"TimeToLiveSpecification":{"AttributeName":"t","Enabled":true},"BillingMode":"PAY_PER_REQUEST"})");
    EXPECT_EQ(run(table, R"({"TimeToLiveSpecification":{"AttributeName":"t","Enabled":true},"BillingMode":"PROVISIONED"})", kUpdate),
              std::vector<std::string>{R"(dynamodb:UpdateTable {"BillingMode":"PROVISIONED","TableName":"n"})"});
    EXPECT_EQ(run(table, R"({"TimeToLiveSpecification":{"AttributeName":"t","Enabled":false},"BillingMode":"PROVISIONED"})", kUpdate),
              std::vector<std::string>{R"(dynamodb:UpdateTimeToLive {"TableName":"n","TimeToLiveSpecification":{"AttributeName":"t","Enabled":false}})"});
}

TEST_F(Updating, GlobalIndexesChangeInPlaceOneAtATime) {
    constexpr std::string_view kKeys =
        R"("KeySchema":[{"AttributeName":"k","KeyType":"HASH"}],"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}])";
    auto props = [&](std::string_view indexes) { return fmt::format("{{{},\"GlobalSecondaryIndexes\":[{}]}}", kKeys, indexes); };
    auto index = [](std::string_view name, std::string_view projection, int read = 0) {
        std::string throughput = read ? fmt::format(R"(,"ProvisionedThroughput":{{"ReadCapacityUnits":"{}","WriteCapacityUnits":1}})", read) : "";
        return fmt::format(R"({{"IndexName":"{}","KeySchema":[{{"AttributeName":"g","KeyType":"HASH"}}],"Projection":{{"ProjectionType":"{}"}}{}}})",
                           name, projection, throughput);
    };
    auto table = existing("AWS::DynamoDB::Table", props(index("A", "ALL", 1)));
    ASSERT_FALSE(resources::requires_replacement(table, "AWS::DynamoDB::Table", js(props(index("A", "ALL", 1) + "," + index("B", "ALL")))));
    // A gone, C new, B reshaped (made anew), throughput of a kept one changed.
    auto before = props(index("A", "ALL", 1) + "," + index("B", "ALL") + "," + index("D", "ALL", 1));
    table.properties = js(before);
    auto calls = run(table, props(index("B", "KEYS_ONLY") + "," + index("C", "ALL") + "," + index("D", "ALL", 5)), kUpdate);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         R"(dynamodb:UpdateTable {"GlobalSecondaryIndexUpdates":[{"Delete":{"IndexName":"A"}}],"TableName":"n"})",
                         R"(dynamodb:UpdateTable {"GlobalSecondaryIndexUpdates":[{"Delete":{"IndexName":"B"}}],"TableName":"n"})",
                         R"(dynamodb:UpdateTable {"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}],"GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"B","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"KEYS_ONLY"}}}],"TableName":"n"})",
                         R"(dynamodb:UpdateTable {"AttributeDefinitions":[{"AttributeName":"k","AttributeType":"S"},{"AttributeName":"g","AttributeType":"S"}],"GlobalSecondaryIndexUpdates":[{"Create":{"IndexName":"C","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],"Projection":{"ProjectionType":"ALL"}}}],"TableName":"n"})",
                         R"(dynamodb:UpdateTable {"GlobalSecondaryIndexUpdates":[{"Update":{"IndexName":"D","ProvisionedThroughput":{"ReadCapacityUnits":5,"WriteCapacityUnits":1}}}],"TableName":"n"})"}));
}

TEST_F(Updating, AFunctionTakesTagChangesAndRefusesTheRest) {
    auto function = existing("AWS::Lambda::Function", R"({"Code":{},"Tags":[{"Key":"a","Value":"1"},{"Key":"b","Value":"1"}]})");
    EXPECT_EQ(run(function, R"({"Code":{},"Tags":[{"Key":"b","Value":"2"},{"Key":"c","Value":"1"}]})", kUpdate),
              (std::vector<std::string>{R"(lambda:UntagResource {"Resource":"arn:x","TagKeys":["a"]})",
                                        R"(lambda:TagResource {"Resource":"arn:x","Tags":{"b":"2","c":"1"}})"}));
    EXPECT_EQ(run(function, R"({"Code":{"ZipFile":"new"},"Tags":[{"Key":"b","Value":"2"},{"Key":"c","Value":"1"}]})", kUpdate),
              std::vector<std::string>{"error: Updating AWS::Lambda::Function configuration is not supported"});
}

TEST_F(Updating, AFailedUpdateTellsHowFarItGot) {
    auto role = existing("AWS::IAM::Role", R"({"ManagedPolicyArns":["A"],"Description":"d"})");
    auto attempt = [&](std::string_view props) {
        bj::value reached;
        caller.calls.clear();
        auto r = resources::update_resource(caller, ctx, role, js(props), kUpdate, nullptr, &reached);
        EXPECT_FALSE(r);
        return reached;
    };
    // The first call fails: nothing changed, and a rollback has nothing to send.
    caller.fail("AttachRolePolicy", "NoSuchEntity", 404);
    EXPECT_EQ(attempt(R"({"ManagedPolicyArns":["A","missing"],"Description":"d"})"), role.properties);
    // Detached A, attached B, then the description failed.
    caller.fail("UpdateRoleDescription", "ServiceFailure", 500);
    EXPECT_EQ(attempt(R"({"ManagedPolicyArns":["B"],"Description":"e"})"), js(R"({"ManagedPolicyArns":["B"],"Description":"d"})"));

    auto policy = existing("AWS::IAM::Policy", R"({"PolicyDocument":{"S":1},"Roles":["r1"]})");
    caller.fail("PutRolePolicy", "NoSuchEntity", 404);
    bj::value reached;
    auto r = resources::update_resource(caller, ctx, policy, js(R"({"PolicyDocument":{"S":1},"Roles":["missing"]})"), kUpdate,
                                        nullptr, &reached);
    ASSERT_FALSE(r);
    // r1 lost the policy; "missing" never had it.
    EXPECT_EQ(reached, js(R"({"PolicyDocument":{"S":1},"Roles":[]})"));
    caller.calls.clear();
    ASSERT_TRUE(resources::update_resource(caller, ctx, policy, js(R"({"PolicyDocument":{"S":1},"Roles":["r1"]})"), kUpdate,
                                           &reached));
    EXPECT_EQ(caller.calls,
              std::vector<std::string>{R"(iam:PutRolePolicy {"PolicyDocument":"{\"S\":1}","PolicyName":"n","RoleName":"r1"})"});
}

TEST_F(Updating, PropertiesChangeOnlyWhenEveryCallSucceeded) {
    auto queue = existing("AWS::SQS::Queue", R"({"DelaySeconds":1,"Tags":[{"Key":"a","Value":"1"}]})");
    caller.fail("TagQueue", "InternalError", 500);
    auto calls = run(queue, R"({"DelaySeconds":2,"Tags":[{"Key":"b","Value":"1"}]})", kUpdate);
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls.back(), "error: it failed");
    EXPECT_EQ(queue.properties, js(R"({"DelaySeconds":1,"Tags":[{"Key":"a","Value":"1"}]})"));
}

}  // namespace
}  // namespace velk::cloudformation
