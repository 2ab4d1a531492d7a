#include "server/websocket/api_post.h"

#include "protocol/scalars.h"

namespace velk::server::websocket {

core::Result<PostTarget> post_target(std::string_view path) {
    constexpr std::string_view marker = "/@connections/";
    auto at = path.rfind(marker);
    if (at == std::string_view::npos) return core::fail(core::error::invalid_action("PostToConnection"));
    auto raw = path.substr(at + marker.size());
    if (raw.empty() || raw.find('/') != std::string_view::npos)
        return core::fail(core::AwsError::sender_error(400, "BadRequestException", "Invalid connection ID"));
    PostTarget target;
    target.connection_id = protocol::url::percent_decode(raw);
    std::vector<std::string_view> pieces;
    for (auto piece : protocol::split(path.substr(0, at), '/'))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() >= 2) {
        target.api_id = std::string(pieces[0]);
        target.stage_name = std::string(pieces[1]);
    }
    return target;
}

std::optional<core::AwsError> check_post_body(std::string_view body) {
    if (body.size() > kMaxPostBytes)
        return core::AwsError::sender_error(413, "PayloadTooLargeException", "Message exceeds 128 KiB");
    return std::nullopt;
}

core::AwsError gone() { return core::AwsError::sender_error(410, "GoneException", "Connection is no longer available"); }

core::AwsError queue_full() {
    return core::AwsError::sender_error(429, "LimitExceededException", "Connection send queue is full");
}

}  // namespace velk::server::websocket
