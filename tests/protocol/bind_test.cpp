#include "protocol/bind.h"

#include "protocol/json.h"
#include "protocol/query_shape.h"
#include "support/json_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace bj = boost::json;
namespace pj = velk::protocol::json;
namespace shape = velk::protocol::shape;
namespace bind = velk::protocol::bind;
using velk::core::AwsError;

namespace fixture {

struct Inner {
    std::string name;
    std::optional<std::int32_t> count;
};
constexpr auto describe(bind::Tag<Inner>) {
    using namespace bind;
    return record<Inner>("Inner", field("Name", &Inner::name, required), field("Count", &Inner::count));
}

struct Everything {
    std::string text;
    bool flag = false;
    std::int32_t small = 0;
    std::int64_t big = 0;
    double ratio = 0;
    std::optional<std::string> maybe;
    std::string bytes;
    std::int64_t when = 0;
    double when_precise = 0;
    std::vector<std::string> names;
    std::map<std::string, std::string> tags;
    std::vector<std::string> chunks;
    Inner inner;
    std::vector<Inner> inners;
    std::map<std::string, Inner> by_name;
    bj::value policy;
};
constexpr auto describe(bind::Tag<Everything>) {
    using namespace bind;
    return record<Everything>(
        "Everything", field("Text", &Everything::text, required), field("Flag", &Everything::flag),
        field("Small", &Everything::small), field("Big", &Everything::big), field("Ratio", &Everything::ratio),
        field("Maybe", &Everything::maybe), field("Bytes", &Everything::bytes, blob),
        field("When", &Everything::when, timestamp), field("WhenPrecise", &Everything::when_precise, timestamp),
        field("Names", &Everything::names, skip_empty), field("Tags", &Everything::tags),
        field("Chunks", &Everything::chunks, blob | skip_empty), field("Inner", &Everything::inner),
        field("Inners", &Everything::inners), field("ByName", &Everything::by_name),
        field("Policy", &Everything::policy));
}

// A tree: the record reaches itself through a list and a map.
struct Node {
    std::string label;
    std::vector<Node> children;
    std::map<std::string, Node> named;
};
constexpr auto describe(bind::Tag<Node>) {
    using namespace bind;
    return record<Node>("Node", field("Label", &Node::label), field("Children", &Node::children, skip_empty),
                        field("Named", &Node::named, skip_empty));
}

// A record holding itself directly, through a pointer.
struct Chain {
    std::string name;
    std::shared_ptr<Chain> next;
};
constexpr auto describe(bind::Tag<Chain>) {
    using namespace bind;
    return record<Chain>("Chain", field("Name", &Chain::name), field("Next", &Chain::next));
}

// A custom leaf: a typed value carried as any JSON value, with its own check.
struct Number {
    std::string digits;
};
struct NumberCodec {
    static velk::core::Result<Number> read(const bj::value& v, std::string_view path) {
        if (auto* o = v.if_object(); o && o->contains("N") && o->at("N").is_string())
            return Number{std::string(o->at("N").get_string())};
        return velk::core::fail(AwsError::sender_error(400, "ValidationException", std::string(path) + " is not a number"));
    }
    static bj::value write(const Number& n) { return bj::object{{"N", n.digits}}; }
};
struct Item {
    Number one;
    std::map<std::string, Number> many;
    std::optional<Number> maybe;
};
constexpr auto describe(bind::Tag<Item>) {
    using namespace bind;
    return record<Item>("Item", custom<NumberCodec>("One", &Item::one, required),
                        custom<NumberCodec>("Many", &Item::many), custom<NumberCodec>("Maybe", &Item::maybe));
}

// REST locations and an explicit, limited type.
constexpr shape::Type kShortName = shape::limited(shape::string, 1, 8);
constexpr shape::Type kFlatNames = shape::flattened(shape::string_list);
struct PutThing {
    std::string bucket;
    std::string key;
    std::optional<std::string> version;
    std::optional<std::int64_t> modified_since;
    std::map<std::string, std::string> meta;
    std::string body;
    std::int32_t status = 0;
    std::string short_name;
    std::vector<std::string> flat;
};
constexpr auto describe(bind::Tag<PutThing>) {
    using namespace bind;
    using shape::TimestampFormat;
    return record<PutThing>(
        "PutThing", field("Bucket", &PutThing::bucket, uri("Bucket") | required),
        field("Key", &PutThing::key, greedy_uri("Key") | required),
        field("VersionId", &PutThing::version, query("versionId")),
        field("IfModifiedSince", &PutThing::modified_since,
              header("If-Modified-Since") | timestamp_as(TimestampFormat::http_date)),
        field("Metadata", &PutThing::meta, headers("x-amz-meta-")), field("Body", &PutThing::body, payload | blob),
        field("Status", &PutThing::status, status_code), field("ShortName", &PutThing::short_name, as(kShortName)),
        field("Flat", &PutThing::flat, as(kFlatNames) | wire_name("Item") | xmlns("urn:x")));
}

}  // namespace fixture

using fixture::Chain;
using fixture::Everything;
using fixture::Inner;
using fixture::Item;
using fixture::Node;
using fixture::PutThing;

using velk::test_support::js;

TEST(BindShape, MembersCarryKindsFlagsAndOrder) {
    const shape::Type& t = bind::shape_of<Everything>;
    EXPECT_EQ(t.kind, shape::Kind::structure);
    EXPECT_EQ(t.name(), "Everything");
    struct Case {
        std::string_view name;
        shape::Kind kind;
    };
    const Case cases[] = {
        {"Text", shape::Kind::string},      {"Flag", shape::Kind::boolean},    {"Small", shape::Kind::integer},
        {"Big", shape::Kind::long_},        {"Ratio", shape::Kind::double_},   {"Maybe", shape::Kind::string},
        {"Bytes", shape::Kind::blob},       {"When", shape::Kind::timestamp},  {"WhenPrecise", shape::Kind::timestamp},
        {"Names", shape::Kind::list},       {"Tags", shape::Kind::map},        {"Chunks", shape::Kind::list},
        {"Inner", shape::Kind::structure},  {"Inners", shape::Kind::list},     {"ByName", shape::Kind::map},
        {"Policy", shape::Kind::document},
    };
    ASSERT_EQ(t.members().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(t.members()[i].name(), cases[i].name);
        EXPECT_EQ(t.members()[i].type()->kind, cases[i].kind) << cases[i].name;
    }
    EXPECT_TRUE(t.members()[0].is_required());
    EXPECT_TRUE(t.members()[9].skips_empty());
    EXPECT_EQ(t.members()[11].type()->element()->kind, shape::Kind::blob);
    EXPECT_EQ(t.members()[12].type(), &bind::shape_of<Inner>);
    EXPECT_EQ(t.members()[13].type()->element(), &bind::shape_of<Inner>);
}

TEST(BindShape, RecursiveRecordPointsAtItself) {
    const shape::Type& t = bind::shape_of<Node>;
    EXPECT_EQ(t.members()[1].type()->element(), &t);
    EXPECT_EQ(t.members()[2].type()->element(), &t);
}

TEST(BindShape, LocationsAndExplicitTypes) {
    const shape::Type& t = bind::shape_of<PutThing>;
    struct Case {
        std::string_view name;
        shape::Location location;
        std::string_view location_name;
    };
    const Case cases[] = {
        {"Bucket", shape::Location::uri, "Bucket"},
        {"Key", shape::Location::uri_greedy, "Key"},
        {"VersionId", shape::Location::query, "versionId"},
        {"IfModifiedSince", shape::Location::header, "If-Modified-Since"},
        {"Metadata", shape::Location::headers, "x-amz-meta-"},
        {"Body", shape::Location::payload, ""},
        {"Status", shape::Location::status_code, ""},
    };
    for (const auto& c : cases) {
        const shape::Member* m = shape::find_member(t, c.name);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->location, c.location) << c.name;
        EXPECT_EQ(m->location_name(), c.location_name) << c.name;
    }
    EXPECT_EQ(shape::find_member(t, "IfModifiedSince")->timestamp_format, shape::TimestampFormat::http_date);
    EXPECT_EQ(shape::find_member(t, "IfModifiedSince")->type()->kind, shape::Kind::timestamp);
    EXPECT_EQ(shape::find_member(t, "Body")->type()->kind, shape::Kind::blob);
    EXPECT_EQ(shape::find_member(t, "ShortName")->type(), &fixture::kShortName);
    const shape::Member* flat = shape::find_member(t, "Flat");
    EXPECT_TRUE(flat->type()->flattened);
    EXPECT_EQ(flat->wire_name(), "Item");
    EXPECT_EQ(flat->xml_namespace(), "urn:x");
    EXPECT_TRUE(shape::find_member(t, "Bucket")->is_required());
}

TEST(BindValues, JsonRoundTripOfEveryKind) {
    auto input = js(R"({"Text":"t","Flag":true,"Small":-7,"Big":9007199254740993,"Ratio":0.5,"Maybe":"m",
        "Bytes":"aGk=","When":1700000000.9,"WhenPrecise":12,"Names":["a","b"],"Tags":{"z":"1","a":"2"},
        "Chunks":["AA=="],"Inner":{"Name":"n","Count":3},"Inners":[{"Name":"x"}],"ByName":{"k":{"Name":"y"}},
        "Policy":{"Version":"2012-10-17","Statement":[1,null]},"Unknown":1})");
    auto r = bind::read_json<Everything>(input);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->text, "t");
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->small, -7);
    EXPECT_EQ(r->big, 9007199254740993);
    EXPECT_EQ(r->ratio, 0.5);
    EXPECT_EQ(r->maybe, "m");
    EXPECT_EQ(r->bytes, "hi");
    EXPECT_EQ(r->when, 1700000000);
    EXPECT_EQ(r->when_precise, 12.0);
    EXPECT_EQ(r->names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->tags.begin()->first, "a");
    EXPECT_EQ(r->chunks, (std::vector<std::string>{std::string(1, '\0')}));
    EXPECT_EQ(r->inner.name, "n");
    EXPECT_EQ(r->inner.count, 3);
    ASSERT_EQ(r->inners.size(), 1u);
    EXPECT_FALSE(r->inners[0].count.has_value());
    EXPECT_EQ(r->by_name.at("k").name, "y");
    EXPECT_EQ(pj::value_to_text(r->policy), R"({"Statement":[1,null],"Version":"2012-10-17"})");

    EXPECT_EQ(pj::value_to_text(bind::write_json(*r)),
              R"({"Big":9007199254740993,"ByName":{"k":{"Name":"y"}},"Bytes":"aGk=","Chunks":["AA=="],)"
              R"("Flag":true,"Inner":{"Count":3,"Name":"n"},"Inners":[{"Name":"x"}],"Maybe":"m","Names":["a","b"],)"
              R"("Policy":{"Statement":[1,null],"Version":"2012-10-17"},"Ratio":0.5,"Small":-7,)"
              R"("Tags":{"a":"2","z":"1"},"Text":"t","When":1700000000,"WhenPrecise":12.0})");
}

TEST(BindValues, DefaultsAndOptionalsWhenAbsent) {
    auto r = bind::read_json<Everything>(js(R"({"Text":"only","Maybe":null})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->maybe.has_value());
    EXPECT_EQ(r->small, 0);
    EXPECT_TRUE(r->names.empty());
    // Non-optional fields are always written; skip_empty lists are not.
    auto out = bind::write_json(*r).as_object();
    EXPECT_FALSE(out.contains("Maybe"));
    EXPECT_FALSE(out.contains("Names"));
    EXPECT_FALSE(out.contains("Chunks"));
    EXPECT_TRUE(out.contains("Tags"));
    EXPECT_EQ(out.at("Small"), 0);
}

TEST(BindValues, ReaderErrorsArePreserved) {
    struct Case {
        std::string_view input;
        std::string_view code;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"Flag":true})", "MissingParameter", "The request must contain the parameter Text."},
        {R"({"Text":5})", "SerializationException",
         "Start of structure or map found where not expected: Text must be a string"},
        {R"({"Text":"t","Inners":[{"Name":"a"},{"Name":1}]})", "SerializationException",
         "Start of structure or map found where not expected: Inners.2.Name must be a string"},
        {R"({"Text":"t","Small":2147483648})", "SerializationException", ""},
        {R"({"Text":"t","Bytes":"!!"})", "SerializationException", ""},
        {R"([1])", "SerializationException", ""},
    };
    for (const auto& c : cases) {
        auto r = bind::read_json<Everything>(js(c.input));
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().status, 400) << c.input;
        EXPECT_EQ(r.error().code, c.code) << c.input;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.input;
        }
        // The same error as the shape reader alone.
        auto plain = pj::read_shape(bind::shape_of<Everything>, js(c.input), "");
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error().message, r.error().message);
    }
}

TEST(BindValues, RecursiveRoundTrip) {
    auto input = js(R"({"Label":"root","Children":[{"Label":"a","Children":[{"Label":"a1"}]}],
        "Named":{"b":{"Label":"b","Named":{"c":{"Label":"c"}}}}})");
    auto r = bind::read_json<Node>(input);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->children.at(0).children.at(0).label, "a1");
    EXPECT_EQ(r->named.at("b").named.at("c").label, "c");
    EXPECT_EQ(pj::value_to_text(bind::write_json(*r)),
              R"({"Children":[{"Children":[{"Label":"a1"}],"Label":"a"}],"Label":"root",)"
              R"("Named":{"b":{"Label":"b","Named":{"c":{"Label":"c"}}}}})");
    auto bad = bind::read_json<Node>(js(R"({"Children":[{"Children":[{"Label":7}]}]})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "Start of structure or map found where not expected: Children.1.Children.1.Label must be a string");
}

TEST(BindValues, CustomLeafReadsWritesAndReportsItsOwnErrors) {
    auto r = bind::read_json<Item>(js(R"({"One":{"N":"1"},"Many":{"b":{"N":"2"},"a":{"N":"3"}}})"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->one.digits, "1");
    EXPECT_EQ(r->many.at("a").digits, "3");
    EXPECT_FALSE(r->maybe.has_value());
    EXPECT_EQ(pj::value_to_text(bind::write_json(*r)), R"({"Many":{"a":{"N":"3"},"b":{"N":"2"}},"One":{"N":"1"}})");

    auto bad = bind::read_json<Item>(js(R"({"One":{"N":"1"},"Many":{"x":{"S":"no"}}})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "ValidationException");
    EXPECT_EQ(bad.error().message, "Many.x is not a number");
    auto missing = bind::read_json<Item>(js(R"({})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "MissingParameter");
}

TEST(BindValues, QueryReaderFeedsTheSameRecord) {
    velk::protocol::Pairs params = {
        {"Text", "q"}, {"Small", "12"}, {"Names.member.1", "x"}, {"Names.member.2", "y"},
        {"Inner.Name", "in"}, {"Tags.entry.1.key", "k"}, {"Tags.entry.1.value", "v"}, {"Bytes", "aGk="},
    };
    auto doc = velk::protocol::query::read_shape(bind::shape_of<Everything>, params, std::nullopt);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    auto r = bind::bind<Everything>(*doc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "q");
    EXPECT_EQ(r->small, 12);
    EXPECT_EQ(r->names, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r->inner.name, "in");
    EXPECT_EQ(r->tags.at("k"), "v");
    EXPECT_EQ(r->bytes, "hi");

    velk::protocol::xml::XmlWriter w;
    Inner in{"n", 4};
    velk::protocol::xml::write_shape(bind::shape_of<Inner>, bind::unbind(in), w);
    EXPECT_EQ(w.take(), "<Name>n</Name><Count>4</Count>");
}

TEST(BindValues, BindRefusesDocumentsOfTheWrongKind) {
    auto r = bind::bind<Inner>(js(R"({"Name":["x"]})"), "Entry");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Start of structure or map found where not expected: Entry.Name must be a string");
    EXPECT_FALSE(bind::bind<Inner>(js(R"({"Count":1.5})")).has_value());
    EXPECT_FALSE(bind::bind<Inner>(js(R"("x")")).has_value());
}

TEST(BindValues, RecordHoldingItselfThroughAPointer) {
    EXPECT_EQ(bind::shape_of<Chain>.members()[1].type(), &bind::shape_of<Chain>);
    auto r = bind::read_json<Chain>(js(R"({"Name":"a","Next":{"Name":"b","Next":{"Name":"c"}}})"));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->next && r->next->next);
    EXPECT_EQ(r->next->next->name, "c");
    EXPECT_FALSE(r->next->next->next);
    EXPECT_EQ(pj::value_to_text(bind::write_json(*r)), R"({"Name":"a","Next":{"Name":"b","Next":{"Name":"c"}}})");
}

namespace fixture {
struct Stamped {
    std::int64_t plain = 0;
    std::int64_t http = 0;
    std::int64_t epoch = 0;
    Inner owner;
};
constexpr auto describe(bind::Tag<Stamped>) {
    using namespace bind;
    using shape::TimestampFormat;
    return record<Stamped>("Stamped", field("Plain", &Stamped::plain, timestamp),
                           field("Http", &Stamped::http, timestamp_as(TimestampFormat::http_date)),
                           field("Epoch", &Stamped::epoch, timestamp_as(TimestampFormat::epoch_seconds)),
                           field("Owner", &Stamped::owner, xmlns("http://s3.amazonaws.com/doc/2006-03-01/")));
}
}  // namespace fixture

TEST(BindValues, XmlMembersKeepTheirTimestampFormatAndNamespace) {
    fixture::Stamped s{0, 0, 1700000000, {"me", std::nullopt}};
    velk::protocol::xml::XmlWriter w;
    velk::protocol::xml::write_shape(bind::shape_of<fixture::Stamped>, bind::unbind(s), w);
    EXPECT_EQ(w.take(), "<Plain>1970-01-01T00:00:00Z</Plain><Http>Thu, 01 Jan 1970 00:00:00 GMT</Http>"
                        "<Epoch>1700000000</Epoch>"
                        "<Owner xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>me</Name></Owner>");
}
