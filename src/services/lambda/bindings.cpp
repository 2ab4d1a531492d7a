// Executor bindings: which local executor runs each function.
#include "services/lambda/rules.h"
#include "services/lambda/service.h"

#include <mutex>

namespace velk::lambda {

std::optional<Executor> LambdaService::bound_executor(const std::string& key) const {
    std::shared_lock lock(bindings_mutex_);
    auto it = bindings_.find(key);
    if (it == bindings_.end()) return std::nullopt;
    return it->second;
}

void LambdaService::set_binding(std::string key, Executor executor) {
    std::unique_lock lock(bindings_mutex_);
    bindings_.insert_or_assign(std::move(key), std::move(executor));
}

namespace service {

core::Result<void> bind_executor(LambdaService& s, const core::RequestContext& ctx, std::string_view function,
                                 Executor executor) {
    if (auto bad = executor::validate_executor(executor)) return std::unexpected(rules::invalid_parameter(*bad));
    auto arn = rules::resolve_function(ctx, function);
    if (!arn) return std::unexpected(std::move(arn.error()));
    // The function's next run starts from the new executor; taken before
    // the bindings' lock, never with it.
    s.warm_pool().remove_function(*arn);
    s.set_binding(std::move(*arn), std::move(executor));
    return {};
}

}  // namespace service

}  // namespace velk::lambda
