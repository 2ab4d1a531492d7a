#include "services/events/requests.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velk::events::service {

namespace bj = boost::json;

bool valid_name(std::string_view name, std::size_t max) {
    if (name.empty() || name.size() > max) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
               c == '_';
    });
}

core::AwsError validation(std::string_view message) {
    return core::AwsError::sender_error(400, "ValidationException", message);
}

core::AwsError resource_not_found(std::string_view name) {
    return core::AwsError::sender_owned(400, "ResourceNotFoundException", fmt::format("Resource does not exist: {}", name));
}

std::string bus_arn(const core::RequestContext& ctx, std::string_view bus) {
    return fmt::format("arn:aws:events:{}:{}:event-bus/{}", ctx.region, ctx.account_id, bus);
}

std::string rule_arn(const core::RequestContext& ctx, std::string_view bus, std::string_view rule) {
    std::string bus_part = bus == "default" ? std::string() : fmt::format("{}/", bus);
    return fmt::format("arn:aws:events:{}:{}:rule/{}{}", ctx.region, ctx.account_id, bus_part, rule);
}

core::Result<std::string> resolve_bus_name(const core::RequestContext& ctx, const std::optional<std::string>& text) {
    if (!text) return std::string("default");
    std::string name = *text;
    if (name.size() > 3 && name.starts_with("arn:")) {
        std::string prefix = fmt::format("arn:aws:events:{}:{}:event-bus/", ctx.region, ctx.account_id);
        if (!name.starts_with(prefix)) return core::fail(validation("Bus must be in the same account and region"));
        name.erase(0, prefix.size());
    }
    if (!valid_name(name, 256)) return core::fail(validation("Invalid resource name"));
    return name;
}

core::Result<void> reject_unsupported_settings(const boost::json::value& request,
                                               std::initializer_list<std::string_view> implemented) {
    const bj::object* o = request.if_object();
    if (!o) return {};
    std::vector<std::string_view> names;
    for (const auto& kv : *o)
        if (!kv.value().is_null()) names.push_back(kv.key());
    std::sort(names.begin(), names.end());
    for (std::string_view n : names)
        if (std::find(implemented.begin(), implemented.end(), n) == implemented.end())
            return core::fail(core::error::not_implemented("events", fmt::format("setting {}", n)));
    return {};
}

core::Result<Page> page_request(std::vector<boost::json::value> items, std::optional<std::int32_t> limit,
                                const std::optional<std::string>& next_token, std::string_view key) {
    std::int32_t size = limit.value_or(100);
    if (size < 1 || size > 100) return core::fail(validation("Limit must be between 1 and 100"));
    if (next_token) {
        std::erase_if(items, [&](const bj::value& item) {
            const bj::object* o = item.if_object();
            const bj::value* k = o ? o->if_contains(key) : nullptr;
            return !k || !k->is_string() || !(std::string_view(k->get_string()) > std::string_view(*next_token));
        });
    }
    Page page;
    bool more = items.size() > static_cast<std::size_t>(size);
    if (more) items.resize(static_cast<std::size_t>(size));
    if (more) {
        const bj::value* k = items.back().as_object().if_contains(key);
        if (k && k->is_string()) page.next_token = std::string(k->get_string());
    }
    page.items = std::move(items);
    return page;
}

}  // namespace velk::events::service
