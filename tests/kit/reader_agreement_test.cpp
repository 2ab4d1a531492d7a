// The two REST readers (straight into the record, `read_rest_record`; into
// the normalized document, then bound, `read_rest_input`) and the two query
// readers (`read_query_record`; `read_query_input`, then bound) must give
// the same answer for every request: the same record, or the same error,
// byte for byte. They are held against each other over every operation of
// every REST and query service the build generates (the listing CMake makes
// from the services' rows and generated operation tables), each fed inputs
// made from its input shape: the bare route, then each member alone, well
// formed and malformed, at its own location and under the name it travels
// under, and bodies broken in the ways a client breaks them. A REST-JSON
// service is held again under the rules for older clients' bodies
// (kit::JsonBodyRules), with members also under their own names.
#include "kit/runner.h"
#include "protocol/bind.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "protocol/shape.h"
#include "support/rest_read_compare.h"

#include "reader_operations.inc"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velk::kit::reader_agreement {
namespace {

namespace json = boost::json;
namespace shape = protocol::shape;
using shape::Kind;
using shape::Location;

// ---- what a member is given -----------------------------------------------------------

// A text each kind reads, for headers, query parameters and labels.
std::vector<std::string> good_texts(const shape::Type& t) {
    switch (t.kind) {
        case Kind::integer:
            return {"7", "-2"};
        case Kind::long_:
            return {"9000000000"};
        case Kind::boolean:
            return {"true", "false"};
        case Kind::double_:
            return {"1.5", "3"};
        case Kind::blob:
            return {"aGk="};
        case Kind::timestamp:
            return {"2030-01-01T00:00:00Z", "Sun, 06 Nov 1994 08:49:37 GMT", "1700000000"};
        default:
            return {"some-value"};
    }
}

// Texts a kind does not read (a string reads any).
std::vector<std::string> bad_texts(const shape::Type& t) {
    switch (t.kind) {
        case Kind::integer:
        case Kind::long_:
            return {"seven", "1.5", "99999999999999999999999"};
        case Kind::boolean:
            return {"yes", "TRUE"};
        case Kind::double_:
            return {"x1", ""};
        case Kind::timestamp:
            return {"someday"};
        case Kind::blob:
            return {"!!"};
        default:
            return {};
    }
}

json::value good_json(const shape::Type& t, int depth = 0) {
    switch (t.kind) {
        case Kind::string:
            return "some-value";
        case Kind::integer:
            return 7;
        case Kind::long_:
            return 9000000000;
        case Kind::boolean:
            return true;
        case Kind::double_:
            return 1.5;
        case Kind::blob:
            return "aGk=";
        case Kind::timestamp:
            return 1700000000;
        case Kind::list:
            if (depth > 3) return json::array();
            return json::array{good_json(*t.element(), depth + 1)};
        case Kind::map:
            if (depth > 3) return json::object();
            return json::object{{"k", good_json(*t.element(), depth + 1)}};
        case Kind::structure: {
            json::object o;
            if (depth > 3) return o;
            for (const auto& m : t.members())
                if (m.is_required()) o[m.wire_name()] = good_json(*m.type(), depth + 1);
            return o;
        }
        case Kind::document:
            return json::object{{"a", 1}};
    }
    return nullptr;
}

std::vector<json::value> bad_json(const shape::Type& t) {
    switch (t.kind) {
        case Kind::string:
            return {5, json::array()};
        case Kind::integer:
            return {"x", 1.5, 3000000000};
        case Kind::long_:
            return {"x", true};
        case Kind::boolean:
            return {"true", 1};
        case Kind::double_:
            return {"x"};
        case Kind::blob:
            return {5, "!!"};
        case Kind::timestamp:
            return {"x", true};
        case Kind::list:
            return {json::object(), json::array{nullptr}};
        case Kind::map:
            return {json::array(), json::object{{"k", nullptr}}};
        case Kind::structure:
            return {json::array(), "x"};
        case Kind::document:
            return {};
    }
    return {};
}

// ---- REST -----------------------------------------------------------------------------

struct RestService {
    std::span<const Route> routes;
    RestBody body;
    PathRules rules;
};

core::AwsError older_clients_refusal() { return core::AwsError::sender_error(400, "BadBody", "not an object"); }

// Every rule for older clients' bodies at once.
constexpr JsonBodyRules kOlderClients{.member_names = true, .loose_values = true, .not_an_object = &older_clients_refusal};

const shape::Member* member_at(const shape::Type& t, std::string_view label) {
    for (const auto& m : t.members())
        if ((m.location == Location::uri || m.location == Location::uri_greedy) && m.wire_name() == label) return &m;
    return nullptr;
}

// The route's request: its labels filled (a numeric label with a number),
// the query and header it requires.
core::Request route_request(const Route& route, const shape::Type& input) {
    core::Request r;
    r.method = std::string(route.method);
    std::string_view path = route.path;
    auto q = path.find('?');
    if (q != std::string_view::npos) {
        r.query = std::string(path.substr(q + 1));
        path = path.substr(0, q);
    }
    std::string filled;
    for (std::size_t i = 0; i < path.size();) {
        if (path[i] != '{') {
            filled += path[i++];
            continue;
        }
        auto end = path.find('}', i);
        std::string_view label = path.substr(i + 1, end - i - 1);
        bool greedy = label.ends_with('+');
        if (greedy) label.remove_suffix(1);
        const shape::Member* m = member_at(input, label);
        std::string value = m ? good_texts(*m->type()).front() : "v";
        if (!m || m->type()->kind == Kind::string) value = greedy ? "a/b" : "v1";
        filled += value;
        i = end + 1;
    }
    r.path = filled;
    if (!route.header.empty()) r.headers.emplace_back(std::string(route.header), "x");
    return r;
}

void add_query(core::Request& r, std::string_view name, std::string_view value) {
    if (!r.query.empty()) r.query += '&';
    r.query += std::string(name) + "=" + std::string(value);
}

// Every input made for the operation's input shape `t` on `route`.
// The JSON body's members: the required ones, well formed.
json::object required_body(const shape::Type& t) {
    json::object o;
    for (const auto& m : t.members())
        if (m.location == Location::body && m.is_required()) o[m.wire_name()] = good_json(*m.type());
    return o;
}

std::vector<core::Request> rest_inputs(const Route& route, const shape::Type& t, RestBody body) {
    const core::Request bare = route_request(route, t);
    // The route with every required member outside the path well formed,
    // which each variant below changes one member of.
    core::Request base = bare.clone();
    bool has_payload = false;
    for (const auto& m : t.members()) {
        has_payload = has_payload || m.location == Location::payload;
        if (!m.is_required()) continue;
        const shape::Type& one = m.type()->kind == Kind::list ? *m.type()->element() : *m.type();
        if (m.location == Location::header)
            base.headers.emplace_back(protocol::ascii_lower(m.wire_name()), good_texts(one).front());
        if (m.location == Location::query) add_query(base, m.wire_name(), good_texts(one).front());
    }
    const json::object required = required_body(t);
    if (body == RestBody::json && !has_payload && !required.empty()) base.body = protocol::json::write(required);
    std::vector<core::Request> out;
    out.push_back(bare.clone());
    out.push_back(base.clone());
    const shape::Member* payload = nullptr;
    for (const auto& m : t.members())
        if (m.location == Location::payload) payload = &m;
    auto with = [&](auto&& change) {
        core::Request r = base.clone();
        change(r);
        out.push_back(std::move(r));
    };
    for (const auto& m : t.members()) {
        std::string wire(m.wire_name());
        std::vector<std::string> texts = good_texts(*m.type());
        auto bad = bad_texts(*m.type());
        const shape::Type& element = m.type()->kind == Kind::list ? *m.type()->element() : *m.type();
        if (m.type()->kind == Kind::list) {
            texts = good_texts(element);
            bad = bad_texts(element);
        }
        texts.insert(texts.end(), bad.begin(), bad.end());
        switch (m.location) {
            case Location::header:
                for (const auto& v : texts) with([&](core::Request& r) { r.headers.emplace_back(protocol::ascii_lower(wire), v); });
                break;
            case Location::query:
                for (const auto& v : texts) {
                    with([&](core::Request& r) { add_query(r, wire, v); });
                    if (m.type()->kind == Kind::list)
                        with([&](core::Request& r) {
                            add_query(r, wire, v);
                            add_query(r, wire, v);
                        });
                }
                break;
            case Location::headers:
                with([&](core::Request& r) { r.headers.emplace_back(protocol::ascii_lower(wire) + "a", "1"); });
                break;
            case Location::query_map:
                with([&](core::Request& r) { add_query(r, "extra", "1"); });
                break;
            case Location::uri:
            case Location::uri_greedy:
                // A label that does not convert: the path with that text.
                for (const auto& v : bad_texts(*m.type())) {
                    if (v.empty()) continue;
                    std::string label = "{" + wire + (m.location == Location::uri_greedy ? "+}" : "}");
                    Route bent = route;
                    std::string path(route.path);
                    auto at = path.find(label);
                    if (at == std::string::npos) continue;
                    path.replace(at, label.size(), v);
                    bent.path = path;
                    core::Request r = route_request(bent, t);
                    out.push_back(std::move(r));
                }
                break;
            case Location::body:
                if (body == RestBody::json) {
                    auto put = [&](json::value v) {
                        with([&](core::Request& r) {
                            json::object o = required;
                            o[wire] = std::move(v);
                            r.body = protocol::json::write(o);
                        });
                    };
                    put(good_json(*m.type()));
                    for (const auto& v : bad_json(*m.type())) put(v);
                    if (m.name() != m.wire_name()) {
                        // Under its own name, alone and beside a malformed
                        // value under its wire name.
                        with([&](core::Request& r) {
                            json::object o = required;
                            o.erase(wire);
                            o[m.name()] = good_json(*m.type());
                            r.body = protocol::json::write(o);
                        });
                        for (const auto& v : bad_json(*m.type()))
                            with([&](core::Request& r) {
                                json::object o = required;
                                o[wire] = v;
                                o[m.name()] = good_json(*m.type());
                                r.body = protocol::json::write(o);
                            });
                    }
                    if (m.type()->kind == Kind::string) put("");
                    if (m.is_required())
                        with([&](core::Request& r) {
                            json::object o = required;
                            o.erase(wire);
                            r.body = protocol::json::write(o);
                        });
                }
                break;
            case Location::payload:
            case Location::status_code:
                break;
        }
    }
    // Bodies: empty, broken, of the wrong kind; every member well formed.
    std::vector<std::string> bodies;
    if (body == RestBody::json) {
        bodies = {"{", "[]", "{}", "null", "{\"a\":1}}", std::string(200, '[')};
        if (!payload) bodies.push_back(protocol::json::write(good_json(t)));
        if (payload && payload->type()->kind == Kind::structure)
            bodies.push_back(protocol::json::write(good_json(*payload->type())));
    } else {
        bodies = {"<", "<a>", "<a></b>", "<Root/>", "<Root><Unknown>1</Unknown></Root>", "not xml"};
    }
    if (payload && payload->type()->kind != Kind::structure) bodies.push_back("raw payload");
    for (const auto& b : bodies) with([&](core::Request& r) { r.body = b; });
    return out;
}

template <class R>
void hold_rest(const RestService& svc, std::string_view operation, int& compared) {
    const shape::Type& t = protocol::bind::shape_of<R>;
    for (const Route& route : svc.routes) {
        if (route.operation != operation) continue;
        for (const auto& req : rest_inputs(route, t, svc.body)) {
            auto match = match_route(svc.routes, req, req.path, svc.rules);
            if (!match) continue;  // a path the route's own template does not take (a bent label)
            SCOPED_TRACE(std::string(operation) + " " + req.method + " " + req.path + "?" + req.query + " [" +
                         req.body.substr(0, 80) + "]");
            auto straight = test::read_rest_straight<R>(req, *match, svc.body);
            auto through = test::read_rest_through_document<R>(req, *match, svc.body);
            EXPECT_EQ(straight.ok, through.ok);
            EXPECT_EQ(straight.text, through.text);
            ++compared;
            if (svc.body != RestBody::json) continue;
            SCOPED_TRACE("under the rules for older clients' bodies");
            auto older_straight = test::read_rest_straight<R>(req, *match, svc.body, kOlderClients);
            auto older_through = test::read_rest_through_document<R>(req, *match, svc.body, kOlderClients);
            EXPECT_EQ(older_straight.ok, older_through.ok);
            EXPECT_EQ(older_straight.text, older_through.text);
            ++compared;
        }
    }
}

TEST(ReaderAgreement, TheTwoRestReadersAnswerAlikeForEveryOperation) {
    int compared = 0;
    std::map<std::string, int> by_service;
#define X(R, name) hold_rest<R>(svc, name, compared);
#define SERVICE(service, body, routes, rules, OPERATIONS)   \
    {                                                        \
        const RestService svc{routes, RestBody::body, rules}; \
        const int before = compared;                         \
        OPERATIONS(X)                                        \
        by_service[#service] = compared - before;            \
    }
    VELK_READER_REST_SERVICES(SERVICE)
#undef SERVICE
#undef X
    for (const auto& [service, n] : by_service) EXPECT_GT(n, 0) << service << ": no input reached its operations";
    EXPECT_GE(by_service.size(), 3u) << "the build listed too few REST services";
    EXPECT_GT(compared, 3000) << "the inputs reached too few operations";
}

// ---- query ----------------------------------------------------------------------------

std::vector<protocol::Pairs> query_singles(const shape::Type& t);

// One member's pairs, well formed.
protocol::Pairs good_pairs(const shape::Member& m) {
    std::string wire(m.wire_name());
    const shape::Type& mt = *m.type();
    switch (mt.kind) {
        case Kind::list:
            return {{wire + "." + std::string(mt.member_name()) + ".1", good_texts(*mt.element()).front()}};
        case Kind::map: {
            std::string entry = wire + (mt.flattened ? ".1." : ".entry.1.");
            return {{entry + std::string(mt.key_name()), "k"}, {entry + std::string(mt.value_name()), "v"}};
        }
        case Kind::structure: {
            protocol::Pairs out;
            for (const auto& sub : mt.members())
                if (sub.is_required() && sub.type()->kind != Kind::list && sub.type()->kind != Kind::map &&
                    sub.type()->kind != Kind::structure)
                    out.emplace_back(wire + "." + std::string(sub.wire_name()), good_texts(*sub.type()).front());
            return out;
        }
        default:
            return {{wire, good_texts(mt).front()}};
    }
}

std::vector<protocol::Pairs> query_inputs(const shape::Type& t) {
    std::vector<protocol::Pairs> singles = query_singles(t);
    // Each variant again over every other required member well formed.
    std::vector<protocol::Pairs> out = singles;
    for (auto& one : singles) {
        protocol::Pairs with = one;
        for (const auto& m : t.members()) {
            if (!m.is_required()) continue;
            std::string prefix(m.wire_name());
            bool varied = false;
            for (const auto& [k, v] : one) varied = varied || k == prefix || k.starts_with(prefix + ".");
            if (varied) continue;
            auto good = good_pairs(m);
            with.insert(with.end(), good.begin(), good.end());
        }
        out.push_back(std::move(with));
    }
    return out;
}

std::vector<protocol::Pairs> query_singles(const shape::Type& t) {
    std::vector<protocol::Pairs> out{{}};
    for (const auto& m : t.members()) {
        std::string wire(m.wire_name());
        const shape::Type& mt = *m.type();
        switch (mt.kind) {
            case Kind::list: {
                auto texts = good_texts(*mt.element());
                auto bad = bad_texts(*mt.element());
                texts.insert(texts.end(), bad.begin(), bad.end());
                for (const auto& v : texts) {
                    out.push_back({{wire + "." + std::string(mt.member_name()) + ".1", v}});
                    out.push_back({{wire + ".1", v}});
                    out.push_back({{wire + "." + std::string(mt.member_name()) + ".2", v}});
                }
                out.push_back({{wire, ""}});
                break;
            }
            case Kind::map: {
                std::string entry = wire + (mt.flattened ? ".1." : ".entry.1.");
                out.push_back({{entry + std::string(mt.key_name()), "k"}, {entry + std::string(mt.value_name()), "v"}});
                out.push_back({{entry + std::string(mt.value_name()), "v"}});
                out.push_back({{entry + std::string(mt.key_name()), "k"}});
                break;
            }
            case Kind::structure: {
                protocol::Pairs all;
                for (const auto& sub : mt.members()) {
                    auto texts = good_texts(*sub.type());
                    out.push_back({{wire + "." + std::string(sub.wire_name()), texts.front()}});
                    all.emplace_back(wire + "." + std::string(sub.wire_name()), texts.front());
                    for (const auto& v : bad_texts(*sub.type()))
                        out.push_back({{wire + "." + std::string(sub.wire_name()), v}});
                }
                out.push_back(std::move(all));
                break;
            }
            default: {
                auto texts = good_texts(mt);
                auto bad = bad_texts(mt);
                texts.insert(texts.end(), bad.begin(), bad.end());
                for (const auto& v : texts) out.push_back({{wire, v}});
                break;
            }
        }
    }
    // Every member at once, well formed.
    protocol::Pairs all;
    for (const auto& m : t.members())
        if (m.type()->kind != Kind::list && m.type()->kind != Kind::map && m.type()->kind != Kind::structure)
            all.emplace_back(std::string(m.wire_name()), good_texts(*m.type()).front());
    out.push_back(std::move(all));
    return out;
}

std::string outcome(const core::Result<json::value>& r) {
    if (!r) return "error " + r.error().display() + " " + std::to_string(r.error().status) + (r.error().sender ? " S" : " R");
    return protocol::json::write(*r);
}

template <class R>
void hold_query(std::string_view operation, int& compared) {
    for (const auto& params : query_inputs(protocol::bind::shape_of<R>)) {
        std::string shown;
        for (const auto& [k, v] : params) shown += k + "=" + v + "&";
        SCOPED_TRACE(std::string(operation) + " " + shown);
        auto straight = detail::read_query_request<R>(params);
        core::Result<json::value> a = straight ? core::Result<json::value>(protocol::bind::unbind(*straight))
                                               : core::Result<json::value>(core::fail(straight.error()));
        auto b = [&]() -> core::Result<json::value> {
            auto doc = read_query_input(protocol::bind::shape_of<R>, params);
            if (!doc) return core::fail(doc.error());
            auto bound = protocol::bind::bind<R>(*doc);
            if (!bound) return core::fail(bound.error());
            return protocol::bind::unbind(*bound);
        }();
        EXPECT_EQ(outcome(a), outcome(b));
        ++compared;
    }
}

TEST(ReaderAgreement, TheTwoQueryReadersAnswerAlikeForEveryOperation) {
    int compared = 0;
    std::map<std::string, int> by_service;
#define X(R, name) hold_query<R>(name, compared);
#define SERVICE(service, OPERATIONS)              \
    {                                             \
        const int before = compared;              \
        OPERATIONS(X)                             \
        by_service[#service] = compared - before; \
    }
    VELK_READER_QUERY_SERVICES(SERVICE)
#undef SERVICE
#undef X
    for (const auto& [service, n] : by_service) EXPECT_GT(n, 0) << service << ": no input reached its operations";
    EXPECT_GE(by_service.size(), 4u) << "the build listed too few query services";
    EXPECT_GT(compared, 4000) << "the inputs reached too few operations";
}

}  // namespace
}  // namespace velk::kit::reader_agreement
