// The records a stack document is made of. They are plain values: the
// stack document's JSON form and its strict reader live in stack_document.h,
// the template and provisioning layers fill and read the fields.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cloudformation {

// Text keyed by text, in ascending byte order of the keys (parameters, tags).
using TextMap = std::map<std::string, std::string, std::less<>>;

// "Delete": the policy a stored resource takes when its document lacks one.
inline std::string default_deletion_policy() { return "Delete"; }

// One resource of a stack as provisioned.
struct Resource {
    std::string logical_id;
    std::string resource_type;
    std::string physical_id;  // what Ref gives
    std::string name;         // what its service addresses it by
    boost::json::value properties;  // the resolved properties last applied with success
    std::map<std::string, boost::json::value, std::less<>> attributes;  // what Fn::GetAtt reads
    std::vector<std::string> subscriptions;  // a topic's subscription ARNs
    std::string deletion_policy = default_deletion_policy();
    std::string update_replace_policy = default_deletion_policy();
    std::string status;
    std::optional<std::string> reason;
    // The properties an in-place update call is sending, kept only while
    // the call runs: a restart that finds it knows what the resource may
    // have taken of them, and the rollback undoes that.
    std::optional<boost::json::value> updating_to{};
};

// One entry of a stack's event history.
struct StoredEvent {
    std::string id;
    std::int64_t timestamp = 0;
    std::string logical_id;
    std::string resource_type;
    std::string physical_id;
    std::string status;
    std::optional<std::string> reason;
};

// One resolved output of the stack's template.
struct StoredOutput {
    std::string key;
    std::string value;
    std::optional<std::string> description;
    std::optional<std::string> export_name;  // stored as "export"
};

// One resource change a plan or change set would make.
struct PlannedChange {
    std::string action;  // "Add", "Modify" or "Remove"
    std::string logical_id;
    std::string resource_type;
    std::optional<std::string> physical_id;
    std::optional<bool> replacement;
};

// One change set of a stack.
struct ChangeSetState {
    std::string name;
    std::string id;
    std::optional<std::string> description;
    std::string kind;  // "CREATE" or "UPDATE"
    std::int64_t created = 0;
    std::string status;
    std::optional<std::string> reason;
    std::string execution;
    boost::json::value template_;
    TextMap parameters;
    TextMap tags;
    std::vector<PlannedChange> changes;
};

// A stack's template as the stack holds it: shared, and never changed in
// place (a new template is a new value), so that a save tells the template
// it last wrote from another by identity alone, whatever the template's
// size. Reads as the JSON value it holds.
class HeldTemplate {
public:
    HeldTemplate() = default;
    HeldTemplate(boost::json::value v) : v_(std::make_shared<const boost::json::value>(std::move(v))) {}
    HeldTemplate& operator=(boost::json::value v) {
        v_ = std::make_shared<const boost::json::value>(std::move(v));
        return *this;
    }
    const boost::json::value& value() const { return v_ ? *v_ : null_value(); }
    operator const boost::json::value&() const { return value(); }
    const boost::json::value* operator->() const { return &value(); }
    const boost::json::value& at(std::string_view key) const { return value().at(key); }
    const boost::json::object* if_object() const { return value().if_object(); }
    bool is_object() const { return value().is_object(); }
    bool is_null() const { return value().is_null(); }
    // The same value held, not merely an equal one.
    bool same_as(const HeldTemplate& other) const { return v_ == other.v_; }

private:
    static const boost::json::value& null_value() {
        static const boost::json::value kNull;
        return kNull;
    }
    std::shared_ptr<const boost::json::value> v_;
};

// What a stack operation in progress needs to be finished after the server
// stopped in its middle: the template, parameters and tags an update rolls
// back to, and the logical ids a deletion keeps and whether it forces.
struct UnfinishedOperation {
    HeldTemplate template_;
    TextMap parameters;
    TextMap tags;
    std::vector<std::string> retain;
    bool force = false;
};

// The stored stack document, one per stack.
struct StackState {
    std::string name;
    std::string id;
    std::string status;
    std::optional<std::string> reason;
    std::int64_t created = 0;
    std::optional<std::int64_t> updated;
    HeldTemplate template_;
    TextMap parameters;
    TextMap tags;
    std::vector<Resource> resources;
    // Resources an update set aside — the originals it replaced and those
    // its template dropped, or on rollback the replacements it made — kept
    // until the cleanup step deletes them, last first. Each record's
    // deletion_policy is the one that step applies.
    std::vector<Resource> pending_deletion;
    std::vector<StoredOutput> outputs;
    std::vector<StoredEvent> events;
    std::string on_failure = "ROLLBACK";
    bool termination_protection = false;
    std::optional<std::string> parent_id;
    std::optional<std::string> root_id;
    std::uint8_t nesting_depth = 0;
    std::optional<std::string> stack_policy;
    std::vector<ChangeSetState> change_sets;
    // Set while an update or a deletion runs; none otherwise.
    std::optional<UnfinishedOperation> unfinished;
};

}  // namespace velk::cloudformation
