// Functions: CreateFunction, GetFunction, GetFunctionConfiguration,
// ListFunctions, UpdateFunctionCode, UpdateFunctionConfiguration,
// DeleteFunction.
//
// A function's configuration is stored as the JSON document its creation
// request writes (Code and Tags taken out to columns of their own), with
// the service's own members set; updates change members of that document,
// and every answer reads it back through the model's FunctionConfiguration
// reader.
#include "core/store.h"
#include "protocol/bind.h"
#include "services/lambda/documents.h"
#include "services/lambda/generated_tables.h"
#include "services/lambda/rules.h"
#include "services/lambda/service.h"
#include "services/lambda/storage.h"

#include "core/sqlite.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

namespace velk::lambda::service {

namespace bj = boost::json;
namespace bind = protocol::bind;

namespace {

constexpr std::int32_t kDefaultPageSize = 50;

core::AwsError publish_not_implemented() { return core::error::not_implemented(kRow.name, "PublishVersion"); }

// The function's configuration document, loaded inside the caller's
// transaction: 404 naming the ARN when there is no row.
core::Result<bj::object> load_config(storage::Db& db, std::string_view arn) {
    auto text = VELK_TRY(storage::select_function_config(db, arn));
    if (!text) return core::fail(rules::function_not_found(arn));
    return documents::parse_object(*text);
}

core::Result<model::FunctionConfiguration> answer(bj::object config) {
    return documents::configuration(bj::value(std::move(config)));
}

}  // namespace

core::Result<storage::FunctionRow> load_function_row(LambdaService& s, const std::string& arn) {
    auto row = s.db().with_read([&](storage::Db& db) { return storage::select_function(db, arn); });
    if (!row) return core::fail(std::move(row.error()));
    if (!*row) return core::fail(rules::function_not_found(arn));
    return std::move(**row);
}

core::Result<model::FunctionConfiguration> create_function(LambdaService& s, const core::RequestContext& ctx,
                                                           model::CreateFunctionRequest req) {
    auto arn = VELK_TRY(rules::resolve_function(ctx, req.function_name));
    if (req.publish.value_or(false)) return core::fail(publish_not_implemented());

    bj::object config = bind::write_json(req).as_object();
    bj::value code = config.contains("Code") ? std::move(config["Code"]) : bj::value(bj::object());
    bj::value tags = config.contains("Tags") ? std::move(config["Tags"]) : bj::value(bj::object());
    config.erase("Code");
    config.erase("Tags");
    config["FunctionArn"] = arn;
    if (!config.contains("Timeout")) config["Timeout"] = 3;
    if (!config.contains("MemorySize")) config["MemorySize"] = 128;
    if (!config.contains("Description")) config["Description"] = "";
    config["Version"] = "$LATEST";
    config["State"] = "Active";
    config["LastUpdateStatus"] = "Successful";
    rules::set_code_digest(config, req.code.zip_file.value_or(std::string()));
    if (!config.contains("PackageType")) config["PackageType"] = "Zip";
    rules::layers_as_objects(config);
    rules::stamp_revision(config);
    VELK_TRY(rules::validate_function_config(config));

    std::string config_text = documents::text(config);
    std::string code_text = documents::text(code);
    std::string tags_text = documents::text(tags);
    auto stored = s.db().with_transaction([&](storage::Db& db) -> core::Result<void> {
        auto n = VELK_TRY(storage::count_function(db, arn));
        if (n > 0)
            return core::fail(core::AwsError::sender_owned(409, "ResourceConflictException",
                                                           fmt::format("Function already exists: {}", arn)));
        return storage::insert_function(db, arn, config_text, code_text, tags_text);
    });
    if (!stored) return core::fail(std::move(stored.error()));
    return answer(std::move(config));
}

core::Result<model::GetFunctionResponse> get_function(LambdaService& s, const core::RequestContext& ctx,
                                                      model::GetFunctionRequest req) {
    auto arn = VELK_TRY(rules::resolve_latest(ctx, req.function_name, req.qualifier));
    auto row = VELK_TRY(load_function_row(s, arn));
    auto parsed = VELK_TRY(documents::parse_object(row.config));
    auto configuration = VELK_TRY(answer(std::move(parsed)));
    auto tags = VELK_TRY(documents::tags(row.tags));
    model::GetFunctionResponse out;
    out.configuration = std::move(configuration);
    out.code.emplace();
    out.code->repository_type = "Local";
    out.tags = std::move(tags);
    return out;
}

core::Result<model::FunctionConfiguration> get_function_configuration(LambdaService& s, const core::RequestContext& ctx,
                                                                      model::GetFunctionConfigurationRequest req) {
    auto arn = VELK_TRY(rules::resolve_latest(ctx, req.function_name, req.qualifier));
    auto config = s.db().with_read([&](storage::Db& db) { return load_config(db, arn); });
    if (!config) return core::fail(std::move(config.error()));
    return answer(std::move(*config));
}

core::Result<model::ListFunctionsResponse> list_functions(LambdaService& s, const core::RequestContext& ctx,
                                                          model::ListFunctionsRequest req) {
    std::int32_t page = req.max_items.value_or(kDefaultPageSize);
    if (page < 1 || page > 10000) return core::fail(rules::invalid_parameter("MaxItems out of range"));
    if (req.function_version && *req.function_version != "ALL")
        return core::fail(rules::invalid_parameter("Invalid FunctionVersion"));
    std::string prefix = rules::function_arn_prefix(ctx);
    std::string marker = req.marker.value_or(std::string());
    auto texts = s.db().with_read(
        [&](storage::Db& db) { return storage::select_function_page(db, prefix, marker, std::int64_t{page} + 1); });
    if (!texts) return core::fail(std::move(texts.error()));
    model::ListFunctionsResponse out;
    bool more = texts->size() > static_cast<std::size_t>(page);
    if (more) texts->resize(page);
    out.functions.reserve(texts->size());
    for (std::size_t i = 0; i < texts->size(); ++i) {
        auto parsed = VELK_TRY(documents::parse((*texts)[i]));
        auto fc = VELK_TRY(documents::configuration(parsed, fmt::format("Functions.{}", i + 1)));
        out.functions.push_back(std::move(fc));
    }
    if (more && !out.functions.empty()) out.next_marker = out.functions.back().function_arn;
    return out;
}

core::Result<model::FunctionConfiguration> update_function_code(LambdaService& s, const core::RequestContext& ctx,
                                                                model::UpdateFunctionCodeRequest req) {
    auto arn = VELK_TRY(rules::resolve_function(ctx, req.function_name));
    std::string code_text = documents::text(bind::write_json(req));
    // Load, check and write in one transaction: a function deleted or
    // changed meanwhile is seen, never overwritten or reported as updated.
    auto config = s.db().with_transaction([&](storage::Db& db) -> core::Result<bj::object> {
        auto config = load_config(db, arn);
        if (!config) return config;
        if (req.publish.value_or(false)) return core::fail(publish_not_implemented());
        VELK_TRY(rules::check_revision(*config, req.revision_id));
        if (req.dry_run.value_or(false)) return config;
        rules::set_code_digest(*config, req.zip_file.value_or(std::string()));
        rules::stamp_revision(*config);
        auto n = VELK_TRY(storage::set_function_config_code(db, arn, documents::text(*config), code_text));
        if (n == 0) return core::fail(rules::function_not_found(arn));
        return config;
    });
    if (!config) return core::fail(std::move(config.error()));
    return answer(std::move(*config));
}

core::Result<model::FunctionConfiguration> update_function_configuration(
    LambdaService& s, const core::RequestContext& ctx, model::UpdateFunctionConfigurationRequest req) {
    auto arn = VELK_TRY(rules::resolve_function(ctx, req.function_name));
    bj::object changes = bind::write_json(req).as_object();
    changes.erase("FunctionName");
    changes.erase("RevisionId");
    // A given layer list is stored as configurations hold it, as at creation.
    rules::layers_as_objects(changes);
    auto config = s.db().with_transaction([&](storage::Db& db) -> core::Result<bj::object> {
        auto config = load_config(db, arn);
        if (!config) return config;
        VELK_TRY(rules::check_revision(*config, req.revision_id));
        // Whole members replace the stored ones; nothing is merged inside one.
        for (const auto& kv : changes) (*config)[kv.key()] = kv.value();
        rules::stamp_revision(*config);
        VELK_TRY(rules::validate_function_config(*config));
        auto n = VELK_TRY(storage::set_function_config(db, arn, documents::text(*config)));
        if (n == 0) return core::fail(rules::function_not_found(arn));
        return config;
    });
    if (!config) return core::fail(std::move(config.error()));
    // Kept containers were started with the old settings.
    s.warm_pool().remove_function(arn);
    return answer(std::move(*config));
}

core::Result<model::DeleteFunctionResponse> delete_function(LambdaService& s, const core::RequestContext& ctx,
                                                            model::DeleteFunctionRequest req) {
    auto arn = VELK_TRY(rules::resolve_latest(ctx, req.function_name, req.qualifier));
    auto deleted = s.db().with_transaction([&](storage::Db& db) { return storage::delete_function(db, arn); });
    if (!deleted) return core::fail(std::move(deleted.error()));
    if (*deleted == 0) return core::fail(rules::function_not_found(req.function_name));
    s.warm_pool().remove_function(arn);
    model::DeleteFunctionResponse out;
    out.status_code = 204;
    return out;
}

}  // namespace velk::lambda::service
