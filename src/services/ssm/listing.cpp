// Listing parameters: DescribeParameters, GetParametersByPath and
// GetParameterHistory, the filters the first two share and the NextToken
// offsets all three page by.
#include "core/store.h"
#include "services/ssm/generated_shapes.h"
#include "services/ssm/parameters.h"
#include "services/ssm/service.h"

#include <algorithm>
#include <charconv>

namespace velk::ssm::parameters {

namespace {

constexpr std::int32_t kDefaultPage = 10;
constexpr std::int32_t kDescribeMaxPage = 50;
constexpr std::int32_t kByPathMaxPage = 10;
constexpr std::int32_t kHistoryDefaultPage = 50;
constexpr std::int32_t kHistoryMaxPage = 50;

core::AwsError max_results_error(std::int64_t value, std::int32_t limit, bool full_stop) {
    std::string m = "1 validation error detected: Value '" + std::to_string(value) +
                    "' at 'maxResults' failed to satisfy constraint: Member must have value less than or equal to " +
                    std::to_string(limit);
    if (full_stop) m.push_back('.');
    return validation(std::move(m));
}

// The length of a Unicode White_Space character encoded at the start (or,
// with `at_end`, the end) of `s`; 0 when there is none.
std::size_t white_space_at(std::string_view s, bool at_end) {
    static constexpr std::string_view kSpaces[] = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
        "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (std::string_view w : kSpaces)
        if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
    while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
    return s;
}

std::string_view strip_slashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

bool path_matches(std::string_view n, std::string_view option, const std::vector<std::string>& values) {
    for (const auto& value : values) {
        std::string path = "/";
        path += strip_slashes(value);
        bool ok;
        if (option == "Recursive") {
            ok = path == "/" || n.starts_with(path + "/");
        } else if (path == "/") {
            ok = n.find('/', 1) == std::string_view::npos;
        } else {
            ok = n.starts_with(path + "/") &&
                 std::count(n.begin(), n.end(), '/') == std::count(path.begin(), path.end(), '/') + 1;
        }
        if (ok) return true;
    }
    return false;
}

bool value_matches(std::string_view candidate, std::string_view option, std::string_view value) {
    if (option == "BeginsWith") return candidate.starts_with(value);
    if (option == "Contains") return candidate.find(value) != std::string_view::npos;
    return candidate == value;
}

// The filters of one listing, each with its option settled.
struct Filter {
    std::string_view key;
    std::string_view option;
    const std::vector<std::string>* values;
};

bool any_needs_tags(const std::vector<Filter>& filters) {
    return std::any_of(filters.begin(), filters.end(), [](const Filter& f) { return filter_needs_tags(f.key); });
}

// Where GetParametersByPath looks: names below `prefix` (a normalised
// path ending in "/"), at any depth or at its own level only.
struct PathScope {
    std::string prefix;
    bool recursive = false;
};

// The stored names whose normalised form begins with `prefix` lie in
// disjoint ranges of the name index, one per count of leading "/" ("a/b/",
// "/a/b/", "//a/b/", ...); ascending, so walking them in turn keeps the
// names' byte order. The root is every name; a prefix whose second byte is
// "/" is none.
using NameRange = std::pair<std::string, std::string>;  // from, below ("": unbounded)

// The bound just above every name beginning with `p` (which ends in "/").
std::string above_prefix(std::string_view p) {
    std::string out(p);
    out.back() = '0';  // the byte after "/"
    return out;
}

core::Result<std::vector<NameRange>> name_ranges(Db& db, const storage::Scope& scope, const std::string& prefix) {
    std::vector<NameRange> out;
    if (prefix == "/") {
        out.emplace_back("", "");
        return out;
    }
    if (prefix.size() > 1 && prefix[1] == '/') return out;
    const std::string rest = prefix.substr(1);
    out.emplace_back(rest, above_prefix(rest));
    for (std::string lead = "/";; lead += '/') {
        auto any = VELK_TRY(storage::any_name_between(db, scope, lead, above_prefix(lead)));
        if (!any) break;
        out.emplace_back(lead + rest, above_prefix(lead + rest));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One page of a listing, walked along the name index: names outside a
// non-recursive path's own level are stepped over a subtree at a time, the
// rows of the names filters read (and their tags only when a filter needs
// them) are loaded, and the walk ends once the page is full, so a page costs
// what it passes over rather than the whole store.
struct PageWalk {
    PageWalk(Db& d, const storage::Scope& sc, const PathScope* p, const std::vector<Filter>& f, std::uint64_t off,
             std::size_t n)
        : db(d), scope(sc), path(p), filters(f), tags_needed(any_needs_tags(f)), offset(off), size(n) {}

    Db& db;
    const storage::Scope& scope;
    const PathScope* path;
    const std::vector<Filter>& filters;
    bool tags_needed;
    std::uint64_t offset;
    std::size_t size;
    std::uint64_t matched = 0;
    std::vector<StoredParameter> page;
    std::optional<core::AwsError> error;

    core::Result<std::optional<StoredParameter>> load(std::string_view name, std::int64_t version) {
        auto row = VELK_TRY(storage::select_parameter_version(db, scope, name, version));
        if (!row) return std::optional<StoredParameter>();
        return std::optional<StoredParameter>(stored_parameter_from_row(std::move(*row)));
    }

    // False ends the walk (the page is full, or a read failed).
    bool visit(storage::NameVisit& at) {
        if (path) {
            const std::string n = normalised_name(at.name);
            if (!n.starts_with(path->prefix)) return true;
            if (!path->recursive) {
                const std::string_view rest = std::string_view(n).substr(path->prefix.size());
                if (auto slash = rest.find('/'); slash != std::string_view::npos) {
                    // The stored name ends in `rest` too: go on past this child's subtree.
                    at.seek = std::string(at.name.substr(0, at.name.size() - rest.size() + slash)) + '0';
                    return true;
                }
            }
        }
        std::optional<StoredParameter> p;
        if (!filters.empty()) {
            auto loaded = load(at.name, at.version);
            if (!loaded) return fail(std::move(loaded.error()));
            if (!*loaded) return true;
            p = std::move(*loaded);
            Tags tags;
            if (tags_needed) {
                auto t = storage::select_resource_tags(db, scope, "Parameter", p->name);
                if (!t) return fail(std::move(t.error()));
                tags = std::move(*t);
            }
            const bool pass = std::all_of(filters.begin(), filters.end(), [&](const Filter& f) {
                return match_parameter_filter(*p, tags, f.key, f.option, *f.values);
            });
            if (!pass) return true;
        }
        if (++matched <= offset) return true;
        if (!p) {
            auto loaded = load(at.name, at.version);
            if (!loaded) return fail(std::move(loaded.error()));
            if (!*loaded) return true;
            p = std::move(*loaded);
        }
        page.push_back(std::move(*p));
        return page.size() < size;
    }

    bool fail(core::AwsError e) {
        error = std::move(e);
        return false;
    }

    static bool visit_thunk(storage::NameVisit& at, void* self) { return static_cast<PageWalk*>(self)->visit(at); }

    // Walks `ranges` in turn until the page is full.
    core::Result<void> run(const std::vector<NameRange>& ranges) {
        for (const auto& [from, below] : ranges) {
            if (page.size() >= size) break;
            auto r = storage::walk_latest_names(db, scope, from, below, &PageWalk::visit_thunk, this);
            if (!r) return r;
            if (error) return core::fail(std::move(*error));
        }
        return {};
    }

    // A full page leads on to the next; the token is the offset of the
    // first row after it, as when the listing was cut from the whole list.
    std::optional<std::string> next_token() const {
        if (page.size() < size) return std::nullopt;
        return std::to_string(offset + size);
    }
};

}  // namespace

bool filter_needs_tags(std::string_view key) { return key == "tag-key" || key.starts_with("tag:"); }

bool match_parameter_filter(const StoredParameter& p, const Tags& tags, std::string_view key,
                            std::string_view option, const std::vector<std::string>& values) {
    std::vector<std::string> candidates;
    if (key == "Name") {
        candidates.push_back(option == "Contains" ? p.name : normalised_name(p.name));
    } else if (key == "Path") {
        return path_matches(normalised_name(p.name), option, values);
    } else if (key == "Type") {
        candidates.push_back(p.type);
    } else if (key == "Tier") {
        candidates.push_back(p.tier);
    } else if (key == "DataType") {
        candidates.push_back(p.data_type);
    } else if (key == "KeyId") {
        if (p.key_id) candidates.push_back(*p.key_id);
    } else if (key == "Label") {
        candidates = p.labels;
    } else if (key.starts_with("tag:")) {
        const std::string_view tag_key = key.substr(4);
        for (const auto& [k, v] : tags)
            if (k == tag_key) candidates.push_back(v);
    } else if (key == "tag-key") {
        for (const auto& [k, v] : tags) candidates.push_back(k);
    } else {
        return true;
    }
    if (candidates.empty()) return false;
    if (values.empty()) return true;
    const bool normalise = key == "Name" && option != "Contains";
    for (const auto& raw : values) {
        const std::string value = normalise ? normalised_name(raw) : raw;
        for (const auto& c : candidates)
            if (value_matches(c, option, value)) return true;
    }
    return false;
}

namespace {

core::Result<std::uint64_t> token_offset(const std::optional<std::string>& token) {
    std::uint64_t offset = 0;
    if (token && !token->empty()) {
        std::string_view t = trim_white_space(*token);
        if (t.starts_with('+')) t.remove_prefix(1);
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
        const bool digits_only = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (t.empty() || !digits_only || ec != std::errc() || end != t.data() + t.size())
            return core::fail(
                core::AwsError::sender_error(400, "InvalidNextToken", "The specified token is not valid"));
    }
    return offset;
}

}  // namespace

core::Result<Page> next_token_decode(std::size_t total, const std::optional<std::string>& token,
                                     std::size_t page_size) {
    auto offset = VELK_TRY(token_offset(token));
    Page page;
    page.offset = offset >= total ? total : static_cast<std::size_t>(offset);
    page.count = std::min(page_size, total - page.offset);
    if (page.count == page_size) page.next_token = std::to_string(page.offset + page_size);
    return page;
}

core::Result<model::DescribeParametersResult> describe_parameters(Service& s, const core::RequestContext& ctx,
                                                                  model::DescribeParametersRequest req) {
    const std::int32_t size = req.max_results.value_or(kDefaultPage);
    if (size < 1 || size > kDescribeMaxPage) return core::fail(max_results_error(size, kDescribeMaxPage, false));
    std::vector<Filter> filters;
    for (const auto& f : req.filters) filters.push_back({f.key, "Equals", &f.values});
    for (const auto& f : req.parameter_filters)
        filters.push_back({f.key, f.option ? std::string_view(*f.option) : std::string_view("Equals"), &f.values});
    const storage::Scope scope = scope_of(ctx);
    auto offset = VELK_TRY(token_offset(req.next_token));
    return s.db().with_read([&](Db& db) -> core::Result<model::DescribeParametersResult> {
        PageWalk walk(db, scope, nullptr, filters, offset, static_cast<std::size_t>(size));
        VELK_TRY(walk.run({{"", ""}}));
        model::DescribeParametersResult out;
        for (const auto& p : walk.page) out.parameters.push_back(build_parameter_metadata(ctx, p));
        out.next_token = walk.next_token();
        return out;
    });
}

core::Result<model::GetParametersByPathResult> get_parameters_by_path(Service& s, const core::RequestContext& ctx,
                                                                      model::GetParametersByPathRequest req) {
    const std::int32_t size = req.max_results.value_or(kDefaultPage);
    if (size < 1 || size > kByPathMaxPage) return core::fail(max_results_error(size, kByPathMaxPage, false));
    if (!req.path.starts_with('/'))
        return core::fail(validation(
            "The parameter doesn't meet the parameter name requirements. The parameter name must begin with a forward "
            "slash \"/\". It can't be prefixed with \"aws\" or \"ssm\" (case-insensitive). It must use only letters, "
            "numbers, or the following symbols: . (period), - (hyphen), _ (underscore). Special characters are not "
            "allowed. All sub-paths, if specified, must use the forward slash symbol \"/\". Valid example: "
            "/get/parameters2-/by1./path0_."));
    std::string_view trimmed = req.path;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    PathScope path{std::string(trimmed) + "/", req.recursive.value_or(false)};
    const bool decrypt = req.with_decryption.value_or(false);
    std::vector<Filter> filters;
    for (const auto& f : req.parameter_filters)
        filters.push_back({f.key, f.option ? std::string_view(*f.option) : std::string_view("Equals"), &f.values});
    const storage::Scope scope = scope_of(ctx);
    auto offset = VELK_TRY(token_offset(req.next_token));
    return s.db().with_read([&](Db& db) -> core::Result<model::GetParametersByPathResult> {
        auto ranges = VELK_TRY(name_ranges(db, scope, path.prefix));
        PageWalk walk(db, scope, &path, filters, offset, static_cast<std::size_t>(size));
        VELK_TRY(walk.run(ranges));
        model::GetParametersByPathResult out;
        for (const auto& p : walk.page) out.parameters.push_back(build_parameter(ctx, p, decrypt, s.digest_key()));
        out.next_token = walk.next_token();
        return out;
    });
}

core::Result<model::GetParameterHistoryResult> get_parameter_history(Service& s, const core::RequestContext& ctx,
                                                                     model::GetParameterHistoryRequest req) {
    const std::int32_t size = req.max_results.value_or(kHistoryDefaultPage);
    if (size > kHistoryMaxPage) return core::fail(max_results_error(size, kHistoryMaxPage, true));
    const bool decrypt = req.with_decryption.value_or(false);
    const storage::Scope scope = scope_of(ctx);
    return s.db().with_read([&](Db& db) -> core::Result<model::GetParameterHistoryResult> {
        auto versions = VELK_TRY(load_parameter_versions(db, scope, req.name));
        if (versions.empty())
            return core::fail(core::AwsError::sender_owned(400, "ParameterNotFound",
                                                           "Parameter " + req.name + " not found."));
        auto page =
            VELK_TRY(next_token_decode(versions.size(), req.next_token, static_cast<std::size_t>(std::max(size, 1))));
        model::GetParameterHistoryResult out;
        for (std::size_t i = page.offset; i < page.offset + page.count; ++i)
            out.parameters.push_back(history_entry_from_row(versions[i], decrypt, s.digest_key()));
        out.next_token = page.next_token;
        return out;
    });
}

}  // namespace velk::ssm::parameters
