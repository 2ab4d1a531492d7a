// The SQS service object: the awsJson 1.0 entry and the narrow interfaces
// other services call in process (SNS fan-out and EventBridge targets
// through QueueDelivery, delivery.h; the Lambda event-source poller through
// EventSourceQueues, event_source.h; the setup script's declarations through
// kit::QueueDeclarations). Calls by operation name (the setup
// script, CloudFormation, tests) take the kit's doorway, `Service::call`.
//
// All queue and message state lives in the "sqs" database; the object keeps
// only the database handle and the long-poll wake-up. Copies of the shared
// handle share that state; every method may be called from any thread, and
// each operation serialises on the database's locks for its own transaction
// only. A long poll holds no lock while it waits.
#pragma once

#include "core/commit_group.h"
#include "core/error.h"
#include "core/request.h"
#include "kit/declarations.h"
#include "kit/service_base.h"
#include "services/sqs/delivery.h"
#include "services/sqs/event_source.h"
#include "services/sqs/records.h"
#include "services/sqs/row.h"

#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
class ServiceDb;
}  // namespace velk::core::store

namespace velk::sqs {

// Wakes long polls when a queue may have something new to hand out: a send,
// a visibility change, a dead-letter move, the queue's deletion. Queues are
// spread over shards, each with its own counter and condition variable, so
// traffic on one queue does not wake the polls of every other. Waiters
// re-check their queue, so a spurious wake-up costs one receive pass.
class Wakeup {
public:
    // Read it while the database lock is held (inside the pass that found
    // nothing): every later send commits after it and so bumps it.
    std::uint64_t generation(std::int64_t queue_id) const;
    void notify(std::int64_t queue_id);
    void notify_all();
    // Waits until the queue's shard moves past `seen` or `timeout` passed.
    void wait(std::int64_t queue_id, std::uint64_t seen, std::chrono::steady_clock::duration timeout);
    // The same without a thread: calls `wake` once, from the notifying
    // thread (or from this call, if the shard has moved already). `wake` must
    // not block; it runs under the shard's lock.
    std::uint64_t subscribe(std::int64_t queue_id, std::uint64_t seen, std::function<void()> wake);
    // Once this returns the subscription's `wake` is not running and is not
    // called any more.
    void unsubscribe(std::int64_t queue_id, std::uint64_t ticket);
    // How many long polls wait on the queue's shard now (blocking or
    // subscribed): what a test waits for before it sends.
    int waiting(std::int64_t queue_id) const { return shard(queue_id).waiters.load(); }
    // How many polls wait now, on any queue (threads in `wait` and
    // subscriptions not yet woken).
    int waiting() const;

private:
    struct Shard {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<int> waiters{0};
        std::mutex mu;
        std::condition_variable cv;
        std::map<std::uint64_t, std::function<void()>> subscribers;  // guarded by mu
        std::uint64_t next_ticket = 1;                                // guarded by mu
    };
    static constexpr std::size_t kShards = 64;
    Shard& shard(std::int64_t queue_id) { return shards_[static_cast<std::uint64_t>(queue_id) % kShards]; }
    const Shard& shard(std::int64_t queue_id) const { return shards_[static_cast<std::uint64_t>(queue_id) % kShards]; }

    std::array<Shard, kShards> shards_;
};

// What every operation works on.
struct ServiceState {
    std::shared_ptr<core::store::ServiceDb> db;
    Wakeup wakeup;
    // How often a waiting long poll looks again on its own: messages the
    // clock makes visible (delays, expired visibility) wake nobody.
    std::chrono::steady_clock::duration repoll = std::chrono::milliseconds(100);
    // Message operations share commits (core/commit_group.h).
    core::store::CommitGroup writes;
    // Set when a queue may be marked deleted or purged with pieces left to
    // delete (and at start, for what a stop or a kill cut): the background
    // emptying looks at the queues only then.
    std::atomic<bool> emptying{true};
};

class SqsService final : public kit::ServiceBase<SqsService, ServiceState>,
                         public QueueDelivery,
                         public EventSourceQueues,
                         public kit::QueueDeclarations {
public:
    // Opens the "sqs" database through the store (running the migrations it
    // has not applied yet).
    static core::Result<std::shared_ptr<SqsService>> create(core::store::Store& store);
    explicit SqsService(std::shared_ptr<ServiceState> state);

    using kit::Service::handle;
    // A long poll that has to wait answers later (long_poll.h), so the answer
    // step is the service's own.
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                        const kit::Call& call) override;
    // Wakes the long polls of the queues it removes.
    core::Result<void> reset() override;

    // QueueDelivery: `service::deliver_to_queue_arn` on this service.
    core::Result<bool> deliver_to_queue_arn(std::string_view queue_arn, std::string body, DeliveryAttributes attributes,
                                            std::optional<std::string> group_id,
                                            std::optional<std::string> dedup_id) override;
    // QueueDelivery: `service::deliver_all` on this service.
    core::Result<std::vector<core::Result<bool>>> deliver_all(std::vector<QueueMessage> messages) override;

    // EventSourceQueues: the `service::` event-source calls on this service.
    core::Result<std::int64_t> check_event_source_queue(const core::RequestContext& ctx,
                                                        std::string_view queue_arn) override;
    core::Result<boost::json::value> receive_event_source_batch(const core::RequestContext& ctx,
                                                                std::string_view queue_arn,
                                                                std::int64_t batch_size) override;
    core::Result<void> delete_event_source_message(const core::RequestContext& ctx, std::string_view queue_arn,
                                                   const std::string& receipt_handle) override;

    // Deletes the messages of every queue past their retention period and
    // the deduplication ids past their window, as a freeing operation (it
    // works on a full disk): the background pass.
    void sweep_expired();
    // Runs `sweep_expired` in the background, at start and then every `pause`.
    void sweep_expired_every(std::chrono::milliseconds pause);
    // Deletes what deleted and purged queues left, in pieces, for half a
    // second at most: the background pass of its own thread, beside the
    // sweep's, so that it follows a DeleteQueue or PurgeQueue closely.
    void empty_marked_queues();
    void start_background() override;
    void stop_background() override;

    // QueueDeclarations: the setup script's velk.sqs.queue (declarations.cpp).
    core::Result<kit::DeclaredQueue> declare_queue(const core::RequestContext& ctx,
                                                   const kit::QueueDeclaration& queue) override;

private:
    kit::PeriodicWorker emptying_;
};

namespace service {

// SNS and EventBridge: stores a message in the queue the ARN names. False when
// the ARN names no SQS queue.
core::Result<bool> deliver_to_queue_arn(SqsService& sqs, std::string_view queue_arn, std::string body,
                                        DeliveryAttributes attributes, std::optional<std::string> group_id,
                                        std::optional<std::string> dedup_id);

// SNS: stores each message in the queue its ARN names, all in one
// transaction (QueueDelivery::deliver_all).
core::Result<std::vector<core::Result<bool>>> deliver_all(SqsService& sqs, std::vector<QueueMessage> messages);

// Lambda: the event-source queue's visibility timeout in seconds.
core::Result<std::int64_t> check_event_source_queue(SqsService& sqs, const core::RequestContext& ctx,
                                                    std::string_view queue_arn);
// Lambda: up to `batch_size` messages as the {"Records":[...]} event.
core::Result<boost::json::value> receive_event_source_batch(SqsService& sqs, const core::RequestContext& ctx,
                                                            std::string_view queue_arn, std::int64_t batch_size);
// Lambda: deletes a processed record by its current receipt handle.
core::Result<void> delete_event_source_message(SqsService& sqs, const core::RequestContext& ctx,
                                               std::string_view queue_arn, const std::string& receipt_handle);

}  // namespace service

}  // namespace velk::sqs
