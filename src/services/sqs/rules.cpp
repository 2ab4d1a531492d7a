#include "services/sqs/rules.h"

#include "core/arn.h"
#include "core/sha256.h"
#include "core/space_reserve.h"
#include "protocol/errors.h"
#include "protocol/scalars.h"

#include "protocol/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

namespace velk::sqs {

bool QueueRow::is_fifo() const { return service::is_fifo_name(name); }

namespace service {

namespace {

core::AwsError client_error(std::string_view code, std::string message, std::uint16_t status = 400) {
    return core::AwsError::sender_owned(status, code, std::move(message));
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

struct IntegerAttribute {
    std::string_view name;
    std::int64_t min;
    std::int64_t max;
};

constexpr IntegerAttribute kIntegerAttributes[] = {
    {"DelaySeconds", 0, 900},
    {"KmsDataKeyReusePeriodSeconds", 60, 86400},
    {"MaximumMessageSize", 1024, 262144},
    {"MessageRetentionPeriod", 1, 1209600},
    {"ReceiveMessageWaitTimeSeconds", 0, 20},
    {"VisibilityTimeout", 0, 43200},
};

constexpr std::string_view kTextAttributes[] = {
    "ContentBasedDeduplication", "DeduplicationScope", "FifoQueue",      "FifoThroughputLimit",
    "KmsMasterKeyId",            "Policy",             "RedriveAllowPolicy", "SqsManagedSseEnabled",
};

struct AttributeDefault {
    std::string_view name;
    std::string_view value;
};
constexpr AttributeDefault kDefaults[] = {
    {"VisibilityTimeout", "30"}, {"MaximumMessageSize", "262144"}, {"MessageRetentionPeriod", "345600"},
    {"DelaySeconds", "0"},       {"ReceiveMessageWaitTimeSeconds", "0"},
};

core::AwsError not_a_dict() { return invalid_parameter_value("Redrive policy is not a dict or valid json"); }

// maxReceiveCount as a JSON integer within signed 64 bits, or a string in the
// integer syntax.
std::optional<std::int64_t> redrive_count(const boost::json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v.get_uint64());
    }
    if (v.is_string()) return parse_integer(std::string_view(v.get_string()));
    return std::nullopt;
}

core::Result<std::string> validate_redrive_policy(const std::string& value, bool fifo, const QueueLookup& lookup) {
    if (value.empty()) return std::string();
    auto parsed = protocol::json::parse(value);
    if (!parsed || !parsed->is_object()) return core::fail(not_a_dict());
    auto& obj = parsed->as_object();
    auto* target = obj.if_contains("deadLetterTargetArn");
    if (!target || !target->is_string())
        return core::fail(invalid_parameter_value("Redrive policy does not contain deadLetterTargetArn"));
    auto* count = obj.if_contains("maxReceiveCount");
    if (!count) return core::fail(invalid_parameter_value("Redrive policy does not contain maxReceiveCount"));
    auto n = redrive_count(*count);
    if (!n) return core::fail(not_a_dict());
    // Copied before the object is written to: the write may move its members.
    std::string arn(target->as_string());
    obj["maxReceiveCount"] = *n;
    auto parts = parse_queue_arn(arn);
    if (!parts) return core::fail(non_existent_queue_error(arn));
    auto dlq = VELK_TRY(lookup(parts->account_id, parts->region, parts->name));
    if (!dlq) return core::fail(non_existent_queue_error(arn));
    if (fifo && !is_fifo_name(dlq->name))
        return core::fail(client_error("InvalidParameterCombination", "Fifo queues cannot use non fifo dead letter queues"));
    return protocol::json::write(*parsed);
}

}  // namespace

core::AwsError non_existent_queue() {
    return client_error("AWS.SimpleQueueService.NonExistentQueue",
                        "The specified queue does not exist for this wsdl version.");
}

core::AwsError non_existent_queue_error(std::string_view arn) {
    return client_error("AWS.SimpleQueueService.NonExistentQueue", fmt::format("Could not find DLQ for {}", arn));
}

core::AwsError invalid_parameter_value(std::string message) {
    return client_error("InvalidParameterValue", std::move(message));
}

bool is_fifo_name(std::string_view name) { return name.size() >= 5 && name.ends_with(".fifo"); }

core::Result<void> check_queue_name(std::string_view name) {
    std::string_view base = is_fifo_name(name) ? name.substr(0, name.size() - 5) : name;
    bool ok = !base.empty() && base.size() <= 80;
    for (char c : base)
        if (!is_ascii_alnum(c) && c != '-' && c != '_') ok = false;
    if (!ok)
        return core::fail(invalid_parameter_value(
            "Can only include alphanumeric characters, hyphens, or underscores. 1 to 80 in length"));
    return {};
}

QueueAddress parse_queue_url(std::string_view url, std::string_view caller_account) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    QueueAddress out;
    auto slash = url.rfind('/');
    if (slash == std::string_view::npos) {
        out.name = std::string(url);
        out.account_id = std::string(caller_account);
        return out;
    }
    out.name = std::string(url.substr(slash + 1));
    std::string_view rest = url.substr(0, slash);
    auto prev = rest.rfind('/');
    std::string_view piece = prev == std::string_view::npos ? rest : rest.substr(prev + 1);
    out.account_id = (piece.size() == 12 && all_digits(piece)) ? std::string(piece) : std::string(caller_account);
    return out;
}

std::string queue_url(std::string_view endpoint, std::string_view account_id, std::string_view name) {
    return fmt::format("{}/{}/{}", endpoint, account_id, name);
}

std::string queue_arn(std::string_view region, std::string_view account_id, std::string_view name) {
    return core::arn::format("sqs", region, account_id, name);
}

std::optional<QueueArnParts> parse_queue_arn(std::string_view text) {
    auto arn = core::arn::parse(text);
    if (!arn || arn->service != "sqs" || arn->resource.find(':') != std::string::npos) return std::nullopt;
    return QueueArnParts{std::move(arn->region), std::move(arn->account_id), std::move(arn->resource)};
}

std::optional<std::string> queue_attribute(const QueueRow& queue, std::string_view name) {
    if (auto it = queue.attributes.find(std::string(name)); it != queue.attributes.end()) return it->second;
    for (const auto& d : kDefaults)
        if (d.name == name) return std::string(d.value);
    return std::nullopt;
}

std::int64_t queue_attribute_int(const QueueRow& queue, std::string_view name) {
    auto v = queue_attribute(queue, name);
    if (!v) return 0;
    return parse_integer(*v).value_or(0);
}

bool deduplicates_per_group(const QueueRow& queue) {
    auto it = queue.attributes.find("DeduplicationScope");
    return it != queue.attributes.end() && it->second == "messageGroup";
}

std::string string_map_to_json(const StringMap& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : map) {
        if (!first) out.push_back(',');
        first = false;
        protocol::json::write_string(out, k);
        out.push_back(':');
        protocol::json::write_string(out, v);
    }
    out.push_back('}');
    return out;
}

StringMap string_map_from_json(std::string_view text) {
    StringMap out;
    auto parsed = protocol::json::parse(text);
    if (!parsed || !parsed->is_object()) return {};
    for (const auto& member : parsed->as_object()) {
        if (!member.value().is_string()) return {};
        out[std::string(member.key())] = std::string(member.value().as_string());
    }
    return out;
}

core::Result<StringMap> validate_queue_attributes(const StringMap& requested, bool fifo, const QueueLookup& lookup) {
    StringMap out;
    for (const auto& [name, value] : requested) {
        bool known = false;
        for (const auto& ia : kIntegerAttributes) {
            if (ia.name != name) continue;
            known = true;
            auto n = parse_integer(value);
            if (!n || *n < ia.min || *n > ia.max)
                return core::fail(client_error("InvalidAttributeValue", fmt::format("Invalid value for the parameter {}.", name)));
            out[name] = value;
        }
        if (known) continue;
        if (name == "RedrivePolicy") {
            auto policy = VELK_TRY(validate_redrive_policy(value, fifo, lookup));
            out[name] = std::move(policy);
            continue;
        }
        for (auto text : kTextAttributes)
            if (text == name) out[name] = value;
    }
    return out;
}

void merge_queue_attributes(StringMap& stored, StringMap validated) {
    for (auto& [name, value] : validated) {
        if (value.empty() && (name == "Policy" || name == "RedrivePolicy")) {
            stored.erase(name);
            continue;
        }
        stored[name] = std::move(value);
    }
}

core::Result<void> check_visibility_timeout(std::int32_t value) {
    if (static_cast<std::uint32_t>(value) > 43200)
        return core::fail(invalid_parameter_value(fmt::format(
            "Value {} for parameter VisibilityTimeout is invalid. Reason: Must be between 0 and 43200, if provided.", value)));
    return {};
}

void add_selected_attribute(bool all, const std::set<std::string, std::less<>>& names, StringMap& out, std::string name,
                            std::string value) {
    if (all || names.contains(name)) out[std::move(name)] = std::move(value);
}

std::optional<DeadLetterPolicy> dead_letter_policy(const QueueRow& queue) {
    auto it = queue.attributes.find("RedrivePolicy");
    if (it == queue.attributes.end()) return std::nullopt;
    auto parsed = protocol::json::parse(it->second);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& obj = parsed->as_object();
    auto* target = obj.if_contains("deadLetterTargetArn");
    auto* count = obj.if_contains("maxReceiveCount");
    if (!target || !target->is_string() || !count) return std::nullopt;
    auto n = redrive_count(*count);
    if (!n) return std::nullopt;
    return DeadLetterPolicy{std::string(target->as_string()), *n};
}

core::Result<void> validate_message_attributes(const QueueRow& queue, const NewMessage& message) {
    for (const auto& [name, value] : message.attributes) {
        bool name_ok = !name.empty();
        for (char c : name)
            if (!is_ascii_alnum(c) && c != '_' && c != '-' && c != '.') name_ok = false;
        if (!name_ok)
            return core::fail(client_error(
                "MessageAttributesInvalid",
                fmt::format("The message attribute name '{}' is invalid. Attribute name can contain A-Z, a-z, 0-9, "
                            "underscore (_), hyphen (-), and period (.) characters.",
                            protocol::quotable(name))));
        if (value.data_type.empty())
            return core::fail(client_error(
                "MessageAttributesInvalid",
                fmt::format("The message attribute '{}' must contain non-empty message attribute value.",
                            protocol::quotable(name))));
        std::string_view type = value.data_type;
        std::string_view base = type.substr(0, type.find('.'));
        if (base != "String" && base != "Number" && base != "Binary")
            return core::fail(client_error(
                "MessageAttributesInvalid",
                fmt::format("The message attribute '{}' has an invalid message attribute type, the set of supported "
                            "type prefixes is Binary, Number, and String.",
                            protocol::quotable(name))));
        bool has_value = base == "Binary" ? value.binary_value.has_value() : value.string_value.has_value();
        if (!has_value)
            return core::fail(client_error(
                "MessageAttributesInvalid",
                fmt::format("The message attribute '{}' must contain non-empty message attribute value for message "
                            "attribute type '{}'.",
                            protocol::quotable(name), protocol::quotable(value.data_type))));
    }
    bool fifo = queue.is_fifo();
    if (fifo) {
        auto cbd = queue.attributes.find("ContentBasedDeduplication");
        bool content_dedup = cbd != queue.attributes.end() && cbd->second == "true";
        if (!content_dedup) {
            if (!message.group_id) return core::fail(core::error::missing_parameter("MessageGroupId"));
            if (!message.dedup_id)
                return core::fail(invalid_parameter_value(
                    "The queue should either have ContentBasedDeduplication enabled or MessageDeduplicationId "
                    "provided explicitly"));
        }
        if (message.delay_seconds && *message.delay_seconds > 0)
            return core::fail(invalid_parameter_value(
                fmt::format("Value {} for parameter DelaySeconds is invalid. Reason: The request include parameter "
                            "that is not valid for this queue type.",
                            *message.delay_seconds)));
    }
    auto max_size = queue_attribute_int(queue, "MaximumMessageSize");
    if (static_cast<std::int64_t>(message.body.size()) > max_size)
        return core::fail(invalid_parameter_value(fmt::format(
            "One or more parameters are invalid. Reason: Message must be shorter than {} bytes.", max_size)));
    if (fifo && !message.group_id) return core::fail(core::error::missing_parameter("MessageGroupId"));
    if (!fifo && message.group_id)
        return core::fail(invalid_parameter_value(
            fmt::format("Value {} for parameter MessageGroupId is invalid. Reason: The request include parameter that "
                        "is not valid for this queue type.",
                        *message.group_id)));
    return {};
}

std::string message_attributes_digest_input(const AttributeMap& attributes) {
    std::string out;
    auto put_len = [&](std::size_t n) {
        auto v = static_cast<std::uint32_t>(n);
        out.push_back(static_cast<char>((v >> 24) & 0xff));
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
        out.push_back(static_cast<char>(v & 0xff));
    };
    auto put = [&](std::string_view s) {
        put_len(s.size());
        out.append(s);
    };
    for (const auto& [name, value] : attributes) {
        put(name);
        put(value.data_type);
        bool binary = std::string_view(value.data_type).starts_with("Binary");
        out.push_back(binary ? '\x02' : '\x01');
        const auto& v = binary ? value.binary_value : value.string_value;
        put(v ? std::string_view(*v) : std::string_view());
    }
    return out;
}

std::string sequence_number(std::int64_t seq) { return fmt::format("{:018}", seq); }

core::Result<void> check_batch_entries(std::string_view operation, const std::vector<std::string>& ids) {
    if (ids.empty())
        return core::fail(client_error("EmptyBatchRequest",
                                       fmt::format("There should be at least one {}RequestEntry in the request.", operation)));
    if (ids.size() > 10)
        return core::fail(client_error(
            "TooManyEntriesInBatchRequest",
            fmt::format("Maximum number of entries per request are 10. You have sent {}.", ids.size())));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& id = ids[i];
        bool ok = !id.empty() && id.size() <= 80;
        for (char c : id)
            if (!is_ascii_alnum(c) && c != '-' && c != '_') ok = false;
        if (!ok)
            return core::fail(client_error("InvalidBatchEntryId",
                                           "A batch entry id can only contain alphanumeric characters, hyphens and "
                                           "underscores. It can be at most 80 letters long."));
        for (std::size_t j = 0; j < i; ++j)
            if (ids[j] == id)
                return core::fail(client_error("BatchEntryIdsNotDistinct", fmt::format("Id {} repeated.", id)));
    }
    return {};
}

std::string strip_dashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '-') out.push_back(c);
    return out;
}

namespace {

std::string receipt_check(std::string_view fresh, std::int64_t queue_id) {
    std::string check = core::sha256_hex(fmt::format("velk-receipt:{}:{}", queue_id, fresh)).substr(0, 32);
    // The version and variant digits of a version-4 UUID.
    check[12] = '4';
    check[16] = "89ab"[std::string_view("0123456789abcdef").find(check[16]) & 3];
    return check;
}

}  // namespace

std::string new_receipt_handle(std::int64_t queue_id) {
    std::string fresh = strip_dashes(core::new_uuid_string());
    return fresh + receipt_check(fresh, queue_id);
}

bool receipt_handle_of_queue(std::string_view handle, std::int64_t queue_id) {
    if (handle.size() != 64 || handle.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    return handle.substr(32) == receipt_check(handle.substr(0, 32), queue_id);
}

model::BatchResultErrorEntry invalid_receipt_handle_entry(std::string id, std::string_view handle) {
    return {.code = "ReceiptHandleIsInvalid",
            .id = std::move(id),
            .message = fmt::format("The input receipt handle \"{}\" is not a valid receipt handle.",
                                    protocol::quotable(handle)),
            .sender_fault = true};
}

model::BatchResultErrorEntry failed_entry(std::string id, core::AwsError error) {
    return {.code = std::move(error.code),
            .id = std::move(id),
            .message = std::move(error.message),
            .sender_fault = error.sender};
}

std::optional<std::int32_t> fewer_to_take(std::int32_t take, std::optional<std::size_t> refused_for) {
    while (take > 1) {
        take = (take + 1) / 2;
        if (!refused_for || static_cast<std::size_t>(take) < *refused_for) return take;
    }
    return std::nullopt;
}

core::Result<model::ChangeMessageVisibilityBatchResult> change_one_at_a_time(
    const std::vector<VisibilityEntry>& entries,
    const std::function<core::Result<model::ChangeMessageVisibilityBatchResult>(const VisibilityEntry&)>& change_one) {
    model::ChangeMessageVisibilityBatchResult out;
    for (const auto& e : entries) {
        auto one = change_one(e);
        if (!one) {
            if (!core::store::is_disk_full(one.error()) && out.successful.empty())
                return core::fail(std::move(one.error()));
            out.failed.push_back(failed_entry(e.id, std::move(one.error())));
            continue;
        }
        for (auto& ok : one->successful) out.successful.push_back(std::move(ok));
        for (auto& failed : one->failed) out.failed.push_back(std::move(failed));
    }
    return out;
}

core::Result<std::string> event_source_queue_name(const core::RequestContext& ctx, std::string_view arn) {
    auto prefix = fmt::format("arn:aws:sqs:{}:{}:", ctx.region, ctx.account_id);
    if (!arn.starts_with(prefix) || arn.size() <= prefix.size() ||
        arn.substr(prefix.size()).find(':') != std::string_view::npos)
        return core::fail(invalid_parameter_value("SQS event source must be in the same account and region"));
    return std::string(arn.substr(prefix.size()));
}

}  // namespace service

namespace model {

bool attribute_name_matches(const std::vector<std::string>& requested, std::string_view name) {
    for (const auto& r : requested) {
        if (r == ".*" || r == "All") return true;
        if (r == name) return true;
        if (r.size() >= 2 && std::string_view(r).ends_with(".*") && name.starts_with(std::string_view(r).substr(0, r.size() - 2)))
            return true;
    }
    return false;
}

}  // namespace model

}  // namespace velk::sqs
