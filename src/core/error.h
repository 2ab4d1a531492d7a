// AwsError: the one error value of the whole system.
//
// Every service operation, request reader and store access returns either its
// result or an AwsError; the protocol layer of the request renders it. Errors
// travel as values (`Result<T>`), never as exceptions. The value owns its
// texts and is moved, not shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core {

struct AwsError {
    std::uint16_t status = 500;
    std::string code;
    std::string message;
    // true: the client is at fault ("Sender"); false: the server ("Receiver").
    bool sender = false;
    // Further named fields, in insertion order (S3 error documents, awsJson
    // error members).
    std::vector<std::pair<std::string, std::string>> extra;
    // Response headers the error answer carries besides its document (S3
    // marks a read that hit a delete marker with x-amz-delete-marker).
    std::vector<std::pair<std::string, std::string>> headers;

    static AwsError sender_error(std::uint16_t status, std::string_view code, std::string_view message);
    static AwsError sender_owned(std::uint16_t status, std::string_view code, std::string message);
    static AwsError receiver(std::uint16_t status, std::string_view code, std::string_view message);
    static AwsError receiver_owned(std::uint16_t status, std::string_view code, std::string message);

    // "{code}: {message}".
    std::string display() const;
    // AwsError { status: 400, code: "...", ... } — diagnostics only.
    std::string debug() const;

    friend bool operator==(const AwsError&, const AwsError&) = default;
};

template <class T>
using Result = std::expected<T, AwsError>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<AwsError> fail(AwsError e) { return std::unexpected<AwsError>(std::move(e)); }

// The value of a Result, or its error returned at once from the enclosing
// function (whose result is any Result<U>):
//
//   auto queue = VELK_TRY(storage::find_queue(db, account, region, name));
//   VELK_TRY(storage::delete_queue(db, queue.id));
//
// The same as spelling out
//
//   auto queue = storage::find_queue(db, account, region, name);
//   if (!queue) return core::fail(std::move(queue.error()));
//
// with the value moved out of the Result (`*queue` becomes `queue`). A
// Result<void> gives no value. A GCC statement expression: usable wherever
// an expression is, inside a function or lambda that returns a Result; the
// expression is evaluated once.
#define VELK_TRY(...)                                                                          \
    ({                                                                                         \
        auto&& velk_try_result_ = (__VA_ARGS__);                                               \
        if (!velk_try_result_) return ::velk::core::fail(std::move(velk_try_result_.error())); \
        ::velk::core::detail::try_value(std::move(velk_try_result_));                          \
    })

namespace detail {
template <class T>
T try_value(Result<T>&& result) {
    return std::move(*result);
}
template <class T>
T try_value(const Result<T>& result) {
    return *result;
}
inline void try_value(Result<void>&&) {}
inline void try_value(const Result<void>&) {}
}  // namespace detail

namespace error {
AwsError invalid_action(std::string_view operation);
AwsError not_implemented(std::string_view service, std::string_view operation);
AwsError missing_parameter(std::string_view parameter);
// Raw SQLite failures (raw-connection accessors, opening and migrating).
AwsError sqlite_error(std::string_view sqlite_message);
// Failures of the statement layer inside service transactions.
AwsError storage_error(std::string_view message);
// Failures opening a service's statement connection.
AwsError connection_error(std::string_view message);
// Whether `error` is one of the three above: the store failed, not the
// request (a full disk, say). A service whose API names such a fault with a
// code of its own renames it (kit::ServiceRow::storage_error_code); the
// message stays.
bool is_storage_error(const AwsError& error);
}  // namespace error

}  // namespace velk::core
