// Generated records (constant tables walked by one reader and writer) read,
// write and fail exactly as the same records described with bind.h's
// templates: every C++ storage kind, nested and recursive records, custom
// leaves and documents, and the errors with their member paths.
#include "generated_kinds_tables.h"

#include "protocol/bind.h"
#include "protocol/json.h"
#include "protocol/money_codec.h"
#include "protocol/query_shape.h"
#include "protocol/record_ops.h"
#include "support/json_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bind = velk::protocol::bind;
namespace shape = velk::protocol::shape;
namespace pj = velk::protocol::json;
namespace gen = velk::testgen::kinds;
using velk::testgen::Money;
using velk::testgen::MoneyCodec;

// The same records, described by hand.
namespace twin {

struct Item {
    std::string name;
    std::optional<std::int32_t> count;
    std::map<std::string, std::string> tags;
};
constexpr auto describe(bind::Tag<Item>) {
    using namespace bind;
    return record<Item>("Item", field("Name", &Item::name, required), field("Count", &Item::count),
                        field("Tags", &Item::tags, skip_empty));
}

struct Node {
    std::optional<std::string> label;
    std::vector<Node> children;
    std::shared_ptr<Node> next;
};
constexpr auto describe(bind::Tag<Node>) {
    using namespace bind;
    return record<Node>("Node", field("Label", &Node::label), field("Children", &Node::children, skip_empty),
                        field("Next", &Node::next));
}
// The templates can build a record holding itself only from its own type
// outwards: settle it before the record that holds it.
constexpr const shape::Type& kNode = bind::shape_of<Node>;

struct Kinds {
    std::string text;
    std::optional<std::string> bytes;
    std::optional<std::int32_t> count;
    std::optional<std::int64_t> total;
    std::optional<bool> flag;
    std::optional<double> ratio;
    std::optional<double> share;
    std::optional<std::int64_t> when;
    std::vector<std::string> names;
    std::vector<bool> flags;
    std::vector<Item> items;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::vector<std::string>> groups;
    std::optional<Item> inner;
    std::optional<Node> tree;
    boost::json::value raw;
    Money price;
    std::map<std::string, Money> prices;
};
constexpr auto describe(bind::Tag<Kinds>) {
    using namespace bind;
    using K = Kinds;
    return record<K>("Kinds", field("Text", &K::text, required), field("Bytes", &K::bytes, blob),
                     field("Count", &K::count), field("Total", &K::total), field("Flag", &K::flag),
                     field("Ratio", &K::ratio), field("Share", &K::share), field("When", &K::when, timestamp),
                     field("Names", &K::names, skip_empty), field("Flags", &K::flags, skip_empty),
                     field("Items", &K::items, skip_empty), field("Labels", &K::labels, skip_empty),
                     field("Groups", &K::groups, skip_empty), field("Inner", &K::inner), field("Tree", &K::tree),
                     field("Raw", &K::raw), custom<MoneyCodec>("Price", &K::price),
                     custom<MoneyCodec>("Prices", &K::prices, skip_empty));
}

}  // namespace twin

// A record whose custom leaves come before members the body reader checks,
// kept as generated tables keep it, and its described twin.
namespace leaf_first {

struct Order {
    Money price;
    std::vector<Money> extras;
    std::string name;
    std::optional<double> at;
};

namespace tables {
namespace s = shape;
constexpr bind::Store kMoney = bind::custom_store<MoneyCodec, Money>();
constexpr bind::Store kExtras = bind::vector_store<Money>(kMoney);
constexpr s::Type kExtrasType = s::list_of(s::document, "Extras");
constexpr s::Member kOrderMembers[] = {
    {"Price", s::document},
    {"Extras", kExtrasType},
    {"Name", s::string, s::required},
    {"At", s::timestamp},
};
constexpr bind::Slot kOrderSlots[] = {
    {offsetof(Order, price), &kMoney},
    {offsetof(Order, extras), &kExtras},
    {offsetof(Order, name), &bind::stores::string},
    {offsetof(Order, at), &bind::stores::optional_double},
};
constexpr bind::RecordShape kOrder{s::structure("Order", kOrderMembers), kOrderSlots};
}  // namespace tables

constexpr const bind::RecordShape& record_shape(bind::Tag<Order>) { return tables::kOrder; }

struct OrderTwin {
    Money price;
    std::vector<Money> extras;
    std::string name;
    std::optional<double> at;
};
constexpr auto describe(bind::Tag<OrderTwin>) {
    using namespace bind;
    return record<OrderTwin>("Order", custom<MoneyCodec>("Price", &OrderTwin::price),
                             custom<MoneyCodec>("Extras", &OrderTwin::extras),
                             field("Name", &OrderTwin::name, required), field("At", &OrderTwin::at, timestamp));
}

}  // namespace leaf_first

using velk::test_support::js;

namespace {

// An error as the one-walk tables write it: "{code}: {message}".
std::string coded_error(const velk::core::AwsError& e) { return e.code + ": " + e.message; }

}  // namespace

namespace {

// The wire types agree member by member (list and map types are named only
// on the generated side).
void same_type(const shape::Type& a, const shape::Type& b, const std::string& path,
               std::set<const shape::Type*>& seen) {
    SCOPED_TRACE(path);
    ASSERT_EQ(a.kind, b.kind);
    if (!seen.insert(&a).second) return;
    if (a.kind == shape::Kind::structure) {
        EXPECT_EQ(a.name(), b.name());
    }
    ASSERT_EQ(a.element() == nullptr, b.element() == nullptr);
    if (a.element()) same_type(*a.element(), *b.element(), path + "[]", seen);
    ASSERT_EQ(a.members().size(), b.members().size());
    for (std::size_t i = 0; i < a.members().size(); ++i) {
        const shape::Member& x = a.members()[i];
        const shape::Member& y = b.members()[i];
        EXPECT_EQ(x.name(), y.name());
        EXPECT_EQ(x.flags, y.flags) << x.name();
        EXPECT_EQ(x.location, y.location) << x.name();
        EXPECT_EQ(x.location_name(), y.location_name()) << x.name();
        same_type(*x.type(), *y.type(), path + "." + std::string(x.name()), seen);
    }
}

}  // namespace

TEST(GeneratedRecords, WireTypesMatchTheDescribedTwin) {
    std::set<const shape::Type*> seen;
    same_type(bind::shape_of<gen::Kinds>, bind::shape_of<twin::Kinds>, "Kinds", seen);
    // A recursive record points at its own type; a list of records at theirs.
    const shape::Type& node = bind::shape_of<gen::Node>;
    EXPECT_EQ(shape::find_member(node, "Next")->type(), &node);
    EXPECT_EQ(shape::find_member(node, "Children")->type()->element(), &node);
    EXPECT_EQ(shape::find_member(bind::shape_of<gen::Kinds>, "Items")->type()->element(), &bind::shape_of<gen::Item>);
}

TEST(GeneratedRecords, ReadAndWriteLikeTheDescribedTwin) {
    struct Case {
        std::string input;
        std::string output;  // empty: reading fails with `error`
        std::string error = {};
    };
    const std::string kType = "Start of structure or map found where not expected: ";
    const Case cases[] = {
        {R"({"Text":"t"})", R"({"Price":"0.00","Text":"t"})"},
        {R"({"Text":"t","Bytes":"aGk=","Count":-7,"Total":9007199254740993,"Flag":false,"Ratio":0.5,"Share":2,
            "When":1700000000,"Names":["a","b"],"Flags":[true,false],"Items":[{"Name":"x","Count":1,"Tags":{"k":"v"}},
            {"Name":"y"}],"Labels":{"b":"2","a":"1"},"Groups":{"g":["m","n"],"e":[]},"Inner":{"Name":"in"},
            "Tree":{"Label":"root","Children":[{"Label":"c1"},{"Label":"c2","Children":[{"Label":"c3"}]}],
            "Next":{"Label":"n1","Next":{"Label":"n2"}}},"Raw":{"any":[1,{"x":null}]},"Price":"12.34",
            "Prices":{"b":"0.05","a":"1.00"}})",
         R"({"Bytes":"aGk=","Count":-7,"Flag":false,"Flags":[true,false],"Groups":{"e":[],"g":["m","n"]},)"
         R"("Inner":{"Name":"in"},"Items":[{"Count":1,"Name":"x","Tags":{"k":"v"}},{"Name":"y"}],)"
         R"("Labels":{"a":"1","b":"2"},"Names":["a","b"],"Price":"12.34","Prices":{"a":"1.00","b":"0.05"},)"
         R"("Ratio":0.5,"Raw":{"any":[1,{"x":null}]},"Share":2.0,"Text":"t","Total":9007199254740993,)"
         R"("Tree":{"Children":[{"Label":"c1"},{"Children":[{"Label":"c3"}],"Label":"c2"}],"Label":"root",)"
         R"("Next":{"Label":"n1","Next":{"Label":"n2"}}},"When":1700000000})"},
        {R"({"Text":"t","Items":[{"Name":"x"},{"Name":5}]})", "", kType + "Items.2.Name must be a string"},
        {R"({"Text":"t","Items":[{"Count":1}]})", "", ""},
        {R"({"Text":"t","Price":"1.5"})", "", kType + "Price must be an amount"},
        {R"({"Text":"t","Prices":{"a":"1.00","b":7}})", "", kType + "Prices.b must be an amount"},
        {R"({"Text":"t","Tree":{"Next":{"Children":[{"Label":[]}]}}})", "", kType + "Tree.Next.Children.1.Label must be a string"},
        {R"({"Text":"t","Flags":[true,"no"]})", "", kType + "Flags.2 must be a boolean"},
        {R"({"Text":"t","Count":2147483648})", "", kType + "Count must be an integer"},
        {R"({})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto input = js(c.input);
        auto g = bind::read_json<gen::Kinds>(input);
        auto t = bind::read_json<twin::Kinds>(input);
        ASSERT_EQ(g.has_value(), t.has_value());
        if (!g) {
            EXPECT_EQ(g.error().code, t.error().code);
            EXPECT_EQ(g.error().message, t.error().message);
            if (!c.error.empty()) {
                EXPECT_EQ(g.error().message, c.error);
            }
            EXPECT_TRUE(c.output.empty());
            continue;
        }
        std::string written = pj::value_to_text(bind::write_json(*g));
        EXPECT_EQ(written, pj::value_to_text(bind::write_json(*t)));
        EXPECT_EQ(written, c.output);
    }
}

// The generated record is read from the body in one walk; its answers are
// those of reading the body into a document and that into the record (the
// described twin): body faults in the shape's order win over a custom
// leaf's own error wherever the two stand, leaf errors come in member, list
// and key order, and the prefix path leads every member path.
TEST(GeneratedRecords, OneWalkFailsWhereTheTwoStepReadingDid) {
    struct Case {
        std::string input;
        std::string path;
        std::string error;  // "{code}: {message}"; empty: read
    };
    const std::string kType = "SerializationException: Start of structure or map found where not expected: ";
    const Case cases[] = {
        {R"({"Text":"t","Price":"x","Names":[1]})", "", kType + "Names.1 must be a string"},
        {R"({"Price":"x"})", "", "MissingParameter: The request must contain the parameter Text."},
        {R"({"Text":"t","Price":"x","Prices":{"a":"y"}})", "", kType + "Price must be an amount"},
        {R"({"Text":"t","Prices":{"b":"x","a":"y"}})", "", kType + "Prices.a must be an amount"},
        {R"({"Text":"t","Prices":{"b":"x","a":"1.00"},"Tree":{"Label":0}})", "", kType + "Tree.Label must be a string"},
        {R"({"Text":"t","Labels":{"b":1,"a":2}})", "", kType + "Labels.a must be a string"},
        {R"({"Text":"t","Items":[{"Name":"x"},{"Count":1}]})", "",
         "MissingParameter: The request must contain the parameter Name."},
        {R"({"Text":"t","Items":[{"Name":"x","Tags":{"k":[]}}]})", "Entries.3", kType + "Entries.3.Items.1.Tags.k must be a string"},
        {R"({"Text":"t","Groups":{"g":["a",{}]}})", "", kType + "Groups.g.2 must be a string"},
        {R"({"Text":"t","Bytes":"%%"})", "", kType + "Bytes must be a base64 string"},
        {R"({"Text":"t","When":"now"})", "", kType + "When must be a number"},
        {R"({"Text":"t","Total":1.5})", "", kType + "Total must be an integer"},
        {R"({"Text":"t","Ratio":true})", "", kType + "Ratio must be a number"},
        {R"({"Text":"t","Inner":[]})", "", kType + "Inner must be an object"},
        {R"({"Text":"t","Tree":{"Next":{"Next":[]}}})", "", kType + "Tree.Next.Next must be an object"},
        {R"([1])", "", kType + "request body must be an object"},
        {R"("x")", "Entry", kType + "Entry must be an object"},
        {R"({"Text":"t","Inner":{"Name":"n","Count":null},"Price":null,"Raw":null})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto input = js(c.input);
        auto g = bind::read_json<gen::Kinds>(input, c.path);
        auto t = bind::read_json<twin::Kinds>(input, c.path);
        ASSERT_EQ(g.has_value(), t.has_value());
        ASSERT_EQ(g.has_value(), c.error.empty()) << (g ? "" : g.error().message);
        if (g) {
            EXPECT_EQ(pj::value_to_text(bind::write_json(*g)), pj::value_to_text(bind::write_json(*t)));
            continue;
        }
        EXPECT_EQ(g.error().code, t.error().code);
        EXPECT_EQ(g.error().message, t.error().message);
        EXPECT_EQ(coded_error(g.error()), c.error);
    }
}

TEST(GeneratedRecords, OneWalkKeepsLeafErrorsBehindBodyFaults) {
    struct Case {
        std::string input;
        std::string error;  // "{code}: {message}"; empty: read
    };
    const std::string kType = "SerializationException: Start of structure or map found where not expected: ";
    const Case cases[] = {
        {R"({"Price":"x","Name":5})", kType + "Name must be a string"},
        {R"({"Price":"x"})", "MissingParameter: The request must contain the parameter Name."},
        {R"({"Price":"x","Extras":["1.00","y"],"Name":"n"})", kType + "Price must be an amount"},
        {R"({"Extras":["1.00","y"],"Name":"n","At":"z"})", kType + "At must be a number"},
        {R"({"Extras":["1.00","y"],"Name":"n","At":1.5})", kType + "Extras.2 must be an amount"},
        {R"({"Extras":["1.00","0.25"],"Name":"n","At":1.5})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto input = js(c.input);
        auto g = bind::read_json<leaf_first::Order>(input);
        auto t = bind::read_json<leaf_first::OrderTwin>(input);
        ASSERT_EQ(g.has_value(), t.has_value());
        ASSERT_EQ(g.has_value(), c.error.empty()) << (g ? "" : g.error().message);
        if (g) {
            EXPECT_EQ(g->extras, t->extras);
            EXPECT_EQ(g->extras, (std::vector<Money>{Money{100}, Money{25}}));
            EXPECT_EQ(g->at, t->at);
            EXPECT_EQ(g->at, 1.0);
            continue;
        }
        EXPECT_EQ(g.error().message, t.error().message);
        EXPECT_EQ(coded_error(g.error()), c.error);
    }
}

// The form parameters read straight into a generated record answer as the
// query reader's document bound to it did: every kind, maps by key with the
// later entry winning, lists up to the first gap, parameter faults before a
// custom leaf's own error, and required lists and maps after every member.
TEST(GeneratedRecords, QueryParametersReadInOneWalkAsThroughTheDocument) {
    using velk::protocol::Pairs;
    namespace q = velk::protocol::query;
    struct Case {
        Pairs params;
        std::string error;  // "{code}: {message}"; empty: read
        std::optional<std::string> prefix = std::nullopt;
    };
    const Pairs full = {
        {"Text", "t"}, {"Bytes", "aGk="}, {"Count", "-7"}, {"Total", "9007199254740993"}, {"Flag", "false"},
        {"Ratio", "0.5"}, {"Share", "2"}, {"When", "2023-11-14T22:13:20Z"}, {"Names.member.1", "a"},
        {"Names.member.2", "b"}, {"Flags.member.1", "true"}, {"Flags.member.2", "false"},
        {"Items.member.1.Name", "x"}, {"Items.member.1.Count", "1"}, {"Items.member.1.Tags.entry.1.key", "k"},
        {"Items.member.1.Tags.entry.1.value", "v"}, {"Items.member.2.Name", "y"}, {"Labels.entry.1.key", "b"},
        {"Labels.entry.1.value", "2"}, {"Labels.entry.2.key", "a"}, {"Labels.entry.2.value", "1"},
        {"Labels.entry.3.key", "b"}, {"Labels.entry.3.value", "3"}, {"Groups.entry.1.key", "g"},
        {"Groups.entry.1.value.member.1", "m"}, {"Inner.Name", "in"}, {"Tree.Label", "root"},
        {"Tree.Children.member.1.Label", "c1"}, {"Tree.Children.member.2.Children.member.1.Label", "c3"},
        {"Tree.Next.Label", "n1"}, {"Tree.Next.Next.Label", "n2"}, {"Raw", "any"}, {"Price", "12.34"},
        {"Prices.entry.1.key", "b"}, {"Prices.entry.1.value", "0.05"}, {"Prices.entry.2.key", "a"},
        {"Prices.entry.2.value", "1.00"},
    };
    const std::string kType = "SerializationException: Start of structure or map found where not expected: ";
    const std::string kInvalid = "InvalidParameterValue: ";
    const std::string kMissing = "MissingParameter: The request must contain the parameter ";
    const Case cases[] = {
        {full, ""},
        {{{"Text", "t"}, {"Names.member.2", "b"}, {"Tree.Next.Label", "n"}}, ""},
        {{{"Entry.Text", "t"}, {"Entry.Inner.Name", "i"}, {"Text", "no"}}, "", "Entry"},
        {{{"Count", "x"}}, kMissing + "Text."},
        {{{"Text", "t"}, {"Count", "x"}, {"Total", "y"}}, kInvalid + "Value 'x' at 'Count' is not a valid i32"},
        {{{"Text", "t"}, {"Items.member.1.Count", "1"}}, kMissing + "Items.member.1.Name."},
        {{{"Text", "t"}, {"Labels.entry.1.value", "1"}}, kMissing + "Labels.entry.1.key."},
        {{{"Text", "t"}, {"Labels.entry.1.key", "a"}}, kMissing + "Labels.entry.1.value."},
        {{{"Text", "t"}, {"Price", "1.5"}, {"Tree.Next.Children.member.1.Label", "z"}, {"Ratio", "r"}},
         kInvalid + "Value 'r' at 'Ratio' is not a valid f64"},
        {{{"Text", "t"}, {"Price", "1.5"}, {"Prices.entry.1.key", "a"}, {"Prices.entry.1.value", "x"}},
         kType + "Price must be an amount"},
        {{{"Text", "t"}, {"Prices.entry.1.key", "b"}, {"Prices.entry.1.value", "x"}, {"Prices.entry.2.key", "a"},
          {"Prices.entry.2.value", "y"}},
         kType + "Prices.a must be an amount"},
        {{{"Text", "t"}, {"When", "soon"}}, kInvalid + "Value 'soon' at 'When' is not a valid timestamp"},
        {{{"Text", "t"}, {"Flags.member.1", "yes"}}, kInvalid + "Value 'yes' at 'Flags.member.1' must be true or false"},
        {{{"Text", "t"}, {"Groups.entry.1.key", "g"}, {"Groups.entry.1.value.member.1", "m"},
          {"Items.member.1.Tags.entry.1.key", "k"}},
         kMissing + "Items.member.1.Name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.empty() ? std::string() : c.params.front().first);
        gen::Kinds direct;
        auto read = q::read_record(record_shape(velk::protocol::bind::Tag<velk::testgen::kinds::Kinds>{}), c.params,
                                   c.prefix, &direct);
        auto doc = q::read_shape(bind::shape_of<gen::Kinds>, c.params, c.prefix);
        auto two_step = doc ? bind::bind<gen::Kinds>(*doc) : velk::core::Result<gen::Kinds>(velk::core::fail(doc.error()));
        ASSERT_EQ(read.has_value(), two_step.has_value());
        if (read) {
            EXPECT_TRUE(c.error.empty());
            EXPECT_EQ(pj::value_to_text(bind::write_json(direct)), pj::value_to_text(bind::write_json(*two_step)));
            continue;
        }
        EXPECT_EQ(read.error().code, two_step.error().code);
        EXPECT_EQ(read.error().message, two_step.error().message);
        EXPECT_EQ(coded_error(read.error()), c.error);
    }
    // What the full set holds, beyond agreeing with the two-step reading.
    gen::Kinds k;
    ASSERT_TRUE(
        q::read_record(record_shape(velk::protocol::bind::Tag<velk::testgen::kinds::Kinds>{}), full, std::nullopt, &k)
            .has_value());
    EXPECT_EQ(k.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(k.items.at(0).tags.at("k"), "v");
    EXPECT_EQ(k.prices.at("a"), Money{100});
    EXPECT_EQ(k.when, 1700000000);
    ASSERT_TRUE(k.tree && k.tree->next && k.tree->next->next);
    EXPECT_EQ(k.tree->children.at(1).children.at(0).label, "c3");
}

TEST(GeneratedRecords, RecordsHoldWhatWasRead) {
    auto r = bind::read_json<gen::Kinds>(js(R"({"Text":"t","Flags":[false,true],"Prices":{"a":"3.07"},
        "Tree":{"Label":"root","Next":{"Label":"n1"},"Children":[{"Label":"c"}]},"Raw":[1,2],"Items":[{"Name":"x"}]})"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->flags, (std::vector<bool>{false, true}));
    EXPECT_EQ(r->prices.at("a"), Money{307});
    ASSERT_TRUE(r->tree.has_value());
    ASSERT_TRUE(r->tree->next);
    EXPECT_EQ(r->tree->next->label, "n1");
    EXPECT_FALSE(r->tree->next->next);
    ASSERT_EQ(r->tree->children.size(), 1u);
    EXPECT_EQ(r->tree->children[0].label, "c");
    EXPECT_EQ(r->raw, boost::json::value({1, 2}));
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].name, "x");
    EXPECT_FALSE(r->items[0].count.has_value());
    EXPECT_FALSE(r->inner.has_value());
    EXPECT_FALSE(r->count.has_value());
}

TEST(GeneratedRecords, BindRefusesDocumentsOfTheWrongKindLikeTheTwin) {
    // Documents that no shape reader produced: bind's own checks.
    const char* cases[] = {
        R"({"Count":1.5})",      R"({"Total":1e30})",        R"({"Total":"1"})",  R"({"Ratio":"x"})",
        R"({"Items":{}})",       R"({"Labels":[]})",         R"({"Inner":"x"})",  R"({"Flags":[true,1]})",
        R"({"Groups":{"a":[1]}})", R"({"Tree":{"Next":7}})", R"("x")",            R"({"Count":-2147483649})",
        R"({"Text":null,"Count":null})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto g = bind::bind<gen::Kinds>(js(text), "Entry");
        auto t = bind::bind<twin::Kinds>(js(text), "Entry");
        ASSERT_EQ(g.has_value(), t.has_value());
        if (!g) {
            EXPECT_EQ(g.error().message, t.error().message);
        }
    }
    EXPECT_EQ(bind::bind<gen::Kinds>(js(R"({"Inner":{"Count":"2"}})")).error().message,
              "Start of structure or map found where not expected: Inner.Count must be an integer");
}

TEST(GeneratedRecords, UnbindLeavesOutUnsetOptionalsOnly) {
    gen::Kinds k;
    k.text = "t";
    k.count = 0;
    k.tree = gen::Node{};
    k.tree->next = std::make_shared<gen::Node>();
    k.price = Money{5};
    EXPECT_EQ(pj::value_to_text(bind::unbind(k)),
              R"({"Count":0,"Flags":[],"Groups":{},"Items":[],"Labels":{},"Names":[],"Price":"0.05","Prices":{},)"
              R"("Raw":null,"Text":"t","Tree":{"Children":[],"Next":{"Children":[]}}})");
}
