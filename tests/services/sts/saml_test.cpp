// Reading SAML assertions: attribute extraction by local name anywhere in
// the document, the last of each name winning, Role values with a provider
// ARN, durations, and the refusals (base64, UTF-8, XML, document type
// declarations, nesting deeper than 128 elements).
#include "services/sts/saml.h"

#include "protocol/scalars.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk::sts;

namespace {

std::string attr(std::string_view suffix, std::string_view value) {
    return "<saml:Attribute Name=\"https://aws.amazon.com/SAML/Attributes/" + std::string(suffix) +
           "\"><saml:AttributeValue>" + std::string(value) + "</saml:AttributeValue></saml:Attribute>";
}

std::string doc(std::string_view body) {
    return "<saml2p:Response xmlns:saml2p=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
           "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"><saml:Assertion><saml:AttributeStatement>" +
           std::string(body) + "</saml:AttributeStatement></saml:Assertion></saml2p:Response>";
}

core::Result<saml::Assertion> read(std::string_view xml) {
    return saml::read_assertion(protocol::base64::encode(xml));
}

}  // namespace

TEST(StsSaml, AttributesAreExtracted) {
    struct Case {
        std::string name, xml;
        std::optional<std::string> role, session;
        std::optional<std::int32_t> duration;
    } cases[] = {
        {"all three", doc(attr("Role", "arn:aws:iam::1:role/r") + attr("RoleSessionName", "carol") +
                          attr("SessionDuration", " 900 ")),
         "arn:aws:iam::1:role/r", "carol", 900},
        {"no attributes", "<Response/>", std::nullopt, std::nullopt, std::nullopt},
        {"the later Role wins", doc(attr("Role", "first") + attr("Role", "second")), "second", std::nullopt,
         std::nullopt},
        {"an empty later Role clears it", doc(attr("Role", "first") + attr("Role", "")), std::nullopt, std::nullopt,
         std::nullopt},
        {"a later Role without a value clears it",
         doc(attr("Role", "first") +
             "<Attribute Name=\"https://aws.amazon.com/SAML/Attributes/Role\"></Attribute>"),
         std::nullopt, std::nullopt, std::nullopt},
        {"only the first AttributeValue counts",
         doc("<Attribute Name=\"https://aws.amazon.com/SAML/Attributes/RoleSessionName\"><AttributeValue>one"
             "</AttributeValue><AttributeValue>two</AttributeValue></Attribute>"),
         std::nullopt, "one", std::nullopt},
        {"a bad duration is ignored", doc(attr("SessionDuration", "15m")), std::nullopt, std::nullopt, std::nullopt},
        {"a later bad duration clears an earlier one", doc(attr("SessionDuration", "60") + attr("SessionDuration", "x")),
         std::nullopt, std::nullopt, std::nullopt},
        {"a duration out of range is ignored", doc(attr("SessionDuration", "2147483648")), std::nullopt, std::nullopt,
         std::nullopt},
        {"any prefix, anywhere",
         "<a><b:Attribute xmlns:b=\"x\" c:Name=\"https://aws.amazon.com/SAML/Attributes/RoleSessionName\" "
         "xmlns:c=\"y\"><z><q:AttributeValue xmlns:q=\"w\">deep</q:AttributeValue></z></b:Attribute></a>",
         std::nullopt, "deep", std::nullopt},
        {"other names pass over",
         doc("<Attribute Name=\"https://aws.amazon.com/SAML/Attributes/Roles\"><AttributeValue>x</AttributeValue>"
             "</Attribute><Attribute Name=\"https://aws.amazon.com/SAML/Attribute\"><AttributeValue>y"
             "</AttributeValue></Attribute><Attribute><AttributeValue>z</AttributeValue></Attribute>"),
         std::nullopt, std::nullopt, std::nullopt},
        {"CDATA text", doc(attr("RoleSessionName", "<![CDATA[c d]]>")), std::nullopt, "c d", std::nullopt},
        {"entities are the predefined ones only", doc(attr("RoleSessionName", "a&amp;b&#65;")), std::nullopt, "a&bA",
         std::nullopt},
        {"surrounding white space, Unicode included", "\n \xC2\xA0" + doc(attr("RoleSessionName", "s")) + " \n",
         std::nullopt, "s", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read(c.xml);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(r->role, c.role) << c.name;
        EXPECT_EQ(r->session_name, c.session) << c.name;
        EXPECT_EQ(r->duration, c.duration) << c.name;
    }
}

TEST(StsSaml, RoleValueParts) {
    struct Case {
        std::string_view value, arn;
    } cases[] = {
        {"arn:aws:iam::1:saml-provider/idp, arn:aws:iam::1:role/fed", "arn:aws:iam::1:role/fed"},
        {" arn:aws:iam::1:role/fed ,arn:aws:iam::1:saml-provider/idp", "arn:aws:iam::1:role/fed"},
        {"arn:aws:iam::1:saml-provider/idp, other", "arn:aws:iam::1:saml-provider/idp"},
        {" , arn:aws:iam::1:role/x", "arn:aws:iam::1:role/x"},
        {" ,x", ""},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(saml::role_arn_of(c.value), c.arn) << c.value;
}

TEST(StsSaml, RefusedAssertions) {
    auto nest = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<e>";
        for (int i = 0; i < depth; ++i) s += "</e>";
        return s;
    };
    struct Case {
        std::string name, base64;
        std::string message_start;
    } cases[] = {
        {"a blank", "a b", "SAML assertion is not valid base64"},
        {"a line break", "PGE+\nPC9hPg==", "SAML assertion is not valid base64"},
        {"a minus sign", "PGE-", "SAML assertion is not valid base64"},
        {"an underscore", "PGE_", "SAML assertion is not valid base64"},
        {"not UTF-8", protocol::base64::encode("<a>\xff</a>"), "SAML assertion is not valid UTF-8"},
        {"not XML", protocol::base64::encode("hello"), "Invalid SAML assertion: "},
        {"unclosed", protocol::base64::encode("<a><b></a>"), "Invalid SAML assertion: "},
        {"empty", "", "Invalid SAML assertion: "},
        {"a document type declaration",
         protocol::base64::encode("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>" +
                                  attr("RoleSessionName", "&x;") + "</r>"),
         "Invalid SAML assertion: document type declarations are not allowed"},
        {"a billion laughs",
         protocol::base64::encode("<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>"),
         "Invalid SAML assertion: "},
        {"129 elements deep", protocol::base64::encode(nest(129)),
         "Invalid SAML assertion: elements nested deeper than 128"},
    };
    for (const auto& c : cases) {
        auto r = saml::read_assertion(c.base64);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, 400) << c.name;
        EXPECT_EQ(r.error().code, "InvalidIdentityToken") << c.name;
        EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
    }
    EXPECT_TRUE(read(nest(128)));
    // Very deep nesting is refused without exhausting the stack.
    EXPECT_FALSE(read(nest(200000)));
}

TEST(StsSaml, UnknownEntitiesAreNeverExpanded) {
    // Without a declaration an unknown entity reference stays text or is
    // refused; it is never looked up.
    auto r = read(doc(attr("RoleSessionName", "&x;")));
    if (r) {
        EXPECT_EQ(r->session_name, "&x;");
    }
}
