// The SQS entry (awsJson 1.0) over its operation table (operations.cpp).
#include "services/sqs/service.h"

#include "core/freeing_scope.h"
#include "core/store.h"
#include "kit/entry.h"
#include "kit/params.h"
#include "kit/runner.h"
#include "protocol/query.h"
#include "services/sqs/long_poll.h"
#include "services/sqs/operations.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace velk::sqs {

namespace service {

namespace {

namespace kit = velk::kit;

// Error codes of the query-compatible wire whose exception the service model
// names differently. SDKs choose the exception class by `__type`, and take
// the code callers see from x-amzn-query-error, so both must be sent.
struct ModeledName {
    std::string_view code;
    std::string_view modeled;
};
constexpr ModeledName kModeledNames[] = {
    {"AWS.SimpleQueueService.BatchEntryIdsNotDistinct", "BatchEntryIdsNotDistinct"},
    {"AWS.SimpleQueueService.BatchRequestTooLong", "BatchRequestTooLong"},
    {"AWS.SimpleQueueService.EmptyBatchRequest", "EmptyBatchRequest"},
    {"AWS.SimpleQueueService.InvalidBatchEntryId", "InvalidBatchEntryId"},
    {"AWS.SimpleQueueService.MessageNotInflight", "MessageNotInflight"},
    {"AWS.SimpleQueueService.NonExistentQueue", "QueueDoesNotExist"},
    {"AWS.SimpleQueueService.PurgeQueueInProgress", "PurgeQueueInProgress"},
    {"AWS.SimpleQueueService.QueueDeletedRecently", "QueueDeletedRecently"},
    {"AWS.SimpleQueueService.TooManyEntriesInBatchRequest", "TooManyEntriesInBatchRequest"},
    {"AWS.SimpleQueueService.UnsupportedOperation", "UnsupportedOperation"},
    {"KMS.AccessDeniedException", "KmsAccessDenied"},
    {"KMS.DisabledException", "KmsDisabled"},
    {"KMS.InvalidKeyUsageException", "KmsInvalidKeyUsage"},
    {"KMS.InvalidStateException", "KmsInvalidState"},
    {"KMS.NotFoundException", "KmsNotFound"},
    {"KMS.OptInRequired", "KmsOptInRequired"},
    {"KMS.ThrottlingException", "KmsThrottled"},
    {"QueueAlreadyExists", "QueueNameExists"},
};

std::string_view modeled_name(std::string_view code) {
    for (const auto& m : kModeledNames)
        if (m.code == code) return m.modeled;
    return code;
}

// An explicitly empty name list is a request for the empty name (refused),
// while an absent list asks for nothing.
void adjust_input(std::string_view operation, boost::json::value& input) {
    if (operation != "GetQueueAttributes" || !input.is_object()) return;
    auto* names = input.as_object().if_contains("AttributeNames");
    if (names && names->is_array() && names->as_array().empty()) names->as_array().emplace_back("");
}

// The namespace of SQS's query-protocol documents.
constexpr std::string_view kQueryNamespace = "http://queue.amazonaws.com/doc/2012-11-05/";

// A client that sends the query form (`Action=...` in the query or a form
// body) reads only XML: answered in JSON it reports "invalid XML" or a bare
// 400 and never shows why. It gets the missing-target error as a query
// ErrorResponse, naming what to update.
std::optional<core::Response> query_form_answer(const core::RequestContext& ctx, const core::Request& req,
                                                const kit::Call& call) {
    if (!call.error || call.error->code != "MissingAuthenticationToken" || req.header("x-amz-target")) return std::nullopt;
    auto action = kit::action_parameter(req);
    if (!action) return std::nullopt;
    core::AwsError err = core::AwsError::sender_owned(
        400, "MissingAuthenticationToken",
        fmt::format("Missing X-Amz-Target header: velk's SQS speaks the AWS JSON protocol only (X-Amz-Target: "
                    "AmazonSQS.{0} with a JSON body), and this request is in the query protocol (Action={0}), "
                    "which SDKs released before late 2023 send, such as botocore before 1.31.81 (Debian 12's "
                    "python3-botocore 1.29.27, under its python3-boto3), Debian 12's awscli 2.9.19 (an AWS CLI "
                    "version 2, with a botocore of its own) and the JavaScript aws-sdk v2 before 2.1491. Update "
                    "the SDK; the credentials are not at fault.",
                    *action));
    return protocol::query::error_response(kQueryNamespace, err, ctx.request_id);
}

}  // namespace

const kit::JsonOptions kJsonEntry{
    .version = kRow.json_version(), .query_error = true, .modeled_name = modeled_name, .adjust_input = adjust_input};

}  // namespace service

std::uint64_t Wakeup::generation(std::int64_t queue_id) const { return shard(queue_id).generation.load(); }

void Wakeup::notify(std::int64_t queue_id) {
    auto& sh = shard(queue_id);
    sh.generation.fetch_add(1);
    // Most sends happen with nobody polling; skip the mutex then. The
    // counter and the generation are sequentially consistent so that a waiter
    // registering now either is counted here or sees the new generation.
    if (sh.waiters.load() == 0) return;
    std::lock_guard lock(sh.mu);
    sh.cv.notify_all();
    auto woken = std::move(sh.subscribers);
    sh.subscribers.clear();
    sh.waiters.fetch_sub(static_cast<int>(woken.size()));
    for (auto& [ticket, wake] : woken) wake();
}

void Wakeup::notify_all() {
    for (std::size_t i = 0; i < kShards; ++i) notify(static_cast<std::int64_t>(i));
}

void Wakeup::wait(std::int64_t queue_id, std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
    auto& sh = shard(queue_id);
    std::unique_lock lock(sh.mu);
    sh.waiters.fetch_add(1);
    sh.cv.wait_for(lock, timeout, [&] { return sh.generation.load() != seen; });
    sh.waiters.fetch_sub(1);
}

int Wakeup::waiting() const {
    int n = 0;
    for (const auto& sh : shards_) n += sh.waiters.load();
    return n;
}

std::uint64_t Wakeup::subscribe(std::int64_t queue_id, std::uint64_t seen, std::function<void()> wake) {
    auto& sh = shard(queue_id);
    std::lock_guard lock(sh.mu);
    // Counted before the generation is read again, as `wait` does, so that a
    // notify either sees this subscriber or has moved the generation already.
    sh.waiters.fetch_add(1);
    if (sh.generation.load() != seen) {
        sh.waiters.fetch_sub(1);
        wake();
        return 0;
    }
    std::uint64_t ticket = sh.next_ticket++;
    sh.subscribers.emplace(ticket, std::move(wake));
    return ticket;
}

void Wakeup::unsubscribe(std::int64_t queue_id, std::uint64_t ticket) {
    if (ticket == 0) return;
    auto& sh = shard(queue_id);
    std::lock_guard lock(sh.mu);
    if (sh.subscribers.erase(ticket) != 0) sh.waiters.fetch_sub(1);
}

namespace {
constexpr kit::Storage kStorage{&storage::migrations, &storage::delete_all_queues};
const kit::Entry<ServiceState> kEntry = kit::json_entry<service::kTable, service::kJsonEntry>();
}  // namespace

core::Result<std::shared_ptr<SqsService>> SqsService::create(core::store::Store& store) {
    auto db = VELK_TRY(kit::open_database(store, kRow, kStorage));
    // Derived from the rows already stored, and needed to serve them: it runs
    // as freeing work, so that a store an earlier build filled to the margin
    // still opens (a start serves on a full disk).
    auto indexed = db->when_open([](core::store::ServiceDb& opened) {
        return opened.with_freeing_transaction(
            [](storage::Db& conn) { return storage::ensure_lookup_indexes(conn); });
    });
    if (!indexed) return core::fail(std::move(indexed.error()));
    VELK_TRY(db->when_open(&service::finish_cut_emptyings));
    auto state = std::make_shared<ServiceState>();
    state->db = std::move(db);
    return std::make_shared<SqsService>(std::move(state));
}

SqsService::SqsService(std::shared_ptr<ServiceState> state)
    : ServiceBase(kRow, kStorage, kEntry, state->db, state) {}

void SqsService::sweep_expired() {
    core::store::FreeingScope frees;
    auto dropped = service::drop_all_expired(state());
    if (!dropped)
        spdlog::debug("deleting expired SQS messages failed error=\"{}\"", dropped.error().display());
    else if (*dropped > 0)
        spdlog::debug("deleted expired SQS messages count={}", *dropped);
    auto forgotten = service::drop_old_dedup_ids(state());
    if (!forgotten)
        spdlog::debug("deleting old SQS deduplication ids failed error=\"{}\"", forgotten.error().display());
    else if (*forgotten > 0)
        spdlog::debug("deleted old SQS deduplication ids count={}", *forgotten);
}

void SqsService::sweep_expired_every(std::chrono::milliseconds pause) {
    run_in_background("velk-sqs-expiry", pause, &SqsService::sweep_expired);
}

void SqsService::empty_marked_queues() {
    auto& s = state();
    // Cleared before the queues are read: a mark made after this is seen by
    // this pass or sets the flag again for the next.
    if (!s.emptying.exchange(false)) return;
    // A stop waits for one pass at most.
    auto done = service::empty_marked_queues(*s.db, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    if (!done) spdlog::debug("emptying deleted or purged SQS queues failed error=\"{}\"", done.error().display());
    if (!done || !*done) s.emptying.store(true);
}

void SqsService::start_background() {
    ServiceBase::start_background();
    // A pass with nothing to do reads one flag.
    emptying_.start("velk-sqs-empty", std::chrono::milliseconds(50), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return false;
        self->empty_marked_queues();
        return true;
    });
}

void SqsService::stop_background() {
    emptying_.stop();
    ServiceBase::stop_background();
}

namespace {
core::Result<std::chrono::milliseconds> milliseconds_setting(const kit::ServiceDeps& deps,
                                                             const kit::ServiceSetting& setting) {
    std::string text = kit::setting_value(deps, setting);
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc{} || end != text.data() + text.size() || ms < 1 || ms > 3'600'000)
        return core::fail(core::AwsError::sender_owned(
            400, "InvalidParameterValue",
            fmt::format("--{} must be a whole number of milliseconds from 1 to 3600000, not \"{}\"", setting.option,
                        text)));
    return std::chrono::milliseconds(ms);
}
}  // namespace

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto repoll = VELK_TRY(milliseconds_setting(deps, kSettings[0]));
    auto sweep = VELK_TRY(milliseconds_setting(deps, kSettings[1]));
    auto sqs = SqsService::create(deps.store);
    if (sqs) {
        (*sqs)->state().repoll = repoll;
        (*sqs)->sweep_expired_every(sweep);
    }
    return kit::built(std::move(sqs));
}

core::Result<core::Response> SqsService::handle(const core::RequestContext& ctx, const core::Request& req,
                                                const kit::Call& call) {
    if (auto r = service::query_form_answer(ctx, req, call)) return std::move(*r);
    // A long poll that has to wait answers a pending answer (long_poll.h);
    // every other call is answered by its first and only pass.
    auto entry = [state = state_](const core::RequestContext& c, const core::Request&, const kit::Call& k) {
        return velk::kit::answer_json(service::kTable, *state, c, k, service::kJsonEntry);
    };
    return long_poll::first_pass(state_, std::move(entry), ctx, req, call);
}

core::Result<bool> SqsService::deliver_to_queue_arn(std::string_view queue_arn, std::string body,
                                                 DeliveryAttributes attributes, std::optional<std::string> group_id,
                                                 std::optional<std::string> dedup_id) {
    return service::deliver_to_queue_arn(*this, queue_arn, std::move(body), std::move(attributes),
                                         std::move(group_id), std::move(dedup_id));
}

core::Result<std::vector<core::Result<bool>>> SqsService::deliver_all(std::vector<QueueMessage> messages) {
    return service::deliver_all(*this, std::move(messages));
}

core::Result<std::int64_t> SqsService::check_event_source_queue(const core::RequestContext& ctx,
                                                                std::string_view queue_arn) {
    return service::check_event_source_queue(*this, ctx, queue_arn);
}

core::Result<boost::json::value> SqsService::receive_event_source_batch(const core::RequestContext& ctx,
                                                                        std::string_view queue_arn,
                                                                        std::int64_t batch_size) {
    return service::receive_event_source_batch(*this, ctx, queue_arn, batch_size);
}

core::Result<void> SqsService::delete_event_source_message(const core::RequestContext& ctx, std::string_view queue_arn,
                                                           const std::string& receipt_handle) {
    return service::delete_event_source_message(*this, ctx, queue_arn, receipt_handle);
}

core::Result<void> SqsService::reset() {
    auto r = state_->db->with_freeing_transaction([](storage::Db& db) { return storage::delete_all_queues(db); });
    if (r) state_->wakeup.notify_all();
    return r;
}

}  // namespace velk::sqs
