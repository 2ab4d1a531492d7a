// The request helpers every EventBridge operation shares: resource names,
// bus names and ARNs, the refusal of members velk does not implement, and
// paging of list answers.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::events::service {

// 1 to `max` bytes, each an ASCII letter or digit, '.', '-' or '_'.
bool valid_name(std::string_view name, std::size_t max);
// 400 "ValidationException" with `message`.
core::AwsError validation(std::string_view message);
// 400 "ResourceNotFoundException" "Resource does not exist: {name}".
core::AwsError resource_not_found(std::string_view name);

std::string bus_arn(const core::RequestContext& ctx, std::string_view bus);
std::string rule_arn(const core::RequestContext& ctx, std::string_view bus, std::string_view rule);

// The bus a request names: none is "default"; a text longer than 3 bytes
// starting "arn:" must be an event-bus ARN of the context's account and
// region; the name must be a valid bus name.
core::Result<std::string> resolve_bus_name(const core::RequestContext& ctx, const std::optional<std::string>& text);

// The first member of `request` (in ascending byte order, null values
// skipped) outside `implemented`: 501 "NotImplemented" for "setting {member}".
core::Result<void> reject_unsupported_settings(const boost::json::value& request,
                                               std::initializer_list<std::string_view> implemented);

struct Page {
    std::vector<boost::json::value> items;
    std::optional<std::string> next_token;
};

// The items (ascending by the string member `key`) after `next_token`, at
// most `limit` (default 100; 1 to 100), and the key of the page's last item
// when more remain.
core::Result<Page> page_request(std::vector<boost::json::value> items, std::optional<std::int32_t> limit,
                                const std::optional<std::string>& next_token, std::string_view key);

}  // namespace velk::events::service
