#include "services/logs/rules.h"

#include "protocol/json.h"
#include "protocol/timestamp.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace velk::logs::rules {

bool valid_group_name(std::string_view name) {
    return !name.empty() && name.size() <= 512 && name.find('\0') == std::string_view::npos;
}

bool allowed_retention(std::int32_t days) {
    static constexpr std::array<std::int32_t, 22> kPeriods = {1,   3,   5,   7,    14,   30,   60,   90,
                                                              120, 150, 180, 365,  400,  545,  731,  1096,
                                                              1827, 2192, 2557, 2922, 3288, 3653};
    return std::find(kPeriods.begin(), kPeriods.end(), days) != kPeriods.end();
}

std::optional<std::uint64_t> parse_page_token(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    if (!std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::string tags_text(const Tags& tags) {
    boost::json::object o;
    for (const auto& [k, v] : tags) o[k] = v;
    return protocol::json::write(o);
}

Tags parse_tags_text(std::string_view text) {
    auto v = protocol::json::parse(text);
    if (!v || !v->is_object()) return {};
    Tags out;
    for (const auto& [k, val] : v->as_object()) {
        if (!val.is_string()) return {};
        out.emplace(std::string(k), std::string(val.as_string()));
    }
    return out;
}

std::string group_arn(std::string_view region, std::string_view account_id, std::string_view name) {
    std::string arn = "arn:aws:logs:";
    arn.append(region).append(":").append(account_id).append(":log-group:").append(name).append(":*");
    return arn;
}

std::string_view message_pattern(std::string_view filter_pattern) {
    while (!filter_pattern.empty() && filter_pattern.front() == '"') filter_pattern.remove_prefix(1);
    while (!filter_pattern.empty() && filter_pattern.back() == '"') filter_pattern.remove_suffix(1);
    return filter_pattern;
}

std::optional<FunctionArn> parse_function_arn(std::string_view arn) {
    std::array<std::string_view, 6> parts;
    std::size_t n = 0;
    while (n < 5) {
        auto colon = arn.find(':');
        if (colon == std::string_view::npos) break;
        parts[n++] = arn.substr(0, colon);
        arn.remove_prefix(colon + 1);
    }
    if (n != 5) return std::nullopt;
    parts[5] = arn;
    constexpr std::string_view kFunction = "function:";
    if (parts[0] != "arn" || parts[2] != "lambda" || !parts[5].starts_with(kFunction)) return std::nullopt;
    return FunctionArn{parts[3], parts[4], parts[5].substr(kFunction.size())};
}

std::string lambda_stream_name(std::int64_t now_ms, std::string_view request_id) {
    std::string date = protocol::timestamp::format_iso8601(now_ms / 1000);
    if (date.size() < 10) date = "1970-01-01";
    date.resize(10);
    std::replace(date.begin(), date.end(), '-', '/');
    date.append("/[$LATEST]").append(request_id);
    return date;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace velk::logs::rules
