// The plain records SNS operations work on besides the wire records
// (generated_shapes.h): the topic and subscription rows as the operations see
// them. Values only; copied and moved freely.
#pragma once

#include "services/sns/generated_shapes.h"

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
using MessageAttributeValue = model::MessageAttributeValue;
using MessageAttributeMap = std::map<std::string, MessageAttributeValue>;

using Tag = model::Tag;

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
