// The Lambda entry (REST-JSON), construction with restart recovery, the
// console's invocation listing and reset.
#include "services/lambda/service.h"

#include "core/freeing_scope.h"
#include "core/store.h"
#include "protocol/errors.h"
#include "protocol/json.h"
#include "services/lambda/invoke.h"
#include "services/lambda/operations.h"
#include "services/lambda/rules.h"
#include "services/lambda/storage.h"
#include "services/logs/lambda_logs.h"
#include "services/sqs/event_source.h"

#include "core/sqlite.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <iterator>

namespace velk::lambda {

namespace bj = boost::json;

core::Result<std::shared_ptr<kit::Service>> make_service(const kit::ServiceDeps& deps) {
    auto lambda =
        VELK_TRY(LambdaService::create(deps.store, kit::find_implementation<logs::LambdaLogSink>(deps.built)));
    lambda->connect_event_sources(kit::find_implementation<sqs::EventSourceQueues>(deps.built));
    return std::shared_ptr<kit::Service>(std::move(lambda));
}

core::Result<std::shared_ptr<LambdaService>> LambdaService::create(core::store::Store& store,
                                                                   std::shared_ptr<logs::LambdaLogSink> logs) {
    auto db = VELK_TRY(store.db(kRow.name, storage::migrations()));
    auto last_earlier_row = std::make_shared<std::atomic<std::int64_t>>(0);
    // Each in a transaction of its own: a queued row never waits on the
    // failing of the direct ones. Settling interrupted runs adds no data
    // (a failed run drops its job): it runs as freeing work, so that a full
    // disk does not keep the server from starting. Each run settled is
    // logged: it was ended by a second stop signal, a kill or a crash, and
    // nothing said then what would become of it.
    auto settled = db->when_open([last_earlier_row](core::store::ServiceDb& opened) -> core::Result<void> {
        core::store::FreeingScope settling(true);
        auto last = opened.with_read([](storage::Db& c) { return storage::last_invocation_rowid(c); });
        if (!last) return core::fail(std::move(last.error()));
        last_earlier_row->store(*last, std::memory_order_release);
        auto running = opened.with_read([](storage::Db& c) { return storage::select_running_invocations(c); });
        if (!running) return core::fail(std::move(running.error()));
        if (auto r = opened.with_transaction([](storage::Db& c) { return storage::requeue_running_invocations(c); });
            !r)
            return core::fail(std::move(r.error()));
        if (auto r = opened.with_transaction([](storage::Db& c) { return storage::fail_running_invocations(c); }); !r)
            return r;
        for (const auto& run : *running) {
            if (run.origin == "async")
                spdlog::warn("queued run interrupted by the last stop queued again, its attempt not counted "
                             "function={} request_id={}",
                             service::function_name_of(run.arn), run.id);
            else
                spdlog::warn("synchronous run interrupted by the last stop recorded failed: {} function={} "
                             "request_id={}",
                             storage::kRestartLogs, service::function_name_of(run.arn), run.id);
        }
        return {};
    });
    if (!settled) return core::fail(std::move(settled.error()));
    auto lambda = std::make_shared<LambdaService>(std::move(db), std::move(logs));
    lambda->last_earlier_row_ = std::move(last_earlier_row);
    return lambda;
}

namespace {

bool is_listing(const core::Request& req) { return req.method == "GET" && req.path == kInvocationsPath; }

// The row of a record that is the console's invocation listing: the path is
// matched once, when the request is resolved.
constexpr char kListingRow = 0;

}  // namespace

kit::Call LambdaService::resolve(const core::Request& req) const {
    if (is_listing(req)) {
        kit::Call listing;
        listing.row = &kListingRow;
        return listing;
    }
    return model::resolve(req);
}

core::Result<core::Response> LambdaService::handle(const core::RequestContext& ctx, const core::Request& req,
                                                   const kit::Call& call) {
    if (call.row == &kListingRow) {
        auto listing = service::list_invocations(*this, ctx);
        if (!listing) return protocol::rest_json_error(listing.error(), ctx.request_id);
        core::Response r;
        r.status = 200;
        r.body = protocol::json::write(*listing);
        return r;
    }
    return model::answer(*this, ctx, req, call);
}

bool LambdaService::claims_request(const core::Request& req) const { return claims(req); }

core::Result<boost::json::value> LambdaService::call(const core::RequestContext& ctx, std::string_view operation,
                                                    const boost::json::value& input) {
    return model::call_operation(*this, ctx, operation, input);
}

core::Result<void> LambdaService::reset() {
    // Bindings stay; the containers kept for them do not.
    warm_pool_->remove_function(std::nullopt);
    direct_runs_.forget_all();
    auto emptied = db_->with_transaction([](storage::Db& db) { return storage::delete_all(db); });
    if (emptied) last_earlier_row_->store(0, std::memory_order_release);
    return emptied;
}

namespace service {

core::Result<bj::value> list_invocations(LambdaService& s, const core::RequestContext& ctx) {
    std::string prefix = rules::function_arn_prefix(ctx);
    auto rows = s.db().with_read(
        [&](storage::Db& db) { return storage::select_recent_invocations(db, prefix, 100); });
    if (!rows) return core::fail(std::move(rows.error()));
    // Direct runs whose row is not written yet are listed as running, among
    // the newest.
    std::vector<storage::InvocationRow> listed;
    for (auto& run : s.direct_runs().unwritten()) {
        if (!run.arn.starts_with(prefix)) continue;
        // One whose row was being written as the rows were read.
        if (std::any_of(rows->begin(), rows->end(), [&](const auto& r) { return r.id == run.id; })) continue;
        listed.push_back(storage::InvocationRow{std::move(run.id), std::move(run.arn), "running", 0, std::nullopt,
                                                std::nullopt, run.created});
    }
    if (!listed.empty()) {
        std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.created > b.created; });
        std::vector<storage::InvocationRow> merged;
        std::merge(std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()),
                   std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()),
                   std::back_inserter(merged), [](const auto& a, const auto& b) { return a.created > b.created; });
        if (merged.size() > 100) merged.resize(100);
        *rows = std::move(merged);
    }
    bj::array out;
    for (auto& row : *rows) {
        bj::object o;
        o["attempts"] = row.attempts;
        o["created"] = row.created;
        o["functionArn"] = row.arn;
        o["id"] = row.id;
        o["logs"] = row.logs ? bj::value(bj::string(*row.logs)) : bj::value(nullptr);
        bj::value result = nullptr;
        if (row.result) {
            if (auto parsed = protocol::json::parse(*row.result)) result = std::move(*parsed);
        }
        o["result"] = std::move(result);
        o["state"] = row.state;
        out.push_back(std::move(o));
    }
    bj::object body;
    body["invocations"] = std::move(out);
    return bj::value(std::move(body));
}

}  // namespace service

}  // namespace velk::lambda
