#include "server/inspection.h"

#include "core/store.h"
#include "kit/row.h"
#include "protocol/json.h"
#include "protocol/query.h"
#include "protocol/scalars.h"
#include "server/catalogue.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <span>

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

bool names(std::span<const std::string_view> columns, std::string_view column) {
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

void write_cell(std::string& out, const core::sqlite::Statement& st, int i, const kit::ConsoleCollection& collection,
                std::string_view column, bool mask_row) {
    if (mask_row && names(collection.masked_columns, column) && st.column_type(i) != SQLITE_NULL) {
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
            if (names(collection.json_columns, column)) {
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

core::Result<std::string> list_collection_rows(core::sqlite::Connection& connection,
                                               const kit::ConsoleCollection& collection, std::uint32_t offset,
                                               const std::optional<std::pair<std::string, std::string>>& filter) {
    const std::string table = quote_identifier(collection.source.empty() ? collection.table : collection.source);
    auto info = connection.prepare("PRAGMA table_info(" + table + ")");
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
        // A masked column is no filter field: a filter would confirm a
        // guessed secret by its count.
        bool known = !names(collection.masked_columns, filter->first) &&
                     std::any_of(columns.begin(), columns.end(), [&](const auto& c) { return c.first == filter->first; });
        if (!known) return core::fail(core::AwsError::sender_error(400, "InvalidArgument", "Unknown filter field"));
        where = " WHERE " + quote_identifier(filter->first) + " = ?1";
    }
    std::vector<std::pair<int, std::string>> keys;
    for (const auto& [name, pk] : columns)
        if (pk != 0) keys.emplace_back(pk, name);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string order;
    for (std::string_view name : collection.key_order) order += (order.empty() ? "" : ", ") + quote_identifier(name);
    if (order.empty())
        for (const auto& [pk, name] : keys) order += (order.empty() ? "" : ", ") + quote_identifier(name);
    if (order.empty()) order = "rowid";

    auto count = connection.prepare("SELECT COUNT(*) FROM " + table + where);
    if (!count) return core::fail(count.error());
    if (filter) count->bind(1, filter->second);
    auto counted = count->step();
    if (!counted) return core::fail(counted.error());
    std::int64_t total = *counted ? count->column_int64(0) : 0;
    count->reset();

    auto page = connection.prepare("SELECT * FROM " + table + where + " ORDER BY " + order +
                                   " LIMIT 50 OFFSET " + std::to_string(offset));
    if (!page) return core::fail(page.error());
    if (filter) page->bind(1, filter->second);
    std::string records;
    for (;;) {
        auto row = page->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        // Members in ascending order of the column names, like every object
        // the console writes.
        std::vector<std::pair<std::string, int>> cols;
        bool mask_row = collection.masked_when.first.empty();
        for (int i = 0; i < page->column_count(); ++i) {
            std::string name = page->column_name(i);
            if (!mask_row && name == collection.masked_when.first && page->column_type(i) == SQLITE_TEXT &&
                page->column_text(i) == collection.masked_when.second)
                mask_row = true;
            if (names(collection.hidden_columns, name)) continue;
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
            write_cell(records, *page, cols[k].second, collection, cols[k].first, mask_row);
        }
        records.push_back('}');
    }
    return "{\"limit\":50,\"offset\":" + std::to_string(offset) + ",\"records\":[" + records +
           "],\"total\":" + std::to_string(total) + "}";
}

core::Result<std::string> collection_rows_query(const kit::ConsoleCollection& collection,
                                                std::optional<std::pair<std::string, std::string>> filter,
                                                std::shared_ptr<core::store::RawConnection> connection,
                                                std::uint32_t offset) {
    return core::store::with_raw_connection(*connection, [&](core::sqlite::Connection& c) {
        return list_collection_rows(c, collection, offset, filter);
    });
}

std::vector<const kit::ServiceRow*> console_rows(const Catalogue& catalogue) {
    std::vector<const kit::ServiceRow*> rows;
    for (const kit::ServiceRow* row : catalogue.rows())
        if (!row->collections.empty()) rows.push_back(row);
    std::stable_sort(rows.begin(), rows.end(), [](const kit::ServiceRow* a, const kit::ServiceRow* b) {
        auto key = [](const kit::ServiceRow* r) { return r->console_position > 0 ? r->console_position : INT_MAX; };
        return key(a) < key(b);
    });
    return rows;
}

core::Response resources_catalogue(const Catalogue& catalogue) {
    std::string services;
    for (const kit::ServiceRow* row : console_rows(catalogue)) {
        services += services.empty() ? "{\"collections\":[" : ",{\"collections\":[";
        for (std::size_t i = 0; i < row->collections.size(); ++i) {
            if (i) services.push_back(',');
            protocol::json::write_string(services, row->collections[i].table);
        }
        services += "],\"service\":";
        protocol::json::write_string(services, row->name);
        services.push_back('}');
    }
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"services\":[" + services + "]}";
    return r;
}

const kit::ConsoleCollection* find_collection(const Catalogue& catalogue, std::string_view service,
                                              std::string_view table) {
    const kit::ServiceRow* row = catalogue.find(service);
    if (!row) return nullptr;
    for (const auto& c : row->collections)
        if (c.table == table) return &c;
    return nullptr;
}

namespace {

// An unsigned 32-bit decimal number, with an optional leading "+".
std::optional<std::uint32_t> parse_offset(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The query's last value of `name`, as the console's query map keeps it.
std::optional<std::string> last_value(const protocol::Pairs& pairs, std::string_view name) {
    std::optional<std::string> out;
    for (const auto& [k, v] : pairs)
        if (k == name) out = v;
    return out;
}

}  // namespace

std::expected<CollectionRead, core::Response> collection_read(const Catalogue& catalogue,
                                                              const core::store::Store* store,
                                                              std::string_view service, std::string_view table,
                                                              std::string_view query) {
    CollectionRead read;
    // The path's segments as the client meant them: "bucket%73" is "buckets".
    const std::string service_name = protocol::url::percent_decode(service);
    service = service_name;
    read.collection = find_collection(catalogue, service, protocol::url::percent_decode(table));
    if (!read.collection) return std::unexpected(kit::console_error(404, "Unknown resource collection"));
    if (store) read.connection = store->raw_connection(service);
    if (!read.connection) return std::unexpected(kit::console_error(404, "Service is not initialized"));
    auto pairs = protocol::query::parse_pairs(query);
    if (auto offset = last_value(pairs, "offset")) {
        auto parsed = parse_offset(*offset);
        if (!parsed) return std::unexpected(kit::console_error(400, "Invalid offset"));
        read.offset = *parsed;
    }
    auto field = last_value(pairs, "field");
    auto value = last_value(pairs, "value");
    if (field.has_value() != value.has_value())
        return std::unexpected(kit::console_error(400, "Both field and value are required"));
    if (field) read.filter.emplace(std::move(*field), std::move(*value));
    return read;
}

core::Response collection_rows_answer(const core::Result<std::string>& page) {
    if (!page) {
        auto status = page.error().status;
        return kit::console_error(status >= 100 && status <= 999 ? status : 500, page.error().message);
    }
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = *page;
    return r;
}

core::Response not_available() {
    return kit::console_error(501, "velk does not implement this inspection endpoint yet");
}

}  // namespace velk::server::inspection
