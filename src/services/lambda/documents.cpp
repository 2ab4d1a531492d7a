#include "services/lambda/documents.h"

#include "protocol/bind.h"
#include "protocol/json.h"
#include "services/lambda/generated_tables.h"

namespace velk::lambda::documents {

namespace bj = boost::json;

core::Result<bj::value> parse(std::string_view stored) {
    auto parsed = protocol::json::parse(stored);
    if (!parsed) return core::fail(core::AwsError::receiver_owned(500, "InternalFailure", std::move(parsed.error())));
    return std::move(*parsed);
}

core::Result<bj::object> parse_object(std::string_view stored) {
    auto parsed = VELK_TRY(parse(stored));
    if (!parsed.is_object())
        return core::fail(core::AwsError::receiver(500, "InternalFailure", "stored document is not a JSON object"));
    return std::move(parsed.get_object());
}

core::Result<bj::array> parse_array(std::string_view stored) {
    auto parsed = VELK_TRY(parse(stored));
    if (!parsed.is_array())
        return core::fail(core::AwsError::receiver(500, "InternalFailure", "stored document is not a JSON array"));
    return std::move(parsed.get_array());
}

core::Result<model::FunctionConfiguration> configuration(const bj::value& config, std::string_view path) {
    return protocol::bind::read_json<model::FunctionConfiguration>(config, path);
}

core::Result<std::map<std::string, std::string>> tags(std::string_view stored) {
    auto obj = VELK_TRY(parse_object(stored));
    auto read = VELK_TRY(protocol::bind::read_json<model::ListTagsResponse>(bj::value({{"Tags", std::move(obj)}})));
    return std::move(read.tags);
}

std::string text(const bj::value& value) { return protocol::json::write(value); }

}  // namespace velk::lambda::documents
