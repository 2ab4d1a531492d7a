// Digests SQS hands to clients, which verify them.
#include "core/md5.h"
#include "services/sqs/rules.h"

namespace velk::sqs::service {

std::string md5_hex(std::string_view bytes) { return core::md5::to_hex(core::md5::digest(bytes)); }

std::optional<std::string> message_attributes_md5(const AttributeMap& attributes) {
    if (attributes.empty()) return std::nullopt;
    return md5_hex(message_attributes_digest_input(attributes));
}

}  // namespace velk::sqs::service
