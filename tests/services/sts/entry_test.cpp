// The STS entry over raw requests: the Action rules, the readers (integer
// texts, required members and their order, lists of records), the query
// string shadowing the body, the answer envelope and its element order, and
// the request claims.
#include "services/sts/service.h"

#include "core/store.h"

#include <gtest/gtest.h>

#include <regex>

using namespace velk;
using namespace velk::sts;

class StsEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto made = StsService::create(*store, nullptr);
        ASSERT_TRUE(made) << made.error().display();
        sts = *made;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "rid-1";
    }

    core::Response post(std::string body, std::string query = "") {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.query = std::move(query);
        req.body = std::move(body);
        return sts->handle(ctx, req).value();
    }

    static std::string element(const std::string& xml, const std::string& name) {
        std::smatch m;
        if (!std::regex_search(xml, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return "<absent>";
        std::string text = m[1];
        for (auto [entity, c] : {std::pair{"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"},
                                 {"&amp;", "&"}}) {
            for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
                text.replace(at, std::string_view(entity).size(), c);
        }
        return text;
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<StsService> sts;
    core::RequestContext ctx;
};

TEST_F(StsEntryTest, ActionRules) {
    auto missing = post("Version=2011-06-15&action=GetCallerIdentity");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body,
              "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
              "<Code>MissingParameter</Code><Message>The request must contain the parameter Action.</Message>"
              "</Error><RequestId>rid-1</RequestId></ErrorResponse>");
    for (std::string name : {"assumerole", "AssumeRoleWithSaml", "AssumeRole%20", "AssumeRoot",
                             "GetDelegatedAccessToken", "GetWebIdentityToken", ""}) {
        auto r = post("Action=" + name);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(element(r.body, "Code"), "InvalidAction") << name;
        std::string shown = name == "AssumeRole%20" ? "AssumeRole " : name;
        EXPECT_EQ(element(r.body, "Message"), "Could not find operation " + shown + " for this service") << name;
    }
}

TEST_F(StsEntryTest, GetAndPostAndTheQueryShadowsTheBody) {
    auto posted = post("Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_EQ(posted.status, 200);
    auto got = post("", "Action=GetCallerIdentity&Version=2011-06-15");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body,
              "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
              "<Account>123456789012</Account><Arn>arn:aws:sts::123456789012:user/rezu</Arn>"
              "<UserId>KQZV3WPTMBX8NDRHL2YC</UserId></GetCallerIdentityResult><ResponseMetadata>"
              "<RequestId>rid-1</RequestId></ResponseMetadata></GetCallerIdentityResponse>");
    EXPECT_EQ(got.header("content-type"), "text/xml");
    EXPECT_EQ(got.header("x-amzn-requestid"), "rid-1");
    auto shadowed = post("Action=AssumeRole", "Action=GetCallerIdentity");
    EXPECT_EQ(shadowed.status, 200);
    EXPECT_NE(shadowed.body.find("<GetCallerIdentityResult>"), std::string::npos);
    auto by_query = post("Action=GetAccessKeyInfo&AccessKeyId=body", "AccessKeyId=query");
    EXPECT_EQ(element(by_query.body, "Account"), "123456789012");
    // An invalid byte in the form body is read as U+FFFD, which no session
    // name holds: the model's pattern refuses it, quoted so.
    auto lossy = post("Action=AssumeRole&RoleArn=arn:aws:iam::123456789012:role/r&RoleSessionName=a\xff" "b");
    EXPECT_EQ(lossy.status, 400);
    EXPECT_EQ(element(lossy.body, "Code"), "ValidationError");
    EXPECT_EQ(element(lossy.body, "Message"),
              "1 validation error detected: Value 'a\xEF\xBF\xBD" "b' at 'roleSessionName' failed to satisfy "
              "constraint: Member must satisfy regular expression pattern: [\\w+=,.@-]*");
    auto taken = post("Action=AssumeRole&RoleArn=arn:aws:iam::123456789012:role/r&RoleSessionName=a.b");
    EXPECT_EQ(taken.status, 200);
    EXPECT_NE(taken.body.find("assumed-role/r/a.b"), std::string::npos);
}

TEST_F(StsEntryTest, DurationSecondsReader) {
    struct Case {
        std::string value;  // as sent, form-encoded
        bool ok;
        std::string shown;
    } cases[] = {
        {"%2B900", true, ""}, {"-5", true, ""},         {"900.0", false, "900.0"}, {"%20900", false, " 900"},
        {"", false, ""},      {"-", false, "-"},        {"2147483648", false, "2147483648"},
        {"2147483647", true, ""}, {"0x10", false, "0x10"},
    };
    for (const auto& c : cases) {
        auto r = post("Action=AssumeRole&RoleArn=arn:aws:iam::123456789012:role/a&RoleSessionName=bb&DurationSeconds=" +
                      c.value);
        EXPECT_EQ(r.status, c.ok ? 200 : 400) << c.value;
        if (!c.ok) {
            EXPECT_EQ(element(r.body, "Code"), "InvalidParameterValue");
            EXPECT_EQ(element(r.body, "Message"), "Value '" + c.shown + "' at 'DurationSeconds' is not a valid i32");
        }
    }
}

TEST_F(StsEntryTest, RequiredMembersInOrder) {
    struct Case {
        std::string body, message;
    } cases[] = {
        {"Action=AssumeRole", "The request must contain the parameter RoleArn."},
        {"Action=AssumeRole&RoleArn=a", "The request must contain the parameter RoleSessionName."},
        {"Action=AssumeRole&DurationSeconds=x", "Value 'x' at 'DurationSeconds' is not a valid i32"},
        {"Action=AssumeRole&RoleArn=a&RoleSessionName=b&Tags.member.1.Key=k",
         "The request must contain the parameter Tags.member.1.Value."},
        {"Action=AssumeRoleWithSAML&RoleArn=a&SAMLAssertion=x",
         "The request must contain the parameter PrincipalArn."},
        {"Action=AssumeRoleWithWebIdentity&RoleArn=a&RoleSessionName=b",
         "The request must contain the parameter WebIdentityToken."},
        {"Action=DecodeAuthorizationMessage", "The request must contain the parameter EncodedMessage."},
        {"Action=GetAccessKeyInfo", "The request must contain the parameter AccessKeyId."},
        {"Action=GetFederationToken", "The request must contain the parameter Name."},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(element(r.body, "Message"), c.message) << c.body;
    }
    // Entries after a gap are not read; an entry is there as soon as one of
    // its members is.
    EXPECT_EQ(post("Action=AssumeRole&RoleArn=arn:aws:iam::123456789012:role/a&RoleSessionName=bb&Tags.member.2.Key=k").status, 200);
    EXPECT_EQ(post("Action=AssumeRole&RoleArn=arn:aws:iam::123456789012:role/a&RoleSessionName=bb&PolicyArns.member.1.other=x").status, 200);
    EXPECT_EQ(post("Action=GetSessionToken&SerialNumber=s&TokenCode=t").status, 200);
    auto web = post("Action=AssumeRoleWithWebIdentity&RoleArn=arn:aws:iam::123456789012:role/a&RoleSessionName=bb&WebIdentityToken=");
    EXPECT_EQ(web.status, 200);
}

TEST_F(StsEntryTest, AnswersAndTheirElementOrder) {
    auto r = post("Action=AssumeRole&RoleArn=arn:aws:iam::111122223333:role/demo&RoleSessionName=s1"
                  "&SourceIdentity=me%26you");
    ASSERT_EQ(r.status, 200) << r.body;
    std::regex shape(
        "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
        "<AssumedRoleUser><Arn>arn:aws:sts::111122223333:assumed-role/demo/s1</Arn>"
        "<AssumedRoleId>AROA3X42LBCD[A-Z0-9]{9}:s1</AssumedRoleId></AssumedRoleUser>"
        "<Credentials><AccessKeyId>ASIA[A-Z0-9]{16}</AccessKeyId>"
        "<Expiration>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ</Expiration>"
        "<SecretAccessKey>[A-Za-z0-9+/]{40}</SecretAccessKey><SessionToken>[A-Za-z0-9+/]{355}=</SessionToken>"
        "</Credentials><SourceIdentity>me&amp;you</SourceIdentity></AssumeRoleResult>"
        "<ResponseMetadata><RequestId>rid-1</RequestId></ResponseMetadata></AssumeRoleResponse>");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;

    auto fed = post("Action=GetFederationToken&Name=bob");
    EXPECT_TRUE(std::regex_search(fed.body, std::regex("<GetFederationTokenResult><Credentials>.*</Credentials>"
                                                       "<FederatedUser><Arn>arn:aws:sts::123456789012:federated-user/"
                                                       "bob</Arn><FederatedUserId>123456789012:bob</FederatedUserId>"
                                                       "</FederatedUser><PackedPolicySize>6</PackedPolicySize>"
                                                       "</GetFederationTokenResult>")))
        << fed.body;

    auto decode = post("Action=DecodeAuthorizationMessage&EncodedMessage=x");
    EXPECT_EQ(decode.status, 501);
    EXPECT_EQ(element(decode.body, "Type"), "Receiver");
    EXPECT_EQ(element(decode.body, "Code"), "NotImplemented");
    EXPECT_EQ(element(decode.body, "Message"), "velk does not implement sts:DecodeAuthorizationMessage yet");

    auto saml = post("Action=AssumeRoleWithSAML&RoleArn=arn:aws:iam::1:role/fallback&PrincipalArn=arn:aws:iam::1:saml-provider/p&SAMLAssertion=" +
                     std::string("PHI%2BPC9yPg%3D%3D"));  // <r></r>
    ASSERT_EQ(saml.status, 200) << saml.body;
    EXPECT_TRUE(std::regex_search(
        saml.body, std::regex("<AssumeRoleWithSAMLResult><AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/fallback/"
                              "session</Arn>.*</Credentials></AssumeRoleWithSAMLResult>")))
        << saml.body;
    auto web = post("Action=AssumeRoleWithWebIdentity&RoleArn=arn:aws:iam::1:role/w&RoleSessionName=ww"
                    "&WebIdentityToken=t&ProviderId=p");
    EXPECT_TRUE(std::regex_search(web.body, std::regex("</Credentials><Provider>p</Provider></AssumeRoleWithWeb")))
        << web.body;
}

TEST_F(StsEntryTest, Claims) {
    auto claims = [&](std::string body, std::string query = "") {
        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.query = std::move(query);
        req.body = std::move(body);
        return sts->claims_request(req);
    };
    for (std::string name : {"AssumeRole", "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity",
                             "DecodeAuthorizationMessage", "GetAccessKeyInfo", "GetCallerIdentity",
                             "GetFederationToken", "GetSessionToken"}) {
        EXPECT_TRUE(claims("Action=" + name)) << name;
        EXPECT_TRUE(claims("", "Action=" + name)) << name;
    }
    EXPECT_FALSE(claims("Action=assumerole"));
    EXPECT_FALSE(claims("Action=AssumeRole%20"));
    EXPECT_FALSE(claims("Action=GetUser"));
    EXPECT_FALSE(claims("Version=2011-06-15"));
    EXPECT_TRUE(claims("Action=AssumeRole", "Action=GetCallerIdentity"));
    EXPECT_FALSE(claims("Action=AssumeRole", "Action=GetUser"));
}

// The model's actions the service leaves out (AssumeRoot,
// GetDelegatedAccessToken, GetWebIdentityToken) have no row at all: they
// answer as a name the service never heard of, over HTTP, through the
// in-process doorway and in the claims search, never 501 after reading
// their input as a known but unimplemented action would.
TEST_F(StsEntryTest, TheModelsOmittedActionsAreUnknownEverywhere) {
    for (std::string name : {"AssumeRoot", "GetDelegatedAccessToken", "GetWebIdentityToken"}) {
        auto over_http = post("Action=" + name + "&Version=2011-06-15&TargetPrincipal=123456789012");
        EXPECT_EQ(over_http.status, 400) << name;
        EXPECT_EQ(element(over_http.body, "Code"), "InvalidAction") << name;
        EXPECT_EQ(element(over_http.body, "Message"), "Could not find operation " + name + " for this service");

        auto in_process = sts->call(ctx, name, boost::json::object{});
        ASSERT_FALSE(in_process) << name;
        EXPECT_EQ(in_process.error().code, "InvalidAction") << name;
        EXPECT_EQ(in_process.error().status, 400) << name;

        core::Request req;
        req.method = "POST";
        req.path = "/";
        req.body = "Action=" + name;
        EXPECT_FALSE(sts->claims_request(req)) << name;
    }
    // A known action through the same doorway is answered.
    auto known = sts->call(ctx, "GetCallerIdentity", boost::json::object{});
    ASSERT_TRUE(known) << known.error().display();
    EXPECT_EQ(known->at("Account").as_string(), "123456789012");
}
