// What services publish for the setup script's declarations
// (`velk.sqs.queue`, `velk.lambda.function_`, `velk.lambda.event_source`):
// a resource named and described, looked up first and created only when it
// is missing, then brought to the declared settings, so that a script can
// run on every start. Each is one narrow interface (kit/runner.h, "Two ways
// in"), found with `find_implementation`; the script's host reads the Lua
// arguments and knows neither the service, its operations nor its defaults.
//
// A declaration whose resource stands as declared already writes nothing, so
// a start also works while the disk is full. Errors are the service's own,
// as its operations give them.
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velk::kit {

using DeclaredTexts = std::map<std::string, std::string>;

struct QueueDeclaration {
    std::string name;
    std::optional<std::int64_t> visibility_timeout{};  // seconds
    DeclaredTexts attributes{};
    DeclaredTexts tags{};
};

struct DeclaredQueue {
    std::string name;
    std::string url;
    std::string arn;
};

class QueueDeclarations {
public:
    virtual ~QueueDeclarations() = default;
    // The queue in ctx's account and region, as declared: created with the
    // attributes and tags when missing; otherwise only what differs is set.
    virtual core::Result<DeclaredQueue> declare_queue(const core::RequestContext& ctx,
                                                      const QueueDeclaration& queue) = 0;
};

// Absent settings take the service's defaults.
struct FunctionDeclaration {
    std::string name;
    std::optional<std::int64_t> timeout{};      // seconds
    std::optional<std::int64_t> memory_size{};  // MiB
    std::optional<std::string> description{};
    std::optional<DeclaredTexts> environment{};
};

struct DeclaredFunction {
    std::string name;
    std::optional<std::string> arn;
};

struct EventSourceDeclaration {
    std::string source_arn;
    std::string function;  // a name or an ARN
    std::optional<std::int64_t> batch_size;
    std::optional<bool> enabled;
    std::optional<bool> report_batch_item_failures;
};

class FunctionDeclarations {
public:
    virtual ~FunctionDeclarations() = default;
    // The function, as declared: created when missing, its configuration
    // updated when it differs.
    virtual core::Result<DeclaredFunction> declare_function(const core::RequestContext& ctx,
                                                            const FunctionDeclaration& function) = 0;
    // The function exists: binding an executor by name alone would accept
    // one that does not.
    virtual core::Result<void> require_function(const core::RequestContext& ctx, std::string_view function) = 0;
    // The mapping from the source to the function, as declared: created
    // when there is none, updated when it differs. Gives the mapping as the
    // service describes it.
    virtual core::Result<boost::json::value> declare_event_source(const core::RequestContext& ctx,
                                                                  const EventSourceDeclaration& mapping) = 0;
};

}  // namespace velk::kit
