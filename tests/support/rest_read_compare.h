// Holds a REST request read straight into its generated record
// (`kit::read_rest_record`, what the entries do) against the same request
// read into the normalized document and bound (`kit::read_rest_input`, then
// `bind`): both succeed with the same record, or both fail with the same
// error (code, message, status, fault), the record side's fault given last.
#pragma once

#include "protocol/bind.h"
#include "protocol/json.h"
#include "kit/runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velk::test {

struct RestReadOutcome {
    bool ok = false;
    std::string text;  // the record as canonical JSON, or the error's display form and status
};

template <class R>
RestReadOutcome read_rest_straight(const core::Request& req, const velk::kit::RouteMatch& match,
                                   velk::kit::RestBody body, const velk::kit::JsonBodyRules& rules = {}) {
    static const core::HeaderList kNone{};
    R out{};
    std::optional<core::AwsError> deferred;
    auto r = velk::kit::read_rest_record(record_shape(protocol::bind::Tag<R>{}), req, req.body, match, body, kNone,
                                             &out, deferred, rules);
    if (!r) return {false, r.error().display() + " " + std::to_string(r.error().status) + (r.error().sender ? " S" : " R")};
    if (deferred) return {false, deferred->display() + " " + std::to_string(deferred->status)};
    return {true, protocol::json::write(protocol::bind::unbind(out))};
}

template <class R>
RestReadOutcome read_rest_through_document(const core::Request& req, const velk::kit::RouteMatch& match,
                                           velk::kit::RestBody body, const velk::kit::JsonBodyRules& rules = {}) {
    auto doc = velk::kit::read_rest_input(protocol::bind::shape_of<R>, req, req.body, match, body,
                                              core::HeaderList{}, rules);
    if (!doc)
        return {false,
                doc.error().display() + " " + std::to_string(doc.error().status) + (doc.error().sender ? " S" : " R")};
    auto out = protocol::bind::bind<R>(*doc);
    if (!out) return {false, out.error().display() + " " + std::to_string(out.error().status)};
    return {true, protocol::json::write(protocol::bind::unbind(*out))};
}

// Both readers agree on `req`; gives what they gave.
template <class R>
RestReadOutcome expect_rest_readers_agree(std::span<const velk::kit::Route> routes, const core::Request& req,
                                          velk::kit::RestBody body, const velk::kit::PathRules& rules = {}) {
    auto match = velk::kit::match_route(routes, req, req.path, rules);
    EXPECT_TRUE(match.has_value()) << req.method << " " << req.path;
    if (!match) return {};
    auto straight = read_rest_straight<R>(req, *match, body);
    auto through = read_rest_through_document<R>(req, *match, body);
    EXPECT_EQ(straight.ok, through.ok) << straight.text << " / " << through.text;
    EXPECT_EQ(straight.text, through.text);
    return straight;
}

}  // namespace velk::test
