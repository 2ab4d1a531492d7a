// Event-source mapping operations and the checks every mapping passes.
//
// The stored document is the mapping's EventSourceMappingConfiguration as
// JSON; every answer reads it back through the model's reader, and an
// update rewrites it through the model's writer before changing members.
// The checks read the function and ask SQS about the queue outside any
// transaction; the uniqueness of a queue and function pair is checked again
// inside the writing transaction (and backed by the table's constraint).
#include "services/lambda/event_sources.h"

#include "core/clock.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/bind.h"
#include "services/lambda/documents.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/rules.h"
#include "services/lambda/service.h"
#include "services/lambda/storage.h"
#include "services/sqs/event_source.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velk::lambda {

namespace bj = boost::json;
namespace bind = protocol::bind;

namespace {

constexpr std::int64_t kDefaultBatchSize = 10;
constexpr std::int64_t kMappingsPageSize = 100;
constexpr std::int64_t kDefaultFunctionTimeout = 3;

constexpr std::string_view kCreateAccepted[] = {"EventSourceArn", "FunctionName", "Enabled", "BatchSize",
                                                "MaximumBatchingWindowInSeconds", "FunctionResponseTypes"};
constexpr std::string_view kUpdateAccepted[] = {"UUID", "FunctionName", "Enabled", "BatchSize",
                                                "MaximumBatchingWindowInSeconds", "FunctionResponseTypes"};

std::optional<std::int64_t> integer_of(const bj::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) {
        auto u = v->get_uint64();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::string_view text_or_empty(const bj::object& doc, std::string_view name) {
    const auto* v = doc.if_contains(name);
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

core::AwsError pair_conflict() {
    return core::AwsError::sender_error(409, "ResourceConflictException",
                                        "An event source mapping already exists for this queue and function");
}

std::int64_t now_seconds() { return std::max<std::int64_t>(core::clock::now_ms(), 0) / 1000; }

core::Result<model::EventSourceMappingConfiguration> as_record(const bj::value& doc) {
    return bind::read_json<model::EventSourceMappingConfiguration>(doc);
}

bj::array string_array(const std::vector<std::string>& items) {
    bj::array out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
}

}  // namespace

namespace event_sources {

core::Result<void> reject_batching_window(const bj::object& request, std::span<const std::string_view> accepted) {
    std::vector<std::string_view> names;
    names.reserve(request.size());
    for (const auto& member : request) names.emplace_back(member.key());
    std::sort(names.begin(), names.end());
    for (auto name : names) {
        if (std::find(accepted.begin(), accepted.end(), name) != accepted.end()) continue;
        const bj::value& v = request.at(name);
        bool carries_nothing = v.is_null() || (v.is_array() && v.get_array().empty()) ||
                               (v.is_object() && v.get_object().empty());
        if (!carries_nothing)
            return core::fail(core::error::not_implemented(kRow.name, fmt::format("event source setting {}", name)));
    }
    if (auto window = integer_of(request.if_contains("MaximumBatchingWindowInSeconds")); window && *window != 0)
        return core::fail(core::error::not_implemented(kRow.name, "event source batching windows"));
    return {};
}

core::Result<void> check_same_account_region(const core::RequestContext& ctx, std::string_view queue_arn,
                                             std::string_view function_arn) {
    auto queue_prefix = fmt::format("arn:aws:sqs:{}:{}:", ctx.region, ctx.account_id);
    auto function_prefix = fmt::format("arn:aws:lambda:{}:{}:function:", ctx.region, ctx.account_id);
    if (!queue_arn.starts_with(queue_prefix) || !function_arn.starts_with(function_prefix))
        return core::fail(rules::invalid_parameter("Event source and function must be in the same account and region"));
    return {};
}

core::Result<void> validate_mapping(LambdaService& s, const core::RequestContext& ctx, const bj::object& document) {
    if (auto size = integer_of(document.if_contains("BatchSize")); size && (*size < 1 || *size > 10))
        return core::fail(rules::invalid_parameter("BatchSize must be between 1 and 10"));
    if (const auto* types = document.if_contains("FunctionResponseTypes"); types != nullptr && types->is_array()) {
        const auto& list = types->get_array();
        bool ok = list.size() <= 1 && std::all_of(list.begin(), list.end(), [](const bj::value& t) {
                      return t.is_string() && t.get_string() == kReportBatchItemFailures;
                  });
        if (!ok) return core::fail(rules::invalid_parameter("Only ReportBatchItemFailures is supported"));
    }
    const auto* source = document.if_contains("EventSourceArn");
    if (source == nullptr || !source->is_string())
        return core::fail(rules::invalid_parameter("EventSourceArn is required"));
    const auto* function = document.if_contains("FunctionArn");
    if (function == nullptr || !function->is_string())
        return core::fail(core::AwsError::receiver(500, "InternalFailure", "event source mapping has no FunctionArn"));
    std::string queue_arn(source->get_string());
    std::string function_arn(function->get_string());
    if (auto same = check_same_account_region(ctx, queue_arn, function_arn); !same) return same;

    auto row = VELK_TRY(service::load_function_row(s, function_arn));
    auto config = VELK_TRY(documents::parse_object(row.config));

    auto* sqs = s.event_source_queues();
    if (sqs == nullptr)
        return core::fail(
            core::error::not_implemented(kRow.name, "SQS event sources without a connected SQS service"));
    auto visibility = VELK_TRY(sqs->check_event_source_queue(ctx, queue_arn));
    std::int64_t timeout = integer_of(config.if_contains("Timeout")).value_or(kDefaultFunctionTimeout);
    if (visibility < timeout)
        return core::fail(rules::invalid_parameter("Queue visibility timeout must be at least the function timeout"));
    return {};
}

bool reports_batch_item_failures(const std::vector<std::string>& types) {
    return std::find(types.begin(), types.end(), kReportBatchItemFailures) != types.end();
}

core::Result<model::EventSourceMappingConfiguration> load_mapping(core::store::ServiceDb& db,
                                                                  const core::RequestContext& ctx,
                                                                  std::string_view uuid) {
    auto text = db.with_read(
        [&](storage::Db& c) { return storage::select_mapping_config(c, uuid, ctx.account_id, ctx.region); });
    if (!text) return core::fail(std::move(text.error()));
    if (!*text) return core::fail(rules::function_not_found(uuid));
    auto doc = VELK_TRY(documents::parse(**text));
    return as_record(doc);
}

core::Result<MappingPage> list_mappings(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                        const std::optional<std::string>& queue_arn,
                                        const std::optional<std::string>& function_arn, std::string_view marker,
                                        std::int64_t page_size) {
    auto texts = db.with_read([&](storage::Db& c) {
        return storage::select_mapping_page(c, ctx.account_id, ctx.region, queue_arn, function_arn, marker,
                                            page_size + 1);
    });
    if (!texts) return core::fail(std::move(texts.error()));
    MappingPage page;
    for (const auto& text : *texts) {
        auto doc = VELK_TRY(documents::parse(text));
        auto record = VELK_TRY(as_record(doc));
        page.mappings.push_back(std::move(record));
    }
    if (static_cast<std::int64_t>(page.mappings.size()) > page_size) {
        page.mappings.pop_back();
        page.next_marker = page.mappings.back().uuid.value_or("");
    }
    return page;
}

core::Result<void> insert_mapping(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                  const bj::object& document, std::string_view function_arn, std::string_view uuid) {
    std::string source(text_or_empty(document, "EventSourceArn"));
    std::string config = documents::text(document);
    return db.with_transaction([&](storage::Db& c) -> core::Result<void> {
        auto exists =
            VELK_TRY(storage::mapping_pair_exists(c, ctx.account_id, ctx.region, source, function_arn, std::nullopt));
        if (exists) return core::fail(pair_conflict());
        return storage::insert_mapping_row(c, uuid, ctx.account_id, ctx.region, source, function_arn, config);
    });
}

core::Result<void> save_mapping(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                const bj::object& document, std::string_view uuid) {
    std::string source(text_or_empty(document, "EventSourceArn"));
    std::string function(text_or_empty(document, "FunctionArn"));
    std::string config = documents::text(document);
    return db.with_transaction([&](storage::Db& c) -> core::Result<void> {
        auto exists = VELK_TRY(storage::mapping_pair_exists(c, ctx.account_id, ctx.region, source, function, uuid));
        if (exists) return core::fail(pair_conflict());
        auto n = VELK_TRY(storage::set_mapping_function_config(c, uuid, ctx.account_id, ctx.region, function, config));
        if (n == 0) return core::fail(rules::function_not_found(uuid));
        return {};
    });
}

core::Result<void> delete_mapping(core::store::ServiceDb& db, const core::RequestContext& ctx, std::string_view uuid) {
    return db.with_transaction([&](storage::Db& c) -> core::Result<void> {
        VELK_TRY(storage::delete_mapping_row(c, uuid, ctx.account_id, ctx.region));
        return {};
    });
}

core::Result<model::EventSourceMappingConfiguration> update_mapping(
    LambdaService& s, const core::RequestContext& ctx, model::UpdateEventSourceMappingRequest req,
    std::optional<std::vector<std::string>> response_types) {
    bj::value written = bind::write_json(req);
    VELK_TRY(reject_batching_window(written.as_object(), kUpdateAccepted));
    auto loaded = VELK_TRY(load_mapping(s.db(), ctx, req.uuid));
    bj::object doc = bind::write_json(loaded).as_object();
    if (req.function_name) {
        auto arn = VELK_TRY(rules::resolve_function(ctx, *req.function_name));
        doc["FunctionArn"] = arn;
    }
    if (req.batch_size) doc["BatchSize"] = *req.batch_size;
    if (req.enabled) doc["State"] = *req.enabled ? "Enabled" : "Disabled";
    if (response_types) doc["FunctionResponseTypes"] = string_array(*response_types);
    doc["LastModified"] = now_seconds();
    VELK_TRY(validate_mapping(s, ctx, doc));
    VELK_TRY(save_mapping(s.db(), ctx, doc, req.uuid));
    return as_record(doc);
}

}  // namespace event_sources

namespace service {

core::Result<model::EventSourceMappingConfiguration> create_event_source_mapping(
    LambdaService& s, const core::RequestContext& ctx, model::CreateEventSourceMappingRequest req) {
    bj::value written = bind::write_json(req);
    VELK_TRY(event_sources::reject_batching_window(written.as_object(), kCreateAccepted));
    auto arn = VELK_TRY(rules::resolve_function(ctx, req.function_name));

    std::string uuid = core::new_uuid_string();
    bj::object doc;
    doc["UUID"] = uuid;
    doc["EventSourceArn"] = req.event_source_arn ? bj::value(bj::string(*req.event_source_arn)) : bj::value(nullptr);
    doc["FunctionArn"] = arn;
    doc["BatchSize"] = req.batch_size ? std::int64_t{*req.batch_size} : kDefaultBatchSize;
    doc["MaximumBatchingWindowInSeconds"] = 0;
    doc["FunctionResponseTypes"] = string_array(req.function_response_types);
    doc["State"] = req.enabled.value_or(true) ? "Enabled" : "Disabled";
    doc["StateTransitionReason"] = "USER_INITIATED";
    doc["LastModified"] = now_seconds();
    doc["LastProcessingResult"] = event_sources::kNoRecordsProcessed;
    doc["EventSourceMappingArn"] =
        fmt::format("arn:aws:lambda:{}:{}:event-source-mapping:{}", ctx.region, ctx.account_id, uuid);

    VELK_TRY(event_sources::validate_mapping(s, ctx, doc));
    VELK_TRY(event_sources::insert_mapping(s.db(), ctx, doc, arn, uuid));
    return as_record(doc);
}

core::Result<model::EventSourceMappingConfiguration> get_event_source_mapping(LambdaService& s,
                                                                              const core::RequestContext& ctx,
                                                                              model::GetEventSourceMappingRequest req) {
    return event_sources::load_mapping(s.db(), ctx, req.uuid);
}

core::Result<model::ListEventSourceMappingsResponse> list_event_source_mappings(
    LambdaService& s, const core::RequestContext& ctx, model::ListEventSourceMappingsRequest req) {
    std::optional<std::string> function_arn;
    if (req.function_name) {
        auto arn = VELK_TRY(rules::resolve_function(ctx, *req.function_name));
        function_arn = std::move(arn);
    }
    std::int64_t page_size = req.max_items ? std::int64_t{*req.max_items} : kMappingsPageSize;
    if (page_size < 1 || page_size > 10000)
        return core::fail(rules::invalid_parameter("MaxItems must be between 1 and 10000"));
    auto page = VELK_TRY(event_sources::list_mappings(s.db(), ctx, req.event_source_arn, function_arn,
                                                      req.marker.value_or(std::string()), page_size));
    model::ListEventSourceMappingsResponse out;
    out.event_source_mappings = std::move(page.mappings);
    out.next_marker = std::move(page.next_marker);
    return out;
}

core::Result<model::EventSourceMappingConfiguration> delete_event_source_mapping(
    LambdaService& s, const core::RequestContext& ctx, model::DeleteEventSourceMappingRequest req) {
    auto loaded = event_sources::load_mapping(s.db(), ctx, req.uuid);
    if (!loaded) return core::fail(std::move(loaded.error()));
    VELK_TRY(event_sources::delete_mapping(s.db(), ctx, req.uuid));
    loaded->state = "Deleting";
    return loaded;
}

}  // namespace service

}  // namespace velk::lambda
