// The wire records of the nine operations the service carries out, read and
// written through their descriptions as the operation table runs them
// (awsJson 1.1). Each row gives a body and what comes of it: for a request
// record, every field the operation receives (absent optional members left
// out, lists and maps always present) or the reading error; for an answer
// record, the body it is written as. Answer rows build their record by
// reading it, so a row's body also says which members the record holds.
#include "protocol/bind.h"
#include "protocol/json.h"
#include "kit/runner.h"
#include "services/logs/generated_tables.h"
#include "services/logs/operations.h"
#include "services/logs/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using namespace velk;

namespace {

namespace bind = protocol::bind;
namespace rec = logs::model;

using Codec = std::function<std::string(const boost::json::value&)>;

// Reads the body as R, then gives `out` of the record as text, or the
// reading error.
template <class R, boost::json::value (*out)(const R&)>
Codec codec() {
    return [](const boost::json::value& body) {
        auto r = bind::read_json<R>(body);
        if (!r) return r.error().display();
        return protocol::json::write(out(*r));
    };
}

// A request record: what was read, with every field of the record.
template <class R>
Codec reads() {
    return codec<R, bind::unbind<R>>();
}

// An answer record: the body it is written as.
template <class R>
Codec writes() {
    return codec<R, bind::write_json<R>>();
}

const std::map<std::string, Codec>& codecs() {
    static const std::map<std::string, Codec> m = {
        {"CreateLogGroupRequest", reads<rec::CreateLogGroupRequest>()},
        {"DeleteLogGroupRequest", reads<rec::DeleteLogGroupRequest>()},
        {"DeleteRetentionPolicyRequest", reads<rec::DeleteRetentionPolicyRequest>()},
        {"DescribeLogGroupsRequest", reads<rec::DescribeLogGroupsRequest>()},
        {"FilterLogEventsRequest", reads<rec::FilterLogEventsRequest>()},
        {"ListTagsForResourceRequest", reads<rec::ListTagsForResourceRequest>()},
        {"PutRetentionPolicyRequest", reads<rec::PutRetentionPolicyRequest>()},
        {"TagResourceRequest", reads<rec::TagResourceRequest>()},
        {"UntagResourceRequest", reads<rec::UntagResourceRequest>()},
        {"DescribeLogGroupsResponse", writes<rec::DescribeLogGroupsResponse>()},
        {"FilterLogEventsResponse", writes<rec::FilterLogEventsResponse>()},
        {"ListTagsForResourceResponse", writes<rec::ListTagsForResourceResponse>()},
    };
    return m;
}

const std::string kType = "SerializationException: Start of structure or map found where not expected: ";
const std::string kMissing = "MissingParameter: The request must contain the parameter ";

struct Case {
    const char* shape;
    const char* body;
    std::string outcome;
};

const Case kCases[] = {
    // CreateLogGroup
    {"CreateLogGroupRequest", "{}", kMissing + "logGroupName."},
    {"CreateLogGroupRequest", R"({"logGroupName":null})", kMissing + "logGroupName."},
    {"CreateLogGroupRequest", R"({"LogGroupName":"g","other":[1]})", kMissing + "logGroupName."},
    {"CreateLogGroupRequest", R"({"logGroupName":5})", kType + "logGroupName must be a string"},
    {"CreateLogGroupRequest", R"({"deletionProtectionEnabled":"true"})",
     kType + "deletionProtectionEnabled must be a boolean"},
    {"CreateLogGroupRequest", R"({"logGroupName":"g","tags":{"team":5}})", kType + "tags.team must be a string"},
    {"CreateLogGroupRequest", R"({"logGroupName":"g","tags":[]})", kType + "tags must be a map"},
    {"CreateLogGroupRequest", "[]", kType + "request body must be an object"},
    {"CreateLogGroupRequest", R"("x")", kType + "request body must be an object"},
    {"CreateLogGroupRequest", "5", kType + "request body must be an object"},
    {"CreateLogGroupRequest", R"({"logGroupName":"g"})", R"({"logGroupName":"g","tags":{}})"},
    {"CreateLogGroupRequest", R"({"logGroupName":"","tags":{}})", R"({"logGroupName":"","tags":{}})"},
    {"CreateLogGroupRequest",
     R"({"logGroupName":" g ","kmsKeyId":"","logGroupClass":"standard","deletionProtectionEnabled":false,)"
     R"("tags":{"b":"2","a":"1"},"x":{}})",
     R"({"deletionProtectionEnabled":false,"kmsKeyId":"","logGroupClass":"standard","logGroupName":" g ",)"
     R"("tags":{"a":"1","b":"2"}})"},
    // DeleteLogGroup, DeleteRetentionPolicy
    {"DeleteLogGroupRequest", "{}", kMissing + "logGroupName."},
    {"DeleteLogGroupRequest", R"({"logGroupName":"/aws/lambda/f"})", R"({"logGroupName":"/aws/lambda/f"})"},
    {"DeleteLogGroupRequest", R"({"logGroupName":["g"]})", kType + "logGroupName must be a string"},
    {"DeleteRetentionPolicyRequest", R"({"logGroupName":null,"x":1})", kMissing + "logGroupName."},
    {"DeleteRetentionPolicyRequest", R"({"logGroupName":"g"})", R"({"logGroupName":"g"})"},
    // DescribeLogGroups
    {"DescribeLogGroupsRequest", "{}", R"({"accountIdentifiers":[],"logGroupIdentifiers":[]})"},
    {"DescribeLogGroupsRequest", R"({"limit":5.0})", kType + "limit must be an integer"},
    {"DescribeLogGroupsRequest", R"({"limit":1e3})", kType + "limit must be an integer"},
    {"DescribeLogGroupsRequest", R"({"limit":"5"})", kType + "limit must be an integer"},
    {"DescribeLogGroupsRequest", R"({"limit":2147483648})", kType + "limit must be an integer"},
    {"DescribeLogGroupsRequest", R"({"limit":-2147483649})", kType + "limit must be an integer"},
    {"DescribeLogGroupsRequest", R"({"logGroupNamePrefix":5,"limit":"x"})", kType + "limit must be an integer"},
    {"DescribeLogGroupsRequest", R"({"limit":-2147483648})",
     R"({"accountIdentifiers":[],"limit":-2147483648,"logGroupIdentifiers":[]})"},
    {"DescribeLogGroupsRequest", R"({"limit":2147483647,"nextToken":"+50"})",
     R"({"accountIdentifiers":[],"limit":2147483647,"logGroupIdentifiers":[],"nextToken":"+50"})"},
    {"DescribeLogGroupsRequest", R"({"accountIdentifiers":[5]})", kType + "accountIdentifiers.1 must be a string"},
    {"DescribeLogGroupsRequest", R"({"includeLinkedAccounts":1})", kType + "includeLinkedAccounts must be a boolean"},
    {"DescribeLogGroupsRequest",
     R"({"accountIdentifiers":["111122223333"],"includeLinkedAccounts":true,"limit":2,"logGroupClass":"STANDARD",)"
     R"("logGroupIdentifiers":["a","b"],"logGroupNamePattern":"p","logGroupNamePrefix":"/aws/","nextToken":"7"})",
     R"({"accountIdentifiers":["111122223333"],"includeLinkedAccounts":true,"limit":2,"logGroupClass":"STANDARD",)"
     R"("logGroupIdentifiers":["a","b"],"logGroupNamePattern":"p","logGroupNamePrefix":"/aws/","nextToken":"7"})"},
    // FilterLogEvents
    {"FilterLogEventsRequest", "{}", R"({"logStreamNames":[]})"},
    {"FilterLogEventsRequest", R"({"startTime":9223372036854775808})", kType + "startTime must be an integer"},
    {"FilterLogEventsRequest", R"({"endTime":1.5})", kType + "endTime must be an integer"},
    {"FilterLogEventsRequest", R"({"interleaved":"true"})", kType + "interleaved must be a boolean"},
    {"FilterLogEventsRequest", R"({"unmask":0})", kType + "unmask must be a boolean"},
    {"FilterLogEventsRequest", R"({"logStreamNames":"a"})", kType + "logStreamNames must be a list"},
    {"FilterLogEventsRequest", R"({"logStreamNames":["a",5]})", kType + "logStreamNames.2 must be a string"},
    {"FilterLogEventsRequest", R"({"logStreamNames":[null]})", kType + "logStreamNames.1 must be a string"},
    {"FilterLogEventsRequest", R"({"limit":"5","logGroupName":5})", kType + "limit must be an integer"},
    {"FilterLogEventsRequest", R"({"logGroupIdentifier":5,"logGroupName":"g"})",
     kType + "logGroupIdentifier must be a string"},
    {"FilterLogEventsRequest", R"({"startTime":-9223372036854775808,"logStreamNames":[]})",
     R"({"logStreamNames":[],"startTime":-9223372036854775808})"},
    {"FilterLogEventsRequest",
     R"({"endTime":1741478400001,"filterPattern":"\"ERROR\"","interleaved":false,"limit":10000,)"
     R"("logGroupIdentifier":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","logGroupName":"g",)"
     R"("logStreamNamePrefix":"2025/","logStreamNames":["a","b"],"nextToken":"10000","startTime":0,"unmask":true})",
     R"({"endTime":1741478400001,"filterPattern":"\"ERROR\"","interleaved":false,"limit":10000,)"
     R"("logGroupIdentifier":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","logGroupName":"g",)"
     R"("logStreamNamePrefix":"2025/","logStreamNames":["a","b"],"nextToken":"10000","startTime":0,"unmask":true})"},
    // PutRetentionPolicy
    {"PutRetentionPolicyRequest", R"({"logGroupName":"g","retentionInDays":30.0})",
     kType + "retentionInDays must be an integer"},
    {"PutRetentionPolicyRequest", R"({"logGroupName":"g","retentionInDays":4294967296})",
     kType + "retentionInDays must be an integer"},
    {"PutRetentionPolicyRequest", R"({"logGroupName":"g"})", kMissing + "retentionInDays."},
    {"PutRetentionPolicyRequest", R"({"retentionInDays":30})", kMissing + "logGroupName."},
    {"PutRetentionPolicyRequest", R"({"retentionInDays":"30"})", kMissing + "logGroupName."},
    {"PutRetentionPolicyRequest", R"({"logGroupName":"g","retentionInDays":30})",
     R"({"logGroupName":"g","retentionInDays":30})"},
    {"PutRetentionPolicyRequest", R"({"logGroupName":"g","retentionInDays":-1})",
     R"({"logGroupName":"g","retentionInDays":-1})"},
    // Tags
    {"TagResourceRequest", R"({"resourceArn":"g"})", kMissing + "tags."},
    {"TagResourceRequest", R"({"tags":{}})", kMissing + "resourceArn."},
    {"TagResourceRequest", R"({"resourceArn":"g","tags":null})", kMissing + "tags."},
    {"TagResourceRequest", R"({"resourceArn":"g","tags":{}})", R"({"resourceArn":"g","tags":{}})"},
    {"TagResourceRequest", R"({"resourceArn":"g","tags":{"k":"v","a":""}})",
     R"({"resourceArn":"g","tags":{"a":"","k":"v"}})"},
    {"TagResourceRequest", R"({"resourceArn":"g","tags":{"a":"1","b":null}})", kType + "tags.b must be a string"},
    {"UntagResourceRequest", R"({"resourceArn":"g"})", kMissing + "tagKeys."},
    {"UntagResourceRequest", R"({"resourceArn":"g","tagKeys":[]})", R"({"resourceArn":"g","tagKeys":[]})"},
    {"UntagResourceRequest", R"({"resourceArn":"g","tagKeys":["a","a"]})",
     R"({"resourceArn":"g","tagKeys":["a","a"]})"},
    {"UntagResourceRequest", R"({"resourceArn":"g","tagKeys":{}})", kType + "tagKeys must be a list"},
    {"ListTagsForResourceRequest", "{}", kMissing + "resourceArn."},
    {"ListTagsForResourceRequest", R"({"resourceArn":"arn:aws:logs:us-east-1:123456789012:log-group:g"})",
     R"({"resourceArn":"arn:aws:logs:us-east-1:123456789012:log-group:g"})"},
    // Answers: unset members and empty lists and maps are left out, members
    // come in byte order of their names.
    {"DescribeLogGroupsResponse", "{}", "{}"},
    {"DescribeLogGroupsResponse", R"({"logGroups":[],"nextToken":"50"})", R"({"nextToken":"50"})"},
    {"DescribeLogGroupsResponse", R"({"logGroups":[{"logGroupName":"g","creationTime":-1}]})",
     R"({"logGroups":[{"creationTime":-1,"logGroupName":"g"}]})"},
    {"DescribeLogGroupsResponse",
     R"({"logGroups":[{"logGroupName":"g","creationTime":1700000000000,"storedBytes":0,"logGroupClass":"STANDARD",)"
     R"("arn":"arn:aws:logs:us-east-1:123456789012:log-group:g:*",)"
     R"("logGroupArn":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","inheritedProperties":[]}]})",
     R"({"logGroups":[{"arn":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","creationTime":1700000000000,)"
     R"("logGroupArn":"arn:aws:logs:us-east-1:123456789012:log-group:g:*","logGroupClass":"STANDARD",)"
     R"("logGroupName":"g","storedBytes":0}]})"},
    {"DescribeLogGroupsResponse",
     R"({"logGroups":[{"storedBytes":-2,"retentionInDays":3653,"metricFilterCount":-3,"logGroupName":"g",)"
     R"("logGroupClass":"STANDARD","logGroupArn":"a","kmsKeyId":"k","inheritedProperties":["ACCOUNT_DATA_PROTECTION"],)"
     R"("deletionProtectionEnabled":false,"dataProtectionStatus":"ACTIVATED","creationTime":7,)"
     R"("bearerTokenAuthenticationEnabled":true,"arn":"a"},{}],"nextToken":"x"})",
     R"({"logGroups":[{"arn":"a","bearerTokenAuthenticationEnabled":true,"creationTime":7,)"
     R"("dataProtectionStatus":"ACTIVATED","deletionProtectionEnabled":false,)"
     R"("inheritedProperties":["ACCOUNT_DATA_PROTECTION"],"kmsKeyId":"k","logGroupArn":"a","logGroupClass":"STANDARD",)"
     R"("logGroupName":"g","metricFilterCount":-3,"retentionInDays":3653,"storedBytes":-2},{}],"nextToken":"x"})"},
    {"FilterLogEventsResponse", R"({"events":[],"searchedLogStreams":[]})", "{}"},
    {"FilterLogEventsResponse",
     R"({"events":[{"message":"a\r","timestamp":1741478400000,"logStreamName":"2025/03/09/[$LATEST]r",)"
     R"("ingestionTime":1741478400000,"eventId":"1"},{"message":""}],"nextToken":"10000",)"
     R"("searchedLogStreams":[{"searchedCompletely":true,"logStreamName":"2025/03/09/[$LATEST]r"},{}]})",
     R"({"events":[{"eventId":"1","ingestionTime":1741478400000,"logStreamName":"2025/03/09/[$LATEST]r",)"
     R"("message":"a\r","timestamp":1741478400000},{"message":""}],"nextToken":"10000",)"
     R"("searchedLogStreams":[{"logStreamName":"2025/03/09/[$LATEST]r","searchedCompletely":true},{}]})"},
    {"ListTagsForResourceResponse", R"({"tags":{}})", "{}"},
    {"ListTagsForResourceResponse", R"({"tags":{"b":"2","a":"1","é":"\u0000"}})",
     R"({"tags":{"a":"1","b":"2","é":"\u0000"}})"},
};

}  // namespace

TEST(LogsShapes, ReadAndWriteTheWireRecords) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.shape) + " " + c.body);
        auto body = protocol::json::parse(c.body);
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_EQ(codecs().at(c.shape)(*body), c.outcome);
    }
}

// The operation table runs these very records: each implemented row reads
// and writes the shapes of the records above.
TEST(LogsShapes, TheTableRunsTheseRecords) {
    struct Row {
        const char* op;
        const protocol::shape::Type* input;
        const protocol::shape::Type* output;
    };
    const Row rows[] = {
        {"CreateLogGroup", &bind::shape_of<rec::CreateLogGroupRequest>, nullptr},
        {"DeleteLogGroup", &bind::shape_of<rec::DeleteLogGroupRequest>, nullptr},
        {"DeleteRetentionPolicy", &bind::shape_of<rec::DeleteRetentionPolicyRequest>, nullptr},
        {"DescribeLogGroups", &bind::shape_of<rec::DescribeLogGroupsRequest>,
         &bind::shape_of<rec::DescribeLogGroupsResponse>},
        {"FilterLogEvents", &bind::shape_of<rec::FilterLogEventsRequest>,
         &bind::shape_of<rec::FilterLogEventsResponse>},
        {"ListTagsForResource", &bind::shape_of<rec::ListTagsForResourceRequest>,
         &bind::shape_of<rec::ListTagsForResourceResponse>},
        {"PutRetentionPolicy", &bind::shape_of<rec::PutRetentionPolicyRequest>, nullptr},
        {"TagResource", &bind::shape_of<rec::TagResourceRequest>, nullptr},
        {"UntagResource", &bind::shape_of<rec::UntagResourceRequest>, nullptr},
    };
    for (const auto& r : rows) {
        const auto* row = logs::model::operation_table().find(r.op);
        ASSERT_NE(row, nullptr) << r.op;
        EXPECT_EQ(row->input, r.input) << r.op;
        EXPECT_EQ(row->output, r.output) << r.op;
    }
}
