// The message attribute maps in their stored form: the same JSON object of
// MessageAttributeValue objects the wire carries.
#include "services/sqs/model.h"

#include <boost/json.hpp>

namespace velk::sqs::model {

core::Result<AttributeMap> read_attribute_value_map(const boost::json::value& v, std::string_view path) {
    // The map type of the requests' MessageAttributes member.
    static const protocol::shape::Type& map_type =
        *protocol::shape::find_member(bind::shape_of<SendMessageRequest>, "MessageAttributes")->type();
    auto d = VELK_TRY(protocol::json::read_typed(map_type, v, path));
    AttributeMap out;
    if (d.is_object())
        for (const auto& member : d.as_object()) {
            auto value = VELK_TRY(bind::bind<MessageAttributeValue>(member.value()));
            out.emplace(std::string(member.key()), std::move(value));
        }
    return out;
}

boost::json::value write_attribute_value_map(const AttributeMap& m) {
    boost::json::object out;
    for (const auto& [name, value] : m) out[name] = bind::write_json(value);
    return out;
}

}  // namespace velk::sqs::model
