#include "services/dynamodb/console.h"

#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velk::dynamodb::console {

namespace bj = boost::json;

namespace {

core::AwsError internal(std::string_view message) {
    return core::AwsError::receiver(500, "InternalFailure", std::string(message));
}

core::Response text(std::uint16_t status, std::string_view body) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "text/plain; charset=utf-8"}};
    r.body = std::string(body);
    return r;
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction, optional exponent; finite as a double.
bool is_decimal_number(std::string_view v) {
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    if (i != v.size()) return false;
    double d = std::strtod(std::string(v).c_str(), nullptr);
    return std::isfinite(d);
}

}  // namespace

bool is_json_content_type(std::string_view ct) {
    std::string type = protocol::ascii_lower(ct.substr(0, ct.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
    if (type == "application/json") return true;
    return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
}

std::optional<core::AwsError> check_partition_value(std::string_view type, std::string_view value) {
    if (type == "B") {
        std::string padded(value);
        while (padded.size() % 4 != 0) padded.push_back('=');
        auto bytes = protocol::base64::decode(padded);
        if (!bytes || bytes->empty())
            return core::AwsError::sender_error(400, "ValidationException",
                                                "Partition key value must be non-empty base64");
    } else if (type == "N") {
        if (!is_decimal_number(value))
            return core::AwsError::sender_error(400, "ValidationException", "Partition key value must be a number");
    }
    return std::nullopt;
}

core::Result<std::string> query_items(core::sqlite::Connection& db, const std::string& table_id,
                                      const std::string& partition_value) {
    auto t = db.prepare("SELECT name, key_schema, attr_defs FROM tables WHERE table_id = ?1");
    if (!t) return core::fail(t.error());
    t->bind(1, table_id);
    auto found = t->step();
    if (!found) return core::fail(found.error());
    if (!*found) return core::fail(core::AwsError::sender_error(404, "ResourceNotFoundException", "Table not found"));
    std::string name = t->column_text(0), key_schema = t->column_text(1), attr_defs = t->column_text(2);
    t->reset();

    std::optional<std::string> partition_key;
    std::string sql = "SELECT item FROM items WHERE table_id = ?1 ORDER BY hk, rk LIMIT 101";
    std::string path;
    if (!partition_value.empty()) {
        auto schema = protocol::json::parse(key_schema);
        if (!schema) return core::fail(internal("Invalid DynamoDB table key schema"));
        if (schema->is_array()) {
            for (const auto& e : schema->as_array()) {
                const bj::object* o = e.if_object();
                if (!o) continue;
                const auto* kt = o->if_contains("KeyType");
                if (!kt || !kt->is_string() || kt->as_string() != "HASH") continue;
                const auto* an = o->if_contains("AttributeName");
                if (an && an->is_string()) partition_key = std::string(an->as_string());
                break;
            }
        }
        if (!partition_key) return core::fail(internal("DynamoDB table has no partition key"));
        auto defs = protocol::json::parse(attr_defs);
        if (!defs) return core::fail(internal("Invalid DynamoDB table attribute definitions"));
        std::optional<std::string> type;
        if (defs->is_array()) {
            for (const auto& e : defs->as_array()) {
                const bj::object* o = e.if_object();
                if (!o) continue;
                const auto* an = o->if_contains("AttributeName");
                if (!an || !an->is_string() || an->as_string() != *partition_key) continue;
                const auto* at = o->if_contains("AttributeType");
                if (at && at->is_string()) type = std::string(at->as_string());
                break;
            }
        }
        if (!type) return core::fail(internal("DynamoDB partition key type is missing"));
        if (*type != "B" && *type != "N" && *type != "S")
            return core::fail(internal("Unsupported DynamoDB partition key type"));
        if (auto refused = check_partition_value(*type, partition_value)) return core::fail(std::move(*refused));
        path = "$.";
        protocol::json::write_string(path, *partition_key);
        path += "." + *type;
        std::string predicate = *type == "N" ? "CAST(json_extract(item, ?2) AS NUMERIC) = CAST(?3 AS NUMERIC)"
                                             : "json_extract(item, ?2) = ?3";
        sql = "SELECT item FROM items WHERE table_id = ?1 AND " + predicate + " ORDER BY hk, rk LIMIT 101";
    }
    auto q = db.prepare(sql);
    if (!q) return core::fail(q.error());
    q->bind(1, table_id);
    if (partition_key) {
        q->bind(2, path);
        q->bind(3, partition_value);
    }
    std::vector<std::string> rows;
    for (;;) {
        auto row = q->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        rows.push_back(q->column_text(0));
    }
    bj::array items;
    for (std::size_t i = 0; i < rows.size() && i < 100; ++i) {
        auto item = protocol::json::parse(rows[i]);
        if (!item) return core::fail(internal("Invalid stored DynamoDB item"));
        items.push_back(std::move(*item));
    }
    bj::object answer;
    answer["count"] = items.size();
    answer["hasMore"] = rows.size() > 100;
    answer["items"] = std::move(items);
    answer["partitionKey"] = partition_key ? bj::value(*partition_key) : bj::value(nullptr);
    answer["tableName"] = name;
    return protocol::json::write(answer);
}

core::Response query(const kit::ConsoleCall& call) {
    auto ct = call.request.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        return text(415, "Expected request with `Content-Type: application/json`");
    auto body = protocol::json::parse(call.request.body);
    if (!body) return text(400, "Failed to parse the request body as JSON: " + body.error());
    const bj::object* o = body->if_object();
    const bj::value* table_id = o ? o->if_contains("table_id") : nullptr;
    if (!table_id || !table_id->is_string()) return kit::console_error(400, "table_id is required");
    std::string partition_value;
    if (const bj::value* pv = o->if_contains("partition_value"); pv && pv->is_string())
        partition_value = std::string(pv->as_string());
    auto raw = call.store ? call.store->raw_connection(kRow.name) : nullptr;
    if (!raw) return kit::console_error(404, "DynamoDB is not initialized");
    std::string id(table_id->as_string());
    auto answered = core::store::with_raw_connection(
        *raw, [&](core::sqlite::Connection& db) { return query_items(db, id, partition_value); });
    if (!answered) {
        auto status = answered.error().status;
        return kit::console_error(status >= 100 && status <= 999 ? status : 500, answered.error().message);
    }
    return kit::console_json(std::move(*answered));
}

}  // namespace velk::dynamodb::console
