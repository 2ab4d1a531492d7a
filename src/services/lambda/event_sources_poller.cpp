// The poller "velk-sqs-lambda": every 50 ms it visits every mapping of every
// account and region, and for each enabled one receives a batch from the
// queue, runs the function once with it (synchronously, recorded as a
// direct invocation), deletes the messages that count as processed and
// records the outcome as the mapping's LastProcessingResult. Messages left
// undeleted come back when their visibility timeout runs out.
#include "core/failure_log.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "kit/thread_name.h"
#include "protocol/bind.h"
#include "services/lambda/event_sources.h"
#include "services/lambda/invoke.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/service.h"
#include "services/lambda/storage.h"
#include "services/sqs/event_source.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velk::lambda::event_sources {

namespace bj = boost::json;

namespace {

constexpr auto kPassPause = std::chrono::milliseconds(50);
constexpr std::int64_t kDefaultBatch = 10;

// The poller passes every 50 ms: a failure that lasts (a full disk) is
// logged once, then once per interval with a count.
core::FailureLog& status_log() {
    static core::FailureLog log("SQS Lambda status persistence");
    return log;
}
core::FailureLog& mappings_log() {
    static core::FailureLog log("SQS Lambda mappings");
    return log;
}

void report(core::FailureLog& log, core::Result<void> r) {
    if (r) log.succeeded();
    else log.failed(r.error().display());
}

// The mappings that wait because their function has no executor: said once
// when a mapping starts waiting, not at every pass.
class WaitingMappings {
public:
    void waits(std::string_view uuid, std::string_view arn, const core::AwsError& why) {
        std::lock_guard lock(mu_);
        if (!uuids_.emplace(uuid).second) return;
        spdlog::warn("SQS mapping waits, its messages left in the queue: its function has no executor ({}) "
                     "mapping={} function={}",
                     why.message, uuid, service::function_name_of(arn));
    }
    void polled(std::string_view uuid) {
        std::lock_guard lock(mu_);
        if (auto it = uuids_.find(uuid); it != uuids_.end()) uuids_.erase(it);
    }

private:
    std::mutex mu_;
    std::set<std::string, std::less<>> uuids_;
};

WaitingMappings& waiting_mappings() {
    static WaitingMappings waiting;
    return waiting;
}

}  // namespace

core::Result<std::vector<PollTarget>> list_mappings_for_poll(core::store::ServiceDb& db) {
    auto keys = db.with_read([](storage::Db& c) { return storage::select_mapping_keys(c); });
    if (!keys) return core::fail(std::move(keys.error()));
    std::vector<PollTarget> out;
    out.reserve(keys->size());
    for (auto& k : *keys) out.push_back(PollTarget{std::move(k.uuid), std::move(k.account), std::move(k.region)});
    return out;
}

std::variant<std::set<std::string>, std::string> read_batch_item_failures(const bj::value& payload,
                                                                         const bj::array& records) {
    std::set<std::string> failed;
    if (!payload.is_object()) return failed;
    const auto* list = payload.get_object().if_contains("batchItemFailures");
    if (list == nullptr) return failed;
    if (!list->is_array()) return std::string("batchItemFailures must be an array");
    for (const auto& item : list->get_array()) {
        const bj::value* id = item.is_object() ? item.get_object().if_contains("itemIdentifier") : nullptr;
        if (id == nullptr || !id->is_string() || id->get_string().empty())
            return std::string("itemIdentifier must be a nonempty string");
        std::string_view wanted(id->get_string());
        bool known = false;
        for (const auto& record : records) {
            const bj::value* message_id = record.is_object() ? record.get_object().if_contains("messageId") : nullptr;
            if (message_id != nullptr && message_id->is_string() && std::string_view(message_id->get_string()) == wanted) {
                known = true;
                break;
            }
        }
        if (!known) return std::string("unknown message ID");
        failed.emplace(wanted);
    }
    return failed;
}

core::Result<void> set_mapping_last_result(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                           std::string_view uuid, std::string_view text) {
    // One row per mapping, rewritten in place, and only when the text
    // changes: it cannot fill a disk, so it runs on a full one too, and a
    // mapping's status follows its batches there as well.
    core::store::FreeingScope small_rewrite;
    return db.with_transaction([&](storage::Db& c) -> core::Result<void> {
        VELK_TRY(storage::patch_mapping_last_result(c, uuid, ctx.account_id, ctx.region, text));
        return {};
    });
}

void set_last_processing_result(LambdaService& s, const core::RequestContext& ctx, std::string_view uuid,
                                std::string_view text) {
    report(status_log(), set_mapping_last_result(s.db(), ctx, uuid, text));
}

core::Result<void> poll_mapping(LambdaService& s, const core::RequestContext& ctx, std::string_view uuid) {
    auto mapping = VELK_TRY(load_mapping(s.db(), ctx, uuid));
    if (mapping.state != "Enabled") return {};
    std::string function_arn = mapping.function_arn.value_or("");
    auto job = service::build_job(s, ctx, function_arn, nullptr, std::nullopt);
    if (!job) {
        if (service::is_unbound_error(job.error())) waiting_mappings().waits(uuid, function_arn, job.error());
        return core::fail(std::move(job.error()));
    }
    waiting_mappings().polled(uuid);
    bj::value document = protocol::bind::write_json(mapping);
    if (auto ok = validate_mapping(s, ctx, document.as_object()); !ok) return ok;

    // Validation found a connected SQS service.
    auto* sqs = s.event_source_queues();
    std::string queue_arn = mapping.event_source_arn.value_or("");
    auto event = VELK_TRY(sqs->receive_event_source_batch(ctx, queue_arn, mapping.batch_size.value_or(kDefaultBatch)));
    const bj::array* records = nullptr;
    if (const auto* r = event.is_object() ? event.get_object().if_contains("Records") : nullptr; r && r->is_array())
        records = &r->get_array();
    if (records == nullptr || records->empty()) return {};

    job->event = event;
    // The messages are delivered whatever the disk: the batch's own records
    // are kept only where there is room.
    auto ran = VELK_TRY(service::run_direct(s, *job, service::RunRecords::kept_if_room));
    auto& outcome = ran;
    if (outcome.function_error) {
        set_last_processing_result(s, ctx, uuid, "Function error");
        return {};
    }

    std::set<std::string> failed;
    if (reports_batch_item_failures(mapping.function_response_types)) {
        auto read = read_batch_item_failures(outcome.payload, *records);
        if (auto* reason = std::get_if<std::string>(&read)) {
            set_last_processing_result(s, ctx, uuid, fmt::format("Invalid partial batch response: {}", *reason));
            return {};
        }
        failed = std::move(std::get<std::set<std::string>>(read));
    }
    for (const auto& record : *records) {
        const auto& o = record.get_object();
        const auto* id = o.if_contains("messageId");
        if (id != nullptr && id->is_string() && failed.contains(std::string(id->get_string()))) continue;
        const auto* handle = o.if_contains("receiptHandle");
        std::string receipt = handle != nullptr && handle->is_string() ? std::string(handle->get_string()) : "";
        if (auto r = sqs->delete_event_source_message(ctx, queue_arn, receipt); !r) return r;
    }
    set_last_processing_result(s, ctx, uuid, failed.empty() ? "OK" : "Partial batch failure");
    return {};
}

void poll_all(LambdaService& s, std::string_view endpoint) {
    // A batch taken now would be cut at the end of the stop grace, and its
    // messages would lose a receive each.
    if (s.draining()) return;
    auto targets = list_mappings_for_poll(s.db());
    if (!targets) {
        mappings_log().failed(targets.error().display());
        return;
    }
    mappings_log().succeeded();
    for (const auto& target : *targets) {
        core::RequestContext ctx;
        ctx.account_id = target.account;
        ctx.region = target.region;
        ctx.request_id = core::new_uuid_string();
        ctx.endpoint = std::string(endpoint);
        auto r = poll_mapping(s, ctx, target.uuid);
        if (r) continue;
        report(status_log(), set_mapping_last_result(s.db(), ctx, target.uuid, "Error: " + r.error().display()));
    }
}

struct SqsPoller::Control {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::thread thread;
};

std::shared_ptr<SqsPoller> SqsPoller::start(std::weak_ptr<LambdaService> service) {
    auto control = std::make_shared<Control>();
    // Between passes the thread holds the service only weakly: it never
    // keeps it alive, and ends at the first pass after it is gone.
    auto body = [weak = std::move(service), control] {
        kit::set_current_thread_name("velk-sqs-lambda");
        for (;;) {
            {
                std::lock_guard lock(control->mu);
                if (control->stopping) return;
            }
            if (auto self = weak.lock()) {
                poll_all(*self, self->own_endpoint());
            } else {
                return;
            }
            std::unique_lock lock(control->mu);
            if (control->cv.wait_for(lock, kPassPause, [&] { return control->stopping; })) return;
        }
    };
    std::lock_guard lock(control->mu);
    try {
        control->thread = std::thread(std::move(body));
    } catch (const std::system_error& ex) {
        throw std::runtime_error(fmt::format("SQS Lambda worker could not start: {}", ex.what()));
    }
    return std::shared_ptr<SqsPoller>(new SqsPoller(std::move(control)));
}

SqsPoller::~SqsPoller() { stop(); }

void SqsPoller::stop() {
    std::thread thread;
    {
        std::lock_guard lock(control_->mu);
        control_->stopping = true;
        thread = std::move(control_->thread);
    }
    control_->cv.notify_all();
    if (!thread.joinable()) return;
    // Stopped from a pass of its own (the service released there): it ends
    // by itself once the pass returns.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace velk::lambda::event_sources

namespace velk::lambda {

void LambdaService::start_event_source_poller() {
    if (!sqs_ || poller_) return;
    poller_ = event_sources::SqsPoller::start(weak_from_this());
}

void LambdaService::stop_event_source_poller() {
    if (auto poller = std::move(poller_)) poller->stop();
}

}  // namespace velk::lambda
