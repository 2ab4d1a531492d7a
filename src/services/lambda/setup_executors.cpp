// The executors the setup script describes and binds (kit/function_executors.h).
#include "services/lambda/executor.h"
#include "services/lambda/service.h"

#include <boost/json/value.hpp>

namespace velk::lambda {

namespace {

struct Described final : kit::PreparedExecutor {
    explicit Described(const lambda::Executor& e) : executor(e) {}
    lambda::Executor executor;
};

// Checked, and a command runs in the script's directory unless told
// otherwise; a relative directory is taken below it.
std::expected<std::shared_ptr<const kit::PreparedExecutor>, std::string> checked(
    lambda::Executor executor, const std::filesystem::path& directory) {
    if (auto bad = executor::validate_executor(executor)) return std::unexpected(*bad);
    if (auto* command = std::get_if<CommandExecutor>(&executor.kind))
        command->cwd = command->cwd ? (directory / *command->cwd).string() : directory.string();
    return std::make_shared<const Described>(executor);
}

}  // namespace

std::expected<std::shared_ptr<const kit::PreparedExecutor>, std::string> LambdaService::describe(
    const boost::json::value& description, const std::filesystem::path& directory) const {
    auto read = executor::read_Executor(description);
    if (!read) return std::unexpected(std::move(read.error()));
    return checked(std::move(*read), directory);
}

std::expected<std::shared_ptr<const kit::PreparedExecutor>, std::string> LambdaService::inline_handler(
    kit::ScriptHandler handler) const {
    return checked(executor::register_inline_handler(std::move(handler)), {});
}

core::Result<void> LambdaService::bind(const core::RequestContext& ctx, std::string_view function,
                                       const kit::PreparedExecutor& executor) {
    return service::bind_executor(*this, ctx, function, static_cast<const Described&>(executor).executor);
}

}  // namespace velk::lambda
