// Labels: LabelParameterVersion attaches labels to one version (moving each
// off the other versions), UnlabelParameterVersion takes them off.
#include "core/store.h"
#include "services/ssm/generated_shapes.h"
#include "services/ssm/parameters.h"
#include "services/ssm/service.h"

#include <algorithm>

namespace velk::ssm::parameters {

namespace {

constexpr std::size_t kMaxLabels = 10;
constexpr std::size_t kMaxLabelLength = 100;

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

StoredParameter* find_version(std::vector<StoredParameter>& versions, std::int64_t version) {
    for (auto& v : versions)
        if (v.version == version) return &v;
    return nullptr;
}

}  // namespace

LabelVerdict classify_label(std::string_view label) {
    if (label.size() >= 3 && (label.starts_with("aws") || label.starts_with("ssm"))) return LabelVerdict::refused;
    if (!label.empty() && label.front() >= '0' && label.front() <= '9') return LabelVerdict::refused;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return LabelVerdict::refused;
    }
    if (label.empty() || label.size() > kMaxLabelLength) return LabelVerdict::bad_size;
    return LabelVerdict::valid;
}

core::Result<model::LabelParameterVersionResult> label_parameter_version(Service& s, const core::RequestContext& ctx,
                                                                         model::LabelParameterVersionRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<model::LabelParameterVersionResult> {
        auto versions = VELK_TRY(load_parameter_versions(db, scope, req.name));
        if (versions.empty()) return core::fail(parameter_not_found(req.name));
        const std::int64_t wanted = req.parameter_version.value_or(versions.back().version);
        StoredParameter* target = find_version(versions, wanted);
        if (!target) return core::fail(version_not_found(std::to_string(wanted), req.name));

        model::LabelParameterVersionResult out;
        std::vector<std::string> added;
        for (const auto& label : req.labels) {
            switch (classify_label(label)) {
                case LabelVerdict::refused:
                    out.invalid_labels.push_back(label);
                    continue;
                case LabelVerdict::bad_size:
                    return core::fail(validation(
                        "1 validation error detected: Value '[" + label +
                        "]' at 'labels' failed to satisfy constraint: Member must satisfy constraint: [Member must "
                        "have length less than or equal to 100, Member must have length greater than or equal to 1]"));
                case LabelVerdict::valid:
                    break;
            }
            if (contains(target->labels, label) || contains(added, label)) continue;
            added.push_back(label);
        }
        if (added.size() + target->labels.size() > kMaxLabels)
            return core::fail(core::AwsError::sender_error(
                400, "ParameterVersionLabelLimitExceeded",
                "An error occurred (ParameterVersionLabelLimitExceeded) when calling the LabelParameterVersion "
                "operation: A parameter version can have maximum 10 labels.Move one or more labels to another "
                "version and try again."));

        for (auto& v : versions) {
            std::vector<std::string> labels;
            if (&v == target) {
                labels = v.labels;
                labels.insert(labels.end(), added.begin(), added.end());
            } else {
                for (const auto& l : v.labels)
                    if (!(contains(req.labels, l) && !contains(out.invalid_labels, l))) labels.push_back(l);
            }
            VELK_TRY(storage::update_version_labels(db, scope, req.name, v.version, labels_text(labels)));
        }
        out.parameter_version = wanted;
        return out;
    });
}

core::Result<model::UnlabelParameterVersionResult> unlabel_parameter_version(
    Service& s, const core::RequestContext& ctx, model::UnlabelParameterVersionRequest req) {
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_transaction([&](Db& db) -> core::Result<model::UnlabelParameterVersionResult> {
        auto versions = VELK_TRY(load_parameter_versions(db, scope, req.name));
        if (versions.empty()) return core::fail(parameter_not_found(req.name));
        StoredParameter* target = find_version(versions, req.parameter_version);
        if (!target) return core::fail(version_not_found(std::to_string(req.parameter_version), req.name));
        model::UnlabelParameterVersionResult out;
        for (const auto& label : req.labels)
            (contains(target->labels, label) ? out.removed_labels : out.invalid_labels).push_back(label);
        std::vector<std::string> kept;
        for (const auto& l : target->labels)
            if (!contains(out.removed_labels, l)) kept.push_back(l);
        VELK_TRY(storage::update_version_labels(db, scope, req.name, target->version, labels_text(kept)));
        return out;
    });
}

}  // namespace velk::ssm::parameters
