// The delivery worker: each pass attempts every due delivery, oldest first,
// in batches whose outcomes share one transaction; a 50 ms pause after every
// pass paces the retries (up to three attempts per delivery, 1 s and then
// 2 s apart), not the deliveries. The table is the queue: the claim only
// reads, and the outcomes are written once the targets have answered,
// without any EventBridge lock held while SQS or Lambda runs.
#include "core/clock.h"
#include "core/failure_log.h"
#include "core/freeing_scope.h"
#include "core/store.h"
#include "kit/thread_name.h"
#include "protocol/json.h"
#include "services/events/requests.h"
#include "services/events/service.h"
#include "services/lambda/async_invoke.h"
#include "services/sqs/delivery.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>
#include <stdexcept>
#include <system_error>

namespace velk::events {

namespace bj = boost::json;

namespace {

constexpr std::int32_t kMaxAttempts = 3;
// Deliveries attempted before their outcomes are written together: small
// enough that a crash between the sends and the write sends few of them
// again, large enough that the write is shared by many.
constexpr std::int64_t kBatch = 64;
// Batches in one pass: a pass under a steady stream of events still ends,
// so the worker sees the service stop.
constexpr int kMaxBatches = 256;

const bj::value* member(const bj::value& doc, std::string_view name) {
    const bj::object* o = doc.if_object();
    return o ? o->if_contains(name) : nullptr;
}

bool is_fifo_queue(std::string_view arn) { return arn.ends_with(".fifo"); }

// How long the worker waits after a store refused a delivery or an outcome
// for room.
constexpr std::int64_t kRoomRetryMs = 1000;

using core::store::refused_for_room;

}  // namespace

namespace service {
core::Result<boost::json::value> target_payload(const boost::json::value& target,
                                                         const boost::json::value& event) {
    if (const bj::value* input = member(target, "Input"); input && input->is_string()) {
        auto parsed = protocol::json::parse(input->get_string());
        if (!parsed) return core::fail(core::AwsError::sender_owned(400, "ValidationException", std::move(parsed.error())));
        return std::move(*parsed);
    }
    const bj::value* path = member(target, "InputPath");
    if (!path || !path->is_string()) return event;
    std::string_view p = path->get_string();
    if (p == "$") return event;
    if (!p.starts_with("$."))
        return core::fail(validation("InputPath supports $ and dot-separated object keys"));
    std::string_view rest = p.substr(2);
    const bj::value* current = &event;
    std::string_view left = rest;
    for (;;) {
        auto dot = left.find('.');
        std::string_view piece = left.substr(0, dot);
        const bj::object* o = current->if_object();
        current = o ? o->if_contains(piece) : nullptr;
        if (!current)
            return core::fail(core::AwsError::sender_owned(400, "ValidationException",
                                                           fmt::format("InputPath is absent: {}", rest)));
        if (dot == std::string_view::npos) break;
        left.remove_prefix(dot + 1);
    }
    return *current;
}

}  // namespace service

namespace {

// A delivery made ready: for a Lambda target its invocation is queued
// already (none is left to store); for an SQS target, the message to store.
core::Result<std::optional<sqs::QueueMessage>> prepare(lambda::AsyncInvoker* lambda, const storage::DueDelivery& d) {
    core::RequestContext ctx;
    ctx.account_id = d.account;
    ctx.region = d.region;
    ctx.request_id = d.id;
    ctx.endpoint = d.endpoint;
    auto config = protocol::json::parse(d.config);
    if (!config) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(config.error())));
    auto event = protocol::json::parse(d.event);
    if (!event) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(event.error())));
    auto payload = VELK_TRY(service::target_payload(*config, *event));

    if (d.target.size() >= 15 && d.target.starts_with("arn:aws:lambda:")) {
        if (!lambda) return core::fail(lambda::function_not_found(d.target));
        VELK_TRY(lambda->enqueue_async_invocation(ctx, d.target, payload));
        return std::nullopt;
    }
    std::optional<std::string> group;
    if (const bj::value* sqs = member(*config, "SqsParameters"))
        if (const bj::value* g = member(*sqs, "MessageGroupId"); g && g->is_string()) group = std::string(g->get_string());
    // A FIFO queue without content-based deduplication refuses a message
    // without a deduplication id; the event's id keeps a re-sent delivery
    // from being stored twice.
    std::optional<std::string> dedup;
    if (is_fifo_queue(d.target))
        if (const bj::value* id = member(*event, "id"); id && id->is_string()) dedup = std::string(id->get_string());
    return sqs::QueueMessage{d.target, protocol::json::write(payload), {}, std::move(group), std::move(dedup)};
}

// A pass every 50 ms: a failure that lasts (a full disk) is logged once,
// then once per interval with a count.
core::FailureLog& delivery_log() {
    static core::FailureLog log("EventBridge delivery");
    return log;
}
}  // namespace

void EventBridgeService::run_pass() {
    try {
        if (auto r = deliver_due(); !r) delivery_log().failed(r.error().display());
        else delivery_log().succeeded();
    } catch (const std::exception& ex) {
        delivery_log().failed(ex.what());
    }
}

core::Result<void> EventBridgeService::record(std::span<const Outcome> outcomes) {
    if (outcomes.empty()) return {};
    const std::int64_t now = core::clock::now_ms();
    // A finished delivery drops its event and target: writing only those
    // frees room, and runs also on a full disk, so that what was delivered
    // there is not delivered again after a restart, and the worker goes on.
    const bool frees =
        std::none_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.state == "queued"; });
    core::store::FreeingScope scope(frees);
    return transact([&](storage::Db& db) -> core::Result<void> {
        // The finished rows beyond the console's are pruned once per account
        // and region, after every outcome is in.
        std::set<std::pair<std::string_view, std::string_view>> scopes;
        for (const Outcome& o : outcomes) {
            if (auto r = storage::record_delivery_outcome_tx(db, o.id, o.state, o.attempts, o.error, now, false); !r)
                return r;
            if (o.state != "queued") scopes.emplace(o.account, o.region);
        }
        for (const auto& [account, region] : scopes)
            if (auto r = storage::prune_finished_deliveries(db, account, region); !r) return r;
        return {};
    });
}

std::vector<EventBridgeService::Outcome> EventBridgeService::deliver(std::span<const storage::DueDelivery> deliveries) {
    std::vector<core::Result<void>> sent;
    sent.reserve(deliveries.size());
    std::vector<sqs::QueueMessage> messages;
    std::vector<std::size_t> message_of;  // the delivery each message carries
    for (const storage::DueDelivery& d : deliveries) {
        auto attempt = prepare(lambda_.get(), d);
        if (!attempt) {
            sent.push_back(core::fail(std::move(attempt.error())));
        } else if (*attempt) {
            message_of.push_back(sent.size());
            messages.push_back(std::move(**attempt));
            sent.push_back({});
        } else {
            sent.push_back({});
        }
    }
    if (!messages.empty()) {
        core::Result<std::vector<core::Result<bool>>> stored =
            sqs_ ? sqs_->deliver_all(std::move(messages)) : core::Result<std::vector<core::Result<bool>>>(
                                                                  std::vector<core::Result<bool>>(message_of.size(), false));
        if (stored && stored->size() != message_of.size())
            stored = core::fail(core::AwsError::receiver(500, "InternalFailure", "SQS answered another number of messages"));
        for (std::size_t i = 0; i < message_of.size(); ++i) {
            auto& result = sent[message_of[i]];
            if (!stored) result = core::fail(stored.error());
            else if (!(*stored)[i]) result = core::fail(std::move((*stored)[i].error()));
            else if (!*(*stored)[i]) result = core::fail(service::resource_not_found(deliveries[message_of[i]].target));
        }
    }
    std::vector<Outcome> outcomes;
    outcomes.reserve(deliveries.size());
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        const storage::DueDelivery& d = deliveries[i];
        Outcome outcome{d.id, "succeeded", d.attempts + 1, std::nullopt, d.account, d.region};
        if (!sent[i] && refused_for_room(sent[i].error())) {
            // The target's store had no room: that is no attempt. The event
            // stays queued with all its attempts left until the disk has
            // room again; counting the refusals would drop it after three
            // seconds of a full disk.
            outcome.state = "queued";
            outcome.attempts = d.attempts;
            outcome.error = sent[i].error().display();
            wait_for_room();
        } else if (!sent[i]) {
            outcome.state = outcome.attempts >= kMaxAttempts ? "failed" : "queued";
            outcome.error = sent[i].error().display();
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

core::Result<void> EventBridgeService::write_unwritten() {
    // Deliveries already sent whose outcomes could not be written: only the
    // write is tried again. The finished ones go first, on their own, as
    // freeing work: a batch whose other deliveries stay queued (their
    // targets refused them for room) would otherwise keep them unwritten
    // until the disk has room, and a stop meanwhile would have them sent
    // again by the next start.
    if (unwritten_.empty()) return {};
    auto queued = std::stable_partition(unwritten_.begin(), unwritten_.end(),
                                        [](const Outcome& o) { return o.state != "queued"; });
    auto r = record(std::span<const Outcome>(unwritten_.begin(), queued));
    if (r) {
        unwritten_.erase(unwritten_.begin(), queued);
        r = record(unwritten_);
    }
    if (r) unwritten_.clear();
    else if (refused_for_room(r.error())) wait_for_room();
    return r;
}

void EventBridgeService::wait_for_room() { room_wait_until_ms_ = core::clock::now_ms() + kRoomRetryMs; }

core::Result<void> EventBridgeService::deliver_next_due() {
    if (!unwritten_.empty()) return write_unwritten();
    auto due = transact([](storage::Db& db) { return storage::select_due_delivery(db, "queued", core::clock::now_ms()); });
    if (!due) return core::fail(std::move(due.error()));
    if (!*due) return {};
    unwritten_ = deliver(std::span(&**due, 1));
    return write_unwritten();
}

core::Result<void> EventBridgeService::deliver_due() {
    // After a refusal for room the worker tries again a little later, not at
    // every pass: each refusal has every database's log copied.
    const std::int64_t now = core::clock::now_ms();
    // (A clock set back ends the wait rather than making it longer.)
    if (now < room_wait_until_ms_ && room_wait_until_ms_ - now <= kRoomRetryMs) return {};
    if (auto r = write_unwritten(); !r) return r;
    std::int64_t after = 0;
    for (int batch = 0; batch < kMaxBatches; ++batch) {
        // Read beside the writers: this worker alone changes what it reads
        // here (the rows' state), and it has written all of that already.
        auto due = read([&](storage::Db& db) {
            return storage::select_due_deliveries(db, "queued", core::clock::now_ms(), after, kBatch);
        });
        if (!due) return core::fail(std::move(due.error()));
        if (due->empty()) return {};
        unwritten_ = deliver(*due);
        if (auto r = write_unwritten(); !r) return r;
        if (static_cast<std::int64_t>(due->size()) < kBatch) return {};
        after = due->back().rowid;
    }
    return {};
}

}  // namespace velk::events
