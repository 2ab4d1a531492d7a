#include "services/s3/notifications.h"

#include "core/clock.h"
#include "core/failure_log.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"
#include "kit/thread_name.h"
#include "protocol/timestamp.h"
#include "services/s3/config_xml.h"
#include "services/s3/generated_shapes.h"
#include "services/s3/rules.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>

namespace velk::s3::notifications {

namespace {

// "2023-11-14T22:13:20.123Z" (the clock never reads before 1970).
std::string iso_time_ms(std::int64_t ms) {
    std::string text = protocol::timestamp::format_iso8601(ms / 1000);
    text.pop_back();  // the "Z", which follows the milliseconds
    return text + fmt::format(".{:03}Z", ms % 1000);
}

bool created(std::string_view event) { return event.starts_with("ObjectCreated:"); }

constexpr auto kRoomRetry = std::chrono::seconds(1);

// A full disk fails every pass: logged once, then once per interval with a
// count.
core::FailureLog& room_log() {
    static core::FailureLog log("s3 events");
    return log;
}

std::string reason_of(std::string_view event) {
    if (event == "ObjectCreated:Put") return "PutObject";
    if (event == "ObjectCreated:Copy") return "CopyObject";
    if (event == "ObjectCreated:CompleteMultipartUpload") return "CompleteMultipartUpload";
    if (event == "ObjectCreated:Post") return "PostObject";
    return "DeleteObject";
}

// Grows with the time of the event; the counter orders the events of one
// millisecond as they were queued (but for its wrap, once in a million).
std::string sequencer_at(std::int64_t ms) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{:016X}", static_cast<std::uint64_t>(ms) * 1'000'000 + (counter++ % 1'000'000));
}

std::string lambda_payload(const Event& e, std::string_view configuration_id) {
    // Keys in event records are form-encoded as S3 sends them (blanks as "+").
    boost::json::object object{{"key", url_encode_key(e.key, /*space_as_plus=*/true)}, {"sequencer", e.sequencer}};
    if (created(e.name)) {
        object["size"] = e.size;
        object["eTag"] = e.etag;
    }
    if (!e.version_id.empty()) object["versionId"] = e.version_id;
    boost::json::object record{
        {"eventVersion", "2.1"},
        {"eventSource", "aws:s3"},
        {"awsRegion", e.region},
        {"eventTime", iso_time_ms(e.time_ms)},
        {"eventName", e.name},
        {"userIdentity", {{"principalId", "velk"}}},
        {"requestParameters", {{"sourceIPAddress", "127.0.0.1"}}},
        {"responseElements", {{"x-amz-request-id", e.sequencer}, {"x-amz-id-2", "velk"}}},
        {"s3",
         {{"s3SchemaVersion", "1.0"},
          {"configurationId", configuration_id},
          {"bucket", {{"name", e.bucket}, {"ownerIdentity", {{"principalId", "velk"}}}, {"arn", "arn:aws:s3:::" + e.bucket}}},
          {"object", std::move(object)}}},
    };
    boost::json::object doc{{"Records", boost::json::array{std::move(record)}}};
    return protocol::json::write(doc);
}

}  // namespace

bool event_matches(std::string_view configured, std::string_view event) {
    if (configured.starts_with("s3:")) configured.remove_prefix(3);
    if (configured == event) return true;
    if (!configured.empty() && configured.back() == '*') return event.starts_with(configured.substr(0, configured.size() - 1));
    return false;
}

bool key_matches(const model::NotificationConfigurationFilter* filter, std::string_view key) {
    if (!filter || !filter->key) return true;
    for (const model::FilterRule& rule : filter->key->filter_rules) {
        std::string_view name = rule.name ? std::string_view(*rule.name) : std::string_view();
        std::string_view value = rule.value ? std::string_view(*rule.value) : std::string_view();
        if (protocol::ascii_iequals(name, "prefix") && !key.starts_with(value)) return false;
        if (protocol::ascii_iequals(name, "suffix") && !key.ends_with(value)) return false;
    }
    return true;
}

std::string eventbridge_entry(const Event& e) {
    boost::json::object object{{"key", e.key}, {"sequencer", e.sequencer}};
    if (created(e.name)) {
        object["size"] = e.size;
        object["etag"] = e.etag;
    }
    if (!e.version_id.empty()) object["version-id"] = e.version_id;
    boost::json::object detail{{"version", "0"},
                               {"bucket", {{"name", e.bucket}}},
                               {"object", std::move(object)},
                               {"request-id", e.sequencer},
                               {"requester", "velk"},
                               {"source-ip-address", "127.0.0.1"},
                               {"reason", reason_of(e.name)}};
    if (e.name == "ObjectRemoved:Delete") detail["deletion-type"] = "Permanently Deleted";
    if (e.name == "ObjectRemoved:DeleteMarkerCreated") detail["deletion-type"] = "Delete Marker Created";
    boost::json::object entry{{"Source", "aws.s3"},
                              {"Account", e.account},
                              {"DetailType", created(e.name) ? "Object Created" : "Object Deleted"},
                              {"Resources", boost::json::array{"arn:aws:s3:::" + e.bucket}},
                              {"Time", iso_time_ms(e.time_ms)},
                              {"Detail", protocol::json::write(detail)}};
    return protocol::json::write(entry);
}

core::Result<void> queue_events(core::sqlite::Connection& db, const BucketRow& bucket, std::string_view event_name,
                                const ObjectRow& object) {
    auto configuration =
        VELK_TRY(config::load<model::NotificationConfiguration>(db, bucket.name, config::kNotification));
    if (!configuration) return {};
    const model::NotificationConfiguration& doc = *configuration;
    Event e;
    e.name = std::string(event_name);
    e.bucket = bucket.name;
    e.region = bucket.region;
    e.account = bucket.account_id;
    e.key = object.key;
    e.size = object.size;
    e.etag = unquote_etag(object.etag);
    if (object.version_id != "null") e.version_id = object.version_id;
    e.time_ms = core::clock::now_ms();
    e.sequencer = sequencer_at(e.time_ms);
    auto add = [&](std::string_view kind, const std::string& target, const std::string& payload) -> core::Result<void> {
        VELK_TRY(
            db.execute("INSERT INTO notification_outbox (bucket, target_kind, target, region, payload, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       bucket.name, kind, target, bucket.region, payload, e.time_ms));
        return {};
    };
    for (const model::LambdaFunctionConfiguration& target : doc.lambda_function_configurations) {
        bool wanted = false;
        for (const std::string& ev : target.events) wanted = wanted || event_matches(ev, e.name);
        if (!wanted || !key_matches(target.filter ? &*target.filter : nullptr, e.key)) continue;
        if (auto r = add(kLambda, target.lambda_function_arn, lambda_payload(e, target.id.value_or(""))); !r)
            return r;
    }
    if (doc.event_bridge_configuration)
        if (auto r = add(kEventBridge, "default", eventbridge_entry(e)); !r) return r;
    return {};
}

namespace {
using RowTuple = std::tuple<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                            std::int64_t, std::optional<std::string>, std::int64_t>;

OutboxRow to_row(RowTuple&& t) {
    auto& [id, bucket, kind, target, region, payload, attempts, last_error, next] = t;
    return OutboxRow{id, std::move(bucket), std::move(kind), std::move(target), std::move(region), std::move(payload),
                     attempts, std::move(last_error), next};
}

core::Result<std::vector<OutboxRow>> rows_of(core::Result<std::vector<RowTuple>> r) {
    if (!r) return core::fail(std::move(r.error()));
    std::vector<OutboxRow> out;
    for (auto& t : *r) out.push_back(to_row(std::move(t)));
    return out;
}

constexpr std::string_view kColumns =
    "SELECT id, bucket, target_kind, target, region, payload, attempts, last_error, next_attempt_ms "
    "FROM notification_outbox ";
}  // namespace

core::Result<std::vector<OutboxRow>> pending(core::sqlite::Connection& db, std::int64_t limit) {
    return rows_of(db.query_all<RowTuple>(std::string(kColumns) + "ORDER BY id LIMIT ?1", limit));
}

core::Result<std::vector<OutboxRow>> due(core::sqlite::Connection& db, std::int64_t now, std::int64_t limit) {
    return rows_of(
        db.query_all<RowTuple>(std::string(kColumns) + "WHERE next_attempt_ms <= ?1 ORDER BY id LIMIT ?2", now, limit));
}

std::string pending_json(const std::vector<OutboxRow>& rows) {
    boost::json::array list;
    for (const auto& r : rows) {
        boost::json::object o{{"id", r.id},           {"bucket", r.bucket},     {"targetKind", r.target_kind},
                              {"target", r.target},   {"region", r.region},     {"payload", r.payload},
                              {"attempts", r.attempts}};
        o["lastError"] = r.last_error ? boost::json::value(*r.last_error) : boost::json::value(nullptr);
        list.push_back(std::move(o));
    }
    return protocol::json::write(boost::json::object{{"pending", std::move(list)}});
}

core::Result<std::size_t> deliver_due(core::store::ServiceDb& db, Targets* targets, std::int64_t now,
                                      std::set<std::int64_t>* sent) {
    auto rows = db.with_transaction([&](core::sqlite::Connection& c) { return due(c, now, 100); });
    if (!rows) return core::fail(std::move(rows.error()));
    if (rows->empty()) return std::size_t{0};
    std::vector<std::int64_t> delivered;
    std::vector<std::pair<std::int64_t, std::string>> failed;
    // Deliveries run outside the database locks: a target may take its own.
    for (const auto& row : *rows) {
        if (sent && sent->contains(row.id)) {
            delivered.push_back(row.id);
            continue;
        }
        core::Result<void> r = core::fail(core::AwsError::receiver_owned(
            503, "ServiceUnavailable", fmt::format("{} is not available to receive S3 events", row.target_kind)));
        if (targets) {
            if (row.target_kind == kLambda)
                r = targets->invoke_async(row.target, row.payload);
            else
                r = targets->put_event(row.region, row.payload);
        }
        if (r)
            delivered.push_back(row.id);
        else
            failed.emplace_back(row.id, r.error().display());
    }
    // The removal of what the targets took frees room, so it runs also on a
    // full disk: a row left there would be sent again after a restart.
    auto removed = db.with_freeing_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        for (auto id : delivered) VELK_TRY(c.execute("DELETE FROM notification_outbox WHERE id = ?1", id));
        return {};
    });
    if (!removed) {
        // The targets have these: a later pass retries only the removal, so
        // a store fault never sends them again and again.
        if (sent) sent->insert(delivered.begin(), delivered.end());
        return core::fail(std::move(removed.error()));
    }
    if (sent)
        for (auto id : delivered) sent->erase(id);
    // Retried after 250 ms, doubling up to 5 s, until the target takes it.
    // Unwritten (no room to count the attempt) it is retried all the same.
    auto counted = db.with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        for (const auto& [id, error] : failed)
            VELK_TRY(
                c.execute("UPDATE notification_outbox SET attempts = attempts + 1, last_error = ?2, "
                          "next_attempt_ms = ?3 + MIN(5000, 250 * (1 << MIN(attempts, 5))) WHERE id = ?1",
                          id, error, now));
        return {};
    });
    if (!counted) return core::fail(std::move(counted.error()));
    return delivered.size();
}

Worker::Worker(std::shared_ptr<core::store::ServiceDb> db, std::chrono::milliseconds idle)
    : db_(db), idle_(idle) {}

Worker::~Worker() { stop(); }

void Worker::set_targets(std::shared_ptr<Targets> targets) {
    {
        std::lock_guard lock(mu_);
        targets_ = std::move(targets);
        poked_ = true;
    }
    cv_.notify_one();
}

void Worker::start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Worker::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Worker::run() {
    kit::set_current_thread_name("velk-s3-events");
    for (;;) {
        std::shared_ptr<Targets> targets;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            targets = targets_;
        }
        std::size_t delivered = 0;
        bool no_room = false;
        if (auto db = db_.lock()) {
            try {
                auto r = deliver_due(*db, targets.get(), core::clock::now_ms(), &sent_);
                if (r) {
                    delivered = *r;
                    room_log().succeeded();
                } else if (core::store::refused_for_room(r.error())) {
                    no_room = true;
                    room_log().failed(r.error().display());
                } else {
                    spdlog::warn("s3 events: {}", r.error().display());
                }
            } catch (const std::exception& ex) {
                spdlog::error("s3 events: delivery failed: {}", ex.what());
            }
        } else {
            return;
        }
        std::unique_lock lock(mu_);
        if (delivered > 0 && !no_room && !stopping_) continue;
        // Each refusal for room has every database's log copied: while the
        // disk is full the worker tries again a little later, not at every
        // pass.
        cv_.wait_for(lock, no_room ? kRoomRetry : idle_, [&] { return stopping_ || poked_; });
        poked_ = false;
    }
}

}  // namespace velk::s3::notifications
