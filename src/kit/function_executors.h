// What the function service publishes for the setup script: executors, the
// way a function runs on this machine (a command, an HTTP endpoint, a
// container, a handler of the script itself), read from their descriptions
// and bound to functions by name. Found with
// `find_implementation<kit::FunctionExecutors>`; the script's callers know
// neither the service nor its executor records.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velk::kit {

// An executor read and checked, not yet bound to a function.
class PreparedExecutor {
public:
    virtual ~PreparedExecutor() = default;
};

// A handler of the script's own: called with the event and the context
// object, it gives a JSON result or an error text. May block; called from a
// thread of its own.
// Its context holds "timeout" (seconds) and "memory_size" (MiB), the
// bounds it runs under; past them it fails with exactly these texts.
using ScriptHandler = std::shared_ptr<const std::function<std::expected<boost::json::value, std::string>(
    const boost::json::value&, const boost::json::value&)>>;
inline constexpr std::string_view kScriptTimedOut = "Lua callback timed out";
inline constexpr std::string_view kScriptOutOfMemory = "Lua handler ran out of memory";

class FunctionExecutors {
public:
    virtual ~FunctionExecutors() = default;

    // The executor a description gives (the bare object of its kind), read
    // and checked; a command's working directory is taken below `directory`
    // (`directory` itself when it names none). Otherwise why it is none.
    virtual std::expected<std::shared_ptr<const PreparedExecutor>, std::string> describe(
        const boost::json::value& description, const std::filesystem::path& directory) const = 0;
    // An executor that runs `handler`, which is kept until the process ends.
    virtual std::expected<std::shared_ptr<const PreparedExecutor>, std::string> inline_handler(ScriptHandler handler) const = 0;
    // Runs the function named `function` (a name or an ARN, in the context's
    // account and region) with `executor` from its next invocation on.
    virtual core::Result<void> bind(const core::RequestContext& context, std::string_view function,
                                    const PreparedExecutor& executor) = 0;
};

}  // namespace velk::kit
