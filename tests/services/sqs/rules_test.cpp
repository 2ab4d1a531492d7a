#include "services/sqs/rules.h"

#include "core/space_reserve.h"
#include "core/store.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

using namespace velk;
using namespace velk::sqs;
using namespace velk::sqs::service;

namespace {

QueueRow queue(std::string name, StringMap attributes = {}) {
    QueueRow q;
    q.account_id = "123456789012";
    q.region = "us-east-1";
    q.name = std::move(name);
    q.id = 1;
    q.attributes = std::move(attributes);
    return q;
}

MessageAttributeValue string_attr(std::string type, std::optional<std::string> value) {
    MessageAttributeValue v;
    v.data_type = std::move(type);
    v.string_value = std::move(value);
    return v;
}

// A lookup that knows the queues of one account.
QueueLookup lookup_of(std::vector<std::string> names) {
    return [names](const std::string& account, const std::string& region,
                   const std::string& name) -> core::Result<std::optional<QueueRow>> {
        if (account != "123456789012" || region != "us-east-1") return std::nullopt;
        for (const auto& n : names)
            if (n == name) return queue(n);
        return std::nullopt;
    };
}

}  // namespace

TEST(SqsRules, QueueNames) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {std::string(80, 'a'), true},     {std::string(81, 'a'), false}, {std::string(80, 'a') + ".fifo", true},
        {"a-b_C9", true},                 {"", false},                   {".fifo", false},
        {"with space", false},            {"dot.name", false},           {"x.fifo", true},
    };
    for (const auto& c : cases) {
        auto r = check_queue_name(c.name);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().code, "InvalidParameterValue");
            EXPECT_EQ(r.error().message,
                      "Can only include alphanumeric characters, hyphens, or underscores. 1 to 80 in length");
        }
    }
}

TEST(SqsRules, QueueUrlResolution) {
    struct Case {
        std::string url;
        std::string account;
        std::string name;
    } cases[] = {
        {"http://localhost:5070/123456789012/q", "123456789012", "q"},
        {"http://localhost:5070/123456789012/q/", "123456789012", "q"},
        {"http://other:1/111122223333/q//", "111122223333", "q"},
        {"q", "999999999999", "q"},
        {"http://h/12345678901/q", "999999999999", "q"},
        {"http://h/12345678901a/q", "999999999999", "q"},
        {"", "999999999999", ""},
    };
    for (const auto& c : cases) {
        auto a = parse_queue_url(c.url, "999999999999");
        EXPECT_EQ(a.account_id, c.account) << c.url;
        EXPECT_EQ(a.name, c.name) << c.url;
    }
}

TEST(SqsRules, IntegerSyntax) {
    EXPECT_EQ(parse_integer("+30"), 30);
    EXPECT_EQ(parse_integer("-5"), -5);
    EXPECT_EQ(parse_integer("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_integer("-9223372036854775808"), INT64_MIN);
    for (auto bad : {"", "+", "-", " 30", "30.0", "1e3", "9223372036854775808", "+-1", "3 "})
        EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
}

TEST(SqsRules, AttributeValidationBoundsAndOrder) {
    auto lookup = lookup_of({});
    struct Case {
        std::string name, value;
        bool ok;
    } cases[] = {
        {"VisibilityTimeout", "43200", true},  {"VisibilityTimeout", "43201", false},
        {"VisibilityTimeout", "", false},      {"VisibilityTimeout", "+", false},
        {"VisibilityTimeout", " 30", false},   {"VisibilityTimeout", "30.0", false},
        {"VisibilityTimeout", "+30", true},    {"MessageRetentionPeriod", "1", true},
        {"MaximumMessageSize", "1023", false}, {"KmsDataKeyReusePeriodSeconds", "59", false},
        {"DelaySeconds", "900", true},         {"ReceiveMessageWaitTimeSeconds", "21", false},
    };
    for (const auto& c : cases) {
        auto r = validate_queue_attributes({{c.name, c.value}}, false, lookup);
        EXPECT_EQ(r.has_value(), c.ok) << c.name << "=" << c.value;
        if (r) {
            EXPECT_EQ(r->at(c.name), c.value);  // kept exactly as given
        } else {
            EXPECT_EQ(r.error().code, "InvalidAttributeValue");
            EXPECT_EQ(r.error().message, "Invalid value for the parameter " + c.name + ".");
        }
    }
    // The first wrong attribute in key order is reported.
    auto r = validate_queue_attributes({{"VisibilityTimeout", "-1"}, {"DelaySeconds", "901"}}, false, lookup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid value for the parameter DelaySeconds.");
    // Unknown and computed names are dropped without an error.
    auto d = validate_queue_attributes({{"QueueArn", "x"}, {"visibilitytimeout", "5"}, {"KmsMasterKeyId", ""}}, false, lookup);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (StringMap{{"KmsMasterKeyId", ""}}));
}

TEST(SqsRules, RedrivePolicyValidation) {
    auto lookup = lookup_of({"dlq", "dlq.fifo"});
    const std::string arn = "arn:aws:sqs:us-east-1:123456789012:dlq";
    struct Case {
        std::string policy;
        bool fifo;
        std::string code, message;  // empty code: accepted, message is the stored text
    } cases[] = {
        {"[1]", false, "InvalidParameterValue", "Redrive policy is not a dict or valid json"},
        {"{", false, "InvalidParameterValue", "Redrive policy is not a dict or valid json"},
        {R"({"maxReceiveCount":3})", false, "InvalidParameterValue", "Redrive policy does not contain deadLetterTargetArn"},
        {R"({"deadLetterTargetArn":5,"maxReceiveCount":3})", false, "InvalidParameterValue",
         "Redrive policy does not contain deadLetterTargetArn"},
        {R"({"deadLetterTargetArn":")" + arn + R"("})", false, "InvalidParameterValue",
         "Redrive policy does not contain maxReceiveCount"},
        {R"({"deadLetterTargetArn":")" + arn + R"(","maxReceiveCount":2.5})", false, "InvalidParameterValue",
         "Redrive policy is not a dict or valid json"},
        {R"({"deadLetterTargetArn":"x","maxReceiveCount":3})", false, "AWS.SimpleQueueService.NonExistentQueue",
         "Could not find DLQ for x"},
        {R"({"deadLetterTargetArn":"arn:aws:sqs:eu-west-1:123456789012:dlq","maxReceiveCount":3})", false,
         "AWS.SimpleQueueService.NonExistentQueue", "Could not find DLQ for arn:aws:sqs:eu-west-1:123456789012:dlq"},
        {R"({"deadLetterTargetArn":")" + arn + R"(","maxReceiveCount":"3"})", true, "InvalidParameterCombination",
         "Fifo queues cannot use non fifo dead letter queues"},
        {R"({"maxReceiveCount":"3","zz":[1],"deadLetterTargetArn":")" + arn + R"("})", false, "",
         R"({"deadLetterTargetArn":")" + arn + R"(","maxReceiveCount":3,"zz":[1]})"},
        {R"({"deadLetterTargetArn":"arn:aws:sqs:us-east-1:123456789012:dlq.fifo","maxReceiveCount":-1})", false, "",
         R"({"deadLetterTargetArn":"arn:aws:sqs:us-east-1:123456789012:dlq.fifo","maxReceiveCount":-1})"},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = validate_queue_attributes({{"RedrivePolicy", c.policy}}, c.fifo, lookup);
        if (c.code.empty()) {
            ASSERT_TRUE(r) << c.policy << " " << r.error().message;
            EXPECT_EQ(r->at("RedrivePolicy"), c.message);
        } else {
            ASSERT_FALSE(r) << c.policy;
            EXPECT_EQ(r.error().code, c.code) << c.policy;
            EXPECT_EQ(r.error().message, c.message) << c.policy;
        }
    }
}

TEST(SqsRules, MergeAndDefaults) {
    StringMap stored{{"Policy", "p"}, {"RedrivePolicy", "r"}, {"DelaySeconds", "5"}};
    merge_queue_attributes(stored, {{"Policy", ""}, {"RedrivePolicy", ""}, {"KmsMasterKeyId", ""}, {"DelaySeconds", "6"}});
    EXPECT_EQ(stored, (StringMap{{"DelaySeconds", "6"}, {"KmsMasterKeyId", ""}}));

    auto q = queue("q", {{"VisibilityTimeout", "+7"}, {"DelaySeconds", "junk"}});
    EXPECT_EQ(queue_attribute(q, "VisibilityTimeout"), "+7");
    EXPECT_EQ(queue_attribute_int(q, "VisibilityTimeout"), 7);
    EXPECT_EQ(queue_attribute_int(q, "DelaySeconds"), 0);
    EXPECT_EQ(queue_attribute(q, "MessageRetentionPeriod"), "345600");
    EXPECT_EQ(queue_attribute(q, "Policy"), std::nullopt);

    EXPECT_EQ(string_map_from_json(R"({"b":"2","a":"1"})"), (StringMap{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(string_map_from_json(R"({"a":1})").empty());
    EXPECT_TRUE(string_map_from_json("nope").empty());
    EXPECT_EQ(string_map_to_json({{"b", "\"x\""}, {"a", ""}}), R"({"a":"","b":"\"x\""})");
}

TEST(SqsRules, VisibilityTimeoutBound) {
    EXPECT_TRUE(check_visibility_timeout(0));
    EXPECT_TRUE(check_visibility_timeout(43200));
    auto r = check_visibility_timeout(-5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Value -5 for parameter VisibilityTimeout is invalid. Reason: Must be between 0 and 43200, if provided.");
    EXPECT_FALSE(check_visibility_timeout(43201));
}

TEST(SqsRules, MessageAttributeChecks) {
    auto std_q = queue("q");
    struct Case {
        std::string name;
        MessageAttributeValue value;
        std::string message;  // empty: accepted
    } cases[] = {
        {"a", string_attr("String", "b"), ""},
        {"a.b-c_D9", string_attr("Number.int", "abc"), ""},
        {"e", string_attr("String.a.b", ""), ""},
        {"", string_attr("String", "b"),
         "The message attribute name '' is invalid. Attribute name can contain A-Z, a-z, 0-9, underscore (_), hyphen "
         "(-), and period (.) characters."},
        {"a b", string_attr("String", "b"),
         "The message attribute name 'a b' is invalid. Attribute name can contain A-Z, a-z, 0-9, underscore (_), "
         "hyphen (-), and period (.) characters."},
        {"a", string_attr("", "b"), "The message attribute 'a' must contain non-empty message attribute value."},
        {"a", string_attr("string", "b"),
         "The message attribute 'a' has an invalid message attribute type, the set of supported type prefixes is "
         "Binary, Number, and String."},
        {"a", string_attr("Numbers", "1"),
         "The message attribute 'a' has an invalid message attribute type, the set of supported type prefixes is "
         "Binary, Number, and String."},
        {"a", string_attr("Binary.gif", "x"),
         "The message attribute 'a' must contain non-empty message attribute value for message attribute type "
         "'Binary.gif'."},
        {"a", string_attr("Number", std::nullopt),
         "The message attribute 'a' must contain non-empty message attribute value for message attribute type "
         "'Number'."},
    };
    for (const auto& c : cases) {
        NewMessage m;
        m.body = "x";
        m.attributes[c.name] = c.value;
        auto r = validate_message_attributes(std_q, m);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << " " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code, "MessageAttributesInvalid");
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(SqsRules, FifoAndSizeChecks) {
    auto fifo = queue("f.fifo");
    auto cbd = queue("c.fifo", {{"ContentBasedDeduplication", "true"}});
    auto small = queue("s", {{"MaximumMessageSize", "1024"}});
    auto msg = [](std::optional<std::string> group, std::optional<std::string> dedup, std::optional<int> delay = {},
                  std::string body = "x") {
        NewMessage m;
        m.body = std::move(body);
        m.group_id = std::move(group);
        m.dedup_id = std::move(dedup);
        m.delay_seconds = delay;
        return m;
    };
    auto err = [](const QueueRow& q, const NewMessage& m) {
        auto r = validate_message_attributes(q, m);
        return r ? std::string() : r.error().code + ": " + r.error().message;
    };
    EXPECT_EQ(err(fifo, msg(std::nullopt, "d")), "MissingParameter: The request must contain the parameter MessageGroupId.");
    EXPECT_EQ(err(fifo, msg("g", std::nullopt)),
              "InvalidParameterValue: The queue should either have ContentBasedDeduplication enabled or "
              "MessageDeduplicationId provided explicitly");
    EXPECT_EQ(err(fifo, msg("g", "d", 0)), "");
    EXPECT_EQ(err(fifo, msg("g", "d", 5)),
              "InvalidParameterValue: Value 5 for parameter DelaySeconds is invalid. Reason: The request include "
              "parameter that is not valid for this queue type.");
    EXPECT_EQ(err(cbd, msg("g", std::nullopt)), "");
    EXPECT_EQ(err(cbd, msg(std::nullopt, std::nullopt)),
              "MissingParameter: The request must contain the parameter MessageGroupId.");
    EXPECT_EQ(err(queue("q"), msg("g", std::nullopt)),
              "InvalidParameterValue: Value g for parameter MessageGroupId is invalid. Reason: The request include "
              "parameter that is not valid for this queue type.");
    EXPECT_EQ(err(queue("q"), msg(std::nullopt, "dedup-on-standard")), "");
    EXPECT_EQ(err(small, msg(std::nullopt, std::nullopt, {}, std::string(1024, 'x'))), "");
    EXPECT_EQ(err(small, msg(std::nullopt, std::nullopt, {}, std::string(1025, 'x'))),
              "InvalidParameterValue: One or more parameters are invalid. Reason: Message must be shorter than 1024 "
              "bytes.");
}

TEST(SqsRules, AttributeDigestLayout) {
    AttributeMap one{{"a", string_attr("String", "b")}};
    const char expected[] = "\0\0\0\x01"
                            "a"
                            "\0\0\0\x06"
                            "String"
                            "\x01"
                            "\0\0\0\x01"
                            "b";
    EXPECT_EQ(message_attributes_digest_input(one), std::string(expected, 21));

    MessageAttributeValue bin;
    bin.data_type = "Binary.gif";
    bin.binary_value = std::string("\x00\xff", 2);
    bin.string_list_values = {"ignored"};
    MessageAttributeValue empty_str = string_attr("Number", std::nullopt);
    AttributeMap two{{"z", empty_str}, {"b", bin}};  // written in name order: b, then z
    std::string want;
    want += std::string("\0\0\0\x01", 4) + "b" + std::string("\0\0\0\x0a", 4) + "Binary.gif" + "\x02" +
            std::string("\0\0\0\x02", 4) + std::string("\x00\xff", 2);
    want += std::string("\0\0\0\x01", 4) + "z" + std::string("\0\0\0\x06", 4) + "Number" + "\x01" +
            std::string("\0\0\0\0", 4);
    EXPECT_EQ(message_attributes_digest_input(two), want);
}

TEST(SqsRules, BatchEntryIds) {
    auto err = [](std::string_view op, std::vector<std::string> ids) {
        auto r = check_batch_entries(op, ids);
        return r ? std::string() : r.error().code + ": " + r.error().message;
    };
    EXPECT_EQ(err("SendMessageBatch", {}),
              "EmptyBatchRequest: There should be at least one SendMessageBatchRequestEntry in the request.");
    EXPECT_EQ(err("DeleteMessageBatch", std::vector<std::string>(11, "a")),
              "TooManyEntriesInBatchRequest: Maximum number of entries per request are 10. You have sent 11.");
    EXPECT_EQ(err("X", {"a", "a"}), "BatchEntryIdsNotDistinct: Id a repeated.");
    const std::string bad_id =
        "InvalidBatchEntryId: A batch entry id can only contain alphanumeric characters, hyphens and underscores. It "
        "can be at most 80 letters long.";
    EXPECT_EQ(err("X", {std::string(81, 'a')}), bad_id);
    EXPECT_EQ(err("X", {"a b"}), bad_id);
    EXPECT_EQ(err("X", {""}), bad_id);
    EXPECT_EQ(err("X", {"a", "a", "b c"}), "BatchEntryIdsNotDistinct: Id a repeated.");
    EXPECT_EQ(err("X", {std::string(80, 'a'), "A-_9"}), "");
}

TEST(SqsRules, ReceiptHandlesAndSequenceNumbers) {
    // Two version-4 UUIDs without dashes.
    std::regex shape("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
    auto a = new_receipt_handle(7);
    auto b = new_receipt_handle(7);
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
    // Recognised for the queue that issued it only, and not once altered.
    EXPECT_TRUE(receipt_handle_of_queue(a, 7));
    EXPECT_TRUE(receipt_handle_of_queue(b, 7));
    EXPECT_FALSE(receipt_handle_of_queue(a, 8));
    std::string altered = a;
    altered[3] = altered[3] == '0' ? '1' : '0';
    EXPECT_FALSE(receipt_handle_of_queue(altered, 7));
    for (const std::string& bad : std::vector<std::string>{"", "zz", a.substr(0, 63), a + "0", std::string(64, 'g')})
        EXPECT_FALSE(receipt_handle_of_queue(bad, 7)) << bad;
    EXPECT_EQ(strip_dashes("a-b--c"), "abc");
    EXPECT_EQ(sequence_number(42), "000000000000000042");
    auto e = invalid_receipt_handle_entry("i", "zz");
    EXPECT_EQ(e.message, "The input receipt handle \"zz\" is not a valid receipt handle.");
    EXPECT_EQ(e.code, "ReceiptHandleIsInvalid");
    EXPECT_TRUE(e.sender_fault);
}

TEST(SqsRules, AttributeNameMatching) {
    using model::attribute_name_matches;
    EXPECT_TRUE(attribute_name_matches({"a.*"}, "a"));
    EXPECT_TRUE(attribute_name_matches({"a.*"}, "ab"));
    EXPECT_FALSE(attribute_name_matches({"a.*"}, "b"));
    EXPECT_TRUE(attribute_name_matches({"All"}, "x"));
    EXPECT_TRUE(attribute_name_matches({".*"}, "x"));
    EXPECT_FALSE(attribute_name_matches({"*"}, "x"));
    EXPECT_TRUE(attribute_name_matches({"*"}, "*"));
    EXPECT_FALSE(attribute_name_matches({}, "x"));
    EXPECT_FALSE(attribute_name_matches({"A.*"}, "a"));
}

TEST(SqsRules, ArnsAndEventSources) {
    EXPECT_FALSE(parse_queue_arn("arn:aws:sqs:us-east-1:123456789012"));
    EXPECT_FALSE(parse_queue_arn("arn:aws:sns:us-east-1:123456789012:q"));
    auto p = parse_queue_arn("arn:aws:sqs:eu-west-1:111122223333:q");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->region, "eu-west-1");
    EXPECT_EQ(p->account_id, "111122223333");
    EXPECT_EQ(p->name, "q");

    core::RequestContext ctx;
    ctx.account_id = "123456789012";
    ctx.region = "us-east-1";
    EXPECT_EQ(event_source_queue_name(ctx, "arn:aws:sqs:us-east-1:123456789012:q").value(), "q");
    for (auto bad : {"arn:aws:sqs:eu-west-1:123456789012:q", "arn:aws:sqs:us-east-1:123456789012:",
                     "arn:aws:sqs:us-east-1:123456789012:q:x"}) {
        auto r = event_source_queue_name(ctx, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "SQS event source must be in the same account and region");
    }
}

TEST(SqsRules, DeadLetterPolicyAsReceivingReadsIt) {
    EXPECT_FALSE(dead_letter_policy(queue("q")));
    EXPECT_FALSE(dead_letter_policy(queue("q", {{"RedrivePolicy", "junk"}})));
    auto p = dead_letter_policy(queue("q", {{"RedrivePolicy", R"({"deadLetterTargetArn":"a:b","maxReceiveCount":"2"})"}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->target_arn, "a:b");
    EXPECT_EQ(p->max_receive_count, 2);
}

// A receive refused for room halves what it takes, down to one; where the
// refused pass handed out fewer messages than a smaller take (a queue of
// few), that take writes the same and is passed over.
TEST(SqsRules, FewerToTakeAfterARefusal) {
    struct Case {
        std::int32_t take;
        std::optional<std::size_t> refused_for;
        std::optional<std::int32_t> next;
    };
    const Case cases[] = {
        // Unknown (refused inside the pass, or in a shared commit): halving.
        {10, std::nullopt, 5},
        {5, std::nullopt, 3},
        {3, std::nullopt, 2},
        {2, std::nullopt, 1},
        {1, std::nullopt, std::nullopt},
        {10, 10, 5},
        {10, 6, 5},
        {5, 5, 3},
        // Three handed out: 5 and 3 write the same three.
        {10, 3, 2},
        {10, 5, 3},
        {10, 2, 1},
        {2, 2, 1},
        // One message, or none (only moves or expiry's deletes): no smaller
        // receive writes less.
        {10, 1, std::nullopt},
        {10, 0, std::nullopt},
        {1, 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fewer_to_take(c.take, c.refused_for), c.next)
            << c.take << " " << (c.refused_for ? std::to_string(*c.refused_for) : "unknown");
}

// A ChangeMessageVisibilityBatch changed an entry a transaction: each entry
// answered as the call of it alone answers, and a failure of the whole call
// only while nothing is changed.
TEST(SqsRules, VisibilityChangedOneEntryAtATime) {
    using Result = core::Result<model::ChangeMessageVisibilityBatchResult>;
    const auto changed = [](const VisibilityEntry& e) -> Result {
        model::ChangeMessageVisibilityBatchResult r;
        r.successful.push_back({.id = e.id});
        return r;
    };
    const auto beyond_limit = invalid_parameter_value(
        "Value 43200 for parameter VisibilityTimeout is invalid. Reason: Total VisibilityTimeout for the message is "
        "beyond the limit [43200 seconds]");
    const auto held = core::store::log_held_error("sqs");
    const auto io = core::error::storage_error("disk I/O error");
    const auto gone = non_existent_queue();
    // What the call of each entry alone gives, by the entry's id.
    const std::map<std::string, std::function<Result(const VisibilityEntry&)>> calls{
        {"ok", changed},
        {"ok2", changed},
        {"ok3", changed},
        {"room", [](const VisibilityEntry&) -> Result { return core::fail(core::store::disk_full_error()); }},
        {"far", [&](const VisibilityEntry&) -> Result { return core::fail(beyond_limit); }},
        {"held", [&](const VisibilityEntry&) -> Result { return core::fail(held); }},
        {"io", [&](const VisibilityEntry&) -> Result { return core::fail(io); }},
        {"gone", [&](const VisibilityEntry&) -> Result { return core::fail(gone); }},
        {"bad",
         [](const VisibilityEntry& e) -> Result {
             model::ChangeMessageVisibilityBatchResult r;
             r.failed.push_back(invalid_receipt_handle_entry(e.id, e.receipt_handle));
             return r;
         }},
    };
    const auto as_entry = [](std::string id, const core::AwsError& e) {
        return model::BatchResultErrorEntry{
            .code = e.code, .id = std::move(id), .message = e.message, .sender_fault = e.sender};
    };
    struct Case {
        std::vector<std::string> ids;
        // The answer: the ids changed and the failed entries, or the whole
        // call's error.
        std::vector<std::string> successful;
        std::vector<model::BatchResultErrorEntry> failed;
        std::optional<core::AwsError> error;
        // How many entries were tried.
        std::size_t tried;
    };
    const Case cases[] = {
        {{"ok", "far", "ok2"}, {"ok", "ok2"}, {as_entry("far", beyond_limit)}, std::nullopt, 3},
        {{"ok", "bad", "ok2"}, {"ok", "ok2"}, {invalid_receipt_handle_entry("bad", "handle-bad")}, std::nullopt, 3},
        {{"ok", "held", "io", "gone", "ok2"},
         {"ok", "ok2"},
         {as_entry("held", held), as_entry("io", io), as_entry("gone", gone)},
         std::nullopt,
         5},
        {{"ok", "room", "ok2", "far", "ok3"},
         {"ok", "ok2", "ok3"},
         {as_entry("room", core::store::disk_full_error()), as_entry("far", beyond_limit)},
         std::nullopt,
         5},
        // Nothing changed yet: the call's error, as one transaction answers.
        {{"far", "ok", "ok2"}, {}, {}, beyond_limit, 1},
        {{"room", "bad", "gone", "ok"}, {}, {}, gone, 3},
        {{"room", "room"},
         {},
         {as_entry("room", core::store::disk_full_error()), as_entry("room", core::store::disk_full_error())},
         std::nullopt,
         2},
    };
    for (const auto& c : cases) {
        std::vector<VisibilityEntry> entries;
        for (const auto& id : c.ids)
            entries.push_back({.id = id, .receipt_handle = "handle-" + id, .visibility_timeout = 60});
        std::size_t tried = 0;
        auto r = change_one_at_a_time(entries, [&](const VisibilityEntry& e) {
            ++tried;
            return calls.at(e.id)(e);
        });
        std::string name = c.ids.front() + "," + c.ids[1];
        EXPECT_EQ(tried, c.tried) << name;
        if (c.error) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error(), *c.error) << name;
            continue;
        }
        ASSERT_TRUE(r) << name << ": " << r.error().display();
        std::vector<std::string> successful;
        for (const auto& e : r->successful) successful.push_back(e.id);
        EXPECT_EQ(successful, c.successful) << name;
        ASSERT_EQ(r->failed.size(), c.failed.size()) << name;
        for (std::size_t i = 0; i < c.failed.size(); ++i) {
            EXPECT_EQ(r->failed[i].id, c.failed[i].id) << name;
            EXPECT_EQ(r->failed[i].code, c.failed[i].code) << name;
            EXPECT_EQ(r->failed[i].message, c.failed[i].message) << name;
            EXPECT_EQ(r->failed[i].sender_fault, c.failed[i].sender_fault) << name;
        }
    }
}
