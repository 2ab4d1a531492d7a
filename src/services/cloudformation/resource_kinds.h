// One row per resource kind a template may use: everything provisioning
// knows of a type — the properties it accepts and requires, the property
// that names it, the changes that need a new resource, how its tags reach
// its service, and its create, update and delete steps. Template checks,
// naming, replacement, creation, update and deletion all look the type up
// here; adding a kind is adding a row (kinds() in resource_kinds.cpp) and
// its three steps.
//
// Internal to provisioning: the per-kind steps are declared here for the
// table and their tests, and called only through it.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/provision.h"
#include "services/cloudformation/records.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::cloudformation::resources {

struct Kind;

// Where a tag call finds the resource.
enum class TagTarget { name, physical_id, arn_attribute };
// How a service takes tags: [{"Key","Value"}, ...] or {"key": "value"}.
enum class TagForm { list, map };

// The tag calls of a kind. The diff is worked out once, by `send_tags`:
// the keys the template dropped go to `untag` ({id: ..., "TagKeys": [...]}),
// then the new tags to `tag` ({id: ..., "Tags": ...}).
struct TagCalls {
    std::string_view service;
    std::string_view id_member;  // "RoleName", "QueueUrl", "ResourceArn", ...
    TagTarget target = TagTarget::name;
    std::string_view untag;
    std::string_view tag;
    TagForm form = TagForm::list;
    // Only the new and changed tags are sent (else the whole new set).
    bool changed_only = false;
    // Sent right after creation too: the creating call took no tags.
    bool after_creation = true;
    // The set is one document, replaced whole (`tag` with {"Tagging":
    // {"TagSet": [...]}}) and removed whole (`untag` with the id alone) when
    // the template leaves no tag.
    bool whole_set = false;
};

// One in-place update in progress: what it compares, and how far it got.
struct Update {
    ServiceCaller& caller;
    const core::RequestContext& ctx;
    Resource& record;
    const Kind& kind;
    const bj::value& now;     // the new properties
    const bj::value& before;  // what they are compared with
    bool is_update;
    // The properties as the resource has them so far: `before`, with each
    // property a successful call brought in line set to its new value. A
    // rollback compares with this, so that it undoes exactly what happened.
    bj::object reached;

    const bj::value* old_member(std::string_view name) const { return is_update ? member(before, name) : nullptr; }
    const bj::value* new_member(std::string_view name) const { return member(now, name); }
    // Present on one side only, or present on both with unequal values.
    bool changed(std::string_view name) const;

    // One call; on success each of `covers` is counted as reached.
    core::Result<bj::value> call(std::string_view service, std::string_view operation, bj::object input,
                                 std::initializer_list<std::string_view> covers = {});
    core::Result<void> send(std::string_view service, std::string_view operation, bj::object input,
                            std::initializer_list<std::string_view> covers = {});
    // `name` now has its new value (or is gone, when the new properties lack it).
    void reach(std::string_view name);
    void reach_value(std::string_view name, bj::value value);

    // The kind's tag calls for the difference between `before` and `now`.
    core::Result<void> send_tags();

    // An undo (a rollback or a recovery taking back an update that failed
    // or was cut short): `before` is the resource as its service reports
    // it, where the kind's read step could tell, and only what differs
    // from `now` is sent.
    bool undo = false;
};

using CreateStep = core::Result<Resource> (*)(ServiceCaller&, const core::RequestContext&, std::string_view logical_id,
                                              std::string name, bj::value properties);
using UpdateStep = core::Result<void> (*)(Update&);
using DeleteStep = core::Result<void> (*)(ServiceCaller&, const core::RequestContext&, const Resource&);
// What the resource is, read from its service before an undo: `guess` (the
// properties the undone calls may have reached) with each property the
// service reports as `target` has it taken from `target`, and each one it
// reports otherwise as it is. What the service cannot tell keeps its
// guessed value.
using ReadStep = core::Result<bj::value> (*)(ServiceCaller&, const core::RequestContext&, const Resource&,
                                             const bj::value& guess, const bj::value& target);
// Whether a resource named `name` exists in the owning service; an error
// when the service could not say.
using ExistsStep = core::Result<bool> (*)(ServiceCaller&, const core::RequestContext&, const std::string& name);
// The type-specific requirements of the properties, checked after every
// name passed.
using CheckStep = core::Result<void> (*)(const bj::object& properties);
// The physical id of the resource named `name`, looked up when a call that
// makes one may or may not have made it (a server stopped during it); none
// when its service has no such resource.
using SettleStep = core::Result<std::optional<std::string>> (*)(ServiceCaller&, const core::RequestContext&,
                                                                const std::string& name);
// A replacement rule beyond the listed properties; `name_changed` says
// whether the physical-name property changed. Gives the answer, or none
// to go on with the listed properties.
using ReplaceRule = std::optional<bool> (*)(const bj::value& before, const bj::value& after, bool name_changed);

struct Kind {
    std::string_view type;
    // The property that names the resource; empty for a kind its stack
    // names (a nested stack).
    std::string_view name_property{};
    // The longest name the owning service accepts.
    std::optional<std::size_t> name_limit{};
    // A stack nested in its parent's, which the engine creates, updates and
    // deletes as a stack; it is named by its stack (its logical id cut to
    // 24 characters).
    bool nested_stack = false;
    // Generated names lower-cased, with "_" as "-" (a bucket's).
    bool lower_case_name = false;
    // The property that, true, makes a FIFO resource, whose generated name
    // ends ".fifo".
    std::string_view fifo_property{};
    std::span<const std::string_view> accepted{};   // property names, compared exactly
    std::span<const std::string_view> replacing{};  // changes that need a new resource
    CheckStep check = nullptr;
    ReplaceRule replace_rule = nullptr;
    // None: the record is named and that is all (no call at creation).
    CreateStep create = nullptr;
    // None: "Unsupported resource type" (the engine updates nested stacks).
    UpdateStep update = nullptr;
    // None: "Unsupported resource type" (the engine deletes nested stacks);
    // a kind that holds nothing in a service has a step that makes no call.
    DeleteStep remove = nullptr;
    // None: the kind is not looked up before its creating call.
    ExistsStep exists = nullptr;
    // None: the physical id of a resource made by name is its name.
    SettleStep settle = nullptr;
    std::optional<TagCalls> tags{};
    // None: an undo compares with the guess alone (the kind's update reads
    // its service itself, or resends what it must).
    ReadStep read = nullptr;
};

// The row of `type`, or none for a type no template may use.
const Kind* find_kind(std::string_view type);
std::span<const Kind> kinds();

// ---- Shared pieces of the steps -------------------------------------------

// The record a creating step gives.
Resource created_record(std::string_view logical_id, std::string_view type, std::string name,
                        std::string physical_id, bj::value properties,
                        std::map<std::string, bj::value, std::less<>> attributes);
// A decimal text where the operation takes a number is sent as one.
bj::value typed_number(bj::value v);
// "true"/"false" texts of the named members sent as booleans.
bj::value typed_booleans(bj::value v, std::initializer_list<std::string_view> members);
bj::value typed_numbers(bj::value v, std::initializer_list<std::string_view> members);
// An integer the number is, whatever its JSON representation (an integral
// float included); none for anything else.
std::optional<std::int64_t> integer_value(const bj::value& v);
// The attribute `Arn` of the record, null when it has none.
bj::value arn_attribute(const Resource& record);

// ---- The steps, by kind ----------------------------------------------------

namespace kinds_steps {

core::Result<Resource> create_role(ServiceCaller&, const core::RequestContext&, std::string_view, std::string, bj::value);
core::Result<Resource> create_bucket(ServiceCaller&, const core::RequestContext&, std::string_view, std::string, bj::value);
core::Result<Resource> create_queue(ServiceCaller&, const core::RequestContext&, std::string_view, std::string, bj::value);
core::Result<Resource> create_topic(ServiceCaller&, const core::RequestContext&, std::string_view, std::string, bj::value);
core::Result<Resource> create_table(ServiceCaller&, const core::RequestContext&, std::string_view, std::string, bj::value);
core::Result<Resource> create_stream(ServiceCaller&, const core::RequestContext&, std::string_view, std::string, bj::value);
core::Result<Resource> create_function(ServiceCaller&, const core::RequestContext&, std::string_view, std::string,
                                       bj::value);

core::Result<void> update_role(Update&);
core::Result<void> update_policy(Update&);
core::Result<void> update_bucket(Update&);
core::Result<void> update_queue(Update&);
core::Result<void> update_topic(Update&);
core::Result<void> update_table(Update&);
core::Result<void> update_stream(Update&);
core::Result<void> update_function(Update&);

core::Result<bj::value> read_role(ServiceCaller&, const core::RequestContext&, const Resource&, const bj::value&,
                                  const bj::value&);
core::Result<bj::value> read_queue(ServiceCaller&, const core::RequestContext&, const Resource&, const bj::value&,
                                   const bj::value&);
core::Result<bj::value> read_topic(ServiceCaller&, const core::RequestContext&, const Resource&, const bj::value&,
                                   const bj::value&);
core::Result<bj::value> read_table(ServiceCaller&, const core::RequestContext&, const Resource&, const bj::value&,
                                   const bj::value&);
core::Result<std::optional<std::string>> queue_by_name(ServiceCaller&, const core::RequestContext&,
                                                       const std::string&);
core::Result<std::optional<std::string>> topic_by_name(ServiceCaller&, const core::RequestContext&,
                                                       const std::string&);

core::Result<bool> role_exists(ServiceCaller&, const core::RequestContext&, const std::string&);
core::Result<bool> bucket_exists(ServiceCaller&, const core::RequestContext&, const std::string&);
core::Result<bool> queue_exists(ServiceCaller&, const core::RequestContext&, const std::string&);
core::Result<bool> topic_exists(ServiceCaller&, const core::RequestContext&, const std::string&);
core::Result<bool> table_exists(ServiceCaller&, const core::RequestContext&, const std::string&);
core::Result<bool> stream_exists(ServiceCaller&, const core::RequestContext&, const std::string&);
core::Result<bool> function_exists(ServiceCaller&, const core::RequestContext&, const std::string&);

core::Result<void> delete_role(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_policy(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_bucket(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_queue(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_topic(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_table(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_stream(ServiceCaller&, const core::RequestContext&, const Resource&);
core::Result<void> delete_function(ServiceCaller&, const core::RequestContext&, const Resource&);

}  // namespace kinds_steps

}  // namespace velk::cloudformation::resources
