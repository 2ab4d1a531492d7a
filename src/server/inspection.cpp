#include "server/inspection.h"

#include "protocol/json.h"
#include "server/app_state.h"
#include "server/params.h"

#include <algorithm>

namespace velk::server::inspection {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

core::Response json_error(std::uint16_t status, std::string_view message) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"message\":";
    protocol::json::write_string(r.body, message);
    r.body.push_back('}');
    return r;
}

core::Response not_available() { return json_error(501, "velk does not implement this inspection endpoint yet"); }

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

std::variant<S3ObjectInputs, core::Response> s3_object_inputs(const main::AppState& state,
                                                              const core::Request& http_request) {
    std::optional<std::string> bucket, key, version, preview;
    for (auto& [name, value] : protocol::query::parse_pairs(http_request.query)) {
        if (name == "bucket") bucket = std::move(value);
        else if (name == "key") key = std::move(value);
        else if (name == "version") version = std::move(value);
        else if (name == "preview") preview = std::move(value);
    }
    if (!bucket || !key) return json_error(400, "Bucket and key are required");
    auto s3 = state.registry.find("s3");
    if (!s3) return json_error(404, "S3 is not initialized");
    S3ObjectInputs in;
    in.context.account_id = state.account_id;
    in.context.region = "us-east-1";
    in.context.request_id = core::new_uuid_string();
    in.context.endpoint = "http://localhost:5070";
    in.request.method = "GET";
    in.request.path = "/" + percent_encode(*bucket) + "/" + percent_encode(*key);
    if (version) in.request.query = "versionId=" + percent_encode(*version);
    in.preview = preview && *preview == "true";
    if (in.preview) in.request.headers.emplace_back("range", "bytes=0-65535");
    in.service = std::move(s3);
    return in;
}

core::Result<core::Response> s3_object_fetch(core::RequestContext context, core::Request request,
                                             std::shared_ptr<Service> service, bool preview) {
    auto first = service->handle(context, request);
    if (!first) return first;
    if (preview && first->status == 416) {
        // An empty object has no first byte to range over: fetch it whole.
        request.headers.clear();
        return service->handle(context, request);
    }
    return first;
}

core::Response s3_object_answer(core::Result<core::Response> result) {
    if (!result) {
        auto status = result.error().status;
        return json_error(status >= 100 && status <= 999 ? status : 500, result.error().message);
    }
    core::Response r = std::move(*result);
    if (r.status >= 200 && r.status <= 299) {
        std::erase_if(r.headers, [](const auto& h) {
            return iequals(h.first, "content-type") || iequals(h.first, "content-encoding") ||
                   iequals(h.first, "content-disposition");
        });
        r.headers.emplace_back("content-type", "application/octet-stream");
        r.headers.emplace_back("content-disposition", "attachment");
        r.headers.emplace_back("x-content-type-options", "nosniff");
    }
    return r;
}

}  // namespace velk::server::inspection
