#include "protocol/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace ts = velk::protocol::timestamp;

TEST(Timestamp, Formats) {
    EXPECT_EQ(ts::format_iso8601(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ts::format_iso8601(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(ts::format_iso8601(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(ts::format_iso8601(1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(ts::format_iso8601_millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(ts::format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(ts::format_http_date(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(ts::format_http_date(-86400), "Wed, 31 Dec 1969 00:00:00 GMT");
    EXPECT_EQ(ts::format_http_date_of(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Years outside four digits.
    EXPECT_EQ(ts::format_iso8601(253402300800), "10000-01-01T00:00:00Z");
    EXPECT_EQ(ts::format_iso8601(-62198755200), "-001-01-01T00:00:00Z");
    EXPECT_EQ(ts::format_iso8601(-62167219200), "0000-01-01T00:00:00Z");
    // The extremes do not crash.
    EXPECT_FALSE(ts::format_iso8601(std::numeric_limits<std::int64_t>::min()).empty());
    EXPECT_FALSE(ts::format_http_date(std::numeric_limits<std::int64_t>::max()).empty());
}

TEST(Timestamp, CivilRoundTrip) {
    for (std::int64_t days = -800000; days <= 800000; days += 997) {
        auto d = ts::civil_from_days(days);
        EXPECT_EQ(ts::days_from_civil(d.year, d.month, d.day), days);
    }
}

TEST(Timestamp, Parse) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"1700000000", 1700000000},
        {" 1700000000 ", 1700000000},
        {"1700000000.9", 1700000000},
        {"1.7e9", 1700000000},
        {"+5", 5},
        {"-5", -5},
        {"-5.9", -5},
        {".5", 0},
        {"5.", 5},
        {"nan", 0},
        {"NaN", 0},
        {"inf", std::numeric_limits<std::int64_t>::max()},
        {"-Infinity", std::numeric_limits<std::int64_t>::min()},
        {"1e400", std::numeric_limits<std::int64_t>::max()},
        {"1e-400", 0},
        {"1e19", std::numeric_limits<std::int64_t>::max()},
        {"9e18", 9000000000000000000},
        {"2023-11-14T22:13:20Z", 1700000000},
        {"2023-11-14T22:13:20.123Z", 1700000000},
        {"2023-11-14T22:13:20+05:00", 1700000000},
        {"2023-11-14T22:13:20", 1700000000},
        {"2023-11-14T22:13Z", 1699999980},
        {"2023-11-14T22:13:20ZZ", 1700000000},
        {"+2023-11-14T22:13:20Z", 1700000000},
        {"2023-13-01T00:00:00Z", 1704067200},  // month 13 is January of the next year
        {"2023-11-14T25:00:00Z", 1700010000},
        {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
        {"14 Nov 2023 22:13:20 GMT", 1700000000},
        {"Mon, 14 nov 2023 22:13:20 UTC", 1700000000},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 14   Nov\t2023 22:13:20", 1700000000},
        {"2023-11-14T22:13:20-05:00", std::nullopt},
        {"Tue, 14 Nov 2023 22:13 GMT", std::nullopt},
        {"2023-11-14", std::nullopt},
        {"14-Nov-2023 22:13:20", std::nullopt},
        {"", std::nullopt},
        {"T", std::nullopt},
        {"2023-11-14T", std::nullopt},
        {"2023-11-T22:13:20", std::nullopt},
        {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ts::parse_timestamp(c.text), c.seconds) << c.text;
    EXPECT_EQ(ts::parse("1"), 1);
}
