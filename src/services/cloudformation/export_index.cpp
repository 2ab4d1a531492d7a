// The exports index and what reads it: the exports map of Fn::ImportValue,
// the export rules a stack's new outputs meet, and ListExports. Each reads
// the index rows it needs; none reads another stack's document.
#include "core/sha256.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "services/cloudformation/engine.h"
#include "services/cloudformation/stack_document.h"
#include "services/cloudformation/stack_store.h"
#include "services/cloudformation/template.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>

namespace velk::cloudformation {

namespace {

bool exports_live(std::string_view status) { return status != "DELETE_COMPLETE" && status != "ROLLBACK_COMPLETE"; }
bool imports_live(std::string_view status) { return exports_live(status) && status != "REVIEW_IN_PROGRESS"; }

void collect_imports(const bj::value& v, const templates::ResolveContext& rc, std::set<std::string>& out,
                     templates::StackBudget& budget) {
    if (const auto* arr = v.if_array()) {
        for (const auto& item : *arr) collect_imports(item, rc, out, budget);
        return;
    }
    const auto* obj = v.if_object();
    if (!obj) return;
    if (const auto* arg = obj->if_contains("Fn::ImportValue")) {
        auto resolved = templates::resolve_bounded(rc, *arg, "an imported export name", budget);
        if (resolved) {
            auto name = templates::scalar_to_string(*resolved);
            if (name && !name->empty()) out.insert(std::move(*name));
        }
    }
    for (const auto& kv : *obj) collect_imports(kv.value(), rc, out, budget);
}

const bj::value& conditions_section(const StackState& stack) {
    static const bj::value kNull;
    const auto* c = member(stack.template_, "Conditions");
    return c ? *c : kNull;
}

}  // namespace

void collect_imported_exports(const bj::value& v, const templates::ResolveContext& rc, std::set<std::string>& out) {
    // One bound for the whole template, however many imports it holds.
    templates::StackBudget budget;
    collect_imports(v, rc, out, budget);
}

std::vector<std::string> imported_names(const core::RequestContext& ctx, const StackState& stack) {
    static const std::vector<Resource> kNoResources;
    templates::ResolveContext rc{ctx, stack.name, stack.id, stack.parameters, kNoResources, conditions_section(stack),
                                 TextMap{}};
    std::set<std::string> names;
    collect_imported_exports(stack.template_, rc, names);
    return {names.begin(), names.end()};
}

namespace {

// The rows links_of gives, handed to `on_export` (name, value) and
// `on_import` (name) in place rather than copied: a stack's exported values
// may be megabytes.
template <class OnExport, class OnImport>
void visit_links(const StackState& stack, const std::vector<std::string>& names, OnExport&& on_export,
                 OnImport&& on_import) {
    if (exports_live(stack.status))
        for (const auto& o : stack.outputs)
            if (o.export_name) on_export(std::string_view(*o.export_name), std::string_view(o.value));
    if (imports_live(stack.status))
        for (const auto& n : names) on_import(std::string_view(n));
}

template <class Visit>
core::Result<void> write_link_rows(core::sqlite::Connection& c, const core::RequestContext& ctx, std::string_view name,
                                   std::string_view stack_id, Visit&& visit) {
    VELK_TRY(c.execute("DELETE FROM stack_exports WHERE stack_id = ?1", stack_id));
    VELK_TRY(c.execute("DELETE FROM stack_imports WHERE stack_id = ?1", stack_id));
    core::Result<void> done;
    std::int64_t seq = 0;
    visit(
        [&](std::string_view export_name, std::string_view value) {
            if (!done) return;
            auto r = c.execute("INSERT INTO stack_exports (account_id, region, stack_id, stack_name, seq, name, value) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                               ctx.account_id, ctx.region, stack_id, name, seq++, export_name, value);
            if (!r) done = core::fail(std::move(r.error()));
        },
        [&](std::string_view imported) {
            if (!done) return;
            auto r = c.execute("INSERT INTO stack_imports (account_id, region, stack_id, stack_name, name) "
                               "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (stack_id, name) DO NOTHING",
                               ctx.account_id, ctx.region, stack_id, name, imported);
            if (!r) done = core::fail(std::move(r.error()));
        });
    return done;
}

// Whether the index rows of `stack` hold links_of(`stack`, `names`)
// already, compared row by row in place: the first save of an operation
// knows nothing of what the last one wrote, and writing megabytes of
// unchanged exports again costs their size several times over.
core::Result<bool> links_held(core::sqlite::Connection& c, const core::RequestContext& ctx, const StackState& stack,
                              const std::vector<std::string>& names) {
    core::Result<bool> held = true;
    std::int64_t exports = 0;
    std::int64_t imports = 0;
    auto found = [&](core::Result<std::optional<std::int64_t>> row) {
        if (!row) held = core::fail(std::move(row.error()));
        else if (!*row) held = false;
    };
    visit_links(
        stack, names,
        [&](std::string_view name, std::string_view value) {
            if (held && *held)
                found(c.query_one<std::int64_t>(
                    "SELECT 1 FROM stack_exports WHERE stack_id = ?1 AND seq = ?2 AND account_id = ?3 AND region = ?4 "
                    "AND stack_name = ?5 AND name = ?6 AND value = ?7",
                    stack.id, exports, ctx.account_id, ctx.region, stack.name, name, value));
            ++exports;
        },
        [&](std::string_view name) {
            if (held && *held)
                found(c.query_one<std::int64_t>(
                    "SELECT 1 FROM stack_imports WHERE stack_id = ?1 AND name = ?2 AND account_id = ?3 AND region = ?4 "
                    "AND stack_name = ?5",
                    stack.id, name, ctx.account_id, ctx.region, stack.name));
            ++imports;
        });
    if (!held || !*held) return held;
    using Counts = std::tuple<std::int64_t, std::int64_t>;
    auto counts = VELK_TRY(c.query_one<Counts>(
        "SELECT (SELECT COUNT(*) FROM stack_exports WHERE stack_id = ?1), "
        "(SELECT COUNT(*) FROM stack_imports WHERE stack_id = ?1)",
        stack.id));
    return counts && std::get<0>(*counts) == exports && std::get<1>(*counts) == imports;
}

}  // namespace

StackLinks links_of(const StackState& stack, const std::vector<std::string>& names) {
    StackLinks out;
    visit_links(
        stack, names, [&](std::string_view n, std::string_view v) { out.exports.emplace_back(n, v); },
        [&](std::string_view n) { out.imports.emplace_back(n); });
    return out;
}

std::string links_fingerprint(const StackState& stack, const std::vector<std::string>& names) {
    // Each part is preceded by its length, so that no two lists of rows
    // run together into the same text.
    std::string out;
    auto part = [&](std::string_view text) {
        out += std::to_string(text.size());
        out += ':';
        out += text;
    };
    visit_links(
        stack, names,
        [&](std::string_view n, std::string_view v) {
            out += 'e';
            part(n);
            out += std::to_string(v.size());
            out += core::sha256_hex(v);
        },
        [&](std::string_view n) {
            out += 'i';
            part(n);
        });
    return out;
}

namespace stack_store {

core::Result<void> write_links(core::sqlite::Connection& c, const core::RequestContext& ctx, std::string_view name,
                               std::string_view stack_id, const StackLinks& links) {
    return write_link_rows(c, ctx, name, stack_id, [&](auto&& on_export, auto&& on_import) {
        for (const auto& [n, v] : links.exports) on_export(std::string_view(n), std::string_view(v));
        for (const auto& n : links.imports) on_import(std::string_view(n));
    });
}

core::Result<void> write_links(core::sqlite::Connection& c, const core::RequestContext& ctx, const StackState& stack,
                               const std::vector<std::string>& names) {
    if (VELK_TRY(links_held(c, ctx, stack, names))) return {};
    return write_link_rows(c, ctx, stack.name, stack.id, [&](auto&& on_export, auto&& on_import) {
        visit_links(stack, names, on_export, on_import);
    });
}

namespace {

// What the index holds of one stack, as the check compares it.
struct HeldLinks {
    std::string account_id;
    std::string region;
    std::string name;
    StackLinks links;
    bool operator==(const HeldLinks&) const = default;
};

core::Result<HeldLinks> held_links(core::sqlite::Connection& c, std::string_view stack_id) {
    HeldLinks out;
    using ExportRow = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    auto exports = VELK_TRY(c.query_all<ExportRow>(
        "SELECT account_id, region, stack_name, name, value FROM stack_exports WHERE stack_id = ?1 ORDER BY seq",
        stack_id));
    using ImportRow = std::tuple<std::string, std::string, std::string, std::string>;
    auto imports = VELK_TRY(c.query_all<ImportRow>(
        "SELECT account_id, region, stack_name, name FROM stack_imports WHERE stack_id = ?1 ORDER BY name",
        stack_id));
    // Rows of one stack that name another account, region or stack name
    // than their neighbours differ from any derivation.
    bool mixed = false;
    auto take = [&](const std::string& account, const std::string& region, const std::string& name) {
        if (out.name.empty() && out.account_id.empty()) {
            out.account_id = account;
            out.region = region;
            out.name = name;
        } else if (out.account_id != account || out.region != region || out.name != name) {
            mixed = true;
        }
    };
    for (auto& [account, region, stack_name, name, value] : exports) {
        take(account, region, stack_name);
        out.links.exports.emplace_back(std::move(name), std::move(value));
    }
    for (auto& [account, region, stack_name, name] : imports) {
        take(account, region, stack_name);
        out.links.imports.push_back(std::move(name));
    }
    if (mixed) out.name = "\n(mixed)";
    return out;
}

}  // namespace

core::Result<void> check_links(core::store::ServiceDb& db) {
    // Only the stacks marked stale: every save clears its own mark, so at a
    // start after this server's own writes there are none, and the check
    // reads no document.
    auto stale = VELK_TRY(db.with_read([](core::sqlite::Connection& c) {
        return c.query_all<std::string>("SELECT stack_id FROM stack_links_stale ORDER BY stack_id");
    }));
    std::size_t mended = 0;
    using Row = std::tuple<std::string, std::string, std::string, std::string>;
    // One stack at a time, so that the check holds one document at once.
    for (const auto& stack_id : stale) {
        auto row = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
            return c.query_one<Row>("SELECT account_id, region, name, body FROM stacks WHERE stack_id = ?1",
                                    stack_id);
        }));
        // A stack no longer stored has no rows; one whose document cannot
        // be read exports and imports nothing, as it is left out of every
        // listing.
        HeldLinks want;
        if (row) {
            auto& [account_id, region, name, body] = *row;
            want.account_id = account_id;
            want.region = region;
            want.name = name;
            core::RequestContext ctx;
            ctx.account_id = account_id;
            ctx.region = region;
            const StoredRecords none;
            auto stack = read_stack_document(body, &none);
            body = {};
            if (stack) want.links = links_of(*stack, imported_names(ctx, *stack));
        }
        const bool no_rows = want.links.exports.empty() && want.links.imports.empty();
        auto done = db.with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
            auto held = VELK_TRY(held_links(c, stack_id));
            const bool held_none = held.links.exports.empty() && held.links.imports.empty();
            if (!(held == want || (no_rows && held_none))) {
                ++mended;
                core::RequestContext ctx;
                ctx.account_id = want.account_id;
                ctx.region = want.region;
                VELK_TRY(write_links(c, ctx, want.name, stack_id, want.links));
            }
            VELK_TRY(c.execute("DELETE FROM stack_links_stale WHERE stack_id = ?1", stack_id));
            return {};
        });
        if (!done) return done;
    }
    // Rows of stacks that are no longer stored (their marks gone with a
    // hand edit, say).
    // Counted first: a start with nothing to mend writes nothing.
    auto counted = VELK_TRY(db.with_read([](core::sqlite::Connection& c) {
        return c.query_one<std::int64_t>(
            "SELECT (SELECT COUNT(*) FROM stack_exports WHERE stack_id NOT IN (SELECT stack_id FROM stacks)) + "
            "(SELECT COUNT(*) FROM stack_imports WHERE stack_id NOT IN (SELECT stack_id FROM stacks))");
    }));
    const std::int64_t orphans = counted.value_or(0);
    if (orphans > 0) {
        VELK_TRY(db.with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
            VELK_TRY(c.execute("DELETE FROM stack_exports WHERE stack_id NOT IN (SELECT stack_id FROM stacks)"));
            VELK_TRY(c.execute("DELETE FROM stack_imports WHERE stack_id NOT IN (SELECT stack_id FROM stacks)"));
            VELK_TRY(c.execute("DELETE FROM stack_links_stale"));
            return {};
        }));
    }
    if (mended || orphans)
        spdlog::info("cloudformation: the exports index was brought in line with the stored stacks checked={} "
                     "mended={} orphan_rows={}",
                     stale.size(), mended, orphans);
    return {};
}

core::Result<std::vector<IndexedExport>> read_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                      std::string_view exclude_id,
                                                      const std::vector<std::string>* names, bool values) {
    using Row = std::tuple<std::string, std::string, std::string, std::string>;
    const std::string_view columns = values ? "stack_id, stack_name, name, value" : "stack_id, stack_name, name, ''";
    return db.with_read([&](core::sqlite::Connection& c) -> core::Result<std::vector<IndexedExport>> {
        std::vector<IndexedExport> out;
        auto take = [&](std::vector<Row> rows) {
            for (auto& [stack_id, stack_name, name, value] : rows)
                out.push_back({std::move(stack_id), std::move(stack_name), std::move(name), std::move(value)});
        };
        if (!names) {
            auto rows = VELK_TRY(c.query_all<Row>(
                fmt::format("SELECT {} FROM stack_exports WHERE account_id = ?1 AND region = ?2 AND stack_id <> ?3 "
                            "ORDER BY stack_name, seq",
                            columns),
                ctx.account_id, ctx.region, exclude_id));
            take(std::move(rows));
            return out;
        }
        const std::string sql =
            fmt::format("SELECT {} FROM stack_exports WHERE account_id = ?1 AND region = ?2 AND name = ?3 AND "
                        "stack_id <> ?4 ORDER BY stack_name, seq",
                        columns);
        for (const auto& name : *names) {
            auto rows = VELK_TRY(c.query_all<Row>(sql, ctx.account_id, ctx.region, name, exclude_id));
            take(std::move(rows));
        }
        return out;
    });
}

core::Result<std::optional<std::string>> importer_of(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                     std::string_view name, std::string_view exclude_id) {
    return db.with_read([&](core::sqlite::Connection& c) {
        return c.query_one<std::string>(
            "SELECT stack_name FROM stack_imports WHERE account_id = ?1 AND region = ?2 AND name = ?3 AND "
            "stack_id <> ?4 ORDER BY stack_name LIMIT 1",
            ctx.account_id, ctx.region, name, exclude_id);
    });
}

core::Result<std::size_t> count_exports(core::store::ServiceDb& db, const core::RequestContext& ctx) {
    auto n = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
        return c.query_one<std::int64_t>("SELECT COUNT(*) FROM stack_exports WHERE account_id = ?1 AND region = ?2",
                                         ctx.account_id, ctx.region);
    }));
    return static_cast<std::size_t>(n.value_or(0));
}

core::Result<std::vector<IndexedExport>> page_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                                      std::size_t offset, std::size_t limit) {
    using Row = std::tuple<std::string, std::string, std::string, std::string>;
    auto rows = VELK_TRY(db.with_read([&](core::sqlite::Connection& c) {
        return c.query_all<Row>(
            "SELECT stack_id, stack_name, name, value FROM stack_exports WHERE account_id = ?1 AND region = ?2 "
            "ORDER BY name, stack_name, seq LIMIT ?3 OFFSET ?4",
            ctx.account_id, ctx.region, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset));
    }));
    std::vector<IndexedExport> out;
    out.reserve(rows.size());
    for (auto& [stack_id, stack_name, name, value] : rows)
        out.push_back({std::move(stack_id), std::move(stack_name), std::move(name), std::move(value)});
    return out;
}

}  // namespace stack_store

core::Result<TextMap> collect_account_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                              std::string_view exclude_id, const std::vector<std::string>* names) {
    auto rows = VELK_TRY(stack_store::read_exports(db, ctx, exclude_id, names, true));
    TextMap out;
    for (auto& row : rows)
        if (!out.emplace(row.name, std::move(row.value)).second)
            return core::fail(validation_error(
                fmt::format("Export name {} is already in use in this account and region", row.name)));
    return out;
}

core::Result<TextMap> exports_imported_by(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                          const StackState& stack, const StackState* also) {
    auto names = imported_names(ctx, stack);
    if (also) {
        auto more = imported_names(ctx, *also);
        std::vector<std::string> both;
        std::set_union(names.begin(), names.end(), more.begin(), more.end(), std::back_inserter(both));
        names = std::move(both);
    }
    if (names.empty()) return TextMap{};
    return collect_account_exports(db, ctx, stack.id, &names);
}

core::Result<void> validate_stack_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                          const StackState& stack, const std::vector<StoredOutput>* new_outputs) {
    // Neither a new export nor one that goes or changes: nothing to check
    // against the other stacks.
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
    if (exporting) {
        // The names the other stacks export (their values are not needed).
        auto rows = VELK_TRY(stack_store::read_exports(db, ctx, stack.id, nullptr, false));
        std::map<std::string, std::string, std::less<>> others;
        for (auto& row : rows)
            if (!others.emplace(row.name, std::move(row.stack_name)).second)
                return core::fail(validation_error(
                    fmt::format("Export name {} is already in use in this account and region", row.name)));
        std::set<std::string> mine;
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
        if (!current.export_name || keeps(current)) continue;
        auto importer = VELK_TRY(stack_store::importer_of(db, ctx, *current.export_name, stack.id));
        if (importer)
            return core::fail(validation_error(fmt::format(
                "Export {} cannot be modified or removed because stack {} imports it", *current.export_name, *importer)));
    }
    return {};
}

core::Result<ExportPage> list_exports(core::store::ServiceDb& db, const core::RequestContext& ctx,
                                      const std::optional<std::string>& next_token) {
    // The token is checked before anything is read.
    VELK_TRY(page_of(next_token, 0, 100));
    const std::size_t total = VELK_TRY(stack_store::count_exports(db, ctx));
    auto page = VELK_TRY(page_of(next_token, total, 100));
    auto rows = VELK_TRY(stack_store::page_exports(db, ctx, page.begin, page.end - page.begin));
    ExportPage out;
    out.exports.reserve(rows.size());
    for (auto& row : rows) out.exports.push_back({std::move(row.stack_id), std::move(row.name), std::move(row.value)});
    out.next_token = page.next_token;
    return out;
}

}  // namespace velk::cloudformation
