// The SSM request readers the generator makes, through the kit's awsJson
// reader: member order decides which fault is reported, paths name list
// positions and map keys, required members report their bare name,
// timestamps are clamped and blobs read leniently.
#include "protocol/bind.h"
#include "protocol/json.h"
#include "services/ssm/generated_shapes.h"
#include "services/ssm/generated_tables.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
namespace model = velk::ssm::model;

namespace {

struct ReadCase {
    const char* body;
    const char* code;     // "" when the body reads
    const char* message;  // the error message, or ""
};

template <class R, std::size_t N>
void check_cases(const ReadCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto v = protocol::json::parse(c.body);
        ASSERT_TRUE(v) << c.body;
        auto r = protocol::bind::read_json<R>(*v);
        if (std::string(c.code).empty()) {
            EXPECT_TRUE(r) << c.body << ": " << (r ? "" : r.error().message);
            continue;
        }
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().status, 400) << c.body;
        EXPECT_EQ(r.error().code, c.code) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
    }
}

constexpr const char* kSer = "SerializationException";
constexpr const char* kMissing = "MissingParameter";

}  // namespace

TEST(SsmCodec, PutParameterRequest) {
    static constexpr ReadCase cases[] = {
        {"[]", kSer, "Start of structure or map found where not expected: request body must be an object"},
        {"null", kSer, "Start of structure or map found where not expected: request body must be an object"},
        {"{}", kMissing, "The request must contain the parameter Name."},
        {R"({"Value":5})", kMissing, "The request must contain the parameter Name."},
        {R"({"AllowedPattern":5})", kSer,
         "Start of structure or map found where not expected: AllowedPattern must be a string"},
        {R"({"Name":"/a"})", kMissing, "The request must contain the parameter Value."},
        {R"({"Name":null,"Value":"v"})", kMissing, "The request must contain the parameter Name."},
        {R"({"name":"/a","Value":"v"})", kMissing, "The request must contain the parameter Name."},
        {R"({"Name":"/a","Value":"v","Tags":[{"Key":"k","Value":1}]})", kSer,
         "Start of structure or map found where not expected: Tags.1.Value must be a string"},
        {R"({"Name":"/a","Value":"v","Tags":[{"Key":"k","Value":"v"},{"Value":"v"}]})", kMissing,
         "The request must contain the parameter Key."},
        {R"({"Name":"/a","Value":"v","Tags":[null]})", kSer,
         "Start of structure or map found where not expected: Tags.1 must be an object"},
        {R"({"Name":"/a","Value":"v","Policies":[]})", kSer,
         "Start of structure or map found where not expected: Policies must be a string"},
        {R"({"Name":"/a","Value":"v","Overwrite":"true"})", kSer,
         "Start of structure or map found where not expected: Overwrite must be a boolean"},
        {R"({"Name":"/a","Value":"v","Tags":null,"Overwrite":null})", "", ""},
    };
    check_cases<model::PutParameterRequest>(cases);

    auto v = protocol::json::parse(R"({"Name":"/a","Value":"v","Tags":[{"Key":"k","Value":"x"}],"Type":"String"})");
    auto r = protocol::bind::read_json<model::PutParameterRequest>(*v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "/a");
    ASSERT_EQ(r->tags.size(), 1u);
    EXPECT_EQ(r->tags[0].key, "k");
    EXPECT_EQ(r->type, "String");
    EXPECT_FALSE(r->overwrite);
}

TEST(SsmCodec, IntegersOfParameterStoreRequests) {
    static constexpr ReadCase label[] = {
        {R"({"Labels":["l"],"Name":"/a","ParameterVersion":3.0})", kSer,
         "Start of structure or map found where not expected: ParameterVersion must be an integer"},
        {R"({"Labels":["l"],"Name":"/a","ParameterVersion":9223372036854775808})", kSer,
         "Start of structure or map found where not expected: ParameterVersion must be an integer"},
        {R"({"Labels":["l"],"Name":"/a","ParameterVersion":9223372036854775807})", "", ""},
        {R"({"Labels":[],"Name":"/a","ParameterVersion":-9223372036854775808})", "", ""},
        {R"({"Name":"/a"})", kMissing, "The request must contain the parameter Labels."},
    };
    check_cases<model::LabelParameterVersionRequest>(label);
    static constexpr ReadCase describe[] = {
        {R"({"MaxResults":5000000000})", kSer,
         "Start of structure or map found where not expected: MaxResults must be an integer"},
        {R"({"MaxResults":2147483647})", "", ""},
        {R"({"MaxResults":5.0})", kSer,
         "Start of structure or map found where not expected: MaxResults must be an integer"},
        {R"({"ParameterFilters":[{"Values":["x"]}]})", kMissing, "The request must contain the parameter Key."},
        {R"({"Filters":[{"Key":"Type"}]})", kMissing, "The request must contain the parameter Values."},
    };
    check_cases<model::DescribeParametersRequest>(describe);
    static constexpr ReadCase names[] = {
        {R"({"Names":["a",5]})", kSer, "Start of structure or map found where not expected: Names.2 must be a string"},
        {R"({"Names":[1,2]})", kSer, "Start of structure or map found where not expected: Names.1 must be a string"},
        {R"({"Names":"a"})", kSer, "Start of structure or map found where not expected: Names must be a list"},
        {R"({"Names":[]})", "", ""},
    };
    check_cases<model::GetParametersRequest>(names);
}

TEST(SsmCodec, SendCommandMapsOfLists) {
    static constexpr ReadCase cases[] = {
        {"{}", kMissing, "The request must contain the parameter DocumentName."},
        {R"({"DocumentName":"d","Parameters":{"region":5}})", kSer,
         "Start of structure or map found where not expected: Parameters.region must be a list"},
        {R"({"DocumentName":"d","Parameters":{"b":[1],"a":["x",2]}})", kSer,
         "Start of structure or map found where not expected: Parameters.a.2 must be a string"},
        {R"({"DocumentName":"d","Parameters":[]})", kSer,
         "Start of structure or map found where not expected: Parameters must be a map"},
        {R"({"DocumentName":"d","Targets":[{"Key":"k","Values":["v"]}],"TimeoutSeconds":30})", "", ""},
    };
    check_cases<model::SendCommandRequest>(cases);
}

TEST(SsmCodec, PutComplianceItemsMapKeysInByteOrder) {
    static constexpr ReadCase cases[] = {
        {R"({"ComplianceType":"c","ExecutionSummary":{"ExecutionTime":1},"ResourceId":"r","ResourceType":"t",)"
         R"("Items":[{"Severity":"s","Status":"s","Details":{"b":1,"a":2}}]})",
         kSer, "Start of structure or map found where not expected: Items.1.Details.a must be a string"},
        {R"({"ComplianceType":"c","ExecutionSummary":{"ExecutionTime":"2024-01-01"}})", kSer,
         "Start of structure or map found where not expected: ExecutionSummary.ExecutionTime must be a number"},
        {R"({"ComplianceType":"c","ExecutionSummary":{}})", kMissing,
         "The request must contain the parameter ExecutionTime."},
        {R"({"ComplianceType":"c","ExecutionSummary":{"ExecutionTime":1e300},"ResourceId":"r","ResourceType":"t",)"
         R"("Items":[]})",
         "", ""},
    };
    check_cases<model::PutComplianceItemsRequest>(cases);

    auto v = protocol::json::parse(
        R"({"ComplianceType":"c","ExecutionSummary":{"ExecutionTime":-0.5},"ResourceId":"r","ResourceType":"t","Items":[]})");
    auto r = protocol::bind::read_json<model::PutComplianceItemsRequest>(*v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->execution_summary.execution_time, 0);
    v = protocol::json::parse(
        R"({"ComplianceType":"c","ExecutionSummary":{"ExecutionTime":1e300},"ResourceId":"r","ResourceType":"t","Items":[]})");
    r = protocol::bind::read_json<model::PutComplianceItemsRequest>(*v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->execution_summary.execution_time, INT64_MAX);
}

TEST(SsmCodec, RegisterTaskBlobsReadLeniently) {
    static constexpr ReadCase cases[] = {
        {R"({"TaskArn":"a","TaskType":"LAMBDA","WindowId":"w","TaskInvocationParameters":{"Lambda":{"Payload":5}}})",
         kSer,
         "Start of structure or map found where not expected: TaskInvocationParameters.Lambda.Payload must be a base64 "
         "string"},
        {R"({"TaskArn":"a","TaskType":"LAMBDA","WindowId":"w","TaskInvocationParameters":{"Lambda":{"Payload":"QQ==QQ"}}})",
         kSer,
         "Start of structure or map found where not expected: TaskInvocationParameters.Lambda.Payload must be a base64 "
         "string"},
        {R"({"TaskArn":"a","TaskType":"LAMBDA","WindowId":"w","TaskInvocationParameters":{"Lambda":{"Payload":"QQ"}}})",
         "", ""},
        {R"({"TaskArn":"a","TaskType":"LAMBDA"})", kMissing, "The request must contain the parameter WindowId."},
    };
    check_cases<model::RegisterTaskWithMaintenanceWindowRequest>(cases);

    for (const char* payload : {"QQ", "QQ==", "QQ====="}) {
        auto v = protocol::json::parse(std::string(R"({"TaskArn":"a","TaskType":"LAMBDA","WindowId":"w",)") +
                                       R"("TaskInvocationParameters":{"Lambda":{"Payload":")" + payload + R"("}}})");
        auto r = protocol::bind::read_json<model::RegisterTaskWithMaintenanceWindowRequest>(*v);
        ASSERT_TRUE(r) << payload;
        EXPECT_EQ(r->task_invocation_parameters->lambda->payload, "A") << payload;
    }
}

TEST(SsmCodec, AlwaysWrittenListsAndIntegerDates) {
    model::GetParametersResult empty;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(empty)), R"({"InvalidParameters":[],"Parameters":[]})");
    model::ListTagsForResourceResult tags;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(tags)), R"({"TagList":[]})");
    model::UnlabelParameterVersionResult unlabel;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(unlabel)), R"({"InvalidLabels":[],"RemovedLabels":[]})");
    model::GetParameterHistoryResult history;
    history.parameters.emplace_back();
    history.parameters.back().last_modified_date = 1700000000;
    history.parameters.back().version = 3;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(history)),
              R"({"Parameters":[{"Labels":[],"LastModifiedDate":1700000000,"Policies":[],"Version":3}]})");
    model::DescribeParametersResult describe;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(describe)), R"({"Parameters":[]})");
    // An answer outside the Parameter Store leaves an empty list out.
    model::AlarmConfiguration alarms;
    EXPECT_EQ(protocol::json::write(protocol::bind::write_json(alarms)), "{}");
}
