#include "services/sns/wire.h"

#include <fmt/format.h>

#include <span>

namespace velk::sns::model {

namespace {

namespace q = protocol::query;
using protocol::xml::XmlWriter;

// Reads one member after another; the first failure sticks and later reads
// do nothing, so a reader is a straight list of members.
class Reader {
public:
    Reader(const Pairs& p, Prefix prefix) : p_(p), prefix_(prefix) {}

    std::string key(std::string_view name) const { return q::member_key(prefix_, name); }

    void text(std::string_view name, std::string& out) {
        if (error_) return;
        auto k = key(name);
        if (auto v = q::get_string(p_, k))
            out = std::move(*v);
        else
            error_ = core::error::missing_parameter(k);
    }
    void text(std::string_view name, std::optional<std::string>& out) {
        if (!error_) out = q::get_string(p_, key(name));
    }
    void boolean(std::string_view name, std::optional<bool>& out) {
        if (error_) return;
        auto v = q::get_bool(p_, key(name));
        if (v)
            out = *v;
        else
            error_ = std::move(v.error());
    }
    void i32(std::string_view name, std::optional<std::int32_t>& out) {
        if (error_) return;
        auto v = q::get_i32(p_, key(name));
        if (v)
            out = *v;
        else
            error_ = std::move(v.error());
    }
    void bytes(std::string_view name, std::optional<std::string>& out) {
        if (error_) return;
        auto v = q::get_base64(p_, key(name));
        if (v)
            out = std::move(*v);
        else
            error_ = std::move(v.error());
    }
    void text_list(std::string_view name, std::vector<std::string>& out, bool required = false) {
        if (error_) return;
        auto k = key(name);
        for (int n = 1;; ++n) {
            auto v = q::get_string(p_, fmt::format("{}.member.{}", k, n));
            if (!v) break;
            out.push_back(std::move(*v));
        }
        if (required && out.empty()) empty_required_.push_back(k);
    }
    template <class T, class F>
    void shape_list(std::string_view name, std::vector<T>& out, F read, bool required = false) {
        if (error_) return;
        auto k = key(name);
        for (int n = 1;; ++n) {
            auto item = fmt::format("{}.member.{}", k, n);
            if (!q::has_member(p_, item)) break;
            auto v = read(p_, Prefix(item));
            if (!v) {
                error_ = std::move(v.error());
                return;
            }
            out.push_back(std::move(*v));
        }
        if (required && out.empty()) empty_required_.push_back(k);
    }
    void string_map(std::string_view name, StringMap& out) {
        if (error_) return;
        auto k = key(name);
        for (int n = 1;; ++n) {
            auto entry_key = protocol::find_pair(p_, fmt::format("{}.entry.{}.key", k, n));
            if (!entry_key) break;
            auto value_name = fmt::format("{}.entry.{}.value", k, n);
            auto value = protocol::find_pair(p_, value_name);
            if (!value) {
                error_ = core::error::missing_parameter(value_name);
                return;
            }
            out[std::string(*entry_key)] = std::string(*value);
        }
    }
    void attribute_map(std::string_view name, MessageAttributeMap& out) {
        if (error_) return;
        auto k = key(name);
        for (int n = 1;; ++n) {
            auto entry_name = protocol::find_pair(p_, fmt::format("{}.entry.{}.Name", k, n));
            if (!entry_name) break;
            auto value_prefix = fmt::format("{}.entry.{}.Value", k, n);
            if (!q::has_member(p_, value_prefix)) {
                error_ = core::error::missing_parameter(value_prefix);
                return;
            }
            auto value = read_MessageAttributeValue(p_, Prefix(value_prefix));
            if (!value) {
                error_ = std::move(value.error());
                return;
            }
            out[std::string(*entry_name)] = std::move(*value);
        }
    }

    template <class T>
    core::Result<T> finish(T value) {
        if (!error_ && !empty_required_.empty()) error_ = core::error::missing_parameter(empty_required_.front());
        if (error_) return core::fail(std::move(*error_));
        return value;
    }

private:
    const Pairs& p_;
    Prefix prefix_;
    std::optional<core::AwsError> error_;
    std::vector<std::string> empty_required_;
};

void write_optional(XmlWriter& w, std::string_view name, const std::optional<std::string>& v) {
    if (v) w.element(name, *v);
}

void write_tags(const std::vector<Tag>& tags, XmlWriter& w) {
    w.start("Tags");
    for (const auto& t : tags) {
        w.start("member");
        w.element("Key", t.key);
        w.element("Value", t.value);
        w.end("member");
    }
    w.end("Tags");
}

}  // namespace

core::Result<MessageAttributeValue> read_MessageAttributeValue(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    MessageAttributeValue v;
    r.bytes("BinaryValue", v.binary_value);
    r.text("DataType", v.data_type);
    r.text("StringValue", v.string_value);
    return r.finish(std::move(v));
}

core::Result<Tag> read_Tag(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    Tag t;
    r.text("Key", t.key);
    r.text("Value", t.value);
    return r.finish(std::move(t));
}

core::Result<PublishBatchRequestEntry> read_PublishBatchRequestEntry(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    PublishBatchRequestEntry e;
    r.text("Id", e.id);
    r.text("Message", e.message);
    r.attribute_map("MessageAttributes", e.message_attributes);
    r.text("MessageDeduplicationId", e.message_deduplication_id);
    r.text("MessageGroupId", e.message_group_id);
    r.text("MessageStructure", e.message_structure);
    r.text("Subject", e.subject);
    return r.finish(std::move(e));
}

core::Result<AddPermissionInput> read_AddPermissionInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    AddPermissionInput in;
    r.text_list("AWSAccountId", in.aws_account_id, true);
    r.text_list("ActionName", in.action_name, true);
    r.text("Label", in.label);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<ConfirmSubscriptionInput> read_ConfirmSubscriptionInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    ConfirmSubscriptionInput in;
    r.text("AuthenticateOnUnsubscribe", in.authenticate_on_unsubscribe);
    r.text("Token", in.token);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<CreateTopicInput> read_CreateTopicInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    CreateTopicInput in;
    r.string_map("Attributes", in.attributes);
    r.text("DataProtectionPolicy", in.data_protection_policy);
    r.text("Name", in.name);
    r.shape_list("Tags", in.tags, read_Tag);
    return r.finish(std::move(in));
}

core::Result<TopicArnInput> read_DeleteTopicInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    TopicArnInput in;
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<NextTokenInput> read_NextTokenInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    NextTokenInput in;
    r.text("NextToken", in.next_token);
    return r.finish(std::move(in));
}

core::Result<ListSubscriptionsByTopicInput> read_ListSubscriptionsByTopicInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    ListSubscriptionsByTopicInput in;
    r.text("NextToken", in.next_token);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<ListTagsForResourceRequest> read_ListTagsForResourceRequest(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    ListTagsForResourceRequest in;
    r.text("ResourceArn", in.resource_arn);
    return r.finish(std::move(in));
}

core::Result<PublishInput> read_PublishInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    PublishInput in;
    r.text("Message", in.message);
    r.attribute_map("MessageAttributes", in.message_attributes);
    r.text("MessageDeduplicationId", in.message_deduplication_id);
    r.text("MessageGroupId", in.message_group_id);
    r.text("MessageStructure", in.message_structure);
    r.text("PhoneNumber", in.phone_number);
    r.text("Subject", in.subject);
    r.text("TargetArn", in.target_arn);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<PublishBatchInput> read_PublishBatchInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    PublishBatchInput in;
    r.shape_list("PublishBatchRequestEntries", in.publish_batch_request_entries, read_PublishBatchRequestEntry, true);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<RemovePermissionInput> read_RemovePermissionInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    RemovePermissionInput in;
    r.text("Label", in.label);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<SetSubscriptionAttributesInput> read_SetSubscriptionAttributesInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    SetSubscriptionAttributesInput in;
    r.text("AttributeName", in.attribute_name);
    r.text("AttributeValue", in.attribute_value);
    r.text("SubscriptionArn", in.subscription_arn);
    return r.finish(std::move(in));
}

core::Result<SetTopicAttributesInput> read_SetTopicAttributesInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    SetTopicAttributesInput in;
    r.text("AttributeName", in.attribute_name);
    r.text("AttributeValue", in.attribute_value);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<SubscribeInput> read_SubscribeInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    SubscribeInput in;
    r.string_map("Attributes", in.attributes);
    r.text("Endpoint", in.endpoint);
    r.text("Protocol", in.protocol);
    r.boolean("ReturnSubscriptionArn", in.return_subscription_arn);
    r.text("TopicArn", in.topic_arn);
    return r.finish(std::move(in));
}

core::Result<TagResourceRequest> read_TagResourceRequest(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    TagResourceRequest in;
    r.text("ResourceArn", in.resource_arn);
    r.shape_list("Tags", in.tags, read_Tag, true);
    return r.finish(std::move(in));
}

core::Result<SubscriptionArnInput> read_UnsubscribeInput(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    SubscriptionArnInput in;
    r.text("SubscriptionArn", in.subscription_arn);
    return r.finish(std::move(in));
}

core::Result<UntagResourceRequest> read_UntagResourceRequest(const Pairs& p, Prefix prefix) {
    Reader r(p, prefix);
    UntagResourceRequest in;
    r.text("ResourceArn", in.resource_arn);
    r.text_list("TagKeys", in.tag_keys, true);
    return r.finish(std::move(in));
}

core::Result<void> read_members(const Pairs& p, std::span<const MemberSpec> members) {
    Reader r(p, std::nullopt);
    for (const auto& m : members) {
        switch (m.kind) {
        case MemberKind::text: {
            if (m.required) {
                std::string ignored;
                r.text(m.name, ignored);
            } else {
                std::optional<std::string> ignored;
                r.text(m.name, ignored);
            }
            break;
        }
        case MemberKind::i32: {
            std::optional<std::int32_t> ignored;
            r.i32(m.name, ignored);
            break;
        }
        case MemberKind::string_list: {
            std::vector<std::string> ignored;
            r.text_list(m.name, ignored, m.required);
            break;
        }
        case MemberKind::string_map: {
            StringMap ignored;
            r.string_map(m.name, ignored);
            break;
        }
        }
    }
    auto done = r.finish(0);
    if (!done) return core::fail(std::move(done.error()));
    return {};
}

void write_PublishResponse(const PublishResponse& r, XmlWriter& w) {
    write_optional(w, "MessageId", r.message_id);
    write_optional(w, "SequenceNumber", r.sequence_number);
}

void write_PublishBatchResponse(const PublishBatchResponse& r, XmlWriter& w) {
    w.start("Failed");
    for (const auto& f : r.failed) {
        w.start("member");
        w.element("Code", f.code);
        w.element("Id", f.id);
        write_optional(w, "Message", f.message);
        protocol::xml::write_bool_element(f.sender_fault, w, "SenderFault");
        w.end("member");
    }
    w.end("Failed");
    w.start("Successful");
    for (const auto& s : r.successful) {
        w.start("member");
        write_optional(w, "Id", s.id);
        write_optional(w, "MessageId", s.message_id);
        write_optional(w, "SequenceNumber", s.sequence_number);
        w.end("member");
    }
    w.end("Successful");
}

void write_ListTopicsResponse(const ListTopicsResponse& r, XmlWriter& w) {
    write_optional(w, "NextToken", r.next_token);
    w.start("Topics");
    for (const auto& t : r.topics) {
        w.start("member");
        write_optional(w, "TopicArn", t.topic_arn);
        w.end("member");
    }
    w.end("Topics");
}

void write_ListSubscriptionsResponse(const ListSubscriptionsResponse& r, XmlWriter& w) {
    write_optional(w, "NextToken", r.next_token);
    w.start("Subscriptions");
    for (const auto& s : r.subscriptions) {
        w.start("member");
        write_optional(w, "Endpoint", s.endpoint);
        write_optional(w, "Owner", s.owner);
        write_optional(w, "Protocol", s.protocol);
        write_optional(w, "SubscriptionArn", s.subscription_arn);
        write_optional(w, "TopicArn", s.topic_arn);
        w.end("member");
    }
    w.end("Subscriptions");
}

void write_GetTopicAttributesResponse(const AttributesResponse& r, XmlWriter& w) {
    if (r.attributes.empty()) return;
    w.start("Attributes");
    for (const auto& [k, v] : r.attributes) {
        w.start("entry");
        w.element("key", k);
        w.element("value", v);
        w.end("entry");
    }
    w.end("Attributes");
}

void write_ListTagsForResourceResponse(const ListTagsForResourceResponse& r, XmlWriter& w) { write_tags(r.tags, w); }

void write_TopicArnResponse(const TopicArnResponse& r, XmlWriter& w) { write_optional(w, "TopicArn", r.topic_arn); }

void write_SubscriptionArnResponse(const SubscriptionArnResponse& r, XmlWriter& w) {
    write_optional(w, "SubscriptionArn", r.subscription_arn);
}

}  // namespace velk::sns::model
