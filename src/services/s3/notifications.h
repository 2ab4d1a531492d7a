// Object event notifications. An object write or removal queues one outbox
// row per matching target inside its own transaction (`queue_events`), so an
// event exists exactly when its object change committed. The "velk-s3-events"
// worker then hands each row to its target: an asynchronous Lambda
// invocation, or an event on the default EventBridge bus. A target that
// cannot take the delivery yet (its service absent, or failing) leaves the row
// queued with its attempt count and last error; it is tried again later, never
// dropped. Queue and topic targets are kept and answered in the bucket's
// configuration but not delivered.
#pragma once

#include "core/error.h"
#include "core/sqlite.h"
#include "kit/service.h"
#include "services/s3/generated_declarations.h"
#include "services/s3/storage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velk::core::store {
class ServiceDb;
}

namespace velk::s3::notifications {

inline constexpr std::string_view kLambda = "lambda";
inline constexpr std::string_view kEventBridge = "eventbridge";

// Where deliveries go: the in-process entry points of Lambda and EventBridge.
// An error leaves the delivery queued.
class Targets {
public:
    virtual ~Targets() = default;
    // Queues an asynchronous ("Event") invocation of the function.
    virtual core::Result<void> invoke_async(std::string_view function_arn, std::string_view payload) = 0;
    // Puts one event (the PutEvents entry as JSON: Source, DetailType, Detail,
    // Resources, Time, and the bucket owner's Account) on the default bus of
    // `region`.
    virtual core::Result<void> put_event(std::string_view region, std::string_view entry) = 0;
};

// The targets in this process: EventBridge's publisher (services/events/
// publisher.h) and Lambda's asynchronous invocation
// (services/lambda/async_invoke.h), found among the services built before
// S3; a target whose service is absent fails as unavailable.
std::shared_ptr<Targets> in_process_targets(const kit::ServiceRegistry& built);

// One event as the matcher and the payload writers see it.
struct Event {
    std::string name;  // "ObjectCreated:Put", "ObjectRemoved:DeleteMarkerCreated", …
    std::string bucket;
    std::string region;
    std::string account;  // the bucket owner's, whose default bus receives it
    std::string key;
    std::int64_t size = 0;
    std::string etag;  // without quotes
    std::string version_id;  // "" for an unversioned object
    std::string sequencer;
    std::int64_t time_ms = 0;
};

// True when a configured event name covers `event` ("s3:ObjectCreated:*"
// covers "ObjectCreated:Put"): equal, or the configured name ends in "*" and
// the event starts with the text before it.
bool event_matches(std::string_view configured, std::string_view event);
// True when every prefix and suffix rule of a target's filter holds for the
// key (rule names compared without regard to case); no filter (null) holds
// for every key.
bool key_matches(const model::NotificationConfigurationFilter* filter, std::string_view key);

// The PutEvents entry EventBridge receives.
std::string eventbridge_entry(const Event& e);

// Queues the deliveries `event` has under the bucket's notification
// configuration. A stored configuration that does not read is the caller's
// error (the object change is refused).
core::Result<void> queue_events(core::sqlite::Connection& db, const BucketRow& bucket, std::string_view event_name,
                                const ObjectRow& object);

struct OutboxRow {
    std::int64_t id = 0;
    std::string bucket;
    std::string target_kind;
    std::string target;
    std::string region;
    std::string payload;
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;
    std::int64_t next_attempt_ms = 0;
};

core::Result<std::vector<OutboxRow>> pending(core::sqlite::Connection& db, std::int64_t limit);
// The rows due at `now_ms`, oldest first.
core::Result<std::vector<OutboxRow>> due(core::sqlite::Connection& db, std::int64_t now_ms, std::int64_t limit);
// The outbox as JSON, for the inspection path.
std::string pending_json(const std::vector<OutboxRow>& rows);

// Delivers the due rows once: delivered rows are removed (as freeing work,
// so also on a full disk), failed ones keep their attempt count, last error
// and next attempt time, written apart. Returns how many were delivered.
// Without targets every delivery fails as unavailable.
// `sent` (when given) holds the ids of rows already handed to their target
// whose removal could not be written: they are not sent again, only
// removed; rows sent in this pass join it when their removal fails.
core::Result<std::size_t> deliver_due(core::store::ServiceDb& db, Targets* targets, std::int64_t now_ms,
                                      std::set<std::int64_t>* sent = nullptr);

// The named worker thread: polls every `idle` while nothing is due.
class Worker {
public:
    Worker(std::shared_ptr<core::store::ServiceDb> db, std::chrono::milliseconds idle = std::chrono::milliseconds(50));
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void set_targets(std::shared_ptr<Targets> targets);
    void start();
    void stop();

private:
    void run();

    std::weak_ptr<core::store::ServiceDb> db_;
    std::chrono::milliseconds idle_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<Targets> targets_;
    // Sent but not yet removed (the worker thread's alone).
    std::set<std::int64_t> sent_;
    bool stopping_ = false;
    bool poked_ = false;
    std::thread thread_;
};

}  // namespace velk::s3::notifications
