// The JSON form of a stack document (the `body` column of "stacks").
//
// Written compact, members in declaration order, every member always present
// (null for an absent optional value); objects inside JSON values (the
// template, properties, attributes) and the two text maps in ascending byte
// order of their names. Read strictly: members in any order, unknown ones
// skipped (and lost at the next save), a repeated one refused with
// "duplicate field `{}`", a missing required one with "missing field `{}`",
// each followed by the position (" at line 1 column 57").
#pragma once

#include "core/error.h"
#include "services/cloudformation/records.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cloudformation {

std::string write_stack_document(const StackState& stack);

// The same with the events given as the text of their array's elements
// (`append_events_text`) in place of `stack.events`, which is not looked
// at; the store gives none, its events being rows of their own
// (stack_store.h). `size_hint` is the room to reserve, the size of the
// previous body, say.
// With `records`, the resource records are written as the texts given
// (`write_resource_text` of each, in order) in place of `stack.resources`
// and `stack.pending_deletion`: a save that changed a few records of a large
// stack writes those alone.
struct WrittenRecords {
    std::vector<std::string> resources;
    std::vector<std::string> pending_deletion;
};
std::string write_stack_document(const StackState& stack, std::string_view events_text, std::size_t size_hint,
                                 const WrittenRecords* records = nullptr);
// One resource record as the document writes it (and as its row of
// "stack_records" holds it), and back.
std::string write_resource_text(const Resource& r);
core::Result<Resource> read_resource_text(std::string_view text);
// True when the two records write the same text (compared without writing).
bool same_record(const Resource& a, const Resource& b);
// Appends `events` as elements of the events array, each after a comma
// unless `text` is empty.
void append_events_text(std::string& text, std::span<const StoredEvent> events);

// One event as the JSON object its row of "stack_events" holds, and back.
std::string write_event_text(const StoredEvent& e);
core::Result<StoredEvent> read_event_text(std::string_view text);

// The store's form of a document: the body without the two record lists
// (`resources`, `pending_deletion`) and with an empty `events`, its
// records being rows of their own ("stack_records", stack_store.h).
// `size_hint` is the room to reserve.
// `texts` gives the text of its large members where the caller kept it
// from an earlier write of the same values.
struct HeadTexts {
    const std::string* template_text = nullptr;    // write_json_text(stack.template_)
    const std::string* unfinished_text = nullptr;  // write_unfinished_text(stack.unfinished)
};
std::string write_stack_head(const StackState& stack, std::size_t size_hint = 0, HeadTexts texts = {});
// A JSON value as the document writes it.
std::string write_json_text(const boost::json::value& v);
std::string write_unfinished_text(const std::optional<UnfinishedOperation>& u);

// A stack's record rows, the texts of each list in order.
struct StoredRecords {
    std::vector<std::string> resources;
    std::vector<std::string> pending_deletion;
};

// A body that cannot be read is a 500 "InternalFailure" (a damaged
// database), its message the reader's text. With `rows`, a body without
// `resources` (the store's form) takes both record lists from them; a body
// that holds the lists itself (a document written before records had rows)
// keeps its own.
core::Result<StackState> read_stack_document(std::string_view body, const StoredRecords* rows = nullptr);

// What a deletion can still use of a body read_stack_document refuses: the
// document read with its template and change sets left out (the template
// then reads as null) and, failing that, its resources' properties and
// attributes as well. The reader's first error when nothing can be read.
// A record row is salvaged alone the same way; one that cannot be read
// even so is left out and counted in `lost`.
core::Result<StackState> salvage_stack_document(std::string_view body, const StoredRecords* rows = nullptr,
                                                std::size_t* lost = nullptr);

}  // namespace velk::cloudformation
