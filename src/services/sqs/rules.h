// The rules of SQS that need no storage: queue names, URLs and ARNs, the
// attribute table with its validation and merge, message-attribute checks and
// the digest layout SDKs verify, batch entry ids, receipt handles, the
// dead-letter policy as the receive path reads it, and what receives and
// visibility changes refused for room try instead.
//
// Every function here is pure (the few that need a queue lookup take it as a
// callback) and thread-safe.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/scalars.h"
#include "services/sqs/records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sqs::service {

// ---- errors shared by many operations ----

// "The specified queue does not exist for this wsdl version."
core::AwsError non_existent_queue();
// The dead-letter queue named by `arn` cannot be found.
core::AwsError non_existent_queue_error(std::string_view arn);
core::AwsError invalid_parameter_value(std::string message);

// ---- names, URLs, ARNs ----

bool is_fifo_name(std::string_view name);
// Checked by CreateQueue only.
core::Result<void> check_queue_name(std::string_view name);

// The account and name a queue URL (or a bare queue name) points at; the
// account is the caller's unless the URL carries a 12-digit account piece.
struct QueueAddress {
    std::string account_id;
    std::string name;
};
QueueAddress parse_queue_url(std::string_view url, std::string_view caller_account);

std::string queue_url(std::string_view endpoint, std::string_view account_id, std::string_view name);
std::string queue_arn(std::string_view region, std::string_view account_id, std::string_view name);

struct QueueArnParts {
    std::string region;
    std::string account_id;
    std::string name;
};
// "arn:aws:sqs:{region}:{account}:{name}": exactly six ':'-pieces, the third "sqs".
std::optional<QueueArnParts> parse_queue_arn(std::string_view arn);

// ---- attributes ----

// Optional sign and one or more ASCII digits fitting a signed 64-bit integer:
// the protocol's exact integer syntax.
inline std::optional<std::int64_t> parse_integer(std::string_view text) { return protocol::parse_i64_exact(text); }

// The stored value, else the default of the five defaulted attributes.
std::optional<std::string> queue_attribute(const QueueRow& queue, std::string_view name);
// That value as an integer; 0 when missing or not an integer.
std::int64_t queue_attribute_int(const QueueRow& queue, std::string_view name);

// How long a FIFO queue remembers a deduplication id after its first send,
// whatever becomes of the message: a send exactly this long after no longer
// counts as a duplicate.
inline constexpr std::int64_t kDedupWindowMs = 300000;
// Whether the FIFO queue deduplicates within each message group
// (`DeduplicationScope` "messageGroup") rather than across the queue (any
// other value, and the default).
bool deduplicates_per_group(const QueueRow& queue);

std::string string_map_to_json(const StringMap& map);
// Anything but a JSON object of strings reads as the empty map.
StringMap string_map_from_json(std::string_view text);

// Looks a queue up by account, region and name (the dead-letter check of a
// RedrivePolicy); none when there is no such queue.
using QueueLookup = std::function<core::Result<std::optional<QueueRow>>(
    const std::string& account_id, const std::string& region, const std::string& name)>;

// Validates the attributes given to CreateQueue or SetQueueAttributes, in key
// order; unknown names are dropped. Gives the accepted attributes.
core::Result<StringMap> validate_queue_attributes(const StringMap& requested, bool fifo, const QueueLookup& lookup);

// Puts validated attributes over stored ones; an empty Policy or RedrivePolicy
// removes it.
void merge_queue_attributes(StringMap& stored, StringMap validated);

// 0 to 43200; every negative value fails.
core::Result<void> check_visibility_timeout(std::int32_t value);

void add_selected_attribute(bool all, const std::set<std::string, std::less<>>& names, StringMap& out,
                            std::string name, std::string value);

// The dead-letter policy as receiving reads it: none unless the stored text
// is an object with a string target and an integer maxReceiveCount.
struct DeadLetterPolicy {
    std::string target_arn;
    std::int64_t max_receive_count = 0;
};
std::optional<DeadLetterPolicy> dead_letter_policy(const QueueRow& queue);

// ---- messages ----

core::Result<void> validate_message_attributes(const QueueRow& queue, const NewMessage& message);

// The byte string whose MD5 is MD5OfMessageAttributes.
std::string message_attributes_digest_input(const AttributeMap& attributes);
std::string md5_hex(std::string_view bytes);
// MD5OfMessageAttributes of `attributes`; none for no attributes.
std::optional<std::string> message_attributes_md5(const AttributeMap& attributes);

// `seq` as 18 zero-padded decimal digits.
std::string sequence_number(std::int64_t seq);

core::Result<void> check_batch_entries(std::string_view operation, const std::vector<std::string>& ids);

std::string strip_dashes(std::string_view text);
// A receipt handle for a message of queue `queue_id`: 64 lower-case hex
// characters in the shape of two version-4 UUIDs without dashes, the first
// fresh, the second a digest of the first and the queue id. The digest lets
// a handle be recognised as one this queue issued after its message (and
// with it the handle's stored row) is gone; it is a check, not a secret: a
// handle opens a message only through the stored row.
std::string new_receipt_handle(std::int64_t queue_id);
// Whether `handle` has the form `new_receipt_handle(queue_id)` gives.
bool receipt_handle_of_queue(std::string_view handle, std::int64_t queue_id);

model::BatchResultErrorEntry invalid_receipt_handle_entry(std::string id, std::string_view handle);
// An entry of a batch answered with `error`, as a call of that entry alone
// would have been answered.
model::BatchResultErrorEntry failed_entry(std::string id, core::AwsError error);

// ---- on a disk without room ----

// What a receive of `take` messages refused for room tries next: half as
// many, down to one, but only a receive that writes less than the refused
// one, which may fit where it did not. `refused_for`: how many messages the
// refused pass handed out, where its refusal was of its own writes alone; a
// pass writes just the same for every take from that count up, and those
// takes are passed over, as they would be refused again. None when no
// smaller receive writes less.
std::optional<std::int32_t> fewer_to_take(std::int32_t take, std::optional<std::size_t> refused_for);

// A ChangeMessageVisibilityBatch of `entries` changed one entry a
// transaction, each by `change_one` (the call of that entry alone). An entry
// refused for room is a failed entry with the full-disk error, nothing of it
// written, and the others are changed. An entry whose call fails otherwise
// (a visibility past the message's limit, the queue gone, a reader holding
// the log) fails the whole call, as one transaction would, but only while
// nothing of it is changed: once an entry is, the call has done work, and a
// failure of the whole would have the caller redo or give up what stands.
// It is then that entry's failure, with the error the call would have had;
// the entries after it are changed as the others.
using VisibilityEntry = model::ChangeMessageVisibilityBatchRequestEntry;
core::Result<model::ChangeMessageVisibilityBatchResult> change_one_at_a_time(
    const std::vector<VisibilityEntry>& entries,
    const std::function<core::Result<model::ChangeMessageVisibilityBatchResult>(const VisibilityEntry&)>& change_one);

// The queue name of a Lambda event-source ARN, which must be in the caller's
// account and region.
core::Result<std::string> event_source_queue_name(const core::RequestContext& ctx, std::string_view arn);

}  // namespace velk::sqs::service

namespace velk::sqs::model {
// Whether `name` is selected by the requested message attribute names.
bool attribute_name_matches(const std::vector<std::string>& requested, std::string_view name);
}  // namespace velk::sqs::model
