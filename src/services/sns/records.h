// The plain records SNS operations work on: message attribute values, tags,
// and the topic and subscription rows as the operations see them. Values
// only; copied and moved freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::sns {

// Maps are ordered by key in ascending byte order: the order attributes are
// listed, stored and written in.
using StringMap = std::map<std::string, std::string>;

// One message attribute of a publish. The blob holds the decoded bytes.
struct MessageAttributeValue {
    std::optional<std::string> binary_value;
    std::string data_type;
    std::optional<std::string> string_value;

    friend bool operator==(const MessageAttributeValue&, const MessageAttributeValue&) = default;
};
using MessageAttributeMap = std::map<std::string, MessageAttributeValue>;

struct Tag {
    std::string key;
    std::string value;

    friend bool operator==(const Tag&, const Tag&) = default;
};

struct TopicRecord {
    std::string arn;
    std::string account_id;
    std::string region;
    std::string name;  // as created, ".fifo" included
    StringMap attributes;
    std::vector<Tag> tags;

    bool is_fifo() const { return name.ends_with(".fifo"); }
};

struct SubscriptionRecord {
    std::string arn;
    std::string topic_arn;
    std::string account_id;
    std::string protocol;
    std::string endpoint;  // empty when none was given
    StringMap attributes;
    bool confirmed = false;
    // Proof of ownership for the protocols that start pending; a secret, never
    // logged nor answered.
    std::optional<std::string> token;
};

}  // namespace velk::sns
