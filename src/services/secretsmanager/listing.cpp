// ListSecrets and ListSecretVersionIds, with the filter rule, the sort and
// the NextToken scheme (a decimal position in the complete list) that
// BatchGetSecretValue shares.
#include "services/secretsmanager/secrets.h"

#include "protocol/errors.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace velk::secretsmanager::secrets {

// ---- text rules ----

std::string lower_case(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string fold_case(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.foldCase();
    std::string out;
    u.toUTF8String(out);
    return out;
}

namespace {

bool is_alphanumeric(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Whether `value` begins one of the segments of `candidate` (both already
// lower case): the runs between characters that are neither alphabetic nor
// numeric.
bool prefixes_a_segment(std::string_view value, std::string_view candidate) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(candidate.data());
    const auto n = static_cast<std::int32_t>(candidate.size());
    std::int32_t start = 0, i = 0;
    while (true) {
        std::int32_t at = i;
        bool separator = i >= n;
        if (!separator) {
            UChar32 c;
            U8_NEXT(s, i, n, c);
            separator = c < 0 || !is_alphanumeric(c);
        }
        if (separator) {
            if (candidate.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)).starts_with(value))
                return true;
            if (at >= n) return false;
            start = i;
        }
    }
}

constexpr std::array<std::string_view, 7> kFilterKeys = {"description",    "name",           "tag-key", "tag-value",
                                                         "primary-region", "owning-service", "all"};

}  // namespace

bool matches_any_value(const std::vector<std::string>& values, const std::vector<std::string>& candidates) {
    if (candidates.empty()) return false;
    std::vector<std::string> lowered_values;
    lowered_values.reserve(values.size());
    for (const auto& v : values) lowered_values.push_back(lower_case(v));
    for (const auto& c : candidates) {
        const std::string candidate = lower_case(c);
        for (const auto& v : lowered_values)
            if (candidate.starts_with(v) || prefixes_a_segment(v, candidate)) return true;
    }
    return false;
}

bool matches_filter(const Secret& secret, std::string_view key, const std::vector<std::string>& given) {
    const bool negated = !given.empty() && std::all_of(given.begin(), given.end(), [](const std::string& v) {
        return !v.empty() && v.front() == '!';
    });
    std::vector<std::string> values;
    values.reserve(given.size());
    for (const auto& v : given) values.push_back(negated ? v.substr(1) : v);

    auto tag_keys = [&] {
        std::vector<std::string> out;
        for (const auto& t : secret.tags)
            if (t.key) out.push_back(*t.key);
        return out;
    };
    auto tag_values = [&] {
        std::vector<std::string> out;
        for (const auto& t : secret.tags)
            if (t.value) out.push_back(*t.value);
        return out;
    };
    auto description = [&] {
        std::vector<std::string> out;
        if (secret.description) out.push_back(*secret.description);
        return out;
    };

    bool match;
    if (key == "name")
        match = matches_any_value(values, {secret.name});
    else if (key == "description")
        match = matches_any_value(values, description());
    else if (key == "tag-key")
        match = matches_any_value(values, tag_keys());
    else if (key == "tag-value")
        match = matches_any_value(values, tag_values());
    else if (key == "all")
        match = matches_any_value(values, {secret.name}) || matches_any_value(values, description()) ||
                matches_any_value(values, tag_keys()) || matches_any_value(values, tag_values());
    else
        match = true;  // primary-region, owning-service: every secret here is primary and owned by no service
    return negated ? !match : match;
}

core::Result<std::uint64_t> next_token_position(const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::uint64_t{0};
    std::string_view digits = *token;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t pos = 0;
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pos);
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size())
        return core::fail(core::AwsError::sender_error(400, "InvalidNextTokenException",
                                                       "You provided an invalid value for parameter NextToken."));
    return pos;
}

namespace {

void sort_secrets(std::vector<Secret>& list, const std::optional<std::string>& sort_by) {
    if (!sort_by) return;
    auto by = [&](auto key) {
        std::stable_sort(list.begin(), list.end(), [&](const Secret& a, const Secret& b) { return key(a) < key(b); });
    };
    if (*sort_by == "name")
        by([](const Secret& s) -> const std::string& { return s.name; });
    else if (*sort_by == "created-date")
        by([](const Secret& s) { return s.created_at; });
    else if (*sort_by == "last-changed-date")
        by([](const Secret& s) { return s.changed_at; });
    else if (*sort_by == "last-accessed-date")
        by([](const Secret& s) { return s.accessed_at; });  // never read (none) sorts first
}

core::Result<model::ListSecretsResponse> page_of(Db& db, std::vector<Secret> items, std::optional<std::string> token) {
    model::ListSecretsResponse out;
    out.next_token = std::move(token);
    for (const auto& secret : items) {
        auto versions = VELK_TRY(load_secret_versions(db, secret));
        out.secret_list.push_back(list_secret_record(secret, versions));
    }
    return out;
}

// A page without filters, read in its order from its position on: the
// same page and NextToken as the whole list sorted and cut would give.
core::Result<model::ListSecretsResponse> list_page_in_order(Db& db, const core::RequestContext& ctx,
                                                            const model::ListSecretsRequest& req,
                                                            std::uint64_t page_size) {
    auto pos = VELK_TRY(next_token_position(req.next_token));
    // Past every row; SQLite would read a negative offset as none.
    pos = std::min<std::uint64_t>(pos, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    auto rows = VELK_TRY(storage::select_secrets_page(db, ctx.account_id, ctx.region, req.sort_by,
                                                      req.sort_order == "desc",
                                                      req.include_planned_deletion.value_or(false), pos, page_size + 1));
    std::optional<std::string> token;
    if (rows.size() > page_size) {
        rows.resize(page_size);
        token = std::to_string(pos + page_size);
    }
    std::vector<Secret> items;
    for (auto& row : rows) items.push_back(secret_from_row(ctx.account_id, ctx.region, std::move(row)));
    return page_of(db, std::move(items), std::move(token));
}

}  // namespace

core::Result<model::ListSecretsResponse> list_secrets(Service& s, const core::RequestContext& ctx,
                                                      model::ListSecretsRequest req) {
    const std::int32_t max_results = req.max_results.value_or(100);
    if (max_results < 1 || max_results > 100) return core::fail(invalid_parameter("MaxResults must be between 1 and 100."));
    for (const auto& f : req.filters) {
        const std::string key = f.key.value_or("");
        if (std::find(kFilterKeys.begin(), kFilterKeys.end(), key) == kFilterKeys.end())
            return core::fail(core::AwsError::sender_owned(
                400, "ValidationException",
                fmt::format("1 validation error detected: Value '{}' at 'filters.1.member.key' failed to satisfy "
                            "constraint: Member must satisfy enum value set: [description, name, tag-key, tag-value, "
                            "primary-region, owning-service, all]",
                            protocol::quotable(key))));
    }
    return s.db().with_read([&](Db& db) -> core::Result<model::ListSecretsResponse> {
        if (req.filters.empty()) return list_page_in_order(db, ctx, req, static_cast<std::uint64_t>(max_results));
        auto rows = VELK_TRY(storage::select_secrets(db, ctx.account_id, ctx.region));
        std::vector<Secret> list;
        for (auto& row : rows) {
            Secret secret = secret_from_row(ctx.account_id, ctx.region, std::move(row));
            if (secret.deleted_at && !req.include_planned_deletion.value_or(false)) continue;
            const bool all = std::all_of(req.filters.begin(), req.filters.end(), [&](const model::Filter& f) {
                return matches_filter(secret, f.key.value_or(""), f.values);
            });
            if (all) list.push_back(std::move(secret));
        }
        sort_secrets(list, req.sort_by);
        if (req.sort_order == "desc") std::reverse(list.begin(), list.end());
        auto page = VELK_TRY(decode_next_token(std::move(list), req.next_token, static_cast<std::size_t>(max_results)));
        return page_of(db, std::move(page.items), std::move(page.next_token));
    });
}

core::Result<model::ListSecretVersionIdsResponse> list_secret_version_ids(Service& s, const core::RequestContext& ctx,
                                                                          model::ListSecretVersionIdsRequest req) {
    const std::size_t page_size = static_cast<std::size_t>(std::clamp(req.max_results.value_or(100), 1, 100));
    return s.db().with_read([&](Db& db) -> core::Result<model::ListSecretVersionIdsResponse> {
        auto found = VELK_TRY(find_secret(db, ctx, req.secret_id));
        if (!found) return core::fail(secret_not_found());
        auto versions = VELK_TRY(load_secret_versions(db, *found));
        if (!req.include_deprecated.value_or(false))
            std::erase_if(versions, [](const SecretVersion& v) { return v.stages.empty(); });
        auto page = VELK_TRY(decode_next_token(std::move(versions), req.next_token, page_size));
        model::ListSecretVersionIdsResponse out;
        out.arn = found->arn;
        out.name = found->name;
        out.next_token = std::move(page.next_token);
        for (auto& v : page.items) {
            model::SecretVersionsListEntry e;
            e.created_date = v.created_at;
            e.version_id = std::move(v.version_id);
            e.version_stages = std::move(v.stages);
            out.versions.push_back(std::move(e));
        }
        return out;
    });
}

}  // namespace velk::secretsmanager::secrets
