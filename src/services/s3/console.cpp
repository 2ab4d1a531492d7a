#include "services/s3/console.h"

#include "core/defaults.h"
#include "protocol/query.h"
#include "services/s3/rules.h"

#include <optional>

namespace velk::s3::console {

core::Response object(const kit::ConsoleCall& call) {
    std::optional<std::string> bucket, key, version, preview;
    for (auto& [name, value] : protocol::query::parse_pairs(call.request.query)) {
        if (name == "bucket") bucket = std::move(value);
        else if (name == "key") key = std::move(value);
        else if (name == "version") version = std::move(value);
        else if (name == "preview") preview = std::move(value);
    }
    if (!bucket || !key) return kit::console_error(400, "Bucket and key are required");
    if (!call.service) return kit::console_error(404, "S3 is not initialized");
    core::RequestContext context;
    context.account_id = std::string(call.account_id);
    context.region = std::string(core::kDefaultRegion);
    context.request_id = core::new_uuid_string();
    context.endpoint = call.authority.empty() ? std::string(core::kDefaultEndpoint) : "http://" + std::string(call.authority);
    core::Request request;
    request.method = "GET";
    request.path = "/" + percent_encode(*bucket) + "/" + percent_encode(*key);
    if (version) request.query = "versionId=" + percent_encode(*version);
    bool wants_preview = preview && *preview == "true";
    if (wants_preview) request.headers.emplace_back("range", "bytes=0-65535");
    return object_answer(fetch_object(*call.service, context, std::move(request), wants_preview));
}

core::Result<core::Response> fetch_object(kit::Service& service, const core::RequestContext& context,
                                          core::Request request, bool preview) {
    auto first = service.handle(context, request);
    if (!first) return first;
    if (preview && first->status == 416) {
        request.headers.clear();
        return service.handle(context, request);
    }
    return first;
}

core::Response object_answer(core::Result<core::Response> result) {
    if (!result) {
        auto status = result.error().status;
        return kit::console_error(status >= 100 && status <= 999 ? status : 500, result.error().message);
    }
    core::Response r = std::move(*result);
    if (r.status >= 200 && r.status <= 299) {
        std::erase_if(r.headers, [](const auto& h) {
            return core::ascii_iequals(h.first, "content-type") || core::ascii_iequals(h.first, "content-encoding") ||
                   core::ascii_iequals(h.first, "content-disposition");
        });
        r.headers.emplace_back("content-type", "application/octet-stream");
        r.headers.emplace_back("content-disposition", "attachment");
        r.headers.emplace_back("x-content-type-options", "nosniff");
    }
    return r;
}

std::string percent_encode(std::string_view text) {
    // The key encoding keeps "/"; here it is encoded like any other byte.
    std::string out;
    for (char c : url_encode_key(text)) {
        if (c == '/')
            out += "%2F";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace velk::s3::console
