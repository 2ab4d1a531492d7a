// The upkeep of stored secondary indexes: an item's entries replaced when it
// is written or deleted, and the build of incomplete indexes in pieces that
// let other writers through between them.
#include "services/dynamodb/index_store.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "services/dynamodb/db.h"

#include <string>

namespace velk::dynamodb::indexes {

namespace {

// A stored item's text is the canonical JSON of the item (no white space).
// Index upkeep needs only the index's key attributes of the item a write
// replaces; these helpers find them in the text without building the rest.
// Any text not in the expected form is parsed whole instead.
constexpr std::size_t kNoEnd = std::string_view::npos;

// One past the closing quote of the JSON string that opens at `t[i]`.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return kNoEnd;
}

// One past the JSON value that begins at `t[i]`.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return kNoEnd;
    if (t[i] == '"') return string_end(t, i);
    if (t[i] != '{' && t[i] != '[') {
        while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
        return i;
    }
    std::size_t depth = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            i = string_end(t, i);
            if (i == kNoEnd) return kNoEnd;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return kNoEnd;
}

const IndexKeys* find_index(const std::vector<IndexKeys>& all, std::string_view name) {
    for (const auto& ix : all) {
        if (ix.name == name) return &ix;
    }
    return nullptr;
}

// Adds the entries of one piece of the build: the items after its last key.
// Whether the index is complete afterwards.
core::Result<bool> build_piece(core::sqlite::Connection& c, const db::IndexBuild& wanted, std::int64_t per_piece) {
    // The build as it stands now: a write may have dropped or restarted it
    // since it was listed.
    std::optional<db::IndexBuild> build;
    for (auto& b : VELK_TRY(db::index_builds(c))) {
        if (b.table_id == wanted.table_id && b.index_name == wanted.index_name) build = std::move(b);
    }
    if (!build) return true;
    auto table = VELK_TRY(db::find_table_by_id(c, build->table_id));
    if (!table || table->deleting) {
        VELK_TRY(db::end_index_build(c, build->table_id, build->index_name));
        return true;
    }
    auto shapes = VELK_TRY(index_keys_of(*table));
    const IndexKeys* index = find_index(shapes, build->index_name);
    if (!index) {
        VELK_TRY(db::drop_index(c, build->table_id, build->index_name));
        return true;
    }
    auto rows = VELK_TRY(db::items_after(c, build->table_id, build->after, per_piece));
    for (const auto& [hk, rk, text] : rows) {
        if (auto k = entry_key(*index, stored_key_attributes(text, index->keys))) {
            VELK_TRY(db::put_index_entry(c, build->table_id, index->name, *k, KeyBytes{hk, rk}));
        }
    }
    if (static_cast<std::int64_t>(rows.size()) < per_piece) {
        VELK_TRY(db::end_index_build(c, build->table_id, build->index_name));
        return true;
    }
    const auto& last = rows.back();
    VELK_TRY(db::advance_index_build(c, build->table_id, build->index_name, std::get<0>(last), std::get<1>(last)));
    return false;
}

}  // namespace

core::Result<std::vector<IndexKeys>> index_keys_of(const TableRecord& t) {
    std::vector<IndexKeys> out;
    for (const auto& g : t.gsis) {
        auto k = VELK_TRY(table::key_schema_of(t, g.key_schema));
        out.push_back(IndexKeys{g.index_name, std::move(k)});
    }
    for (const auto& l : t.lsis) {
        auto k = VELK_TRY(table::key_schema_of(t, l.key_schema));
        out.push_back(IndexKeys{l.index_name, std::move(k)});
    }
    return out;
}

Item parse_stored_item(std::string_view text) {
    auto parsed = protocol::json::parse(text);
    if (!parsed || !parsed->is_object()) return Item{};
    return std::move(parsed->get_object());
}

Item stored_key_attributes(std::string_view text, const TableKeys& keys) {
    auto wanted = [&](std::string_view name) {
        return name == keys.hash.name || (keys.range && name == keys.range->name);
    };
    auto whole = [&] { return keys::key_attributes_of_item(keys, parse_stored_item(text)); };
    Item out;
    if (text.size() < 2 || text.front() != '{') return whole();
    std::size_t i = 1;
    if (text[i] == '}') return out;
    for (;;) {
        if (i >= text.size() || text[i] != '"') return whole();
        const std::size_t name_end = string_end(text, i);
        if (name_end == kNoEnd || name_end >= text.size() || text[name_end] != ':') return whole();
        std::string name(text.substr(i + 1, name_end - i - 2));
        if (name.find('\\') != std::string::npos) {
            auto decoded = protocol::json::parse(text.substr(i, name_end - i));
            if (!decoded || !decoded->is_string()) return whole();
            name = std::string(decoded->get_string());
        }
        const std::size_t end = value_end(text, name_end + 1);
        if (end == kNoEnd || end >= text.size()) return whole();
        if (wanted(name)) {
            auto value = protocol::json::parse(text.substr(name_end + 1, end - name_end - 1));
            if (!value) return whole();
            out[name] = std::move(*value);
        }
        if (text[end] == '}') return out;
        if (text[end] != ',') return whole();
        i = end + 1;
    }
}

std::optional<KeyBytes> entry_key(const IndexKeys& index, const Item& item) {
    auto k = keys::encode_item_key(index.keys, item);
    if (!k) return std::nullopt;
    return std::move(*k);
}

core::Result<void> write_item(core::sqlite::Connection& c, const LoadedTable& t, const KeyBytes& key, const Item& item,
                              std::string_view text) {
    const std::string& id = t.record.table_id;
    if (!t.indexes.empty()) {
        auto old = VELK_TRY(db::find_item_row(c, id, key.hk, key.rk));
        for (const IndexKeys& ix : t.indexes) {
            std::optional<KeyBytes> before;
            if (old) before = entry_key(ix, stored_key_attributes(*old, ix.keys));
            std::optional<KeyBytes> after = entry_key(ix, item);
            if (before == after) continue;
            if (before) VELK_TRY(db::delete_index_entry(c, id, ix.name, *before, key));
            if (after) VELK_TRY(db::put_index_entry(c, id, ix.name, *after, key));
        }
    }
    return db::upsert_item(c, id, key.hk, key.rk, text);
}

core::Result<void> remove_item(core::sqlite::Connection& c, const LoadedTable& t, const KeyBytes& key) {
    const std::string& id = t.record.table_id;
    if (!t.indexes.empty()) {
        auto old = VELK_TRY(db::find_item_row(c, id, key.hk, key.rk));
        if (!old) return {};
        for (const IndexKeys& ix : t.indexes) {
            if (auto before = entry_key(ix, stored_key_attributes(*old, ix.keys)))
                VELK_TRY(db::delete_index_entry(c, id, ix.name, *before, key));
        }
    }
    return db::delete_item_row(c, id, key.hk, key.rk);
}

core::Result<bool> build_some(core::store::ServiceDb& db, std::int64_t per_piece, int pieces) {
    auto builds = VELK_TRY(db.with_read([](core::sqlite::Connection& c) { return db::index_builds(c); }));
    std::size_t done = 0;
    for (const auto& b : builds) {
        bool complete = false;
        while (!complete && pieces > 0) {
            --pieces;
            auto r = db.with_transaction([&](core::sqlite::Connection& c) { return build_piece(c, b, per_piece); });
            if (!r) return core::fail(std::move(r.error()));
            complete = *r;
        }
        if (!complete) break;
        ++done;
    }
    return done < builds.size();
}

}  // namespace velk::dynamodb::indexes
