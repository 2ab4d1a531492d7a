// Stack templates: reading a template body (JSON, or YAML with
// CloudFormation's short-form tags), its checks, the dependency order of its
// resources, and the resolution of intrinsic functions, pseudo parameters
// and conditions against one stack.
//
// A template stays a JSON value after parsing (`Template`): its objects hold
// their members in ascending byte order of their names, YAML short tags have
// become their long form ({"Ref": ...}, {"Fn::Sub": ...}), and intrinsic
// functions stay unresolved until a stack resolves them.
//
//   auto t = templates::parse_template(body);            // checks everything
//   if (!t) return core::fail(t.error());                 // 400 ValidationError
//   auto order = templates::resource_order(*t);           // creation order
//   templates::ResolveContext ctx{request, name, id, params, resources, conditions, exports};
//   auto props = templates::resolve_intrinsic(ctx, properties);
//
// Every failure is a 400 "ValidationError" client fault with the texts the
// tests pin; the first failure ends the operation. All functions are pure.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/cloudformation/json_value.h"
#include "services/cloudformation/records.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cloudformation {

// A template that has passed `templates::parse_template`.
using Template = boost::json::value;

// ("template" is a keyword, hence the plural.)
namespace templates {

// ---- Parsing -----------------------------------------------------------

// What a template may be. A template is outside input: these bound what one
// request can make the server hold, and keep every stored stack document
// within the depth the JSON reader takes back (the document wraps a change
// set's template three levels deeper than its own top).
//
// The TemplateBody member of a request, in bytes (AWS's limit).
inline constexpr std::size_t kMaxTemplateBodyBytes = 51200;
// Any template, a nested stack's read from S3 among them (AWS's limit).
inline constexpr std::size_t kMaxTemplateBytes = 1048576;
// Resources in one template (AWS's limit).
inline constexpr std::size_t kMaxResources = 500;
// Nested arrays and objects, the template's own top object counting as one,
// a YAML short tag's long form as one more.
inline constexpr std::size_t kMaxNesting = 100;
// What YAML aliases may add to a template, all aliases together: nodes, and
// bytes of scalar and key text.
inline constexpr std::size_t kMaxAliasNodes = 100000;
inline constexpr std::size_t kMaxAliasBytes = 1048576;

// Reads `body` as JSON, or as YAML when it is not JSON, and checks it.
// Nesting and YAML aliases are bounded while the body is read, before any
// value larger than the text exists.
core::Result<Template> parse_template(std::string_view body);

// "Template may not exceed 1048576 bytes in size.", as AWS words it.
core::AwsError template_too_large();

// The TemplateBody member of CreateStack, UpdateStack, CreateChangeSet and
// GetTemplateSummary: refused over kMaxTemplateBodyBytes with AWS's own
// text, before anything is read.
core::Result<void> check_template_body(std::string_view body);

// Reads `body` as one YAML document (1.2 core schema: plain true/false,
// null/~, decimal, 0o and 0x integers and floats are typed, everything
// quoted is text), expands !Ref, !Sub, !GetAtt and !ImportValue into their
// long form and gives the JSON value. An alias is a copy of its anchor's
// value; one inside its own anchor's node (a cycle), nesting past
// kMaxNesting and aliases past their budget stop the reading at once.
// Errors are the texts carried inside "Template format error: {}"
// ("Unsupported YAML tag: !Join", a reader message).
std::expected<bj::value, std::string> read_yaml(std::string_view body);

// The one conversion of a template scalar into text: a string itself,
// "true"/"false", a number's canonical JSON text (3.0 stays "3.0");
// "Expected a scalar value" for null, arrays and objects.
core::Result<std::string> scalar_to_string(const bj::value& v);
// Each element through scalar_to_string; the first failure is the answer.
core::Result<std::vector<std::string>> scalar_list_to_strings(const bj::array& items);

// The reference check of the "Conditions" section (null when absent): every
// referenced condition exists, no chain loops, at most 128 names on a path.
core::Result<void> check_conditions(const bj::value& conditions);
core::Result<void> check_condition_refs(const std::string& name, const bj::object& conditions,
                                        std::set<std::string>& path, std::set<std::string>& done);
// Adds every condition name `v` refers to (Condition members, Fn::If names).
void collect_condition_refs(const bj::value& v, std::set<std::string>& out);

// Refuses the first member name starting "Fn::" that is not one of the nine
// supported functions, anywhere in `v`.
core::Result<void> find_unsupported_intrinsic(const bj::value& v);

// ---- Dependency order --------------------------------------------------

// The logical ids of the template's resources in creation order: layer by
// layer (every resource after those it depends on), each layer in byte order.
core::Result<std::vector<std::string>> resource_order(const bj::value& tmpl);
// Adds every name `v` refers to through Ref, Fn::GetAtt and Fn::Sub.
void collect_references(const bj::value& v, std::set<std::string>& out);

// ---- Resolution --------------------------------------------------------

// What a resolution may read; borrowed from its builder for one call.
struct ResolveContext {
    const core::RequestContext& request;
    std::string_view stack_name;
    std::string_view stack_id;
    const TextMap& parameters;
    const std::vector<Resource>& resources;
    const bj::value& conditions;  // the "Conditions" section, null when absent
    TextMap exports;              // other stacks' exports, owned
};

// What resolution may build. The template's text is bounded, but Fn::Sub
// and Fn::Join can repeat a parameter thousands of times: neither a
// resource's resolved properties nor an output's resolved value may pass
// kMaxResolvedBytes (AWS's template limit, counted as the JSON text), and
// what a stack's resources and outputs resolve to in one operation not
// kMaxStackResolvedBytes together. Resolution stops before it builds text
// that would pass a bound. Every value it builds counts, those it throws
// away again (a Sub's variables, a condition's operands) too, so that the
// work a template asks for is bounded with what it makes.
inline constexpr std::size_t kMaxResolvedBytes = 1048576;
inline constexpr std::size_t kMaxStackResolvedBytes = 16777216;

// What the resolutions of one stack in one operation may still build.
struct StackBudget {
    std::size_t left = kMaxStackResolvedBytes;
};

// The value with every intrinsic function resolved and AWS::NoValue members
// and items dropped; within kMaxResolvedBytes.
core::Result<bj::value> resolve_intrinsic(const ResolveContext& ctx, const bj::value& v);
// The same within kMaxResolvedBytes and what `stack` has left, which it
// takes; passing either is refused with "Template error: {subject} ..."
// (`subject`: "resource Queue", "output Url").
core::Result<bj::value> resolve_bounded(const ResolveContext& ctx, const bj::value& v, std::string_view subject,
                                        StackBudget& stack);
// The bytes the JSON text of a resolved value takes, as the bounds count it.
std::size_t resolved_size(const bj::value& v);
// What was added to a resolved value after its resolution (stack tags
// merged into a resource's properties) counts as resolution did: `whole`
// (the value's size now) within kMaxResolvedBytes, `added` taken from what
// `stack` has left; refused as resolve_bounded refuses.
core::Result<void> charge_added(std::size_t whole, std::size_t added, std::string_view subject, StackBudget& stack);
// Whether `e` refuses a resolution for passing a bound.
bool passes_bound(const core::AwsError& e);
// Follows Fn::If selections; gives the selected value itself.
core::Result<const bj::value*> resolve_if(const ResolveContext& ctx, const bj::value& v);
// As resolve_if, but null when the selection is a Ref to AWS::NoValue.
core::Result<const bj::value*> resolve_if_or_no_value(const ResolveContext& ctx, const bj::value& v);
// Ref: a pseudo parameter, a template parameter or a resource's physical id.
core::Result<bj::value> resolve_pseudo_parameter(const ResolveContext& ctx, std::string_view name);
core::Result<bj::value> resolve_get_att(const std::vector<Resource>& resources, std::string_view logical_id,
                                        std::string_view attribute);
// "aws", "aws-cn" or "aws-us-gov".
std::string partition_for_region(std::string_view region);
// The domain suffix AWS::URLSuffix gives for `region`.
std::string url_suffix_for_region(std::string_view region);

// ---- Conditions --------------------------------------------------------

core::Result<bool> resolve_condition(const ResolveContext& ctx, const bj::value& definition);
core::Result<bool> resolve_condition_ref(const ResolveContext& ctx, std::string_view name);

}  // namespace templates

namespace resources {

// The built-in check of a resource's type and property names (parsing runs
// it with the template's Properties, creation with the resolved ones).
core::Result<void> check_resource_properties(std::string_view type, const bj::value& properties);
// Whether `type` is one of the supported types and accepts `property`.
bool accepts_property(std::string_view type, std::string_view property);

}  // namespace resources

}  // namespace velk::cloudformation
