#include "services/sns/message.h"

#include "core/clock.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "protocol/timestamp.h"

#include <boost/json.hpp>
#include <fmt/format.h>


namespace velk::sns::service {

namespace json = boost::json;

namespace {

// The envelope is not signed; SDK helpers that check signatures are pointed
// at a certificate that does not exist, so nobody mistakes this for a real one.
constexpr std::string_view kSignature = "VkVMSy1MT0NBTC1OT1RJRklDQVRJT04tU0lHTkF==";
constexpr std::string_view kCertPath = "/SimpleNotificationService-0000000000000000000000.pem";

core::AwsError invalid(std::string_view message) {
    return core::AwsError::sender_error(400, "InvalidParameter", message);
}

json::value optional_text(const std::optional<std::string>* text) {
    if (!text || !*text || (*text)->empty()) return nullptr;
    return json::string(**text);
}

}  // namespace

std::string attribute_value_text(const MessageAttributeValue& value) {
    if (value.string_value) return *value.string_value;
    if (value.binary_value) return protocol::base64::encode(*value.binary_value);
    return {};
}

core::Result<std::string> parse_message_structure(std::string_view message, bool structure_is_json,
                                                  std::string_view protocol) {
    if (!structure_is_json) return std::string(message);
    auto parsed = protocol::json::parse(message);
    if (!parsed || !parsed->is_object())
        return core::fail(invalid("Invalid parameter: Message Structure - JSON message body failed to parse"));
    const auto& o = parsed->get_object();
    const json::value* chosen = o.if_contains(protocol);
    if (!chosen) chosen = o.if_contains("default");
    if (!chosen || !chosen->is_string())
        return core::fail(invalid("Invalid parameter: Message Structure - No default entry in JSON message body"));
    return std::string(chosen->get_string());
}

std::string format_sequence_number(std::int64_t epoch_seconds) {
    return fmt::format("{:020}", epoch_seconds < 0 ? 0 : epoch_seconds);
}

std::int64_t now_seconds() {
    auto s = core::clock::now_seconds();
    return s < 0 ? 0 : s;
}

std::string fifo_sequence_number() { return format_sequence_number(now_seconds()); }

std::string sns_host(std::string_view region) {
    if (region.starts_with("cn-")) return fmt::format("sns.{}.amazonaws.com.cn", region);
    return fmt::format("sns.{}.amazonaws.com", region);
}

std::string notification_envelope(const EnvelopeFields& f) {
    std::string host = sns_host(f.topic_region);
    json::object o;
    o["Message"] = f.message;
    if (f.attributes && !f.attributes->empty()) {
        json::object attrs;
        for (const auto& [name, value] : *f.attributes)
            attrs[name] = json::object{{"Type", value.data_type}, {"Value", attribute_value_text(value)}};
        o["MessageAttributes"] = std::move(attrs);
    }
    o["MessageId"] = f.message_id;
    o["Signature"] = kSignature;
    o["SignatureVersion"] = "1";
    o["SigningCertURL"] = fmt::format("https://{}{}", host, kCertPath);
    if (f.subject && *f.subject) o["Subject"] = **f.subject;
    o["Timestamp"] = protocol::timestamp::format_iso8601_millis(f.timestamp);
    o["TopicArn"] = f.topic_arn;
    o["Type"] = "Notification";
    o["UnsubscribeURL"] =
        fmt::format("https://{}/?Action=Unsubscribe&SubscriptionArn={}", host, f.subscription_arn);
    return protocol::json::write(o);
}

std::string sms_record(const SmsFields& f) {
    json::object attrs;
    if (f.attributes) {
        for (const auto& [name, value] : *f.attributes) {
            json::object a;
            if (value.binary_value) a["BinaryValue"] = protocol::base64::encode(*value.binary_value);
            a["DataType"] = value.data_type;
            if (value.string_value) a["StringValue"] = *value.string_value;
            attrs[name] = std::move(a);
        }
    }
    json::object o;
    o["Message"] = f.message;
    o["MessageAttributes"] = std::move(attrs);
    o["MessageId"] = f.message_id;
    o["MessageStructure"] = optional_text(f.message_structure);
    o["PhoneNumber"] = f.phone_number;
    o["Subject"] = optional_text(f.subject);
    o["SubscriptionArn"] = nullptr;
    o["TopicArn"] = nullptr;
    return protocol::json::write(o);
}

}  // namespace velk::sns::service
