// Provisioning a stack's template, step by step.
#include "services/cloudformation/engine.h"

#include "core/freeing_scope.h"
#include "core/store.h"
#include "services/cloudformation/resources.h"
#include "services/cloudformation/stack.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velk::cloudformation {

namespace {

bool stopped(const Engine& e) { return e.stopping && e.stopping->load(); }

// Held around what concerns other stacks than the engine's own.
std::unique_lock<std::mutex> hold_catalog(Engine& e) {
    return e.catalog ? std::unique_lock(*e.catalog) : std::unique_lock<std::mutex>();
}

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
                                                        const TextMap& exports, templates::StackBudget& budget) {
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
        auto resolved =
            VELK_TRY(templates::resolve_bounded(rc, *value, fmt::format("the Value of output {}", key), budget));
        auto text = VELK_TRY(templates::scalar_to_string(resolved));
        StoredOutput o;
        o.key = key;
        o.value = std::move(text);
        if (const auto* d = member(def, "Description"); d && d->is_string()) o.description = std::string(d->get_string());
        if (const auto* ex = member(def, "Export")) {
            const auto* name = member(*ex, "Name");
            if (!name) return core::fail(validation_error("Export requires Name"));
            auto resolved_name = VELK_TRY(
                templates::resolve_bounded(rc, *name, fmt::format("the Export Name of output {}", key), budget));
            auto name_text = VELK_TRY(templates::scalar_to_string(resolved_name));
            o.export_name = std::move(name_text);
        }
        out.push_back(std::move(o));
    }
    return out;
}

core::Result<void> update_one_stack(Engine& e, const core::RequestContext& ctx, StackState& stack, bj::value tmpl,
                                   TextMap parameters, TextMap tags, bool rollback_disabled, bool nested);
core::Result<void> roll_back_child(Engine& e, const core::RequestContext& ctx, DeferredChild before,
                                   const std::string& reason);

// The nested-stack work of one record.
core::Result<void> apply_nested(Engine& e, const core::RequestContext& ctx, StackState& parent, Resource& record,
                                const bj::value& properties, bool is_update) {
    const std::string child_name = record.name;
    // The parent rolls back a child this operation updated by taking it back
    // to what it had, not to what the old TemplateURL holds now: its
    // originals are still set aside and come back untouched.
    if (is_update && parent.status == "UPDATE_ROLLBACK_IN_PROGRESS") {
        auto it = std::find_if(e.deferred.begin(), e.deferred.end(),
                               [&](const DeferredChild& d) { return d.stack_id == record.physical_id; });
        if (it != e.deferred.end()) {
            DeferredChild before = std::move(*it);
            e.deferred.erase(it);
            return roll_back_child(e, ctx, std::move(before), parent.reason.value_or(""));
        }
    }
    VELK_TRY(resources::check_requirements(record.resource_type, properties));
    const auto* url = member(properties, "TemplateURL");
    auto text = VELK_TRY(resources::fetch_template_url(e.caller, ctx, url->get_string()));
    auto tmpl = VELK_TRY(templates::parse_template(text));
    std::vector<ParameterInput> params;
    if (const auto* p = member(properties, "Parameters")) {
        const auto* obj = p->if_object();
        if (!obj) return core::fail(validation_error("Nested stack Parameters must be an object"));
        std::vector<std::string> keys;
        for (const auto& kv : *obj) keys.emplace_back(kv.key());
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) {
            auto v = VELK_TRY(templates::scalar_to_string(obj->at(k)));
            params.push_back({k, std::move(v), std::nullopt});
        }
    }
    auto tags = VELK_TRY(resources::read_tags(properties));
    int depth = parent.nesting_depth + 1;
    if (depth > kMaxNestingDepth)
        return core::fail(validation_error(fmt::format("Nested stack depth exceeds {}", kMaxNestingDepth)));
    // A new child claims its name: the check and its first save are one step
    // for every other operation of the account.
    auto claim = hold_catalog(e);
    auto found = VELK_TRY(find_stack(e.db, ctx, child_name));
    std::optional<StackState> live;
    if (found && stack_is_live(*found)) live = std::move(*found);
    if (live && !is_update)
        return core::fail(validation_error(fmt::format("Nested stack name {} is already in use", child_name)));
    if (live) claim = {};
    if (!live) {
        auto values = VELK_TRY(parse_stack_parameters(tmpl, params, nullptr));
        StackState child;
        child.name = child_name;
        child.id = new_stack_id(ctx, child_name);
        child.status = "CREATE_IN_PROGRESS";
        child.created = unix_now_secs();
        child.on_failure = default_on_failure();
        child.parent_id = parent.id;
        child.root_id = parent.root_id ? *parent.root_id : parent.id;
        child.nesting_depth = static_cast<std::uint8_t>(std::min(depth, 255));
        child.template_ = std::move(tmpl);
        child.parameters = std::move(values);
        child.tags = std::move(tags);
        if (auto saved = save_stack(e.db, ctx, child); !saved) return saved;
        claim = {};
        auto outcome = provision_resources(e, ctx, child);
        if (auto done = finish_create(e, ctx, child, outcome, "ROLLBACK"); !done) return done;
        if (child.status != "CREATE_COMPLETE")
            return core::fail(validation_error(fmt::format("Nested stack creation failed: {}", child.status)));
        return {};
    }
    if (live->parent_id != parent.id)
        return core::fail(validation_error(fmt::format("Nested stack name {} is already in use", child_name)));
    auto values = VELK_TRY(parse_stack_parameters(tmpl, params, &live->parameters));
    if (json_equal(live->template_, tmpl) && live->parameters == values && live->tags == tags) return {};
    auto done = update_one_stack(e, ctx, *live, std::move(tmpl), std::move(values), std::move(tags), false, true);
    if (!done) return done;
    if (live->status != "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS")
        return core::fail(validation_error(fmt::format("Nested stack update failed: {}", live->status)));
    return {};
}

}  // namespace

std::string aws_error_text(const core::AwsError& e) { return e.code + ": " + e.message; }

core::AwsError stopping_error() {
    return core::AwsError::receiver(503, "ServiceUnavailable",
                                    "velk is shutting down; the stack operation is finished when the server starts again");
}

bool is_stopping_error(const core::AwsError& e) { return e.status == 503 && e.code == "ServiceUnavailable"; }


core::Result<void> apply_resource(Engine& e, const core::RequestContext& ctx, StackState& stack, std::size_t index,
                                  const bj::value& properties, bool is_update) {
    const std::string word = is_update ? "UPDATE" : "CREATE";
    {
        auto& r = stack.resources[index];
        r.status = word + "_IN_PROGRESS";
        r.reason.reset();
        if (is_update && !resources::is_nested_stack(r.resource_type)) r.updating_to = properties;
    }
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    Resource& record = stack.resources[index];
    record.updating_to.reset();
    const std::string key = attempt_key(stack, record.logical_id);
    core::Result<void> outcome;
    bj::value reached;
    if (resources::is_nested_stack(record.resource_type)) {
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
                                             baseline, &reached);
    }
    if (outcome) {
        record.properties = properties;
        record.status = word + "_COMPLETE";
        record.reason.reset();
        e.attempted.erase(key);
    } else {
        record.status = word + "_FAILED";
        record.reason = aws_error_text(outcome.error());
        // A rollback works from the stored properties, which a failed update
        // leaves as they were. When the calls that did succeed changed
        // something, the rollback compares with what they reached, so that
        // it undoes exactly that; when none did, the resource is as it was
        // and is not called again.
        if (is_update && !resources::is_nested_stack(record.resource_type)) {
            if (reached.is_null() || json_equal(reached, record.properties)) {
                e.attempted.erase(key);
                e.untouched.insert(key);
            } else {
                e.attempted.insert_or_assign(key, std::move(reached));
            }
        }
    }
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    return outcome;
}

namespace {

// The record of a resource whose creating call failed: no service holds it.
bool never_created(const Resource& r) { return r.physical_id.empty() && r.name.empty(); }

// The physical id of an intent's resource when its service has it; none
// when it does not, which makes the record stand for nothing.
core::Result<void> settle_intent(Engine& e, const core::RequestContext& ctx, Resource& r) {
    auto found = VELK_TRY(resources::physical_id_by_name(e.caller, ctx, r.resource_type, r.name));
    if (found)
        r.physical_id = std::move(*found);
    else
        r.name.clear();
    return {};
}

// Records what is about to be made before the call that makes it, so that a
// server stopped during the call (kill -9) finds the record at its next
// start and deletes what the call made (recover_stack). The record is taken
// out of the document again before this returns: the caller records the
// outcome as it always has, and its next save replaces the intent.
core::Result<Resource> create_recorded(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                       const bj::value& definition, std::string_view logical_id,
                                       std::string_view type, const bj::value& properties, bool& called) {
    called = false;
    const std::string uuid = core::new_uuid_string();
    if (stopped(e)) return core::fail(stopping_error());
    auto name = resources::resource_name(stack.name, logical_id, type, properties, uuid);
    // A name already taken gets no record before the call, which refuses it:
    // a restart's recovery deletes what such a record names, and this one
    // would name a resource the stack never made.
    if (name && !resources::explicit_name_taken(e.caller, ctx, type, properties, *name)) {
        Resource intent;
        intent.logical_id = std::string(logical_id);
        intent.resource_type = std::string(type);
        intent.name = std::move(*name);
        intent.properties = properties;
        intent.deletion_policy = policy_text(definition, "DeletionPolicy");
        intent.update_replace_policy = policy_text(definition, "UpdateReplacePolicy");
        intent.status = "CREATE_IN_PROGRESS";
        stack.resources.push_back(std::move(intent));
        auto saved = save_step(e.db, ctx, stack);
        stack.resources.pop_back();
        if (!saved) return core::fail(std::move(saved.error()));
    }
    called = true;
    return resources::create_resource(e.caller, ctx, stack.name, logical_id, type, properties, uuid);
}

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
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    auto& record = stack.resources.back();
    record.status = "CREATE_FAILED";
    record.reason = aws_error_text(error);
    return save_step(e.db, ctx, stack);
}

// The replacement could not be created: the old resource stays, untouched,
// and its record shows the failed update.
core::Result<void> record_failed_replacement(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                             std::size_t index, const core::AwsError& error) {
    auto& record = stack.resources[index];
    record.status = "UPDATE_IN_PROGRESS";
    record.reason.reset();
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    auto& again = stack.resources[index];
    again.status = "UPDATE_FAILED";
    again.reason = aws_error_text(error);
    e.untouched.insert(attempt_key(stack, again.logical_id));
    return save_step(e.db, ctx, stack);
}

core::Result<void> restore_untouched(Engine& e, const core::RequestContext& ctx, StackState& stack, std::size_t index) {
    auto& record = stack.resources[index];
    record.status = "UPDATE_IN_PROGRESS";
    record.reason.reset();
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    stack.resources[index].status = "UPDATE_COMPLETE";
    e.untouched.erase(attempt_key(stack, stack.resources[index].logical_id));
    return save_step(e.db, ctx, stack);
}

// The last resource set aside under `logical_id` that the template's
// `type` and `properties` fit without a replacement.
std::optional<std::size_t> set_aside_fitting(const StackState& stack, std::string_view logical_id,
                                             std::string_view type, const bj::value& properties) {
    for (std::size_t i = stack.pending_deletion.size(); i-- > 0;) {
        const auto& r = stack.pending_deletion[i];
        if (r.logical_id == logical_id && !never_created(r) && !resources::requires_replacement(r, type, properties))
            return i;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// No record (an index that is none; GCC 12 misreads an optional index here
// as used uninitialised).
constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

// The first record of logical id `id`, or kNoRecord.
std::size_t record_index(const StackState& stack, std::string_view id) {
    for (std::size_t i = 0; i < stack.resources.size(); ++i)
        if (stack.resources[i].logical_id == id) return i;
    return kNoRecord;
}

}  // namespace

core::Result<void> provision_resources(Engine& e, const core::RequestContext& ctx, StackState& stack) {
    // Only an import reads the exports map: a template without one skips it.
    core::Result<TextMap> exports = TextMap{};
    if (mentions_import(stack.template_)) {
        auto held = hold_catalog(e);
        exports = exports_imported_by(e.db, ctx, stack);
    }
    if (!exports) return core::fail(std::move(exports.error()));
    auto order = VELK_TRY(templates::resource_order(stack.template_));
    const auto& declared = stack.template_.at("Resources").get_object();
    templates::StackBudget budget;
    for (const auto& id : order) {
        if (stopped(e)) return core::fail(stopping_error());
        const auto& definition = declared.at(id);
        const auto* type_value = member(definition, "Type");
        std::string type = type_value && type_value->is_string() ? std::string(type_value->get_string()) : "";
        auto properties = resolve_resource_properties(stack, ctx, id, definition, *exports, budget);
        if (!properties && templates::passes_bound(properties.error())) {
            // The resource fails, as one whose call was refused: its own
            // events say why.
            std::size_t at = record_index(stack, id);
            if (at != kNoRecord && never_created(stack.resources[at])) {
                stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(at));
                at = kNoRecord;
            }
            if (at != kNoRecord) {
                if (auto r = record_failed_replacement(e, ctx, stack, at, properties.error()); !r) return r;
            } else if (auto r = record_failed_creation(e, ctx, stack, definition, id, type, properties.error()); !r) {
                return r;
            }
        }
        if (!properties) return core::fail(std::move(properties.error()));
        std::size_t existing = record_index(stack, id);
        // A record whose creation failed stands for nothing in its service:
        // it is created afresh, in its place.
        if (existing != kNoRecord && never_created(stack.resources[existing])) {
            stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(existing));
            existing = kNoRecord;
        }
        // A resource this update set aside that fits the template again comes
        // back: a rollback keeps the original, untouched, and sets aside the
        // replacement the failed update made, for the cleanup step.
        if (auto back = set_aside_fitting(stack, id, type, *properties)) {
            bool current_fits = existing != kNoRecord && !never_created(stack.resources[existing]) &&
                                !resources::requires_replacement(stack.resources[existing], type, *properties);
            if (!current_fits) {
                Resource original = std::move(stack.pending_deletion[*back]);
                stack.pending_deletion.erase(stack.pending_deletion.begin() + static_cast<std::ptrdiff_t>(*back));
                if (existing != kNoRecord) {
                    Resource replacement = std::move(stack.resources[existing]);
                    replacement.deletion_policy = default_deletion_policy();
                    stack.pending_deletion.push_back(std::move(replacement));
                    stack.resources[existing] = std::move(original);
                } else {
                    stack.resources.push_back(std::move(original));
                    existing = stack.resources.size() - 1;
                }
                const std::string key = attempt_key(stack, id);
                e.attempted.erase(key);
                e.untouched.insert(key);
            }
        }
        // The record a new resource replaces: set aside once the new one stands.
        std::optional<std::size_t> replacing;
        if (existing != kNoRecord) {
            auto& record = stack.resources[existing];
            if (resources::requires_replacement(record, type, *properties)) {
                replacing = existing;
            } else {
                record.deletion_policy = policy_text(definition, "DeletionPolicy");
                record.update_replace_policy = policy_text(definition, "UpdateReplacePolicy");
                const std::string key = attempt_key(stack, id);
                if (e.untouched.contains(key) && json_equal(record.properties, *properties)) {
                    if (auto r = restore_untouched(e, ctx, stack, existing); !r) return r;
                    continue;
                }
                // A record whose last update failed part-way is applied again
                // even when its stored properties look current.
                bool unfinished = ends_with_failed(record.status) && e.attempted.contains(key);
                if (json_equal(record.properties, *properties) && !unfinished) continue;
                if (auto r = apply_resource(e, ctx, stack, existing, *properties, true); !r) return r;
                continue;
            }
        }
        bool called = false;
        auto created = create_recorded(e, ctx, stack, definition, id, type, *properties, called);
        if (!created && !called) {
            // Stopped, or the intent could not be stored: nothing was called.
            return core::fail(std::move(created.error()));
        }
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
        // The replaced resource keeps its data until the whole update has
        // succeeded: the cleanup step deletes it (by its UpdateReplacePolicy),
        // and a rollback takes it back.
        if (replacing) {
            Resource original = std::move(stack.resources[*replacing]);
            stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(*replacing));
            original.deletion_policy = original.update_replace_policy;
            stack.pending_deletion.push_back(std::move(original));
        }
        stack.resources.push_back(std::move(*created));
        // apply_resource's first save records it.
        if (auto r = apply_resource(e, ctx, stack, stack.resources.size() - 1, *properties, false); !r) return r;
    }
    // Resources the template no longer has are set aside too, in stack
    // order, so that the cleanup step deletes the last first.
    std::set<std::string> wanted(order.begin(), order.end());
    std::vector<Resource> dropped;
    for (std::size_t i = 0; i < stack.resources.size();) {
        if (wanted.contains(stack.resources[i].logical_id)) {
            ++i;
            continue;
        }
        dropped.push_back(std::move(stack.resources[i]));
        stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!dropped.empty()) {
        for (auto& r : dropped) stack.pending_deletion.push_back(std::move(r));
        if (auto saved = save_stack(e.db, ctx, stack); !saved) return saved;
    }
    auto position = [&](const Resource& r) {
        auto it = std::find(order.begin(), order.end(), r.logical_id);
        return static_cast<std::size_t>(it - order.begin());
    };
    std::stable_sort(stack.resources.begin(), stack.resources.end(),
                     [&](const Resource& a, const Resource& b) { return position(a) < position(b); });
    auto outputs = VELK_TRY(compute_outputs(ctx, stack, *exports, budget));
    // Exports are checked against the other stacks and published (saved) in
    // one step, so that two stacks never both take a name.
    auto held = hold_catalog(e);
    if (auto ok = validate_stack_exports(e.db, ctx, stack, &outputs); !ok) return ok;
    const bool exported = std::any_of(stack.outputs.begin(), stack.outputs.end(),
                                      [](const StoredOutput& o) { return o.export_name.has_value(); });
    bool changed = stack.outputs.size() != outputs.size();
    for (std::size_t i = 0; !changed && i < outputs.size(); ++i)
        changed = stack.outputs[i].export_name != outputs[i].export_name || stack.outputs[i].value != outputs[i].value;
    const bool exporting =
        std::any_of(outputs.begin(), outputs.end(), [](const StoredOutput& o) { return o.export_name.has_value(); });
    stack.outputs = std::move(outputs);
    if (changed && (exporting || exported) && e.catalog) return save_stack(e.db, ctx, stack);
    return {};
}

core::Result<core::Result<void>> delete_physical(Engine& e, const core::RequestContext& ctx, const StackState& stack,
                                                 const Resource& record);

// Deletes the resources an update set aside, last first. With `keep_going`
// (the cleanup after an update, which has succeeded whatever happens here)
// a failed deletion is recorded on its resource, which is then let go;
// otherwise it ends the deletion, unless `force`. A nested stack whose
// deletion failed (another stack imports one of its exports) is never let
// go: it names this stack as its parent, so it stays this stack's, listed,
// tried again by the next cleanup, and deleted with this stack (whose
// deletion fails while it cannot go, as the nested stack's own would).
core::Result<void> delete_set_aside(Engine& e, const core::RequestContext& ctx, StackState& stack, bool keep_going,
                                    bool force) {
    auto drop = [&](std::size_t at) {
        stack.pending_deletion.erase(stack.pending_deletion.begin() + static_cast<std::ptrdiff_t>(at));
        return save_step(e.db, ctx, stack);
    };
    // Those past `left` are nested stacks kept after a failed deletion.
    for (std::size_t left = stack.pending_deletion.size(); left-- > 0;) {
        auto& record = stack.pending_deletion[left];
        if (record.deletion_policy == "Retain") {
            if (auto saved = drop(left); !saved) return saved;
            continue;
        }
        record.status = "DELETE_IN_PROGRESS";
        record.reason.reset();
        if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
        auto attempt = VELK_TRY(delete_physical(e, ctx, stack, stack.pending_deletion[left]));
        if (!attempt) {
            auto& failed = stack.pending_deletion[left];
            failed.status = "DELETE_FAILED";
            failed.reason = aws_error_text(attempt.error());
            if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
            if (!keep_going && !force) return attempt;
            if (keep_going && resources::is_nested_stack(failed.resource_type)) continue;
        }
        if (auto saved = drop(left); !saved) return saved;
    }
    return {};
}

core::Result<void> finish_create(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                 const core::Result<void>& outcome, std::string_view on_failure) {
    if (outcome) return set_stack_status(e.db, ctx, stack, "CREATE_COMPLETE", std::nullopt);
    // Stopped: the stack stays as it is, for the next start to finish.
    if (is_stopping_error(outcome.error())) return outcome;
    // A rollback or deletion only takes away; it runs also when the disk is
    // full (the store's reserve), which may be why the creation failed.
    core::store::FreeingScope freeing;
    std::string reason = aws_error_text(outcome.error());
    if (on_failure == "DO_NOTHING") return set_stack_status(e.db, ctx, stack, "CREATE_FAILED", reason);
    const bool delete_mode = on_failure == "DELETE";
    if (auto r = set_stack_status(e.db, ctx, stack, delete_mode ? "DELETE_IN_PROGRESS" : "ROLLBACK_IN_PROGRESS", reason); !r)
        return r;
    auto deleted = delete_stack_resources_loop(e, ctx, stack, {}, false);
    if (!deleted && is_stopping_error(deleted.error())) return deleted;
    if (deleted)
        return set_stack_status(e.db, ctx, stack, delete_mode ? "DELETE_COMPLETE" : "ROLLBACK_COMPLETE",
                                delete_mode ? std::nullopt : std::optional<std::string>(reason));
    return set_stack_status(e.db, ctx, stack, delete_mode ? "DELETE_FAILED" : "ROLLBACK_FAILED",
                            aws_error_text(deleted.error()));
}

namespace {

// Takes `stack` back to what it had before a failed update, whose failure
// `first` tells; the cleanup step then deletes what the update made. The
// nested stacks of `stack` that this operation updated and the rollback did
// not reach (it failed before them) are taken back too, never left waiting
// for a cleanup that would delete their originals.
core::Result<void> roll_back_update(Engine& e, const core::RequestContext& ctx, StackState& stack, DeferredChild before,
                                    const std::string& first) {
    if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_IN_PROGRESS", first); !r) return r;
    stack.template_ = std::move(before.template_);
    stack.parameters = std::move(before.parameters);
    stack.tags = std::move(before.tags);
    auto back = provision_resources(e, ctx, stack);
    if (!back && is_stopping_error(back.error())) return back;
    for (;;) {
        auto it = std::find_if(e.deferred.rbegin(), e.deferred.rend(),
                               [&](const DeferredChild& d) { return d.parent_id == stack.id; });
        if (it == e.deferred.rend()) break;
        DeferredChild child = std::move(*it);
        e.deferred.erase(std::next(it).base());
        auto r = roll_back_child(e, ctx, std::move(child), first);
        if (back && !r) back = std::move(r);
    }
    if (back) {
        if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS", std::nullopt); !r)
            return r;
        if (auto r = delete_set_aside(e, ctx, stack, true, false); !r) return r;
        return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_COMPLETE", first);
    }
    return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_FAILED", aws_error_text(back.error()));
}

core::Result<void> roll_back_child(Engine& e, const core::RequestContext& ctx, DeferredChild before,
                                   const std::string& reason) {
    auto found = VELK_TRY(find_stack(e.db, ctx, before.stack_id));
    if (!found || found->status != "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS") return {};
    StackState& child = *found;
    if (auto r = roll_back_update(e, ctx, child, std::move(before), reason); !r) return r;
    if (child.status != "UPDATE_ROLLBACK_COMPLETE")
        return core::fail(validation_error(fmt::format("Nested stack update failed: {}", child.status)));
    return {};
}

// The cleanup step of every nested stack this operation updated, run by the
// root stack once nothing can take them back any more.
core::Result<void> clean_up_children(Engine& e, const core::RequestContext& ctx) {
    for (auto& d : std::exchange(e.deferred, {})) {
        auto found = VELK_TRY(find_stack(e.db, ctx, d.stack_id));
        if (!found || found->status != "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS") continue;
        StackState& child = *found;
        if (auto r = delete_set_aside(e, ctx, child, true, false); !r) return r;
        if (auto r = set_stack_status(e.db, ctx, child, "UPDATE_COMPLETE", std::nullopt); !r) return r;
    }
    return {};
}

// A nested stack's (`nested`) update leaves its cleanup to the root stack of
// the operation: until the root's update has succeeded, an enclosing stack
// may still fail and roll it back, and the originals it replaced must then
// still be there.
core::Result<void> update_one_stack(Engine& e, const core::RequestContext& ctx, StackState& stack, bj::value tmpl,
                                   TextMap parameters, TextMap tags, bool rollback_disabled, bool nested) {
    DeferredChild before{stack.id, stack.parent_id.value_or(""), std::move(stack.template_),
                         std::move(stack.parameters), std::move(stack.tags)};
    stack.template_ = std::move(tmpl);
    stack.parameters = std::move(parameters);
    stack.tags = std::move(tags);
    stack.updated = unix_now_secs();
    // What a restart needs to roll the update back.
    stack.unfinished = UnfinishedOperation{before.template_, before.parameters, before.tags, {}, false};
    if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_IN_PROGRESS", std::nullopt); !r) return r;
    auto outcome = provision_resources(e, ctx, stack);
    if (outcome) {
        if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", std::nullopt); !r) return r;
        if (nested) {
            e.deferred.push_back(std::move(before));
            return {};
        }
        if (auto r = clean_up_children(e, ctx); !r) return r;
        if (auto r = delete_set_aside(e, ctx, stack, true, false); !r) return r;
        return set_stack_status(e.db, ctx, stack, "UPDATE_COMPLETE", std::nullopt);
    }
    if (is_stopping_error(outcome.error())) return outcome;
    core::store::FreeingScope freeing;
    std::string first = aws_error_text(outcome.error());
    if (rollback_disabled) {
        // The update stands, so do those of the nested stacks it made.
        if (!nested)
            if (auto r = clean_up_children(e, ctx); !r) return r;
        return set_stack_status(e.db, ctx, stack, "UPDATE_FAILED", first);
    }
    return roll_back_update(e, ctx, stack, std::move(before), first);
}

}  // namespace

core::Result<void> run_stack_update(Engine& e, const core::RequestContext& ctx, StackState& stack, bj::value tmpl,
                                    TextMap parameters, TextMap tags, bool rollback_disabled) {
    return update_one_stack(e, ctx, stack, std::move(tmpl), std::move(parameters), std::move(tags), rollback_disabled,
                            false);
}

core::Result<void> delete_stack_resources_loop(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                               const std::vector<std::string>& retained, bool force) {
    while (!stack.resources.empty()) {
        if (stopped(e)) return core::fail(stopping_error());
        std::size_t last = stack.resources.size() - 1;
        const auto& record = stack.resources[last];
        bool keep = std::find(retained.begin(), retained.end(), record.logical_id) != retained.end();
        std::string policy = keep ? "Retain" : record.deletion_policy;
        auto r = delete_resource_entry(e, ctx, stack, last, policy);
        if (r) continue;
        if (!force || is_stopping_error(r.error())) return r;
        stack.resources.pop_back();
        if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    }
    // What an update that ended without its cleanup step still holds.
    return delete_set_aside(e, ctx, stack, false, force);
}

core::Result<void> delete_resource_entry(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                         std::size_t index, std::string_view policy) {
    auto removed = [&]() {
        stack.resources.erase(stack.resources.begin() + static_cast<std::ptrdiff_t>(index));
        return save_step(e.db, ctx, stack);
    };
    if (policy == "Retain") return removed();
    stack.resources[index].status = "DELETE_IN_PROGRESS";
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    if (is_intent(stack.resources[index]) && !resources::is_nested_stack(stack.resources[index].resource_type))
        if (auto settled = settle_intent(e, ctx, stack.resources[index]); !settled) {
            stack.resources[index].status = "DELETE_FAILED";
            stack.resources[index].reason = aws_error_text(settled.error());
            if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
            return settled;
        }
    const Resource& record = stack.resources[index];
    core::Result<void> outcome = VELK_TRY(delete_physical(e, ctx, stack, record));
    if (outcome) {
        e.attempted.erase(attempt_key(stack, record.logical_id));
        return removed();
    }
    stack.resources[index].status = "DELETE_FAILED";
    stack.resources[index].reason = aws_error_text(outcome.error());
    if (auto saved = save_step(e.db, ctx, stack); !saved) return saved;
    return outcome;
}

// Deletes what `record` stands for in its service, or its nested stack.
// The outer error is a store error; the inner one the deletion's own.
core::Result<core::Result<void>> delete_physical(Engine& e, const core::RequestContext& ctx, const StackState& stack,
                                                 const Resource& record) {
    core::Result<void> outcome;
    if (never_created(record)) {
        // Nothing in any service to delete.
    } else if (resources::is_nested_stack(record.resource_type)) {
        auto found = VELK_TRY(find_stack(e.db, ctx, record.name));
        if (found && stack_is_live(*found) && found->parent_id == stack.id) {
            StackState& child = *found;
            auto held = hold_catalog(e);
            outcome = validate_stack_exports(e.db, ctx, child, nullptr);
            if (outcome) {
                if (auto r = set_stack_status(e.db, ctx, child, "DELETE_IN_PROGRESS", std::nullopt); !r) return r;
                held = {};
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
    return outcome;
}

// ---- Recovery at start-up ------------------------------------------------

namespace {

constexpr std::string_view kInterrupted = "The server stopped before the stack operation ended";

// Deletes what the records at `indexes` stand for, last first, and removes
// the records; a deletion that fails keeps its record (DELETE_FAILED).
core::Result<void> delete_records(Engine& e, const core::RequestContext& ctx, StackState& stack,
                                  std::vector<std::size_t> indexes) {
    std::sort(indexes.begin(), indexes.end());
    core::Result<void> result;
    for (std::size_t n = indexes.size(); n-- > 0;) {
        auto r = delete_resource_entry(e, ctx, stack, indexes[n], "Delete");
        if (!r && result) result = std::move(r);
    }
    return result;
}

// The records the interrupted step was making: saved before their call, the
// call's outcome unknown.
std::vector<std::size_t> intents_of(const StackState& stack) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < stack.resources.size(); ++i)
        if (is_intent(stack.resources[i]) && stack.resources[i].status == "CREATE_IN_PROGRESS") out.push_back(i);
    return out;
}

// Of the records sharing a logical id, every one but the first (`keep_first`)
// or every one but the last: the replacements an interrupted update made, or
// the resources a finished update replaced.
std::vector<std::size_t> duplicates_of(const StackState& stack, bool keep_first) {
    std::vector<std::size_t> out;
    std::map<std::string_view, std::vector<std::size_t>> by_id;
    for (std::size_t i = 0; i < stack.resources.size(); ++i) by_id[stack.resources[i].logical_id].push_back(i);
    for (const auto& [id, at] : by_id) {
        if (at.size() < 2) continue;
        if (keep_first) out.insert(out.end(), at.begin() + 1, at.end());
        else out.insert(out.end(), at.begin(), at.end() - 1);
    }
    return out;
}

core::Result<void> finish_deletion(Engine& e, const core::RequestContext& ctx, StackState& stack) {
    std::vector<std::string> retain;
    bool force = false;
    if (stack.unfinished) {
        retain = stack.unfinished->retain;
        force = stack.unfinished->force;
    }
    auto deleted = delete_stack_resources_loop(e, ctx, stack, retain, force);
    if (deleted) {
        stack.outputs.clear();
        return set_stack_status(e.db, ctx, stack, "DELETE_COMPLETE", std::nullopt);
    }
    return set_stack_status(e.db, ctx, stack, "DELETE_FAILED", aws_error_text(deleted.error()));
}

}  // namespace

core::Result<void> recover_stack(Engine& e, const core::RequestContext& ctx, StackState& stack, std::string_view why) {
    const std::string because = why.empty() ? std::string(kInterrupted) : std::string(why);
    const std::string interrupted = fmt::format("InternalFailure: {}", because);
    // Recovery only finishes what was running: it takes nothing new, so it
    // also runs on a full disk.
    core::store::FreeingScope freeing;
    std::string status = stack.status;
    // A nested stack's cleanup waits for its root's: until the root's update
    // had succeeded, the root could still fail and need this stack's
    // originals back. A root stopped short of its own cleanup rolls back, so
    // this stack does too (from the template it kept for a restart).
    if (status == "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS" && stack.root_id && *stack.root_id != stack.id) {
        auto root = VELK_TRY(find_stack(e.db, ctx, *stack.root_id));
        if (root && root->status != "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS" && stack.unfinished)
            status = "UPDATE_IN_PROGRESS";
    }
    if (status == "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS") {
        // The update itself succeeded: go on deleting what it replaced or
        // no longer declares.
        if (auto r = delete_records(e, ctx, stack, intents_of(stack)); !r) return r;
        if (auto r = delete_set_aside(e, ctx, stack, true, false); !r) return r;
        return set_stack_status(e.db, ctx, stack, "UPDATE_COMPLETE", std::nullopt);
    }
    if (status == "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS") {
        // The rollback itself succeeded: go on deleting the replacements the
        // failed update made.
        if (auto r = delete_records(e, ctx, stack, intents_of(stack)); !r) return r;
        if (auto r = delete_set_aside(e, ctx, stack, true, false); !r) return r;
        return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_COMPLETE", stack.reason);
    }
    if (status == "DELETE_IN_PROGRESS") {
        if (auto r = set_stack_status(e.db, ctx, stack, status, interrupted); !r) return r;
        return finish_deletion(e, ctx, stack);
    }
    if (status == "CREATE_IN_PROGRESS") {
        // As if the step running had failed: DO_NOTHING keeps what was
        // finished, and only what the interrupted step made goes.
        if (stack.on_failure == "DO_NOTHING")
            if (auto r = delete_records(e, ctx, stack, intents_of(stack)); !r) return r;
        return finish_create(e, ctx, stack, core::fail(internal_failure(because)), stack.on_failure);
    }
    if (status == "ROLLBACK_IN_PROGRESS") {
        auto deleted = delete_stack_resources_loop(e, ctx, stack, {}, false);
        if (deleted) return set_stack_status(e.db, ctx, stack, "ROLLBACK_COMPLETE", stack.reason);
        return set_stack_status(e.db, ctx, stack, "ROLLBACK_FAILED", aws_error_text(deleted.error()));
    }
    if (status == "UPDATE_IN_PROGRESS" || status == "UPDATE_ROLLBACK_IN_PROGRESS") {
        // Roll back to what the stack had before the update: first take away
        // what the interrupted step made and the replacements it created.
        std::optional<std::string> first = status == "UPDATE_ROLLBACK_IN_PROGRESS" ? stack.reason : std::nullopt;
        if (!first) first = interrupted;
        if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_IN_PROGRESS", first); !r) return r;
        if (auto r = delete_records(e, ctx, stack, intents_of(stack)); !r)
            return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_FAILED", aws_error_text(r.error()));
        if (auto r = delete_records(e, ctx, stack, duplicates_of(stack, true)); !r)
            return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_FAILED", aws_error_text(r.error()));
        if (stack.unfinished) {
            stack.template_ = stack.unfinished->template_;
            stack.parameters = stack.unfinished->parameters;
            stack.tags = stack.unfinished->tags;
        }
        // A record whose update call was under way is applied again, against
        // what the call was sending: the resource may have taken any of it.
        for (auto& r : stack.resources)
            if (r.status == "UPDATE_IN_PROGRESS") {
                r.status = "UPDATE_FAILED";
                r.reason = interrupted;
                if (r.updating_to) e.attempted.insert_or_assign(attempt_key(stack, r.logical_id), *r.updating_to);
            }
        for (auto& r : stack.resources) r.updating_to.reset();
        auto back = provision_resources(e, ctx, stack);
        if (!back) return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_FAILED", aws_error_text(back.error()));
        for (auto& r : stack.resources)
            if (r.status == "UPDATE_FAILED" && r.reason == interrupted) {
                r.status = "UPDATE_COMPLETE";
                r.reason.reset();
            }
        // The originals are back; the replacements the update made go.
        if (auto r = set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS", std::nullopt); !r)
            return r;
        if (auto r = delete_set_aside(e, ctx, stack, true, false); !r) return r;
        return set_stack_status(e.db, ctx, stack, "UPDATE_ROLLBACK_COMPLETE", first);
    }
    // Any other *_IN_PROGRESS status this server does not make.
    return set_stack_status(e.db, ctx, stack, status.substr(0, status.size() - 12) + "_FAILED", interrupted);
}

}  // namespace velk::cloudformation
