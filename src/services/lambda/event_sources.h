// SQS event-source mappings: the five mapping operations, the checks every
// mapping passes (at creation, at every update and before every batch), the
// mapping rows, and the "velk-sqs-lambda" poller that feeds a queue's
// messages to its function in batches.
//
// A mapping is stored as its EventSourceMappingConfiguration document (JSON
// text) in `event_source_mappings`, scoped by the creating caller's account
// and region: a mapping of another account or region behaves as if it did
// not exist. Only standard SQS queues of the caller's own account and region
// can be sources, and SQS is always called outside any Lambda transaction.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/lambda/executor.h"
#include "services/lambda/generated_declarations.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::core::store {
class ServiceDb;
}

namespace velk::lambda {
class LambdaService;
}

namespace velk::lambda::service {

// The operations' entries, on the decoded requests. Update is reached
// through `event_sources::update_mapping`, which also needs to know whether
// the request carried FunctionResponseTypes at all.
core::Result<model::EventSourceMappingConfiguration> create_event_source_mapping(
    LambdaService& s, const core::RequestContext& ctx, model::CreateEventSourceMappingRequest req);
core::Result<model::EventSourceMappingConfiguration> get_event_source_mapping(LambdaService& s,
                                                                              const core::RequestContext& ctx,
                                                                              model::GetEventSourceMappingRequest req);
core::Result<model::ListEventSourceMappingsResponse> list_event_source_mappings(
    LambdaService& s, const core::RequestContext& ctx, model::ListEventSourceMappingsRequest req);
core::Result<model::EventSourceMappingConfiguration> delete_event_source_mapping(
    LambdaService& s, const core::RequestContext& ctx, model::DeleteEventSourceMappingRequest req);

}  // namespace velk::lambda::service

namespace velk::lambda::event_sources {

inline constexpr std::string_view kReportBatchItemFailures = "ReportBatchItemFailures";
inline constexpr std::string_view kNoRecordsProcessed = "No records processed";

// ---- checks ----

// Refuses (501) every member of the written request outside `accepted` that
// carries a value (null, [] and {} carry none), the first in name order,
// then a batching window other than 0.
core::Result<void> reject_batching_window(const boost::json::object& request, std::span<const std::string_view> accepted);

// The queue and the function must both belong to the caller's region and
// account.
core::Result<void> check_same_account_region(const core::RequestContext& ctx, std::string_view queue_arn,
                                             std::string_view function_arn);

// The document's own rules first (batch size, response types, source), then
// the function, the connected SQS service, the queue and the visibility
// timeout against the function's timeout; the first failure.
core::Result<void> validate_mapping(LambdaService& s, const core::RequestContext& ctx,
                                    const boost::json::object& document);

// True when any element is exactly "ReportBatchItemFailures".
bool reports_batch_item_failures(const std::vector<std::string>& types);

// ---- rows ----

core::Result<model::EventSourceMappingConfiguration> load_mapping(core::store::ServiceDb& db,
                                                                  const core::RequestContext& ctx,
                                                                  std::string_view uuid);

struct MappingPage {
    std::vector<model::EventSourceMappingConfiguration> mappings;
    std::optional<std::string> next_marker;
};
core::Result<MappingPage> list_mappings(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                        const std::optional<std::string>& queue_arn,
                                        const std::optional<std::string>& function_arn, std::string_view marker,
                                        std::int64_t page_size);

// 409 when the caller already maps this queue to this function.
core::Result<void> insert_mapping(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                  const boost::json::object& document, std::string_view function_arn,
                                  std::string_view uuid);
// 409 when another mapping of the caller has the same queue and function;
// 404 when the mapping is gone.
core::Result<void> save_mapping(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                const boost::json::object& document, std::string_view uuid);
core::Result<void> delete_mapping(core::store::ServiceDb& db, const core::RequestContext& ctx, std::string_view uuid);

// UpdateEventSourceMapping. `response_types` is present exactly when the
// request carried FunctionResponseTypes: an empty list then clears them.
core::Result<model::EventSourceMappingConfiguration> update_mapping(
    LambdaService& s, const core::RequestContext& ctx, model::UpdateEventSourceMappingRequest req,
    std::optional<std::vector<std::string>> response_types);

// ---- the poller ----

// One mapping as the poller visits it: it acts in the mapping's own account
// and region.
struct PollTarget {
    std::string uuid;
    std::string account;
    std::string region;
};

// Every mapping of every account and region, in ascending UUID order.
core::Result<std::vector<PollTarget>> list_mappings_for_poll(core::store::ServiceDb& db);

// One pass over one mapping: receive a batch, run the function once with
// it, delete what counts as processed and record the outcome. An error ends
// the pass for this mapping; the caller records it.
core::Result<void> poll_mapping(LambdaService& s, const core::RequestContext& ctx, std::string_view uuid);

// The message ids a partial batch response names, or the reason it is
// invalid.
std::variant<std::set<std::string>, std::string> read_batch_item_failures(const boost::json::value& payload,
                                                                         const boost::json::array& records);

// Writes LastProcessingResult in place; a mapping deleted meanwhile is left
// deleted.
core::Result<void> set_mapping_last_result(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                           std::string_view uuid, std::string_view text);
// The same, a failure only reported on standard error.
void set_last_processing_result(LambdaService& s, const core::RequestContext& ctx, std::string_view uuid,
                                std::string_view text);

// One pass over every mapping, as the poller thread makes it every 50 ms.
void poll_all(LambdaService& s, std::string_view endpoint);

// The thread "velk-sqs-lambda": holds the service only weakly between
// passes, ends when the service is gone or on `stop`. Dropping it stops and
// joins the thread, unless dropped on the thread itself, which then ends on
// its own.
class SqsPoller {
public:
    static std::shared_ptr<SqsPoller> start(std::weak_ptr<LambdaService> service);
    ~SqsPoller();
    void stop();

    struct Control;

private:
    explicit SqsPoller(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    std::shared_ptr<Control> control_;
};

}  // namespace velk::lambda::event_sources
