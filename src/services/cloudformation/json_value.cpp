#include "services/cloudformation/json_value.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace velk::cloudformation {

namespace {

// `ordered`: members compared in their order, floating point bit for bit.
bool equal(const bj::value& a, const bj::value& b, bool ordered) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::int64: return a.get_int64() == b.get_int64();
    case bj::kind::uint64: return a.get_uint64() == b.get_uint64();
    // NaN never reaches here (the reader refuses it); 0.0 and -0.0 write
    // different texts.
    case bj::kind::double_:
        return ordered ? std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double())
                       : a.get_double() == b.get_double();
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i], ordered)) return false;
        return true;
    }
    case bj::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        if (ordered) {
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->key() != j->key() || !equal(i->value(), j->value(), true)) return false;
            return true;
        }
        for (const auto& kv : x) {
            auto it = y.find(kv.key());
            if (it == y.end() || !equal(kv.value(), it->value(), false)) return false;
        }
        return true;
    }
    }
    return false;
}

}  // namespace

bool json_equal(const bj::value& a, const bj::value& b) { return equal(a, b, false); }
bool json_same_text(const bj::value& a, const bj::value& b) { return equal(a, b, true); }

bj::value canonical(bj::value v) {
    if (v.is_array()) {
        for (auto& item : v.get_array()) item = canonical(std::move(item));
        return v;
    }
    if (!v.is_object()) return v;
    auto& obj = v.get_object();
    std::vector<std::string> keys;
    keys.reserve(obj.size());
    for (const auto& kv : obj) keys.emplace_back(kv.key());
    // char_traits<char> compares as unsigned bytes.
    std::sort(keys.begin(), keys.end());
    bj::object out(obj.storage());
    out.reserve(obj.size());
    for (const auto& k : keys) out.emplace(k, canonical(std::move(obj.at(k))));
    return bj::value(std::move(out));
}

const bj::value* member(const bj::value& v, std::string_view name) {
    const auto* obj = v.if_object();
    if (!obj) return nullptr;
    return obj->if_contains(name);
}

core::AwsError validation_error(std::string message) {
    return core::AwsError::sender_owned(400, "ValidationError", std::move(message));
}

core::AwsError internal_failure(std::string message) {
    return core::AwsError::receiver_owned(500, "InternalFailure", std::move(message));
}

}  // namespace velk::cloudformation
