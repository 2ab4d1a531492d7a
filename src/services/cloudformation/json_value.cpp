#include "services/cloudformation/json_value.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <vector>

namespace velk::cloudformation {

bool json_equal(const bj::value& a, const bj::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::int64: return a.get_int64() == b.get_int64();
    case bj::kind::uint64: return a.get_uint64() == b.get_uint64();
    // Bit-for-bit equal values; NaN never reaches here (the reader refuses it).
    case bj::kind::double_: return a.get_double() == b.get_double();
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!json_equal(x[i], y[i])) return false;
        return true;
    }
    case bj::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& kv : x) {
            auto it = y.find(kv.key());
            if (it == y.end() || !json_equal(kv.value(), it->value())) return false;
        }
        return true;
    }
    }
    return false;
}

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
