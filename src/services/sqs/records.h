// The typed records SQS operations work on besides the wire records
// (generated_shapes.h): the messages being stored, sent and read back, and
// the queue row as the operations see it. Plain values, no behaviour; they
// are copied and moved freely.
#pragma once

#include "services/sqs/generated_shapes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::sqs {

// One message attribute value, as the wire and the stored form carry it and
// other services hand it in. Blobs hold the decoded bytes.
using MessageAttributeValue = model::MessageAttributeValue;

// Maps are ordered by key in ascending byte order, which is the order every
// walk over attributes, tags and message attributes follows.
using StringMap = std::map<std::string, std::string>;
using AttributeMap = std::map<std::string, MessageAttributeValue>;

// One queue as stored.
struct QueueRow {
    std::string account_id;
    std::string region;
    std::string name;
    std::int64_t id = 0;
    StringMap attributes;  // only what was set explicitly; defaults are supplied on read
    StringMap tags;
    std::int64_t created_at = 0;   // seconds
    std::int64_t modified_at = 0;  // seconds

    bool is_fifo() const;
};

// One message about to be stored.
struct NewMessage {
    std::string body;
    std::optional<std::string> group_id;
    std::optional<std::string> dedup_id;
    std::optional<std::string> trace_header;
    std::optional<std::int32_t> delay_seconds;
    AttributeMap attributes;
};

// What storing one message reports back to the sender.
struct SentMessage {
    std::string message_id;
    std::string md5_of_body;
    std::optional<std::string> md5_of_attributes;
    std::optional<std::string> sequence_number;
};

// One message row as the receive query reads it.
struct MessageRow {
    std::int64_t seq = 0;
    std::string message_id;
    std::string body;
    std::string md5;
    std::string attrs;
    std::optional<std::string> md5_attrs;
    std::int64_t sent_at = 0;
    std::int64_t receive_count = 0;
    std::optional<std::int64_t> first_received_at;
    std::optional<std::string> group_id;
    std::optional<std::string> dedup_id;
    std::string sender_id;
    std::optional<std::string> trace_header;
    // The row of its body when that is not in the message's own row.
    std::optional<std::int64_t> body_id;
};

}  // namespace velk::sqs
