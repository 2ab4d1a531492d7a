// Registered stream consumers: bookkeeping in the stream's document. No
// records are pushed to them (SubscribeToShard is not carried out), and they
// never hold up the deletion of their stream.
#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/generated_tables.h"
#include "services/kinesis/stream.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>

namespace velk::kinesis::service {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxConsumers = 20;

json::array& consumers_of(Stream& stream) {
    json::value& c = stream.doc["Consumers"];
    if (!c.is_array()) c = json::array();
    return c.get_array();
}

core::AwsError consumer_missing(const Ctx& ctx, std::string_view shown) {
    return not_found(fmt::format("Consumer {}, account {} not found.", shown, ctx.account_id));
}

// A consumer ARN must carry "/consumer/" to name a stream at all; checked
// before the stream is looked up.
core::Result<void> check_consumer_arn(const Ctx& ctx, const std::optional<std::string>& arn) {
    if (arn && !arn->empty() && arn->find("/consumer/") == std::string::npos)
        return core::fail(consumer_missing(ctx, *arn));
    return {};
}

// The position of the consumer a request names: by ARN when it gives one,
// else by name.
core::Result<std::size_t> find_consumer(const Ctx& ctx, Stream& stream, const std::optional<std::string>& arn,
                                        const std::optional<std::string>& name) {
    bool by_arn = arn && !arn->empty();
    // Views only the caller's strings: a conditional with a temporary string
    // would leave the view pointing at freed memory.
    std::string_view wanted;
    if (by_arn) wanted = *arn;
    else if (name) wanted = *name;
    const json::array& consumers = consumers_of(stream);
    for (std::size_t i = 0; i < consumers.size(); ++i)
        if (const json::object* c = consumers[i].if_object())
            if (text_member(*c, by_arn ? "ConsumerARN" : "ConsumerName") == wanted) return i;
    return core::fail(consumer_missing(ctx, wanted));
}

}  // namespace

core::Result<model::RegisterStreamConsumerOutput> register_stream_consumer(S& s, const Ctx& ctx,
                                                                           model::RegisterStreamConsumerInput req) {
    return in_transaction(s, [&](Db& db) -> core::Result<model::RegisterStreamConsumerOutput> {
        auto stream = VELK_TRY(open_stream(db, ctx, {std::nullopt, req.stream_arn, {}}));
        json::array& consumers = consumers_of(stream);
        for (const json::value& c : consumers)
            if (c.is_object() && text_member(c.get_object(), "ConsumerName") == req.consumer_name)
                return core::fail(core::AwsError::sender_error(400, "ResourceInUseException", "Consumer already exists"));
        if (consumers.size() >= kMaxConsumers)
            return core::fail(
                core::AwsError::sender_error(400, "LimitExceededException", "Maximum 20 consumers per stream"));
        model::Consumer consumer;
        consumer.consumer_name = req.consumer_name;
        consumer.consumer_arn = fmt::format("{}/consumer/{}", stream.arn, req.consumer_name);
        consumer.consumer_status = "ACTIVE";
        consumer.consumer_creation_timestamp = now_seconds();
        consumers.push_back(json::object{{"ConsumerARN", consumer.consumer_arn},
                                         {"ConsumerCreationTimestamp", *consumer.consumer_creation_timestamp},
                                         {"ConsumerName", consumer.consumer_name},
                                         {"ConsumerStatus", consumer.consumer_status}});
        VELK_TRY(save_stream(db, stream));
        return model::RegisterStreamConsumerOutput{std::move(consumer)};
    });
}

core::Result<model::DescribeStreamConsumerOutput> describe_stream_consumer(S& s, const Ctx& ctx,
                                                                           model::DescribeStreamConsumerInput req) {
    VELK_TRY(check_consumer_arn(ctx, req.consumer_arn));
    return in_read(s, [&](Db& db) -> core::Result<model::DescribeStreamConsumerOutput> {
        auto stream = VELK_TRY(find_stream(db, ctx, {std::nullopt, req.stream_arn, req.consumer_arn}));
        auto at = VELK_TRY(find_consumer(ctx, stream, req.consumer_arn, req.consumer_name));
        json::value found = consumers_of(stream)[at];
        found.as_object()["StreamARN"] = stream.arn;
        auto description = VELK_TRY(protocol::bind::bind<model::ConsumerDescription>(found));
        return model::DescribeStreamConsumerOutput{std::move(description)};
    });
}

core::Result<void> deregister_stream_consumer(S& s, const Ctx& ctx, model::DeregisterStreamConsumerInput req) {
    if (auto r = check_consumer_arn(ctx, req.consumer_arn); !r) return r;
    return in_transaction(s, [&](Db& db) -> core::Result<void> {
        auto stream = VELK_TRY(open_stream(db, ctx, {std::nullopt, req.stream_arn, req.consumer_arn}));
        auto at = VELK_TRY(find_consumer(ctx, stream, req.consumer_arn, req.consumer_name));
        json::array& consumers = consumers_of(stream);
        consumers.erase(consumers.begin() + static_cast<std::ptrdiff_t>(at));
        return save_stream(db, stream);
    });
}

core::Result<model::ListStreamConsumersOutput> list_stream_consumers(S& s, const Ctx& ctx,
                                                                     model::ListStreamConsumersInput req) {
    return read_with_token(s, ctx, "consumers", &model::ListStreamConsumersOutput::next_token,
                           [&](Db& db, Pending& pending) -> core::Result<model::ListStreamConsumersOutput> {
        StreamRef ref{std::nullopt, req.stream_arn, {}};
        std::size_t offset = 0;
        if (req.next_token) {
            auto payload = VELK_TRY(check_token(db, ctx, "consumers", *req.next_token));
            ref = StreamRef{std::nullopt, std::string(text_member(payload, "StreamARN")), {}};
            if (const json::value* o = payload.if_contains("offset")) {
                if (o->is_uint64()) offset = static_cast<std::size_t>(o->get_uint64());
                if (o->is_int64() && o->get_int64() >= 0) offset = static_cast<std::size_t>(o->get_int64());
            }
        }
        auto stream = VELK_TRY(find_stream(db, ctx, std::move(ref)));
        auto max = VELK_TRY(positive(req.max_results, "MaxResults", 100));
        const json::array& consumers = consumers_of(stream);
        const std::size_t limit = static_cast<std::size_t>(max);
        model::ListStreamConsumersOutput out;
        for (std::size_t i = offset; i < consumers.size() && i < offset + limit; ++i) {
            auto c = VELK_TRY(protocol::bind::bind<model::Consumer>(consumers[i]));
            out.consumers.push_back(std::move(c));
        }
        if (offset + limit < consumers.size())
            pending = PendingToken{stream.arn,
                                   {{"StreamARN", stream.arn}, {"offset", static_cast<std::int64_t>(offset + limit)}}};
        return out;
    });
}

}  // namespace velk::kinesis::service
