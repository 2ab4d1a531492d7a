// The JSON rules CloudFormation relies on beyond protocol/json.h: equality
// that tells number kinds apart (1, -1 and 1.0 are three kinds; 5 is not
// 5.0), objects whose members are held in ascending byte order of their
// names, and the ValidationError every template check answers with.
//
// Template code walks objects in member order: that order decides which
// error is reported first and the tie-break of the resource order, so every
// object that enters the template layer is put through `canonical` once.
#pragma once

#include "core/error.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velk::cloudformation {

namespace bj = boost::json;

// Same kind with equal contents; numbers only in the same representation
// (unsigned, signed or floating point), strings byte for byte, objects with
// the same names and equal values whatever their order.
bool json_equal(const bj::value& a, const bj::value& b);
// As json_equal, but objects' members also in the same order and floating
// point numbers bit for bit: true when the two values write the same text
// (compared without writing).
bool json_same_text(const bj::value& a, const bj::value& b);

// `v` with the members of every object, at every depth, in ascending byte
// order of their names.
bj::value canonical(bj::value v);

// The member `name` of `v` when `v` is an object holding it, else null.
const bj::value* member(const bj::value& v, std::string_view name);

// 400 "ValidationError", client fault.
core::AwsError validation_error(std::string message);

// 500 "InternalFailure", server fault.
core::AwsError internal_failure(std::string message);

}  // namespace velk::cloudformation
