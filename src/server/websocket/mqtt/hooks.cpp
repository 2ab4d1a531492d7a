#include "server/websocket/mqtt/hooks.h"

#include "core/request.h"
#include "protocol/scalars.h"
#include "server/app_state.h"
#include "server/setup/interceptors.h"
#include "server/websocket/topics.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include <exception>

namespace velk::server::websocket::mqtt {

namespace {

constexpr std::string_view kNeedsReturnCode = "MQTT Connect hook requires return_code between 0 and 5";
constexpr std::string_view kNeedsCodePerFilter = "MQTT Subscribe hook requires one return code per filter";
constexpr std::string_view kInvalidCode = "Invalid MQTT subscription return code";

// A non-negative integer number: its value.
std::optional<std::uint64_t> whole_number(const boost::json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

}  // namespace

std::expected<boost::json::value, std::string> hook_context(const main::AppState& state, std::string_view name,
                                                            const boost::json::value& event) {
    auto table = state.callbacks();
    if (!table || !setup::has_hook(table, name)) return boost::json::value(nullptr);
    boost::json::object context;
    context["account_id"] = state.account_id;
    context["operation"] = name;
    context["region"] = "us-east-1";
    context["request_id"] = core::new_uuid_string();
    context["transport"] = "mqtt";
    try {
        return setup::call_runtime_hook(table, name, event, context);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("MQTT hook task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("MQTT hook task failed"));
    }
}

boost::json::value connect_event(const ConnectPacket& connect) {
    boost::json::object o;
    o["protocol_version"] = 4;
    o["client_id"] = connect.client_id;
    o["clean_session"] = connect.clean_session;
    o["keep_alive"] = connect.keep_alive;
    o["username"] = connect.username ? boost::json::value(*connect.username) : boost::json::value(nullptr);
    if (connect.password) {
        o["password"] = protocol::utf8::is_valid(*connect.password) ? boost::json::value(*connect.password)
                                                                     : boost::json::value(nullptr);
        o["password_base64"] = protocol::base64::encode(*connect.password);
    } else {
        o["password"] = nullptr;
        o["password_base64"] = nullptr;
    }
    if (connect.will) {
        boost::json::object w;
        w["topic"] = connect.will->topic;
        w["qos"] = connect.will->qos;
        w["retain"] = connect.will->retain;
        w["payload_base64"] = protocol::base64::encode(connect.will->message);
        o["will"] = std::move(w);
    } else {
        o["will"] = nullptr;
    }
    return o;
}

boost::json::value subscriptions_to_json(const Filters& filters) {
    boost::json::array a;
    for (const auto& [topic, qos] : filters) {
        boost::json::object o;
        o["topic"] = topic;
        o["qos"] = qos;
        a.push_back(std::move(o));
    }
    return a;
}

std::vector<std::uint8_t> default_return_codes(const Filters& filters) {
    std::vector<std::uint8_t> codes;
    codes.reserve(filters.size());
    for (const auto& [topic, qos] : filters)
        codes.push_back(qos <= 1 && valid_topic_filter(topic) ? qos : 0x80);
    return codes;
}

bool check_return_code(const boost::json::value& element, std::uint8_t default_code) {
    auto n = whole_number(element);
    if (!n) return false;
    if (*n == 0x80) return true;
    return default_code != 0x80 && *n <= default_code;
}

std::uint8_t connect_return_code(const std::expected<boost::json::value, std::string>& answer) {
    if (!answer) {
        spdlog::warn("MQTT Connect hook failed reason=\"{}\"", answer.error());
        return 3;
    }
    if (answer->is_null()) return 0;
    if (const auto* o = answer->if_object())
        if (const auto* rc = o->if_contains("return_code"))
            if (auto n = whole_number(*rc); n && *n <= 5) return static_cast<std::uint8_t>(*n);
    spdlog::warn("MQTT Connect hook failed reason=\"{}\"", kNeedsReturnCode);
    return 3;
}

std::vector<std::uint8_t> subscribe_return_codes(const std::expected<boost::json::value, std::string>& answer,
                                                 const Filters& filters) {
    auto defaults = default_return_codes(filters);
    auto failed = [&](std::string_view reason) {
        spdlog::warn("MQTT Subscribe hook failed reason=\"{}\"", reason);
        return std::vector<std::uint8_t>(filters.size(), 0x80);
    };
    if (!answer) return failed(answer.error());
    if (answer->is_null()) return defaults;
    const auto* o = answer->if_object();
    const auto* codes = o ? o->if_contains("return_codes") : nullptr;
    const auto* array = codes ? codes->if_array() : nullptr;
    if (!array || array->size() != filters.size()) return failed(kNeedsCodePerFilter);
    std::vector<std::uint8_t> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (!check_return_code((*array)[i], defaults[i])) return failed(kInvalidCode);
        out.push_back(static_cast<std::uint8_t>(*whole_number((*array)[i])));
    }
    return out;
}

std::uint8_t run_connect_hook(const main::AppState& state, const boost::json::object& request_info,
                              const ConnectPacket& connect) {
    boost::json::object event = request_info;
    event["connect"] = connect_event(connect);
    return connect_return_code(hook_context(state, setup::kConnectHook, event));
}

std::vector<std::uint8_t> run_subscribe_hook(const main::AppState& state, const boost::json::object& request_info,
                                             const ConnectPacket& connect_record, std::uint16_t packet_id,
                                             const Filters& filters) {
    boost::json::object event = request_info;
    event["connect"] = connect_event(connect_record);
    event["packet_id"] = packet_id;
    event["filters"] = subscriptions_to_json(filters);
    return subscribe_return_codes(hook_context(state, setup::kSubscribeHook, event), filters);
}

}  // namespace velk::server::websocket::mqtt
