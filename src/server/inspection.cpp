#include "server/inspection.h"

#include "core/store.h"
#include "kit/row.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace velk::server::inspection {

namespace {

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Columns whose text holds stored JSON, shown expanded.
bool is_json_column(std::string_view table, std::string_view column) {
    if ((table == "sms_messages" && column == "record") || (table == "stacks" && column == "body")) return true;
    static constexpr std::string_view names[] = {
        "acl",      "sse",      "tags",     "item",     "code",       "gsis",       "lsis",        "meta",
        "attrs",    "config",   "policy",   "labels",   "stages",     "headers",    "metadata",    "document",
        "policies", "attr_defs", "attributes", "key_schema", "throughput", "stream_spec", "rotation_rules",
        "assume_role_policy"};
    return std::find(std::begin(names), std::end(names), column) != std::end(names);
}

// Columns holding secret values: the console shows only that a value is
// there and its size, never the value itself.
bool is_secret_column(std::string_view table, std::string_view column) {
    return table == "secret_versions" && (column == "secret_string" || column == "secret_binary");
}

void write_cell(std::string& out, const core::sqlite::Statement& st, int i, std::string_view table,
                std::string_view column) {
    if (is_secret_column(table, column) && st.column_type(i) != SQLITE_NULL) {
        out += "{\"bytes\":" + std::to_string(st.column_text(i).size()) + ",\"hidden\":true}";
        return;
    }
    switch (st.column_type(i)) {
        case SQLITE_INTEGER:
            out += std::to_string(st.column_int64(i));
            return;
        case SQLITE_FLOAT: {
            double d = st.column_double(i);
            out += std::isfinite(d) ? protocol::json::write(boost::json::value(d)) : "null";
            return;
        }
        case SQLITE_TEXT: {
            std::string text = protocol::utf8::lossy(st.column_text(i));
            if (is_json_column(table, column)) {
                if (auto v = protocol::json::parse(text); v && (v->is_object() || v->is_array())) {
                    protocol::json::write_to(out, *v);
                    return;
                }
            }
            protocol::json::write_string(out, text);
            return;
        }
        case SQLITE_BLOB: {
            std::string bytes = st.column_text(i);
            out += "{\"base64\":";
            protocol::json::write_string(out, protocol::base64::encode(bytes));
            out += ",\"bytes\":" + std::to_string(bytes.size()) + "}";
            return;
        }
        default:
            out += "null";
    }
}

}  // namespace

core::Result<std::string> list_collection_rows(core::sqlite::Connection& connection, std::string_view collection,
                                               std::uint32_t offset,
                                               const std::optional<std::pair<std::string, std::string>>& filter) {
    auto info = connection.prepare("PRAGMA table_info(" + quote_identifier(collection) + ")");
    if (!info) return core::fail(info.error());
    std::vector<std::pair<std::string, int>> columns;  // name, position in the primary key
    for (;;) {
        auto row = info->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        columns.emplace_back(info->column_text(1), static_cast<int>(info->column_int64(5)));
    }
    std::string where;
    if (filter) {
        bool known = std::any_of(columns.begin(), columns.end(), [&](const auto& c) { return c.first == filter->first; });
        if (!known) return core::fail(core::AwsError::sender_error(400, "InvalidArgument", "Unknown filter field"));
        where = " WHERE " + quote_identifier(filter->first) + " = ?1";
    }
    std::vector<std::pair<int, std::string>> keys;
    for (const auto& [name, pk] : columns)
        if (pk != 0) keys.emplace_back(pk, name);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string order;
    for (const auto& [pk, name] : keys) order += (order.empty() ? "" : ", ") + quote_identifier(name);
    if (order.empty()) order = "rowid";

    auto count = connection.prepare("SELECT COUNT(*) FROM " + quote_identifier(collection) + where);
    if (!count) return core::fail(count.error());
    if (filter) count->bind(1, filter->second);
    auto counted = count->step();
    if (!counted) return core::fail(counted.error());
    std::int64_t total = *counted ? count->column_int64(0) : 0;
    count->reset();

    auto page = connection.prepare("SELECT * FROM " + quote_identifier(collection) + where + " ORDER BY " + order +
                                   " LIMIT 50 OFFSET " + std::to_string(offset));
    if (!page) return core::fail(page.error());
    if (filter) page->bind(1, filter->second);
    std::string records;
    bool skip_path = collection == "objects" || collection == "parts";
    for (;;) {
        auto row = page->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        // Members in ascending order of the column names, like every object
        // the console writes.
        std::vector<std::pair<std::string, int>> cols;
        for (int i = 0; i < page->column_count(); ++i) {
            std::string name = page->column_name(i);
            if (skip_path && name == "path") continue;
            cols.emplace_back(std::move(name), i);
        }
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   cols.end());
        records += records.empty() ? "{" : ",{";
        for (std::size_t k = 0; k < cols.size(); ++k) {
            if (k) records.push_back(',');
            protocol::json::write_string(records, cols[k].first);
            records.push_back(':');
            write_cell(records, *page, cols[k].second, collection, cols[k].first);
        }
        records.push_back('}');
    }
    return "{\"limit\":50,\"offset\":" + std::to_string(offset) + ",\"records\":[" + records +
           "],\"total\":" + std::to_string(total) + "}";
}

core::Result<std::string> collection_rows_query(std::string collection,
                                                std::optional<std::pair<std::string, std::string>> filter,
                                                std::shared_ptr<core::store::RawConnection> connection,
                                                std::uint32_t offset) {
    return core::store::with_raw_connection(*connection, [&](core::sqlite::Connection& c) {
        return list_collection_rows(c, collection, offset, filter);
    });
}

core::Response not_available() {
    return kit::console_error(501, "velk does not implement this inspection endpoint yet");
}

}  // namespace velk::server::inspection
