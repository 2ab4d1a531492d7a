// A custom leaf for the record tests: an amount of money kept as whole cents
// and written on the wire as its decimal text ("12.34").
#pragma once

#include "core/error.h"
#include "protocol/awsjson.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::testgen {

struct Money {
    std::int64_t cents = 0;
    bool operator==(const Money&) const = default;
};

struct MoneyCodec {
    static core::Result<Money> read(const boost::json::value& v, std::string_view path) {
        const boost::json::string* s = v.if_string();
        std::string_view text = s ? std::string_view(*s) : std::string_view();
        auto dot = text.find('.');
        if (!s || dot == std::string_view::npos || dot == 0 || text.size() - dot != 3 ||
            text.find_first_not_of("0123456789.") != std::string_view::npos)
            return core::fail(protocol::json::type_error(path, "an amount"));
        std::string digits(text.substr(0, dot));
        digits += text.substr(dot + 1);
        return Money{std::stoll(digits)};
    }
    static boost::json::value write(const Money& m) {
        std::string cents = std::to_string(m.cents % 100);
        return boost::json::string(std::to_string(m.cents / 100) + "." + (cents.size() < 2 ? "0" : "") + cents);
    }
};

}  // namespace velk::testgen
