// The Parameter Store: what a parameter is in velk, the thirteen operations
// carried out on parameters and their tags, and the pure rules they share
// (names, selectors, filters, paging, labels), which the tests call directly.
//
// A parameter is every stored version of one name in one account and
// region (at most 100, numbered from 1). A SecureString's value is stored as
// "kms:{key id}:{value}" and shown as written only to a caller that asks
// for decryption; anyone else gets an opaque digest of it (values.cpp).
// Tags belong to the parameter as a whole, ordered by when each key was
// first stored.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/ssm/generated_declarations.h"  // the wire records the operations take and give
#include "services/ssm/storage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ssm {

class SsmService;
using Service = SsmService;

// One stored version as every operation sees it.
struct StoredParameter {
    std::string name;
    std::string type;
    std::string value;  // as stored: a SecureString in its "kms:" form
    std::string data_type;
    std::string tier;
    std::vector<std::string> labels;
    std::optional<std::string> description;
    std::optional<std::string> allowed_pattern;
    std::optional<std::string> key_id;
    std::optional<std::string> policies;
    std::int64_t version = 0;
    std::int64_t last_modified = 0;
};

namespace parameters {

using Db = storage::Db;
using Tags = std::vector<storage::TagPair>;

// ---- the operations (parameters.cpp, listing.cpp, labels.cpp, tags.cpp) ----

core::Result<model::PutParameterResult> put_parameter(Service& s, const core::RequestContext& ctx,
                                                      model::PutParameterRequest req);
core::Result<model::GetParameterResult> get_parameter(Service& s, const core::RequestContext& ctx,
                                                      model::GetParameterRequest req);
core::Result<model::GetParametersResult> get_parameters(Service& s, const core::RequestContext& ctx,
                                                        model::GetParametersRequest req);
core::Result<model::DescribeParametersResult> describe_parameters(Service& s, const core::RequestContext& ctx,
                                                                  model::DescribeParametersRequest req);
core::Result<model::GetParametersByPathResult> get_parameters_by_path(Service& s, const core::RequestContext& ctx,
                                                                      model::GetParametersByPathRequest req);
core::Result<model::GetParameterHistoryResult> get_parameter_history(Service& s, const core::RequestContext& ctx,
                                                                     model::GetParameterHistoryRequest req);
core::Result<model::LabelParameterVersionResult> label_parameter_version(Service& s, const core::RequestContext& ctx,
                                                                         model::LabelParameterVersionRequest req);
core::Result<model::UnlabelParameterVersionResult> unlabel_parameter_version(
    Service& s, const core::RequestContext& ctx, model::UnlabelParameterVersionRequest req);
core::Result<void> delete_parameter(Service& s, const core::RequestContext& ctx, model::DeleteParameterRequest req);
core::Result<model::DeleteParametersResult> delete_parameters(Service& s, const core::RequestContext& ctx,
                                                              model::DeleteParametersRequest req);
core::Result<void> add_tags_to_resource(Service& s, const core::RequestContext& ctx,
                                        model::AddTagsToResourceRequest req);
core::Result<model::ListTagsForResourceResult> list_tags_for_resource(Service& s, const core::RequestContext& ctx,
                                                                      model::ListTagsForResourceRequest req);
core::Result<void> remove_tags_from_resource(Service& s, const core::RequestContext& ctx,
                                             model::RemoveTagsFromResourceRequest req);

// ---- stored versions ----

storage::Scope scope_of(const core::RequestContext& ctx);
StoredParameter stored_parameter_from_row(storage::ParameterRow row);
// A stored label list: a JSON array of strings, else no labels.
std::vector<std::string> parse_labels(std::string_view text);
std::string labels_text(const std::vector<std::string>& labels);
// Every version of `name`, oldest first; empty: no such parameter.
core::Result<std::vector<StoredParameter>> load_parameter_versions(Db& db, const storage::Scope& scope,
                                                                   std::string_view name);

// ---- errors ----

// 400 "ValidationException" with `message`.
core::AwsError validation(std::string message);
// 400 "ParameterNotFound" for `name`.
core::AwsError parameter_not_found(std::string_view name);
// 400 "ParameterVersionNotFound": `version` (a number, or the selector as
// written) of `name`.
core::AwsError version_not_found(std::string_view version, std::string_view name);

// ---- names, ARNs and values ----

// The refusal of a name PutParameter may not write (the reserved "aws" and
// "ssm" prefixes); none for a name it may.
std::optional<core::AwsError> reserved_name_error(std::string_view name);
// "arn:{partition}:ssm:{region}:{account}:parameter{/name}".
std::string parameter_arn(const core::RequestContext& ctx, std::string_view name);
// "/" and the name without its leading slashes.
std::string normalised_name(std::string_view name);
// The value a reader is shown: with decryption a SecureString without its
// "kms:{key id}:" prefix, without it an opaque base64 digest keyed by
// `digest_key` (the same on every read of a version, revealing nothing of
// the value); any other type as stored.
std::string shown_value(const StoredParameter& p, bool with_decryption, std::string_view digest_key);

model::Parameter build_parameter(const core::RequestContext& ctx, const StoredParameter& p, bool with_decryption,
                                 std::string_view digest_key);
model::ParameterHistory history_entry_from_row(const StoredParameter& p, bool with_decryption,
                                               std::string_view digest_key);
model::ParameterMetadata build_parameter_metadata(const core::RequestContext& ctx, const StoredParameter& p);

// ---- selectors ----

// The version a selector names ("name", "name:3", "name:label", or a
// parameter ARN with either); none: not found. A numeric selector naming no
// version is 400 ParameterVersionNotFound.
core::Result<std::optional<StoredParameter>> resolve_parameter_selector(Db& db, const storage::Scope& scope,
                                                                        std::string_view selector);

// ---- filters and paging ----

// Whether one version (with its parameter's tags) passes one filter. Keys
// outside the known set pass everything; options outside the known set
// compare for equality.
bool match_parameter_filter(const StoredParameter& p, const Tags& tags, std::string_view key,
                            std::string_view option, const std::vector<std::string>& values);
// Whether a filter key reads the parameter's tags.
bool filter_needs_tags(std::string_view key);

struct Page {
    std::size_t offset = 0;
    std::size_t count = 0;
    std::optional<std::string> next_token;
};
// The page of `total` rows a NextToken (a decimal offset) and page size
// (at least 1) select; 400 InvalidNextToken for a token that is no offset.
core::Result<Page> next_token_decode(std::size_t total, const std::optional<std::string>& token,
                                     std::size_t page_size);

// ---- labels ----

enum class LabelVerdict {
    valid,     // may be attached
    refused,   // reported in InvalidLabels
    bad_size,  // fails the whole request (empty, or longer than 100)
};
LabelVerdict classify_label(std::string_view label);

}  // namespace parameters
}  // namespace velk::ssm
