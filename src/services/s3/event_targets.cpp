// The notification worker's targets in this process: an EventBridge entry
// becomes an event document on the bucket owner's default bus, a Lambda
// target an asynchronous invocation.
#include "services/events/publisher.h"
#include "services/lambda/async_invoke.h"
#include "services/s3/notifications.h"

#include "core/request.h"
#include "protocol/json.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace velk::s3::notifications {

namespace {

namespace bj = boost::json;

// Rows queued before entries carried the owner's account belong to the
// server's default one.
constexpr std::string_view kDefaultAccount = "123456789012";

core::AwsError unavailable(std::string_view kind) {
    return core::AwsError::receiver_owned(503, "ServiceUnavailable",
                                          fmt::format("{} is not available to receive S3 events", kind));
}

std::string text_of(const bj::object& o, std::string_view name) {
    const bj::value* v = o.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

class InProcessTargets final : public Targets {
public:
    InProcessTargets(std::shared_ptr<events::EventPublisher> events, std::shared_ptr<lambda::AsyncInvoker> lambda)
        : events_(std::move(events)), lambda_(std::move(lambda)) {}

    core::Result<void> invoke_async(std::string_view function_arn, std::string_view payload) override {
        if (!lambda_) return core::fail(unavailable(kLambda));
        auto event = protocol::json::parse(payload);
        if (!event) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(event.error())));
        // The function's ARN names its account and region.
        core::RequestContext ctx;
        ctx.request_id = core::new_uuid_string();
        if (auto parts = split_arn(function_arn); parts.size() > 4) {
            ctx.region = parts[3];
            ctx.account_id = parts[4];
        }
        VELK_TRY(lambda_->enqueue_async_invocation(ctx, function_arn, *event));
        return {};
    }

    core::Result<void> put_event(std::string_view region, std::string_view entry) override {
        if (!events_) return core::fail(unavailable(kEventBridge));
        auto parsed = protocol::json::parse(entry);
        if (!parsed || !parsed->is_object())
            return core::fail(core::AwsError::receiver(500, "InternalFailure", "unreadable S3 event entry"));
        const bj::object& e = parsed->get_object();
        auto detail = protocol::json::parse(text_of(e, "Detail"));
        if (!detail) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(detail.error())));
        core::RequestContext ctx;
        ctx.account_id = text_of(e, "Account");
        if (ctx.account_id.empty()) ctx.account_id = kDefaultAccount;
        ctx.region = std::string(region);
        ctx.request_id = core::new_uuid_string();
        bj::array resources;
        if (const bj::value* r = e.if_contains("Resources"); r && r->is_array()) resources = r->get_array();
        bj::value event = bj::object{{"version", "0"},
                                     {"id", core::new_uuid_string()},
                                     {"source", text_of(e, "Source")},
                                     {"detail-type", text_of(e, "DetailType")},
                                     {"account", ctx.account_id},
                                     {"region", ctx.region},
                                     {"time", text_of(e, "Time")},
                                     {"resources", std::move(resources)},
                                     {"detail", std::move(*detail)}};
        return events_->publish_events(ctx, "default", event);
    }

private:
    static std::vector<std::string> split_arn(std::string_view arn) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            auto colon = arn.find(':', start);
            parts.emplace_back(arn.substr(start, colon == std::string_view::npos ? arn.npos : colon - start));
            if (colon == std::string_view::npos) return parts;
            start = colon + 1;
        }
    }

    std::shared_ptr<events::EventPublisher> events_;
    std::shared_ptr<lambda::AsyncInvoker> lambda_;
};

}  // namespace

std::shared_ptr<Targets> in_process_targets(const kit::ServiceRegistry& built) {
    return std::make_shared<InProcessTargets>(kit::find_implementation<events::EventPublisher>(built),
                                              kit::find_implementation<lambda::AsyncInvoker>(built));
}

}  // namespace velk::s3::notifications
