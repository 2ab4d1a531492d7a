// velk.sqs.queue (kit/declarations.h): the queue looked up by name, created
// when missing, else brought to the declared attributes and tags, each
// through the service's own operations.
#include "services/sqs/service.h"

#include "services/sqs/rules.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velk::sqs {

namespace {

namespace json = boost::json;

json::object text_object(const kit::DeclaredTexts& texts) {
    json::object out;
    for (const auto& [k, v] : texts) out[k] = v;
    return out;
}

// The members of `wanted` whose value `current` (a JSON object of texts)
// does not hold already: what a declaration still has to write.
json::object missing_from(const kit::DeclaredTexts& wanted, const json::value& result, std::string_view member) {
    const json::object* o = result.if_object();
    const json::value* current = o ? o->if_contains(member) : nullptr;
    const json::object* have = current ? current->if_object() : nullptr;
    json::object out;
    for (const auto& [k, v] : wanted) {
        const json::value* now = have ? have->if_contains(k) : nullptr;
        if (!now || !now->is_string() || now->get_string() != v) out[k] = v;
    }
    return out;
}

core::Result<std::string> queue_url_of(const json::value& result) {
    const auto* o = result.if_object();
    const json::value* url = o ? o->if_contains("QueueUrl") : nullptr;
    if (!url || !url->is_string()) return core::fail(core::AwsError::receiver(500, "InternalFailure", "Missing queue URL"));
    return std::string(url->get_string());
}

}  // namespace

core::Result<kit::DeclaredQueue> SqsService::declare_queue(const core::RequestContext& ctx,
                                                           const kit::QueueDeclaration& queue) {
    kit::DeclaredTexts attributes = queue.attributes;
    if (queue.visibility_timeout) attributes["VisibilityTimeout"] = std::to_string(*queue.visibility_timeout);
    core::Result<json::value> found;
    bool created = false;
    auto looked_up = call(ctx, "GetQueueUrl", json::object{{"QueueName", queue.name}});
    if (looked_up) {
        found = std::move(*looked_up);
    } else if (looked_up.error().code == "AWS.SimpleQueueService.NonExistentQueue") {
        created = true;
        found = call(ctx, "CreateQueue",
                     json::object{{"QueueName", queue.name},
                                  {"Attributes", text_object(attributes)},
                                  {"tags", text_object(queue.tags)}});
    } else {
        return core::fail(std::move(looked_up.error()));
    }
    if (!found) return core::fail(std::move(found.error()));
    auto url = VELK_TRY(queue_url_of(*found));
    json::object set_attributes;
    json::object set_tags;
    if (!created && !attributes.empty()) {
        auto current =
            call(ctx, "GetQueueAttributes", json::object{{"QueueUrl", url}, {"AttributeNames", json::array{"All"}}});
        if (!current) return core::fail(std::move(current.error()));
        set_attributes = missing_from(attributes, *current, "Attributes");
    }
    if (!created && !queue.tags.empty()) {
        auto current = VELK_TRY(call(ctx, "ListQueueTags", json::object{{"QueueUrl", url}}));
        set_tags = missing_from(queue.tags, current, "Tags");
    }
    if (!set_attributes.empty()) {
        VELK_TRY(call(ctx, "SetQueueAttributes", json::object{{"QueueUrl", url}, {"Attributes", set_attributes}}));
    }
    if (!set_tags.empty()) {
        VELK_TRY(call(ctx, "TagQueue", json::object{{"QueueUrl", url}, {"Tags", set_tags}}));
    }
    return kit::DeclaredQueue{queue.name, std::move(url), service::queue_arn(ctx.region, ctx.account_id, queue.name)};
}

}  // namespace velk::sqs
