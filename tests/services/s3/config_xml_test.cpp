#include "services/s3/config_xml.h"

#include "kit/runner.h"
#include "services/s3/generated_shapes.h"
#include "services/s3/generated_tables.h"
#include "services/s3/row.h"

#include <gtest/gtest.h>

namespace velk::s3::config {
namespace {

using protocol::bind::shape_of;

struct Case {
    const char* what;
    const protocol::shape::Type* shape;
    std::string body;
    // Either the stored text, or the error code and message.
    std::string stored;
    std::string code = {};
    std::string message = {};
};

TEST(ConfigXml, ReadsKeepsOnlyKnownMembersInTableOrderOrRefuses) {
    const Case cases[] = {
        {"namespace, declaration and unknown elements are dropped", &shape_of<model::CORSConfiguration>,
         R"(<?xml version="1.0"?><CORSConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
         "<CORSRule><MaxAgeSeconds> 3000 </MaxAgeSeconds><AllowedOrigin>*</AllowedOrigin><Junk>x</Junk>"
         "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod></CORSRule></CORSConfiguration>",
         "<R><CORSRule><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
         "<AllowedOrigin>*</AllowedOrigin><MaxAgeSeconds>3000</MaxAgeSeconds></CORSRule></R>"},
        {"bad integer", &shape_of<model::CORSConfiguration>, "<C><CORSRule><MaxAgeSeconds>1.0</MaxAgeSeconds></CORSRule></C>", "",
         "MalformedXML"},
        {"empty lifecycle", &shape_of<model::BucketLifecycleConfiguration>, "<LifecycleConfiguration/>", "<R></R>"},
        {"lifecycle rule without Status", &shape_of<model::BucketLifecycleConfiguration>,
         "<L><Rule><Transition><Days>x</Days></Transition></Rule></L>", "", "MissingParameter",
         "The request must contain the parameter Status."},
        {"lifecycle bad expiration days before missing Status", &shape_of<model::BucketLifecycleConfiguration>,
         "<L><Rule><Expiration><Days>x</Days></Expiration></Rule></L>", "", "MalformedXML"},
        {"lifecycle filter, date and 64-bit size", &shape_of<model::BucketLifecycleConfiguration>,
         "<L><Rule><Status>Enabled</Status><Prefix>p/</Prefix><ID>r1</ID>"
         "<Filter><ObjectSizeGreaterThan>5000000000</ObjectSizeGreaterThan><Tag><Key>k</Key><Value>v</Value></Tag>"
         "<Tag><Key>k2</Key><Value>v2</Value></Tag></Filter>"
         "<Expiration><Date>2030-01-01T00:00:00.000Z</Date></Expiration></Rule></L>",
         "<R><Rule><Expiration><Date>2030-01-01T00:00:00Z</Date></Expiration><Filter>"
         "<ObjectSizeGreaterThan>5000000000</ObjectSizeGreaterThan><Tag><Key>k</Key><Value>v</Value></Tag></Filter>"
         "<ID>r1</ID><Prefix>p/</Prefix><Status>Enabled</Status></Rule></R>"},
        {"old lifecycle rule needs Prefix first", &shape_of<model::LifecycleConfiguration>, "<L><Rule></Rule></L>", "",
         "MissingParameter", "The request must contain the parameter Prefix."},
        {"website members reordered, empty rules dropped", &shape_of<model::WebsiteConfiguration>,
         "<W><RoutingRules></RoutingRules><IndexDocument><Suffix>index.html</Suffix></IndexDocument>"
         "<ErrorDocument><Key>err.html</Key></ErrorDocument></W>",
         "<R><ErrorDocument><Key>err.html</Key></ErrorDocument><IndexDocument><Suffix>index.html</Suffix>"
         "</IndexDocument></R>"},
        {"website rule without Redirect", &shape_of<model::WebsiteConfiguration>,
         "<W><RoutingRules><RoutingRule><Condition/></RoutingRule></RoutingRules></W>", "", "MissingParameter",
         "The request must contain the parameter Redirect."},
        {"website ErrorDocument checked before rules", &shape_of<model::WebsiteConfiguration>,
         "<W><RoutingRules><RoutingRule/></RoutingRules><ErrorDocument/></W>", "", "MissingParameter",
         "The request must contain the parameter Key."},
        {"redirect all without host", &shape_of<model::WebsiteConfiguration>,
         "<W><RedirectAllRequestsTo><Protocol>https</Protocol></RedirectAllRequestsTo></W>", "", "MissingParameter",
         "The request must contain the parameter HostName."},
        {"notification: lambda targets, queue faults before topic faults", &shape_of<model::NotificationConfiguration>,
         "<N><TopicConfiguration/><QueueConfiguration/></N>", "", "MissingParameter",
         "The request must contain the parameter Queue."},
        {"notification target members in written order", &shape_of<model::NotificationConfiguration>,
         "<N><CloudFunctionConfiguration><Id>a</Id><CloudFunction>arn:f</CloudFunction>"
         "<Event>s3:ObjectCreated:*</Event><Filter><S3Key><FilterRule><Value>.jpg</Value></FilterRule></S3Key>"
         "</Filter><InvocationRole>r</InvocationRole></CloudFunctionConfiguration>"
         "<EventBridgeConfiguration><x/></EventBridgeConfiguration></N>",
         "<R><EventBridgeConfiguration></EventBridgeConfiguration><CloudFunctionConfiguration>"
         "<Event>s3:ObjectCreated:*</Event><Filter><S3Key><FilterRule><Value>.jpg</Value></FilterRule></S3Key>"
         "</Filter><Id>a</Id><CloudFunction>arn:f</CloudFunction></CloudFunctionConfiguration></R>"},
        {"public access block keeps absent flags absent", &shape_of<model::PublicAccessBlockConfiguration>,
         "<P><RestrictPublicBuckets> true </RestrictPublicBuckets></P>",
         "<R><RestrictPublicBuckets>true</RestrictPublicBuckets></R>"},
        {"public access block flag TRUE", &shape_of<model::PublicAccessBlockConfiguration>,
         "<P><BlockPublicAcls>TRUE</BlockPublicAcls></P>", "", "MalformedXML"},
        {"request payment without Payer", &shape_of<model::RequestPaymentConfiguration>, "<P/>", "", "MissingParameter",
         "The request must contain the parameter Payer."},
        {"logging without TargetBucket", &shape_of<model::BucketLoggingStatus>,
         "<B><LoggingEnabled><TargetPrefix>p</TargetPrefix></LoggingEnabled></B>", "", "MissingParameter",
         "The request must contain the parameter TargetBucket."},
        {"logging grants keep the grantee type", &shape_of<model::BucketLoggingStatus>,
         "<B><LoggingEnabled><TargetBucket>t</TargetBucket><TargetPrefix>p</TargetPrefix><TargetGrants><Grant>"
         "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>u</URI>"
         "</Grantee><Permission>READ</Permission></Grant></TargetGrants></LoggingEnabled></B>",
         "<R><LoggingEnabled><TargetBucket>t</TargetBucket><TargetGrants><Grant><Grantee "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>u</URI></Grantee>"
         "<Permission>READ</Permission></Grant></TargetGrants><TargetPrefix>p</TargetPrefix></LoggingEnabled></R>"},
        {"encryption default without algorithm", &shape_of<model::ServerSideEncryptionConfiguration>,
         "<S><Rule><ApplyServerSideEncryptionByDefault><KMSMasterKeyID>k</KMSMasterKeyID>"
         "</ApplyServerSideEncryptionByDefault></Rule></S>",
         "", "MissingParameter", "The request must contain the parameter SSEAlgorithm."},
        {"encryption empty blocked list is kept", &shape_of<model::ServerSideEncryptionConfiguration>,
         "<S><Rule><BucketKeyEnabled>true</BucketKeyEnabled><BlockedEncryptionTypes/></Rule></S>",
         "<R><Rule><BlockedEncryptionTypes></BlockedEncryptionTypes><BucketKeyEnabled>true</BucketKeyEnabled>"
         "</Rule></R>"},
        {"replication needs Role before rules", &shape_of<model::ReplicationConfiguration>, "<C><Rule/></C>", "", "MissingParameter",
         "The request must contain the parameter Role."},
        {"replication rule needs Destination before Status", &shape_of<model::ReplicationConfiguration>,
         "<C><Role>r</Role><Rule/></C>", "", "MissingParameter",
         "The request must contain the parameter Destination."},
        {"replication priority", &shape_of<model::ReplicationConfiguration>,
         "<C><Role>r</Role><Rule><Priority>+5</Priority><Status>Enabled</Status>"
         "<Destination><Bucket>arn:aws:s3:::d</Bucket></Destination></Rule></C>",
         "<R><Role>r</Role><Rule><Destination><Bucket>arn:aws:s3:::d</Bucket></Destination><Priority>5</Priority>"
         "<Status>Enabled</Status></Rule></R>"},
        {"ownership second rule", &shape_of<model::OwnershipControls>,
         "<O><Rule><ObjectOwnership>BucketOwnerEnforced</ObjectOwnership></Rule><Rule/></O>", "", "MissingParameter",
         "The request must contain the parameter ObjectOwnership."},
        {"escaped text round-trips", &shape_of<model::AccelerateConfiguration>, "<A><Status>a&amp;&lt;\"b</Status></A>",
         "<R><Status>a&amp;&lt;&quot;b</Status></R>"},
        {"inventory", &shape_of<model::InventoryConfiguration>, "<I><Id>x</Id></I>", "", "MissingParameter",
         "The request must contain the parameter Destination."},
        {"lists are never missing: a rule without methods or origins", &shape_of<model::CORSConfiguration>,
         "<C><CORSRule><ID>r</ID></CORSRule></C>", "<R><CORSRule><ID>r</ID></CORSRule></R>"},
        {"a notification target without events", &shape_of<model::NotificationConfiguration>,
         "<N><QueueConfiguration><Queue>arn:q</Queue></QueueConfiguration></N>",
         "<R><QueueConfiguration><Queue>arn:q</Queue></QueueConfiguration></R>"},
        {"a grantee without type reads (its record holds the empty type), a type under another prefix",
         &shape_of<model::BucketLoggingStatus>,
         "<B><LoggingEnabled><TargetBucket>t</TargetBucket><TargetPrefix>p</TargetPrefix><TargetGrants><Grant>"
         "<Grantee><ID>i</ID></Grantee></Grant><Grant><Grantee xmlns:x=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "x:type=\"Group\"/></Grant></TargetGrants></LoggingEnabled></B>",
         "<R><LoggingEnabled><TargetBucket>t</TargetBucket><TargetGrants><Grant><Grantee><ID>i</ID></Grantee></Grant><Grant>"
         "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"></Grantee></Grant>"
         "</TargetGrants><TargetPrefix>p</TargetPrefix></LoggingEnabled></R>"},
        {"the first failing member decides: a bad integer before a missing rule member",
         &shape_of<model::BucketLifecycleConfiguration>,
         "<L><Rule><AbortIncompleteMultipartUpload><DaysAfterInitiation>x</DaysAfterInitiation>"
         "</AbortIncompleteMultipartUpload></Rule></L>",
         "", "MalformedXML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto node = velk::kit::read_xml_document(*c.shape, c.body);
        if (c.code.empty()) {
            ASSERT_TRUE(node) << node.error().message;
            EXPECT_EQ(write_text(*c.shape, *node, "R"), c.stored);
            // The stored text reads back to itself.
            auto again = velk::kit::read_xml_document(*c.shape, c.stored);
            ASSERT_TRUE(again);
            EXPECT_EQ(write_text(*c.shape, *again, "R"), c.stored);
        } else {
            ASSERT_FALSE(node);
            EXPECT_EQ(node.error().code, c.code);
            EXPECT_EQ(node.error().status, 400);
            if (!c.message.empty()) {
                EXPECT_EQ(node.error().message, c.message);
            }
        }
    }
}

TEST(ConfigXml, EmptyBodyNamesThePayloadAndAnswersCarryTheNamespace) {
    core::Request req;
    req.method = "PUT";
    req.path = "/b";
    velk::kit::RouteMatch match;
    match.labels.emplace_back("Bucket", "b");
    auto read = [&](std::string_view body) {
        return velk::kit::read_rest_input(shape_of<model::PutBucketCorsRequest>, req, body, match,
                                              velk::kit::RestBody::xml);
    };
    auto none = read("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "The request must contain the parameter CORSConfiguration.");
    auto blank = read(" ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, "MalformedXML");
    auto empty = read("<CORSConfiguration/>");
    ASSERT_TRUE(empty) << empty.error().message;

    auto answer = velk::kit::write_xml_record(
        model::GetBucketAccelerateConfigurationOutput{},
        {.xml_namespace = kRow.xml_namespace, .root = "AccelerateConfiguration", .request_id_header = false});
    EXPECT_NE(answer.body.find(
                  "<AccelerateConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></AccelerateConfiguration>"),
              std::string::npos)
        << answer.body;
}

TEST(ConfigXml, KeptDocumentsReadBackAsTheirRecords) {
    model::BucketLoggingStatus logging;
    logging.logging_enabled.emplace();
    logging.logging_enabled->target_bucket = "t";
    logging.logging_enabled->target_prefix = "p";
    logging.logging_enabled->target_grants.emplace_back();
    logging.logging_enabled->target_grants[0].grantee.emplace();
    logging.logging_enabled->target_grants[0].grantee->type = "CanonicalUser";
    logging.logging_enabled->target_grants[0].grantee->id = "abc";
    logging.logging_enabled->target_grants[0].permission = "READ";
    std::string text = stored_text(logging, kLogging);
    EXPECT_EQ(text,
              "<BucketLoggingStatus><LoggingEnabled><TargetBucket>t</TargetBucket><TargetGrants><Grant><Grantee "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\"><ID>abc</ID>"
              "</Grantee><Permission>READ</Permission></Grant></TargetGrants><TargetPrefix>p</TargetPrefix>"
              "</LoggingEnabled></BucketLoggingStatus>");
    auto untyped = velk::kit::read_xml_document(
        shape_of<model::BucketLoggingStatus>,
        "<B><LoggingEnabled><TargetBucket>t</TargetBucket><TargetGrants><Grant><Grantee><ID>i</ID></Grantee></Grant>"
        "</TargetGrants><TargetPrefix>p</TargetPrefix></LoggingEnabled></B>");
    ASSERT_TRUE(untyped);
    auto untyped_record = protocol::bind::bind<model::BucketLoggingStatus>(*untyped);
    ASSERT_TRUE(untyped_record);
    EXPECT_NE(stored_text(*untyped_record, kLogging).find("<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                                          "xsi:type=\"\"><ID>i</ID></Grantee>"),
              std::string::npos);
    auto doc = velk::kit::read_xml_document(shape_of<model::BucketLoggingStatus>, text);
    ASSERT_TRUE(doc);
    auto again = protocol::bind::bind<model::BucketLoggingStatus>(*doc);
    ASSERT_TRUE(again);
    EXPECT_EQ(stored_text(*again, kLogging), text);
}

}  // namespace
}  // namespace velk::s3::config
