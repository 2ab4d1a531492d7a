#include "core/error.h"

#include <fmt/format.h>

namespace velk::core {

AwsError AwsError::sender_error(std::uint16_t status, std::string_view code, std::string_view message) {
    return AwsError{status, std::string(code), std::string(message), true, {}, {}};
}
AwsError AwsError::sender_owned(std::uint16_t status, std::string_view code, std::string message) {
    return AwsError{status, std::string(code), std::move(message), true, {}, {}};
}
AwsError AwsError::receiver(std::uint16_t status, std::string_view code, std::string_view message) {
    return AwsError{status, std::string(code), std::string(message), false, {}, {}};
}
AwsError AwsError::receiver_owned(std::uint16_t status, std::string_view code, std::string message) {
    return AwsError{status, std::string(code), std::move(message), false, {}, {}};
}

std::string AwsError::display() const { return fmt::format("{}: {}", code, message); }

std::string AwsError::debug() const {
    std::string pairs;
    for (const auto& [k, v] : extra) {
        if (!pairs.empty()) pairs += ", ";
        pairs += fmt::format("(\"{}\", \"{}\")", k, v);
    }
    return fmt::format("AwsError {{ status: {}, code: \"{}\", message: \"{}\", sender: {}, extra: [{}] }}", status, code,
                       message, sender, pairs);
}

namespace error {
AwsError invalid_action(std::string_view operation) {
    return AwsError::sender_owned(400, "InvalidAction", fmt::format("Could not find operation {} for this service", operation));
}
AwsError not_implemented(std::string_view service, std::string_view operation) {
    return AwsError::receiver_owned(501, "NotImplemented", fmt::format("velk does not implement {}:{} yet", service, operation));
}
AwsError missing_parameter(std::string_view parameter) {
    return AwsError::sender_owned(400, "MissingParameter", fmt::format("The request must contain the parameter {}.", parameter));
}
namespace {
constexpr std::string_view kStorageCode = "InternalFailure";
constexpr std::string_view kStoragePrefix = "storage error: ";
constexpr std::string_view kConnectionPrefix = "storage connection error: ";
}  // namespace
AwsError sqlite_error(std::string_view sqlite_message) {
    return AwsError::receiver_owned(500, kStorageCode, fmt::format("{}{}", kStoragePrefix, sqlite_message));
}
AwsError storage_error(std::string_view message) {
    return AwsError::receiver_owned(500, kStorageCode, fmt::format("{}{}", kStoragePrefix, message));
}
AwsError connection_error(std::string_view message) {
    return AwsError::receiver_owned(500, kStorageCode, fmt::format("{}{}", kConnectionPrefix, message));
}
bool is_storage_error(const AwsError& error) {
    return error.status == 500 && !error.sender && error.code == kStorageCode &&
           (error.message.starts_with(kStoragePrefix) || error.message.starts_with(kConnectionPrefix));
}
}  // namespace error

}  // namespace velk::core
