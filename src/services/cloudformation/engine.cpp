// Provisioning a stack's template, step by step.
#include "services/cloudformation/engine.h"

#include "core/store.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velk::cloudformation {

namespace {

std::string attempt_key(const StackState& stack, std::string_view logical_id) {
    return stack.id + "\n" + std::string(logical_id);
}

std::string policy_text(const bj::value& definition, std::string_view member_name) {
    const auto* v = member(definition, member_name);
    return v && v->is_string() ? std::string(v->get_string()) : default_deletion_policy();
}

bool ends_with_failed(std::string_view status) { return status.ends_with("_FAILED"); }

const bj::value& conditions_of(const StackState& stack) {
    static const bj::value kNull;
    const auto* c = member(stack.template_, "Conditions");
    return c ? *c : kNull;
}

core::Result<std::vector<StoredOutput>> compute_outputs(const core::RequestContext& ctx, const StackState& stack,
                                                        const TextMap& exports) {
    std::vector<StoredOutput> out;
    const auto* outputs = member(stack.template_, "Outputs");
    if (!outputs) return out;
    if (!outputs->is_object()) return core::fail(validation_error("Outputs must be an object"));
    templates::ResolveContext rc{ctx, stack.name, stack.id, stack.parameters, stack.resources, conditions_of(stack), exports};
    std::vector<std::string> keys;
    for (const auto& kv : outputs->get_object()) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        const auto& def = outputs->get_object().at(key);
        const auto* value = member(def, "Value");
        if (!value) return core::fail(validation_error("Output requires Value"));
        auto resolved = templates::resolve_intrinsic(rc, *value);
        if (!resolved) return core::fail(std::move(resolved.error()));
        auto text = templates::scalar_to_string(*resolved);
        if (!text) return core::fail(std::move(text.error()));
        StoredOutput o;
        o.key = key;
        o.value = std::move(*text);
        if (const auto* d = member(def, "Description"); d && d->is_string()) o.description = std::string(d->get_string());
        if (const auto* ex = member(def, "Export")) {
            const auto* name = member(*ex, "Name");
            if (!name) return core::fail(validation_error("Export requires Name"));
            auto resolved_name = templates::resolve_intrinsic(rc, *name);
            if (!resolved_name) return core::fail(std::move(resolved_name.error()));
            auto name_text = templates::scalar_to_string(*resolved_name);
            if (!name_text) return core::fail(std::move(name_text.error()));
            o.export_name = std::move(*name_text);
        }
        out.push_back(std::move(o));
    }
    return out;
}

bool is_export_live(const StackState& s) { return s.status != "DELETE_COMPLETE" && s.status != "ROLLBACK_COMPLETE"; }

// The nested-stack work of one record.
core::Result<void> apply_nested(Engine& e, const core::RequestContext& ctx, StackState& parent, Resource& record,
                                const bj::value& properties, bool is_update) {
    const std::string child_name = record.name;
    const auto* url = member(properties, "TemplateURL");
    if (!url || !url->is_string())
        return core::fail(validation_error("AWS::CloudFormation::Stack requires a TemplateURL"));
    auto text = resources::fetch_template_url(e.caller, ctx, url->get_string());
    if (!text) return core::fail(std::move(text.error()));
    auto tmpl = templates::parse_template(*text);
    if (!tmpl) return core::fail(std::move(tmpl.error()));
    std::vector<ParameterInput> params;
    if (const auto* p = member(properties, "Parameters")) {
        const auto* obj = p->if_object();
        if (!obj) return core::fail(validation_error("Nested stack Parameters must be an object"));
        std::vector<std::string> keys;
        for (const auto& kv : *obj) keys.emplace_back(kv.key());
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) {
            auto v = templates::scalar_to_string(obj->at(k));
            if (!v) return core::fail(std::move(v.error()));
            params.push_back({k, std::move(*v), std::nullopt});
        }
    }
    auto tags = resources::read_tags(properties);
    if (!tags) return core::fail(std::move(tags.error()));
    int depth = parent.nesting_depth + 1;
    if (depth > kMaxNestingDepth)
        return core::fail(validation_error(fmt::format("Nested stack depth exceeds {}", kMaxNestingDepth)));
    auto found = find_stack(e.db, ctx, child_name);
    if (!found) return core::fail(std::move(found.error()));
    std::optional<StackState> live;
    if (*found && stack_is_live(**found)) live = std::move(**found);
    if (live && !is_update)
        return core::fail(validation_error(fmt::format("Nested stack name {} is already in use", child_name)));
    if (!live) {
        auto values = parse_stack_parameters(*tmpl, params, nullptr);
        if (!values) return core::fail(std::move(values.error()));
        StackState child;
        child.name = child_name;
        child.id = new_stack_id(ctx, child_name);
        child.status = "CREATE_IN_PROGRESS";
        child.created = unix_now_secs();
        child.on_failure = default_on_failure();
        child.parent_id = parent.id;
        child.root_id = parent.root_id ? *parent.root_id : parent.id;
        child.nesting_depth = static_cast<std::uint8_t>(std::min(depth, 255));
        child.template_ = std::move(*tmpl);
        child.parameters = std::move(*values);
        child.tags = std::move(*tags);
        if (auto saved = save_stack(e.db, ctx, child); !saved) return saved;
        auto outcome = provision_resources(e, ctx, child);
        if (auto done = finish_create(e, ctx, child, outcome, "ROLLBACK"); !done) return done;
        if (child.status != "CREATE_COMPLETE")
            return core::fail(validation_error(fmt::format("Nested stack creation failed: {}", child.status)));
        return {};
    }
    if (live->parent_id != parent.id)
        return core::fail(validation_error(fmt::format("Nested stack name {} is already in use", child_name)));
    auto values = parse_stack_parameters(*tmpl, params, &live->parameters);
    if (!values) return core::fail(std::move(values.error()));
    if (json_equal(live->template_, *tmpl) && live->parameters == *values && live->tags == *tags) return {};
    if (auto done = run_stack_update(e, ctx, *live, std::move(*tmpl), std::move(*values), std::move(*tags), false); !done)
        return done;
    if (live->status != "UPDATE_COMPLETE")
        return core::fail(validation_error(fmt::format("Nested stack update failed: {}", live->status)));
    return {};
}

}  // namespace

std::string aws_error_text(const core::AwsError& e) { return e.code + ": " + e.message; }

core::Result<void> apply_resource(Engine& e, const core::RequestContext& ctx, StackState& stack, std::size_t index,
                                  const bj::value& properties, bool is_update) {
    const std::string word = is_update ? "UPDATE" : "CREATE";
    {
        auto& r = stack.resources[index];
        r.status = word + "_IN_PROGRESS";
        r.reason.reset();
    }
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    Resource& record = stack.resources[index];
    const std::string key = attempt_key(stack, record.logical_id);
    core::Result<void> outcome;
    if (record.resource_type == "AWS::CloudFormation::Stack") {
        outcome = apply_nested(e, ctx, stack, record, properties, is_update);
        auto child = find_stack(e.db, ctx, record.name);
        if (!child) {
            outcome = core::fail(std::move(child.error()));
        } else if (*child) {
            record.physical_id = (*child)->id;
            record.attributes.clear();
            for (const auto& o : (*child)->outputs) record.attributes["Outputs." + o.key] = bj::value(o.value);
        }
    } else {
        auto found = e.attempted.find(key);
        const bj::value* baseline = found != e.attempted.end() ? &found->second : nullptr;
        outcome = resources::update_resource(e.caller, ctx, record,
                                             properties, is_update ? resources::UpdateMode::update : resources::UpdateMode::configure,
                                             baseline);
    }
    if (outcome) {
        record.properties = properties;
        record.status = word + "_COMPLETE";
        record.reason.reset();
        e.attempted.erase(key);
    } else {
        record.status = word + "_FAILED";
        record.reason = aws_error_text(outcome.error());
        // What this attempt may have changed is sent again by a rollback.
        if (is_update && !e.attempted.contains(key)) e.attempted.emplace(key, properties);
    }
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    return outcome;
}

namespace {

bool never_created(const Resource& r) { return r.physical_id.empty(); }

bool mentions_import(const bj::value& v) {
    if (const auto* arr = v.if_array()) {
        for (const auto& item : *arr)
            if (mentions_import(item)) return true;
        return false;
    }
    const auto* obj = v.if_object();
    if (!obj) return false;
    if (obj->contains("Fn::ImportValue")) return true;
    for (const auto& kv : *obj)
        if (mentions_import(kv.value())) return true;
    return false;
}

// The creating call failed: the resource still gets its record, so that its
// own events say what failed and why, and the rollback or deletion that
// follows has it to remove. Its empty physical id says no service holds it.
core::Result<void> record_failed_creation(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                          const bj::value& definition, std::string_view logical_id,
                                          std::string_view type, const core::AwsError& error) {
    Resource r;
    r.logical_id = std::string(logical_id);
    r.resource_type = std::string(type);
    r.properties = bj::object();
    r.deletion_policy = policy_text(definition, "DeletionPolicy");
    r.update_replace_policy = policy_text(definition, "UpdateReplacePolicy");
    r.status = "CREATE_IN_PROGRESS";
    stack.resources.push_back(std::move(r));
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    auto& record = stack.resources.back();
    record.status = "CREATE_FAILED";
    record.reason = aws_error_text(error);
    return save_stack(e.db, ctx, stack);
}

// The replacement could not be created: the old resource stays, untouched,
// and its record shows the failed update.
core::Result<void> record_failed_replacement(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                             std::size_t index, const core::AwsError& error) {
    auto& record = stack.resources[index];
    record.status = "UPDATE_IN_PROGRESS";
    record.reason.reset();
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    auto& again = stack.resources[index];
    again.status = "UPDATE_FAILED";
    again.reason = aws_error_text(error);
    e.untouched.insert(attempt_key(stack, again.logical_id));
    return save_stack(e.db, ctx, stack);
}

core::Result<void> restore_untouched(Engine& e, const core::RequestContext& ctx, StackState& stack, std::size_t index) {
    auto& record = stack.resources[index];
    record.status = "UPDATE_IN_PROGRESS";
    record.reason.reset();
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    stack.resources[index].status = "UPDATE_COMPLETE";
    e.untouched.erase(attempt_key(stack, stack.resources[index].logical_id));
    return save_stack(e.db, ctx, stack);
}

}  // namespace

core::Result<void> provision_resources(Engine& e, const core::RequestContext& ctx, StackState& stack) {
    // Only an import reads the exports map, and building it reads every live
    // stack of the account: a template without one skips it.
    core::Result<TextMap> exports = TextMap{};
    if (mentions_import(stack.template_)) exports = collect_account_exports(e.db, ctx, stack.id);
    if (!exports) return core::fail(std::move(exports.error()));
    auto order = templates::resource_order(stack.template_);
    if (!order) return core::fail(std::move(order.error()));
    const auto& declared = stack.template_.at("Resources").get_object();
    for (const auto& id : *order) {
        const auto& definition = declared.at(id);
        const auto* type_value = member(definition, "Type");
        std::string type = type_value && type_value->is_string() ? std::string(type_value->get_string()) : "";
        auto properties = resolve_resource_properties(stack, ctx, definition, *exports);
        if (!properties) return core::fail(std::move(properties.error()));
        std::optional<std::size_t> existing;
        for (std::size_t i = 0; i < stack.resources.size(); ++i)
            if (stack.resources[i].logical_id == id) {
                existing = i;
                break;
            }
        // A record whose creation failed stands for nothing in its service:
        // it is created afresh, in its place.
        if (existing && never_created(stack.resources[*existing])) {
            stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(*existing));
            existing.reset();
        }
        // The record a new resource replaces: deleted once the new one stands.
        std::optional<std::size_t> replacing;
        if (existing) {
            auto& record = stack.resources[*existing];
            if (resources::requires_replacement(record, type, *properties)) {
                replacing = *existing;
            } else {
                record.deletion_policy = policy_text(definition, "DeletionPolicy");
                record.update_replace_policy = policy_text(definition, "UpdateReplacePolicy");
                const std::string key = attempt_key(stack, id);
                if (e.untouched.contains(key) && json_equal(record.properties, *properties)) {
                    if (auto r = restore_untouched(e, ctx, stack, *existing); !r) return r;
                    continue;
                }
                // A record whose last update failed part-way is applied again
                // even when its stored properties look current.
                bool unfinished = ends_with_failed(record.status) && e.attempted.contains(key);
                if (json_equal(record.properties, *properties) && !unfinished) continue;
                if (auto r = apply_resource(e, ctx, stack, *existing, *properties, true); !r) return r;
                continue;
            }
        }
        auto created = resources::create_resource(e.caller, ctx, stack.name, id, type, *properties, core::new_uuid_string());
        if (!created) {
            if (replacing) {
                if (auto r = record_failed_replacement(e, ctx, stack, *replacing, created.error()); !r) return r;
            } else if (auto r = record_failed_creation(e, ctx, stack, definition, id, type, created.error()); !r) {
                return r;
            }
            return core::fail(std::move(created.error()));
        }
        created->deletion_policy = policy_text(definition, "DeletionPolicy");
        created->update_replace_policy = policy_text(definition, "UpdateReplacePolicy");
        stack.resources.push_back(std::move(*created));
        if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
        if (auto r = apply_resource(e, ctx, stack, stack.resources.size() - 1, *properties, false); !r) return r;
        if (replacing) {
            std::string policy = stack.resources[*replacing].update_replace_policy;
            if (auto r = delete_resource_entry(e, ctx, stack, *replacing, policy); !r) return r;
        }
    }
    std::set<std::string> wanted(order->begin(), order->end());
    for (std::size_t i = stack.resources.size(); i-- > 0;) {
        if (wanted.contains(stack.resources[i].logical_id)) continue;
        std::string policy = stack.resources[i].deletion_policy;
        if (auto r = delete_resource_entry(e, ctx, stack, i, policy); !r) return r;
    }
    auto position = [&](const Resource& r) {
        auto it = std::find(order->begin(), order->end(), r.logical_id);
        return static_cast<std::size_t>(it - order->begin());
    };
    std::stable_sort(stack.resources.begin(), stack.resources.end(),
                     [&](const Resource& a, const Resource& b) { return position(a) < position(b); });
    auto outputs = compute_outputs(ctx, stack, *exports);
    if (!outputs) return core::fail(std::move(outputs.error()));
    if (auto ok = validate_stack_exports(e.db, ctx, stack, &*outputs); !ok) return ok;
    stack.outputs = std::move(*outputs);
    return {};
}

core::Result<void> finish_create(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                 const core::Result<void>& outcome, std::string_view on_failure) {
    if (outcome) return set_stack_status(e.db, ctx, stack, "CREATE_COMPLETE", std::nullopt);
    std::string reason = aws_error_text(outcome.error());
    if (on_failure == "DO_NOTHING") return set_stack_status(e.db, ctx, stack, "CREATE_FAILED", reason);
    const bool delete_mode = on_failure == "DELETE";
    if (auto r = set_stack_status(e.db, ctx, stack, delete_mode ? "DELETE_IN_PROGRESS" : "ROLLBACK_IN_PROGRESS", reason); !r)
        return r;
    auto deleted = delete_stack_resources_loop(e, ctx, stack, {}, false);
    if (deleted)
        return set_stack_status(e.db, ctx, stack, delete_mode ? "DELETE_COMPLETE" : "ROLLBACK_COMPLETE",
                                delete_mode ? std::nullopt : std::optional<std::string>(reason));
    return set_stack_status(e.db, ctx, stack, delete_mode ? "DELETE_FAILED" : "ROLLBACK_FAILED",
                            aws_error_text(deleted.error()));
}

core::Result<void> run_stack_update(Engine& e, const core::RequestContext& ctx, StackState& stack, bj::value tmpl,
                                    TextMap parameters, TextMap tags, bool rollback_disabled) {
    bj::value old_template = std::move(stack.template_);
    TextMap old_parameters = std::move(stack.parameters);
    TextMap old_tags = std::move(stack.tags);
    stack.template_ = std::move(tmpl);
    stack.parameters = std::move(parameters);
    stack.tags = std::move(tags);
    stack.updated = unix_now_secs();
    if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_IN_PROGRESS", std::nullopt); !r) return r;
    auto outcome = provision_resources(e, ctx, stack);
    if (outcome) return set_stack_status(e.db, ctx, stack, "UPDATE_COMPLETE", std::nullopt);
    std::string first = aws_error_text(outcome.error());
    if (rollback_disabled) return set_stack_status(e.db, ctx, stack, "UPDATE_FAILED", first);
    if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_IN_PROGRESS", first); !r) return r;
    stack.template_ = std::move(old_template);
    stack.parameters = std::move(old_parameters);
    stack.tags = std::move(old_tags);
    auto back = provision_resources(e, ctx, stack);
    if (back) return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_COMPLETE", first);
    return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_FAILED", aws_error_text(back.error()));
}

core::Result<void> delete_stack_resources_loop(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                               const std::vector<std::string>& retained, bool force) {
    while (!stack.resources.empty()) {
        std::size_t last = stack.resources.size() - 1;
        const auto& record = stack.resources[last];
        bool keep = std::find(retained.begin(), retained.end(), record.logical_id) != retained.end();
        std::string policy = keep ? "Retain" : record.deletion_policy;
        auto r = delete_resource_entry(e, ctx, stack, last, policy);
        if (r) continue;
        if (!force) return r;
        stack.resources.pop_back();
        if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    }
    return {};
}

core::Result<void> delete_resource_entry(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                         std::size_t index, std::string_view policy) {
    if (policy == "Retain") {
        stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(index));
        return save_stack(e.db, ctx, stack);
    }
    stack.resources[index].status = "DELETE_IN_PROGRESS";
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    const Resource& record = stack.resources[index];
    core::Result<void> outcome;
    if (never_created(record)) {
        // Nothing in any service to delete.
    } else if (record.resource_type == "AWS::CloudFormation::Stack") {
        auto found = find_stack(e.db, ctx, record.name);
        if (!found) return core::fail(std::move(found.error()));
        if (*found && stack_is_live(**found) && (*found)->parent_id == stack.id) {
            StackState& child = **found;
            outcome = validate_stack_exports(e.db, ctx, child, nullptr);
            if (outcome) {
                if (auto r = set_stack_status(e.db, ctx, child, "DELETE_IN_PROGRESS", std::nullopt); !r) return r;
                outcome = delete_stack_resources_loop(e, ctx, child, {}, false);
                if (outcome) {
                    child.outputs.clear();
                    if (auto r = set_stack_status(e.db, ctx, child, "DELETE_COMPLETE", std::nullopt); !r) return r;
                } else {
                    if (auto r = set_stack_status(e.db, ctx, child, "DELETE_FAILED", aws_error_text(outcome.error())); !r)
                        return r;
                }
            }
        }
    } else {
        outcome = resources::delete_resource(e.caller, ctx, record);
    }
    if (outcome) {
        e.attempted.erase(attempt_key(stack, record.logical_id));
        stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(index));
        return save_stack(e.db, ctx, stack);
    }
    stack.resources[index].status = "DELETE_FAILED";
    stack.resources[index].reason = aws_error_text(outcome.error());
    if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    return outcome;
}

// ---- Outputs and exports -------------------------------------------------

core::Result<TextMap> collect_account_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                              std::string_view exclude_id) {
    auto stacks = stack_store::read_live_stacks(db, ctx);
    if (!stacks) return core::fail(std::move(stacks.error()));
    TextMap out;
    for (const auto& s : *stacks) {
        if (s.id == exclude_id || !is_export_live(s)) continue;
        for (const auto& o : s.outputs) {
            if (!o.export_name) continue;
            if (!out.emplace(*o.export_name, o.value).second)
                return core::fail(validation_error(
                    fmt::format("Export name {} is already in use in this account and region", *o.export_name)));
        }
    }
    return out;
}

void collect_imported_exports(const bj::value& v, const templates::ResolveContext& rc, std::set<std::string>& out) {
    if (const auto* arr = v.if_array()) {
        for (const auto& item : *arr) collect_imported_exports(item, rc, out);
        return;
    }
    const auto* obj = v.if_object();
    if (!obj) return;
    if (const auto* arg = obj->if_contains("Fn::ImportValue")) {
        auto resolved = templates::resolve_intrinsic(rc, *arg);
        if (resolved) {
            auto name = templates::scalar_to_string(*resolved);
            if (name && !name->empty()) out.insert(std::move(*name));
        }
    }
    for (const auto& kv : *obj) collect_imported_exports(kv.value(), rc, out);
}

core::Result<void> validate_stack_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                          const StackState& stack, const std::vector<StoredOutput>* new_outputs) {
    // Neither a new export nor one that goes or changes: nothing to check
    // against the other stacks, which need not be read.
    auto keeps = [&](const StoredOutput& current) {
        if (!new_outputs) return false;
        for (const auto& o : *new_outputs)
            if (o.export_name == current.export_name && o.value == current.value) return true;
        return false;
    };
    bool exporting = new_outputs && std::any_of(new_outputs->begin(), new_outputs->end(),
                                                [](const StoredOutput& o) { return o.export_name.has_value(); });
    bool changing = std::any_of(stack.outputs.begin(), stack.outputs.end(),
                                [&](const StoredOutput& o) { return o.export_name && !keeps(o); });
    if (!exporting && !changing) return {};
    auto stacks = stack_store::read_live_stacks(db, ctx);
    if (!stacks) return core::fail(std::move(stacks.error()));
    std::map<std::string, std::string, std::less<>> others;
    for (const auto& s : *stacks) {
        if (s.id == stack.id || !is_export_live(s)) continue;
        for (const auto& o : s.outputs) {
            if (!o.export_name) continue;
            if (!others.emplace(*o.export_name, s.name).second)
                return core::fail(validation_error(
                    fmt::format("Export name {} is already in use in this account and region", *o.export_name)));
        }
    }
    std::set<std::string> mine;
    if (new_outputs) {
        for (const auto& o : *new_outputs) {
            if (!o.export_name) continue;
            if (o.export_name->empty()) return core::fail(validation_error("Export Name must not be empty"));
            if (!mine.insert(*o.export_name).second)
                return core::fail(validation_error(
                    fmt::format("Export name {} is used more than once by stack {}", *o.export_name, stack.name)));
            if (auto it = others.find(*o.export_name); it != others.end())
                return core::fail(validation_error(
                    fmt::format("Export name {} is already exported by stack {}", *o.export_name, it->second)));
        }
    }
    for (const auto& current : stack.outputs) {
        if (!current.export_name) continue;
        bool unchanged = false;
        if (new_outputs)
            for (const auto& o : *new_outputs)
                if (o.export_name == current.export_name && o.value == current.value) unchanged = true;
        if (unchanged) continue;
        for (const auto& s : *stacks) {
            if (s.id == stack.id || s.status == "DELETE_COMPLETE" || s.status == "ROLLBACK_COMPLETE" ||
                s.status == "REVIEW_IN_PROGRESS")
                continue;
            templates::ResolveContext rc{ctx, s.name, s.id, s.parameters, s.resources, conditions_of(s), TextMap{}};
            std::set<std::string> imported;
            collect_imported_exports(s.template_, rc, imported);
            if (imported.contains(*current.export_name))
                return core::fail(validation_error(fmt::format(
                    "Export {} cannot be modified or removed because stack {} imports it", *current.export_name, s.name)));
        }
    }
    return {};
}

core::Result<ExportPage> list_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                      const std::optional<std::string>& next_token) {
    auto stacks = stack_store::read_live_stacks(db, ctx);
    if (!stacks) return core::fail(std::move(stacks.error()));
    std::vector<ExportRow> rows;
    for (const auto& s : *stacks) {
        if (!is_export_live(s)) continue;
        for (const auto& o : s.outputs)
            if (o.export_name) rows.push_back({s.id, *o.export_name, o.value});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const ExportRow& a, const ExportRow& b) { return a.name < b.name; });
    auto page = page_of(next_token, rows.size(), 100);
    if (!page) return core::fail(std::move(page.error()));
    ExportPage out;
    out.exports.assign(rows.begin() + static_cast<std::ptrdiff_t>(page->begin),
                       rows.begin() + static_cast<std::ptrdiff_t>(page->end));
    out.next_token = page->next_token;
    return out;
}

}  // namespace velk::cloudformation
