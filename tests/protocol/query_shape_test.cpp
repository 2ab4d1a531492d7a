// The generic awsQuery reader and XML writer over a fixture of
// notification-service and identity-service-like shapes.
#include "protocol/query_shape.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
namespace q = velk::protocol::query;
namespace xml = velk::protocol::xml;
namespace shape = velk::protocol::shape;

namespace {

constexpr shape::Member kTagMembers[] = {
    {"Key", shape::string, shape::required},
    {"Value", shape::string, shape::required},
};
constexpr shape::Type kTag = shape::structure("Tag", kTagMembers);
constexpr shape::Type kTagList = shape::list_of(kTag);
constexpr shape::Type kAttributes = shape::map_of(shape::string);

constexpr shape::Member kCreateMembers[] = {
    {"Attributes", kAttributes},
    {"Count", shape::integer},
    {"Data", shape::blob},
    {"Enabled", shape::boolean},
    {"Name", shape::string, shape::required},
    {"Names", shape::string_list},
    {"Ratio", shape::double_},
    {"Since", shape::timestamp},
    {"Tags", kTagList, shape::required},
};
constexpr shape::Type kCreate = shape::structure("CreateThingInput", kCreateMembers);

constexpr shape::Type kFlatNames = shape::flattened(shape::string_list);
constexpr shape::Member kResultMembers[] = {
    {"Arn", shape::string},
    {"Attributes", kAttributes, shape::skip_empty},
    {"Count", shape::integer},
    {"Created", shape::timestamp},
    {"Data", shape::blob},
    {"Flat", kFlatNames, 0, "Item"},
    {"Ok", shape::boolean},
    {"Ratio", shape::double_},
    {"Tags", kTagList},
};
constexpr shape::Type kResult = shape::structure("CreateThingResult", kResultMembers);

constexpr shape::Member kLabelMembers[] = {{"DataType", shape::string, shape::required},
                                           {"StringValue", shape::string}};
constexpr shape::Type kLabel = shape::structure("Label", kLabelMembers);
constexpr shape::Type kLabels = shape::keyed_entries(shape::map_of(kLabel), "Name", "Value");
constexpr shape::Type kPlain = shape::keyed_entries(shape::map_of(shape::string));
constexpr shape::Member kKeyedMembers[] = {{"Labels", kLabels}, {"Plain", kPlain}};
constexpr shape::Type kKeyed = shape::structure("KeyedInput", kKeyedMembers);

std::string read(std::string_view form) {
    auto r = q::read_shape(kCreate, q::parse_pairs(form), std::nullopt);
    if (!r) return r.error().code + ": " + r.error().message;
    return velk::protocol::json::write(*r);
}

}  // namespace

TEST(QueryShapeRead, ReadsEveryKind) {
    EXPECT_EQ(read("Name=n&Tags.member.1.Key=k&Tags.member.1.Value=v&Tags.member.2.Key=k2&Tags.member.2.Value=v2"
                   "&Tags.member.4.Key=gap&Tags.member.4.Value=gap"
                   "&Names.member.1=a&Names.member.2=b&Names.member.3=&Names.member.5=gap"
                   "&Attributes.entry.1.key=z&Attributes.entry.1.value=1&Attributes.entry.2.key=a&Attributes.entry.2.value=2"
                   "&Attributes.entry.3.key=z&Attributes.entry.3.value=3"
                   "&Count=-7&Data=aGk&Enabled=true&Ratio=2.5&Since=2023-11-14T22:13:20Z"),
              R"({"Attributes":{"a":"2","z":"3"},"Count":-7,"Data":"hi","Enabled":true,"Name":"n","Names":["a","b",""],)"
              R"("Ratio":2.5,"Since":1700000000,"Tags":[{"Key":"k","Value":"v"},{"Key":"k2","Value":"v2"}]})");
}

TEST(QueryShapeRead, ErrorsInOrder) {
    struct Case {
        const char* form;
        const char* error;
    };
    const Case cases[] = {
        {"", "MissingParameter: The request must contain the parameter Name."},
        {"Name=n", "MissingParameter: The request must contain the parameter Tags."},
        // Required lists are checked after every member, so a later type error wins.
        {"Count=x&Name=n", "InvalidParameterValue: Value 'x' at 'Count' is not a valid i32"},
        {"Name=n&Tags.member.1.Key=k", "MissingParameter: The request must contain the parameter Tags.member.1.Value."},
        {"Name=n&Tags.member.1.Value=v", "MissingParameter: The request must contain the parameter Tags.member.1.Key."},
        {"Enabled=True", "InvalidParameterValue: Value 'True' at 'Enabled' must be true or false"},
        {"Data=a%20b", "InvalidParameterValue: Value at 'Data' is not valid base64"},
        {"Name=n&Ratio=x", "InvalidParameterValue: Value 'x' at 'Ratio' is not a valid f64"},
        {"Name=n&Since=soon", "InvalidParameterValue: Value 'soon' at 'Since' is not a valid timestamp"},
        {"Attributes.entry.1.key=k", "MissingParameter: The request must contain the parameter Attributes.entry.1.value."},
        {"Attributes.entry.1.value=v", "MissingParameter: The request must contain the parameter Attributes.entry.1.key."},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.form), c.error) << c.form;
}

TEST(QueryShapeRead, KeyedMapEntriesEndAtTheFirstMissingKey) {
    struct Case {
        const char* form;
        const char* result;
    };
    const Case cases[] = {
        {"Plain.entry.1.value=v", R"({})"},
        {"Plain.entry.1.key=a&Plain.entry.1.value=1&Plain.entry.3.key=c&Plain.entry.3.value=3", R"({"Plain":{"a":"1"}})"},
        {"Plain.entry.1.key=a", "MissingParameter: The request must contain the parameter Plain.entry.1.value."},
        {"Labels.entry.1.Value.DataType=String", R"({})"},
        {"Labels.entry.1.Name=n&Labels.entry.1.Value.DataType=String&Labels.entry.1.Value.StringValue=v",
         R"({"Labels":{"n":{"DataType":"String","StringValue":"v"}}})"},
        {"Labels.entry.1.Name=n", "MissingParameter: The request must contain the parameter Labels.entry.1.Value."},
        {"Labels.entry.1.Name=n&Labels.entry.1.Value.StringValue=v",
         "MissingParameter: The request must contain the parameter Labels.entry.1.Value.DataType."},
    };
    for (const Case& c : cases) {
        auto r = q::read_shape(kKeyed, q::parse_pairs(c.form), std::nullopt);
        std::string got = r ? velk::protocol::json::write(*r) : r.error().code + ": " + r.error().message;
        EXPECT_EQ(got, c.result) << c.form;
    }
}

TEST(QueryShapeRead, Prefix) {
    auto r = q::read_shape(kTag, q::parse_pairs("Tag.Key=k"), "Tag");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The request must contain the parameter Tag.Value.");
}

TEST(XmlShapeWrite, WritesEveryKind) {
    bj::object d;
    d["Arn"] = "a<b";
    d["Count"] = std::int64_t{3};
    d["Created"] = std::int64_t{0};
    d["Data"] = "hi";
    d["Flat"] = bj::array{"x", "y"};
    d["Ok"] = false;
    d["Ratio"] = 3.0;
    d["Attributes"] = bj::object();
    bj::object tag;
    tag["Key"] = "k";
    tag["Value"] = "";
    d["Tags"] = bj::array{tag};
    d["Unknown"] = "dropped";
    xml::XmlWriter w;
    xml::write_shape(kResult, d, w);
    EXPECT_EQ(w.str(),
              "<Arn>a&lt;b</Arn><Count>3</Count><Created>1970-01-01T00:00:00Z</Created><Data>aGk=</Data>"
              "<Item>x</Item><Item>y</Item><Ok>false</Ok><Ratio>3</Ratio>"
              "<Tags><member><Key>k</Key><Value></Value></member></Tags>");

    bj::object m;
    m["Attributes"] = bj::object{{"b", "2"}, {"a", "1"}};
    xml::XmlWriter w2;
    xml::write_shape(kResult, m, w2);
    EXPECT_EQ(w2.str(),
              "<Attributes><entry><key>a</key><value>1</value></entry><entry><key>b</key><value>2</value></entry></Attributes>");
}

// In the answer of a shape that allows it (S3's listings), a key's member,
// nested or not, writes what XML cannot hold as a character reference; a
// text beside it as U+FFFD. The answer of any other shape holding the same
// members (S3's upload listing shares its common prefixes with the object
// listings), and a writer made without, write U+FFFD throughout.
TEST(XmlShapeWrite, KeyTextMembersWriteCharacterReferencesWhereTheAnswerAllows) {
    static constexpr shape::Member kEntryMembers[] = {
        {"Key", shape::string, shape::key_text},
        {"Note", shape::string},
    };
    static constexpr shape::Type kEntry = shape::structure("Entry", kEntryMembers);
    static constexpr shape::Type kEntries = shape::flattened(shape::list_of(kEntry));
    static constexpr shape::Member kMembers[] = {
        {"Contents", kEntries},
        {"Prefix", shape::string, shape::key_text},
    };
    static constexpr shape::Type kListing = [] {
        shape::Type t = shape::structure("Listing", kMembers);
        t.key_references = true;
        return t;
    }();
    static constexpr shape::Type kOther = shape::structure("Other", kMembers);
    bj::object entry;
    entry["Key"] = "k\x01\uFFFF";
    entry["Note"] = "n\x01";
    bj::object d;
    d["Contents"] = bj::array{entry};
    d["Prefix"] = "p\x1B";
    xml::XmlWriter w = xml::answer_writer(kListing);
    xml::write_shape(kListing, d, w);
    EXPECT_EQ(w.str(), "<Contents><Key>k&#x1;&#xFFFF;</Key><Note>n\uFFFD</Note></Contents><Prefix>p&#x1B;</Prefix>");
    const std::string replaced = "<Contents><Key>k\uFFFD\uFFFD</Key><Note>n\uFFFD</Note></Contents><Prefix>p\uFFFD</Prefix>";
    xml::XmlWriter other = xml::answer_writer(kOther);
    xml::write_shape(kOther, d, other);
    EXPECT_EQ(other.str(), replaced);
    xml::XmlWriter plain;
    xml::write_shape(kListing, d, plain);
    EXPECT_EQ(plain.str(), replaced);
}

TEST(QueryShapeRoundTrip, FlattenedListsAndMaps) {
    static constexpr shape::Type kFlatMap = shape::flattened(shape::map_of(shape::string));
    static constexpr shape::Member kMembers[] = {{"Attr", kFlatMap}, {"Items", kFlatNames}};
    static constexpr shape::Type kFlat = shape::structure("Flat", kMembers);
    auto r = q::read_shape(kFlat, q::parse_pairs("Items.1=a&Items.2=b&Attr.1.key=k&Attr.1.value=v"), std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(velk::protocol::json::write(*r), R"({"Attr":{"k":"v"},"Items":["a","b"]})");
    xml::XmlWriter w;
    xml::write_shape(kFlat, *r, w);
    EXPECT_EQ(w.str(), "<Attr><key>k</key><value>v</value></Attr><Items>a</Items><Items>b</Items>");
}
