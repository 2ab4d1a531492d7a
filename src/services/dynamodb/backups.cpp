// On-demand backups and the two restores. A backup is a `backups` row (its
// ARN, name, source table, time and a document of the table's settings) and
// a copy of the table's item rows. Backups belong to the account and region
// in their ARN: a caller sees only its own, and another account's backup is
// answered as missing.
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"
#include "core/clock.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/operations_more.h"
#include "services/dynamodb/settings_json.h"

#include <cstdio>
#include <tuple>

namespace velk::dynamodb {

namespace {

namespace bj = boost::json;

core::AwsError backup_not_found(std::string_view arn) {
    return core::AwsError::sender_owned(400, "BackupNotFoundException", "Backup not found: " + std::string(arn));
}

// The table ARN a backup ARN begins with, and its region and account.
struct BackupOwner {
    std::string table_arn;
    std::string region;
    std::string account;
};
std::optional<BackupOwner> owner_of(std::string_view backup_arn) {
    auto at = backup_arn.find("/backup/");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view table_arn = backup_arn.substr(0, at);
    std::vector<std::string_view> parts;
    std::string_view rest = table_arn;
    for (int i = 0; i < 5; ++i) {
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        parts.push_back(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    return BackupOwner{std::string(table_arn), std::string(parts[3]), std::string(parts[4])};
}
bool owned_by_caller(std::string_view backup_arn, const core::RequestContext& ctx) {
    auto o = owner_of(backup_arn);
    return o && o->account == ctx.account_id && o->region == ctx.region;
}

struct BackupRow {
    std::string arn, name, table_name, table_id;
    std::int64_t created_at = 0;
    std::string meta;
};

core::Result<BackupRow> load_backup(core::sqlite::Connection& c, const core::RequestContext& ctx, std::string_view arn) {
    if (!owned_by_caller(arn, ctx)) return core::fail(backup_not_found(arn));
    auto row =
        VELK_TRY(c.query_one<std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::string>>(
            "SELECT arn, name, table_name, table_id, created_at, meta FROM backups WHERE arn = ?1", arn));
    if (!row) return core::fail(backup_not_found(arn));
    auto& [a, n, tn, ti, ca, m] = *row;
    return BackupRow{a, n, tn, ti, ca, m};
}

std::string table_meta_json(const TableRecord& t) {
    bj::object o;
    o["attr_defs"] = model::write_list(t.attr_defs, model::write_AttributeDefinition);
    o["billing_mode"] = t.billing_mode;
    o["deletion_protection"] = t.deletion_protection;
    o["gsis"] = model::write_list(t.gsis, model::write_GlobalSecondaryIndex);
    o["key_schema"] = model::write_list(t.key_schema, model::write_KeySchemaElement);
    o["lsis"] = model::write_list(t.lsis, model::write_LocalSecondaryIndex);
    o["sse"] = t.sse ? model::write_SSESpecification(*t.sse) : bj::value(nullptr);
    o["stream"] = t.stream_spec ? model::write_StreamSpecification(*t.stream_spec) : bj::value(nullptr);
    o["table_class"] = t.table_class ? bj::value(*t.table_class) : bj::value(nullptr);
    o["tags"] = model::write_list(t.tags, model::write_Tag);
    o["throughput"] = t.throughput ? model::write_ProvisionedThroughput(*t.throughput) : bj::value(nullptr);
    return protocol::json::write(bj::value(std::move(o)));
}

template <class T>
std::vector<T> list_member(const bj::object& o, std::string_view name, std::optional<T> (*read)(const bj::value&)) {
    std::vector<T> out;
    auto it = o.find(name);
    if (it == o.end() || !it->value().is_array()) return out;
    for (const auto& e : it->value().get_array()) {
        if (auto v = read(e)) out.push_back(std::move(*v));
    }
    return out;
}
template <class T>
std::optional<T> object_member(const bj::object& o, std::string_view name, std::optional<T> (*read)(const bj::value&)) {
    auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return std::nullopt;
    return read(it->value());
}

TableRecord read_table_meta(std::string_view text, std::string table_id, std::string name,
                            const core::RequestContext& ctx, std::int64_t created_at) {
    TableRecord t;
    t.account_id = ctx.account_id;
    t.region = ctx.region;
    t.table_id = std::move(table_id);
    t.name = std::move(name);
    t.created_at = created_at;
    t.billing_mode = "PROVISIONED";
    auto parsed = protocol::json::parse(text);
    if (!parsed || !parsed->is_object()) return t;
    const bj::object& o = parsed->get_object();
    t.attr_defs = list_member(o, "attr_defs", model::read_AttributeDefinition);
    t.key_schema = list_member(o, "key_schema", model::read_KeySchemaElement);
    t.gsis = list_member(o, "gsis", model::read_GlobalSecondaryIndex);
    t.lsis = list_member(o, "lsis", model::read_LocalSecondaryIndex);
    t.tags = list_member(o, "tags", model::read_Tag);
    if (auto it = o.find("billing_mode"); it != o.end() && it->value().is_string())
        t.billing_mode = std::string(it->value().get_string());
    t.throughput = object_member(o, "throughput", model::read_ProvisionedThroughput);
    t.stream_spec = object_member(o, "stream", model::read_StreamSpecification);
    t.sse = object_member(o, "sse", model::read_SSESpecification);
    if (auto it = o.find("table_class"); it != o.end() && it->value().is_string())
        t.table_class = std::string(it->value().get_string());
    if (auto it = o.find("deletion_protection"); it != o.end() && it->value().is_bool())
        t.deletion_protection = it->value().get_bool();
    return t;
}

BackupDetails backup_details(const BackupRow& b) {
    return BackupDetails{b.arn, b.created_at, b.name, 0, "AVAILABLE", "USER"};
}

std::string source_table_arn(const BackupRow& b) {
    auto o = owner_of(b.arn);
    return o ? o->table_arn : std::string();
}

core::Result<BackupDescription> backup_description(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                                   const BackupRow& b) {
    auto count = VELK_TRY(c.query_one<std::int64_t>("SELECT COUNT(*) FROM backup_items WHERE arn = ?1", b.arn));
    TableRecord t = read_table_meta(b.meta, b.table_id, b.table_name, ctx, b.created_at);
    SourceTableDetails d;
    d.table_name = b.table_name;
    d.table_id = b.table_id;
    d.table_arn = source_table_arn(b);
    d.table_size_bytes = 0;
    d.item_count = count.value_or(0);
    d.key_schema = t.key_schema;
    d.provisioned_throughput = t.throughput.value_or(ProvisionedThroughput{});
    d.table_creation_date_time = b.created_at;
    d.billing_mode = t.billing_mode;
    return BackupDescription{backup_details(b), std::move(d)};
}

// Index overrides must describe indexes CreateTable would accept.
core::Result<void> validate_overrides(const TableRecord& t) {
    for (const auto& g : t.gsis) {
        VELK_TRY(tables::validate_key_schema(g.key_schema, g.index_name));
        VELK_TRY(table::key_schema_of(t, g.key_schema));
    }
    for (const auto& l : t.lsis) {
        VELK_TRY(tables::validate_key_schema(l.key_schema, l.index_name));
        if (t.key_schema.size() != 2)
            return core::fail(invalid_parameter_error(
                "Table KeySchema does not have a range key, which is required when specifying a LocalSecondaryIndex"));
        if (l.key_schema[0].attribute_name != t.key_schema[0].attribute_name)
            return core::fail(invalid_parameter_error(
                "Index KeySchema does not have the same leading hash key as table KeySchema for index: " + l.index_name));
        VELK_TRY(table::key_schema_of(t, l.key_schema));
    }
    return {};
}

// Creates the table from `record` and copies the items of `source`: a
// backup ARN (from_backup) or a live table id.
core::Result<TableDescription> restore_into_new_table(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                                      TableRecord record, const std::string& target,
                                                      const std::string& source, bool from_backup) {
    // A table being deleted still holds its name.
    auto existing = VELK_TRY(table::load_table(c, ctx, target, true));
    if (existing)
        return core::fail(core::AwsError::sender_owned(400, "TableAlreadyExistsException", "Table already exists: " + target));
    record.table_id = core::new_uuid_string();
    record.name = target;
    record.account_id = ctx.account_id;
    record.region = ctx.region;
    record.created_at = core::clock::now_seconds();
    record.ttl_enabled = false;
    record.ttl_attr.reset();
    record.pitr = false;
    VELK_TRY(db::insert_table_row(c, record));
    VELK_TRY(from_backup
                 ? c.execute("INSERT INTO items (table_id, hk, rk, item) SELECT ?1, hk, rk, item FROM backup_items "
                             "WHERE arn = ?2",
                             record.table_id, source)
                 : c.execute("INSERT INTO items (table_id, hk, rk, item) SELECT ?1, hk, rk, item FROM items "
                             "WHERE table_id = ?2",
                             record.table_id, source));
    // The copied items' index entries are built in the background.
    for (const auto& g : record.gsis) VELK_TRY(db::begin_index_build(c, record.table_id, g.index_name));
    for (const auto& l : record.lsis) VELK_TRY(db::begin_index_build(c, record.table_id, l.index_name));
    return table::write_table_description(record, c);
}

void apply_overrides(TableRecord& t, const std::optional<std::string>& billing,
                     const std::optional<ProvisionedThroughput>& throughput) {
    if (billing) t.billing_mode = *billing;
    if (throughput) t.throughput = *throughput;
}

}  // namespace

core::Result<CreateBackupOutput> handle_CreateBackup(ServiceState& s, const core::RequestContext& ctx,
                                                     CreateBackupInput in) {
    return s.db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<CreateBackupOutput> {
        auto t = VELK_TRY(table::load_table(c, ctx, in.table_name));
        if (!t) return core::fail(table_not_found(in.table_name));
        const TableRecord& r = *t;
        const std::int64_t now = core::clock::now_seconds();
        std::string uuid = core::new_uuid_string();
        std::erase(uuid, '-');
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%010lld", static_cast<long long>(now));
        const std::string arn = table::table_arn(r) + "/backup/" + stamp + "-" + uuid.substr(0, 8);
        VELK_TRY(
            c.execute("INSERT INTO backups (arn, name, table_name, table_id, created_at, meta) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, ?6)",
                      arn, in.backup_name, r.name, r.table_id, now, table_meta_json(r)));
        VELK_TRY(
            c.execute("INSERT INTO backup_items (arn, hk, rk, item) SELECT ?1, hk, rk, item FROM items WHERE "
                      "table_id = ?2",
                      arn, r.table_id));
        auto b = VELK_TRY(load_backup(c, ctx, arn));
        return CreateBackupOutput{backup_details(b)};
    });
}

core::Result<DescribeBackupOutput> handle_DescribeBackup(ServiceState& s, const core::RequestContext& ctx,
                                                         DescribeBackupInput in) {
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<DescribeBackupOutput> {
        auto b = VELK_TRY(load_backup(c, ctx, in.backup_arn));
        auto d = VELK_TRY(backup_description(c, ctx, b));
        return DescribeBackupOutput{std::move(d)};
    });
}

core::Result<DeleteBackupOutput> handle_DeleteBackup(ServiceState& s, const core::RequestContext& ctx,
                                                     DeleteBackupInput in) {
    return s.db->with_transaction([&](core::sqlite::Connection& c) -> core::Result<DeleteBackupOutput> {
        auto b = VELK_TRY(load_backup(c, ctx, in.backup_arn));
        auto d = VELK_TRY(backup_description(c, ctx, b));
        d.backup_details->backup_status = "DELETED";
        VELK_TRY(c.execute("DELETE FROM backup_items WHERE arn = ?1", b.arn));
        VELK_TRY(c.execute("DELETE FROM backups WHERE arn = ?1", b.arn));
        return DeleteBackupOutput{std::move(d)};
    });
}

core::Result<ListBackupsOutput> handle_ListBackups(ServiceState& s, const core::RequestContext& ctx, ListBackupsInput in) {
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<ListBackupsOutput> {
        std::optional<std::string> table_name;
        if (in.table_name) {
            auto t = VELK_TRY(table::load_table(c, ctx, *in.table_name));
            if (!t) return core::fail(table_not_found(*in.table_name));
            // A TableName given as an ARN filters by the table it resolves to.
            table_name = t->name;
        }
        auto rows = VELK_TRY(
            c.query_all<std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::string>>(
                "SELECT arn, name, table_name, table_id, created_at, meta FROM backups ORDER BY created_at, arn"));
        ListBackupsOutput out;
        for (auto& [a, n, tn, ti, ca, m] : rows) {
            BackupRow b{a, n, tn, ti, ca, m};
            if (!owned_by_caller(b.arn, ctx)) continue;
            if (table_name && b.table_name != *table_name) continue;
            if (in.time_range_lower_bound && b.created_at < *in.time_range_lower_bound) continue;
            if (in.time_range_upper_bound && b.created_at >= *in.time_range_upper_bound) continue;
            if (in.backup_type && *in.backup_type != "ALL" && *in.backup_type != "USER") continue;
            BackupSummary sum;
            sum.table_name = b.table_name;
            sum.table_id = b.table_id;
            sum.table_arn = source_table_arn(b);
            sum.backup_arn = b.arn;
            sum.backup_name = b.name;
            sum.backup_creation_date_time = b.created_at;
            sum.backup_status = "AVAILABLE";
            sum.backup_type = "USER";
            sum.backup_size_bytes = 0;
            out.backup_summaries.push_back(std::move(sum));
        }
        return out;
    });
}

core::Result<TableDescription> handle_RestoreTableFromBackup(ServiceState& s, const core::RequestContext& ctx,
                                                             RestoreTableFromBackupInput in) {
    VELK_TRY(tables::validate_table_name(in.target_table_name, "targetTableName"));
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<TableDescription> {
        auto b = VELK_TRY(load_backup(c, ctx, in.backup_arn));
        TableRecord t = read_table_meta(b.meta, b.table_id, b.table_name, ctx, b.created_at);
        apply_overrides(t, in.billing_mode_override, in.provisioned_throughput_override);
        if (!in.global_secondary_index_override.empty()) t.gsis = in.global_secondary_index_override;
        if (!in.local_secondary_index_override.empty()) t.lsis = in.local_secondary_index_override;
        VELK_TRY(validate_overrides(t));
        return restore_into_new_table(c, ctx, std::move(t), in.target_table_name, b.arn, true);
    });
}

core::Result<TableDescription> handle_RestoreTableToPointInTime(ServiceState& s, const core::RequestContext& ctx,
                                                                RestoreTableToPointInTimeInput in) {
    VELK_TRY(tables::validate_table_name(in.target_table_name, "targetTableName"));
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<TableDescription> {
        const std::string source = in.source_table_name ? *in.source_table_name : in.source_table_arn.value_or("");
        auto src = VELK_TRY(table::load_table(c, ctx, source));
        if (!src) return core::fail(table_not_found(source));
        const TableRecord& live = *src;
        if (!live.pitr)
            return core::fail(core::AwsError::sender_owned(
                400, "PointInTimeRecoveryUnavailableException",
                "Point in time recovery is not enabled for table '" + live.name + "'"));
        TableRecord t = read_table_meta(table_meta_json(live), live.table_id, live.name, ctx, live.created_at);
        apply_overrides(t, in.billing_mode_override, in.provisioned_throughput_override);
        return restore_into_new_table(c, ctx, std::move(t), in.target_table_name, live.table_id, false);
    });
}

}  // namespace velk::dynamodb
