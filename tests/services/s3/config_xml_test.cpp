#include "services/s3/config_xml.h"

#include <gtest/gtest.h>

namespace velk::s3::config {
namespace {

struct Case {
    const char* what;
    const Shape* shape;
    std::string body;
    // Either the stored text, or the error code and message.
    std::string stored;
    std::string code = {};
    std::string message = {};
};

TEST(ConfigXml, ReadsKeepsOnlyKnownMembersInTableOrderOrRefuses) {
    const Case cases[] = {
        {"namespace, declaration and unknown elements are dropped", &kCORSConfiguration,
         R"(<?xml version="1.0"?><CORSConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
         "<CORSRule><MaxAgeSeconds> 3000 </MaxAgeSeconds><AllowedOrigin>*</AllowedOrigin><Junk>x</Junk>"
         "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod></CORSRule></CORSConfiguration>",
         "<R><CORSRule><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
         "<AllowedOrigin>*</AllowedOrigin><MaxAgeSeconds>3000</MaxAgeSeconds></CORSRule></R>"},
        {"bad integer", &kCORSConfiguration, "<C><CORSRule><MaxAgeSeconds>1.0</MaxAgeSeconds></CORSRule></C>", "",
         "MalformedXML"},
        {"empty lifecycle", &kBucketLifecycleConfiguration, "<LifecycleConfiguration/>", "<R></R>"},
        {"lifecycle rule without Status", &kBucketLifecycleConfiguration,
         "<L><Rule><Transition><Days>x</Days></Transition></Rule></L>", "", "MissingParameter",
         "The request must contain the parameter Status."},
        {"lifecycle bad expiration days before missing Status", &kBucketLifecycleConfiguration,
         "<L><Rule><Expiration><Days>x</Days></Expiration></Rule></L>", "", "MalformedXML"},
        {"lifecycle filter, date and 64-bit size", &kBucketLifecycleConfiguration,
         "<L><Rule><Status>Enabled</Status><Prefix>p/</Prefix><ID>r1</ID>"
         "<Filter><ObjectSizeGreaterThan>5000000000</ObjectSizeGreaterThan><Tag><Key>k</Key><Value>v</Value></Tag>"
         "<Tag><Key>k2</Key><Value>v2</Value></Tag></Filter>"
         "<Expiration><Date>2030-01-01T00:00:00.000Z</Date></Expiration></Rule></L>",
         "<R><Rule><Expiration><Date>2030-01-01T00:00:00Z</Date></Expiration><Filter>"
         "<ObjectSizeGreaterThan>5000000000</ObjectSizeGreaterThan><Tag><Key>k</Key><Value>v</Value></Tag></Filter>"
         "<ID>r1</ID><Prefix>p/</Prefix><Status>Enabled</Status></Rule></R>"},
        {"old lifecycle rule needs Prefix first", &kLifecycleConfiguration, "<L><Rule></Rule></L>", "",
         "MissingParameter", "The request must contain the parameter Prefix."},
        {"website members reordered, empty rules dropped", &kWebsiteConfiguration,
         "<W><RoutingRules></RoutingRules><IndexDocument><Suffix>index.html</Suffix></IndexDocument>"
         "<ErrorDocument><Key>err.html</Key></ErrorDocument></W>",
         "<R><ErrorDocument><Key>err.html</Key></ErrorDocument><IndexDocument><Suffix>index.html</Suffix>"
         "</IndexDocument></R>"},
        {"website rule without Redirect", &kWebsiteConfiguration,
         "<W><RoutingRules><RoutingRule><Condition/></RoutingRule></RoutingRules></W>", "", "MissingParameter",
         "The request must contain the parameter Redirect."},
        {"website ErrorDocument checked before rules", &kWebsiteConfiguration,
         "<W><RoutingRules><RoutingRule/></RoutingRules><ErrorDocument/></W>", "", "MissingParameter",
         "The request must contain the parameter Key."},
        {"redirect all without host", &kWebsiteConfiguration,
         "<W><RedirectAllRequestsTo><Protocol>https</Protocol></RedirectAllRequestsTo></W>", "", "MissingParameter",
         "The request must contain the parameter HostName."},
        {"notification: lambda targets, queue faults before topic faults", &kNotificationConfiguration,
         "<N><TopicConfiguration/><QueueConfiguration/></N>", "", "MissingParameter",
         "The request must contain the parameter Queue."},
        {"notification target members in written order", &kNotificationConfiguration,
         "<N><CloudFunctionConfiguration><Id>a</Id><CloudFunction>arn:f</CloudFunction>"
         "<Event>s3:ObjectCreated:*</Event><Filter><S3Key><FilterRule><Value>.jpg</Value></FilterRule></S3Key>"
         "</Filter><InvocationRole>r</InvocationRole></CloudFunctionConfiguration>"
         "<EventBridgeConfiguration><x/></EventBridgeConfiguration></N>",
         "<R><EventBridgeConfiguration></EventBridgeConfiguration><CloudFunctionConfiguration>"
         "<Event>s3:ObjectCreated:*</Event><Filter><S3Key><FilterRule><Value>.jpg</Value></FilterRule></S3Key>"
         "</Filter><Id>a</Id><CloudFunction>arn:f</CloudFunction></CloudFunctionConfiguration></R>"},
        {"public access block keeps absent flags absent", &kPublicAccessBlockConfiguration,
         "<P><RestrictPublicBuckets> true </RestrictPublicBuckets></P>",
         "<R><RestrictPublicBuckets>true</RestrictPublicBuckets></R>"},
        {"public access block flag TRUE", &kPublicAccessBlockConfiguration,
         "<P><BlockPublicAcls>TRUE</BlockPublicAcls></P>", "", "MalformedXML"},
        {"request payment without Payer", &kRequestPaymentConfiguration, "<P/>", "", "MissingParameter",
         "The request must contain the parameter Payer."},
        {"logging without TargetBucket", &kBucketLoggingStatus,
         "<B><LoggingEnabled><TargetPrefix>p</TargetPrefix></LoggingEnabled></B>", "", "MissingParameter",
         "The request must contain the parameter TargetBucket."},
        {"logging grants keep the grantee type", &kBucketLoggingStatus,
         "<B><LoggingEnabled><TargetBucket>t</TargetBucket><TargetPrefix>p</TargetPrefix><TargetGrants><Grant>"
         "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>u</URI>"
         "</Grantee><Permission>READ</Permission></Grant></TargetGrants></LoggingEnabled></B>",
         "<R><LoggingEnabled><TargetBucket>t</TargetBucket><TargetGrants><Grant><Grantee "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>u</URI></Grantee>"
         "<Permission>READ</Permission></Grant></TargetGrants><TargetPrefix>p</TargetPrefix></LoggingEnabled></R>"},
        {"encryption default without algorithm", &kServerSideEncryptionConfiguration,
         "<S><Rule><ApplyServerSideEncryptionByDefault><KMSMasterKeyID>k</KMSMasterKeyID>"
         "</ApplyServerSideEncryptionByDefault></Rule></S>",
         "", "MissingParameter", "The request must contain the parameter SSEAlgorithm."},
        {"encryption empty blocked list is kept", &kServerSideEncryptionConfiguration,
         "<S><Rule><BucketKeyEnabled>true</BucketKeyEnabled><BlockedEncryptionTypes/></Rule></S>",
         "<R><Rule><BlockedEncryptionTypes></BlockedEncryptionTypes><BucketKeyEnabled>true</BucketKeyEnabled>"
         "</Rule></R>"},
        {"replication needs Role before rules", &kReplicationConfiguration, "<C><Rule/></C>", "", "MissingParameter",
         "The request must contain the parameter Role."},
        {"replication rule needs Destination before Status", &kReplicationConfiguration,
         "<C><Role>r</Role><Rule/></C>", "", "MissingParameter",
         "The request must contain the parameter Destination."},
        {"replication priority", &kReplicationConfiguration,
         "<C><Role>r</Role><Rule><Priority>+5</Priority><Status>Enabled</Status>"
         "<Destination><Bucket>arn:aws:s3:::d</Bucket></Destination></Rule></C>",
         "<R><Role>r</Role><Rule><Destination><Bucket>arn:aws:s3:::d</Bucket></Destination><Priority>5</Priority>"
         "<Status>Enabled</Status></Rule></R>"},
        {"ownership second rule", &kOwnershipControls,
         "<O><Rule><ObjectOwnership>BucketOwnerEnforced</ObjectOwnership></Rule><Rule/></O>", "", "MissingParameter",
         "The request must contain the parameter ObjectOwnership."},
        {"escaped text round-trips", &kAccelerateConfiguration, "<A><Status>a&amp;&lt;\"b</Status></A>",
         "<R><Status>a&amp;&lt;&quot;b</Status></R>"},
        {"inventory", &kInventoryConfiguration, "<I><Id>x</Id></I>", "", "MissingParameter",
         "The request must contain the parameter Destination."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto node = read_body(*c.shape, c.body, "R", "Payload");
        if (c.code.empty()) {
            ASSERT_TRUE(node) << node.error().message;
            EXPECT_EQ(write(*node, false), c.stored);
            // The stored text reads back to itself.
            auto again = read_body(*c.shape, c.stored, "R", "Payload");
            ASSERT_TRUE(again);
            EXPECT_EQ(write(*again, false), c.stored);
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
    auto none = read_body(kCORSConfiguration, "", "CORSConfiguration", "CORSConfiguration");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "The request must contain the parameter CORSConfiguration.");
    auto blank = read_body(kCORSConfiguration, " ", "CORSConfiguration", "CORSConfiguration");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, "MalformedXML");
    auto ok = read_body(kAccelerateConfiguration, "<A/>", "AccelerateConfiguration", "AccelerateConfiguration");
    ASSERT_TRUE(ok);
    EXPECT_EQ(write(*ok, true),
              "<AccelerateConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></AccelerateConfiguration>");
}

}  // namespace
}  // namespace velk::s3::config
