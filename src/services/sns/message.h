// What a publish sends: the message chosen for a subscriber's protocol
// (MessageStructure "json"), the JSON notification envelope of an enveloped
// delivery, the FIFO sequence number and the record kept for a publish to a
// phone number. Pure functions of their inputs; thread-safe.
#pragma once

#include "core/error.h"
#include "services/sns/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::sns::service {

// The value text of an attribute: StringValue, else base64 of BinaryValue,
// else empty.
std::string attribute_value_text(const MessageAttributeValue& value);

// The message a subscriber of `protocol` gets. Without a structure, the
// message itself; with one, the message must be a JSON object whose member
// named after the protocol, else "default", is a string.
core::Result<std::string> parse_message_structure(std::string_view message, bool structure_is_json,
                                                  std::string_view protocol);

// Epoch seconds zero-filled to 20 digits (a time before 1970 counts as 0).
std::string format_sequence_number(std::int64_t epoch_seconds);
// The sequence number of a FIFO publish made now.
std::string fifo_sequence_number();

// Whole seconds since the epoch by the process clock; 0 before 1970.
std::int64_t now_seconds();

// The regional SNS host the envelope's URLs name.
std::string sns_host(std::string_view region);

struct EnvelopeFields {
    std::string_view message;                 // already chosen for protocol "sqs"
    const MessageAttributeMap* attributes = nullptr;
    std::string_view message_id;
    const std::optional<std::string>* subject = nullptr;
    std::int64_t timestamp = 0;               // epoch seconds
    std::string_view topic_arn;
    std::string_view topic_region;
    std::string_view subscription_arn;
};
// The compact JSON notification an enveloped subscriber receives.
std::string notification_envelope(const EnvelopeFields& f);

struct SmsFields {
    std::string_view message;
    const MessageAttributeMap* attributes = nullptr;
    std::string_view message_id;
    const std::optional<std::string>* message_structure = nullptr;
    std::string_view phone_number;
    const std::optional<std::string>* subject = nullptr;
};
// The JSON record stored for a publish to a phone number.
std::string sms_record(const SmsFields& f);

}  // namespace velk::sns::service
