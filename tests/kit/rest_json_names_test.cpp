// REST-JSON body members travel under the model's location names where it
// gives them (API Gateway's lowerCamel wire names), reading and writing, at
// every depth of an answer; and a resolve step may hand the answer step a
// body of its own in place of the request's.
#include "kit/row.h"
#include "kit/runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velk::kit_rest_names {

struct Names {
    int calls = 0;
};

struct Item {
    std::optional<std::string> item_id;
};
constexpr auto describe(protocol::bind::Tag<Item>) {
    using namespace protocol::bind;
    return record<Item>("Item", field("ItemId", &Item::item_id, wire_name("itemId")));
}
struct PutNamesRequest {
    std::string group;
    std::vector<Item> extra;
    std::optional<std::string> title;
    std::optional<std::int32_t> size;
};
constexpr auto describe(protocol::bind::Tag<PutNamesRequest>) {
    using namespace protocol::bind;
    using R = PutNamesRequest;
    return record<R>("PutNamesRequest", field("Group", &R::group, uri("group") | required),
                     field("Extra", &R::extra, wire_name("extra")), field("Size", &R::size, wire_name("size")),
                     field("Title", &R::title, wire_name("title")));
}
struct PutNamesResult {
    std::vector<Item> items;
    std::optional<std::string> title;
};
constexpr auto describe(protocol::bind::Tag<PutNamesResult>) {
    using namespace protocol::bind;
    using R = PutNamesResult;
    return record<R>("PutNamesResult", field("Items", &R::items, wire_name("items")),
                     field("Title", &R::title, wire_name("title")));
}

core::Result<PutNamesResult> put_names(Names& s, const core::RequestContext&, PutNamesRequest req) {
    ++s.calls;
    PutNamesResult out;
    out.title = req.title.value_or("-") + "/" + req.group;
    for (int i = 0; i < req.size.value_or(0); ++i) out.items.push_back(Item{std::to_string(i)});
    for (auto& item : req.extra) out.items.push_back(Item{"extra:" + item.item_id.value_or("-")});
    return out;
}

constexpr kit::Operation<Names> kRows[] = {kit::op<put_names>("PutNames")};
constexpr kit::Table<Names> kTable{"names", kRows};
constexpr kit::Route kRoutes[] = {{"PutNames", "PUT", "/groups/{group}", 201}};

core::Request put(std::string body) {
    core::Request r;
    r.method = "PUT";
    r.path = "/groups/g";
    r.body = std::move(body);
    return r;
}

core::Response answer(Names& s, const core::Request& req, const kit::CallRecord& call) {
    core::RequestContext ctx;
    ctx.request_id = "rid";
    return kit::answer_rest(kTable, s, ctx, req, call, kit::RestBody::json);
}

TEST(KitRestJsonNames, BodyMembersTravelUnderTheirLocationNames) {
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string answer;
    } cases[] = {
        {R"({"title":"t","size":2})", 201, R"({"items":[{"itemId":"0"},{"itemId":"1"}],"title":"t/g"})"},
        // The members' own names are not their wire names.
        {R"({"Title":"t","Size":2})", 201, R"({"items":[],"title":"-/g"})"},
        {R"({"size":"two"})", 400, ""},
        // Nested members too; their own names are no members either.
        {R"({"extra":[{"itemId":"a"},{"ItemId":"b"}]})", 201,
         R"({"items":[{"itemId":"extra:a"},{"itemId":"extra:-"}],"title":"-/g"})"},
        {R"({"extra":[{"itemId":5}]})", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Names s;
        auto req = put(c.body);
        auto r = answer(s, req, kit::resolve_rest(kTable, kRoutes, req, kit::RestBody::json));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 201) {
            EXPECT_EQ(r.body, c.answer);
        }
        EXPECT_EQ(s.calls, c.status == 201 ? 1 : 0);
    }
}

TEST(KitRestJsonNames, TheAnswerStepReadsTheBodyTheResolveStepLeft) {
    Names s;
    auto req = put(R"({"title":"sent"})");
    auto call = kit::resolve_rest(kTable, kRoutes, req, kit::RestBody::json);
    call.body = R"({"title":"rewritten","size":1})";
    auto r = answer(s, req, call);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"items":[{"itemId":"0"}],"title":"rewritten/g"})");
}

core::AwsError refused_body() { return core::AwsError::sender_error(400, "BadRequestException", "not an object"); }

// The rules for older clients' bodies: a member the body lacks under its wire
// name is read under its own name, at the top of the body; the wire name
// wins whatever its value; a value of the wrong kind, or empty text, is no
// value; a body that is not an object gets the entry's own error. Read
// through a described record (the document reader) here; the reader
// agreement test holds the record reader to the same answers.
TEST(KitRestJsonNames, OlderClientsBodiesByTheEntrysRules) {
    constexpr kit::RestOptions kOlder{
        .json_body = {.member_names = true, .loose_values = true, .not_an_object = &refused_body}};
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string answer;
    } cases[] = {
        {R"({"Title":"t","Size":2})", 201, R"({"items":[{"itemId":"0"},{"itemId":"1"}],"title":"t/g"})"},
        {R"({"title":"wire","Title":"own"})", 201, R"({"items":[],"title":"wire/g"})"},
        {R"({"title":5,"Title":"own"})", 201, R"({"items":[],"title":"-/g"})"},
        {R"({"title":null,"Title":"own"})", 201, R"({"items":[],"title":"-/g"})"},
        {R"({"title":"","size":"two"})", 201, R"({"items":[],"title":"-/g"})"},
        {R"({"Size":1.5})", 201, R"({"items":[],"title":"-/g"})"},
        {R"({"extra":[{"itemId":5}],"size":1})", 201, R"({"items":[{"itemId":"0"}],"title":"-/g"})"},
        // Below the top, members travel under their wire names only.
        {R"({"Extra":[{"ItemId":"b"}]})", 201, R"({"items":[{"itemId":"extra:-"}],"title":"-/g"})"},
        {R"({"Group":"other"})", 201, R"({"items":[],"title":"-/g"})"},
        {"[1]", 400, R"(not an object)"},
        {"{", 400, R"(not an object)"},
        {"", 201, R"({"items":[],"title":"-/g"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Names s;
        auto req = put(c.body);
        core::RequestContext ctx;
        auto r = kit::answer_rest(kTable, s, ctx, req, kit::resolve_rest(kTable, kRoutes, req, kit::RestBody::json),
                                  kit::RestBody::json, kOlder);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 201) {
            EXPECT_EQ(r.body, c.answer);
        } else {
            EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
        }
    }
}

TEST(KitRow, TheSigningNameIsTheNameUnlessTheRowGivesOne) {
    constexpr kit::ServiceRow plain{.name = "things"};
    constexpr kit::ServiceRow other{.name = "thingsv2", .signing = "things"};
    static_assert(plain.signing_name() == "things");
    static_assert(other.signing_name() == "things");
    EXPECT_EQ(other.name, "thingsv2");
}

}  // namespace velk::kit_rest_names
