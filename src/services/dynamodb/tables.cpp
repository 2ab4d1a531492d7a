// The table operations: CreateTable, DescribeTable, UpdateTable, DeleteTable
// and ListTables, with table loading and the table description.
#include "core/clock.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/timestamp.h"
#include "services/dynamodb/db.h"
#include "services/dynamodb/operations.h"

#include <algorithm>
#include <set>

namespace velk::dynamodb {

core::AwsError validation_error(std::string message) {
    return core::AwsError::sender_owned(400, "ValidationException", std::move(message));
}

core::AwsError invalid_parameter_error(std::string_view message) {
    return validation_error("One or more parameter values were invalid: " + std::string(message));
}

core::AwsError resource_not_found(std::string message) {
    return core::AwsError::sender_owned(400, "ResourceNotFoundException", std::move(message));
}

core::AwsError table_not_found(std::string_view name) {
    return core::AwsError::sender_owned(400, "TableNotFoundException", "Table not found: " + std::string(name));
}

namespace {

std::string partition_of(std::string_view region) {
    if (region.starts_with("cn-")) return "aws-cn";
    if (region.size() >= 7 && region.starts_with("us-gov-")) return "aws-us-gov";
    return "aws";
}

bool name_char_ok(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

core::Result<void> validate_attribute_definitions(const std::vector<AttributeDefinition>& defs,
                                                  const std::set<std::string>& key_names) {
    for (const auto& d : defs) {
        if (d.attribute_type != "B" && d.attribute_type != "N" && d.attribute_type != "S") {
            return core::fail(validation_error(
                "1 validation error detected: Value '" + d.attribute_type +
                "' at 'attributeDefinitions.1.member.attributeType' failed to satisfy constraint: Member must satisfy "
                "enum value set: [B, N, S]"));
        }
    }
    std::set<std::string> defined;
    for (const auto& d : defs) {
        // One name defined twice (with one type or two) leaves its key type
        // in doubt.
        if (!defined.insert(d.attribute_name).second)
            return core::fail(validation_error("Attribute Name is duplicated: " + d.attribute_name));
    }
    for (const auto& k : key_names) {
        if (defined.contains(k)) continue;
        std::string keys, names;
        for (const auto& n : key_names) keys += (keys.empty() ? "" : ", ") + n;
        for (const auto& d : defs) names += (names.empty() ? "" : ", ") + d.attribute_name;
        return core::fail(validation_error("Some index key attributes are not defined in AttributeDefinitions. Keys: [" +
                                           keys + "], AttributeDefinitions: [" + names + "]"));
    }
    if (defined.size() != key_names.size()) {
        return core::fail(invalid_parameter_error(
            "Number of attributes in KeySchema does not exactly match number of attributes defined in "
            "AttributeDefinitions"));
    }
    return {};
}

}  // namespace

namespace tables {

core::Result<void> validate_table_name(std::string_view name, std::string_view member) {
    std::vector<std::string> complaints;
    if (name.size() < 3) {
        complaints.push_back("Value '" + std::string(name) + "' at '" + std::string(member) +
                             "' failed to satisfy constraint: Member must have length greater than or equal to 3");
    }
    if (name.size() > 255) {
        complaints.push_back("Value '" + std::string(name) + "' at '" + std::string(member) +
                             "' failed to satisfy constraint: Member must have length less than or equal to 255");
    }
    bool pattern_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return name_char_ok(static_cast<unsigned char>(c));
    });
    if (!pattern_ok) {
        complaints.push_back("Value '" + std::string(name) + "' at '" + std::string(member) +
                             "' failed to satisfy constraint: Member must satisfy regular expression pattern: "
                             "[a-zA-Z0-9_.-]+");
    }
    if (complaints.empty()) return {};
    if (complaints.size() == 1) return core::fail(validation_error("1 validation error detected: " + complaints[0]));
    std::string all;
    for (const auto& c : complaints) all += (all.empty() ? "" : "; ") + c;
    return core::fail(validation_error(std::to_string(complaints.size()) + " validation errors detected: " + all));
}

core::Result<void> validate_key_schema(const std::vector<KeySchemaElement>& ks, std::string_view name) {
    if (ks.empty() || ks.size() > 2) {
        return core::fail(validation_error("1 validation error detected: Value '" + std::string(name) +
                                           "' at 'keySchema' failed to satisfy constraint: Member must have length "
                                           "less than or equal to 2"));
    }
    if (ks[0].key_type != "HASH")
        return core::fail(invalid_parameter_error("Invalid key order. Hash Key must be specified first in key schema"));
    if (ks.size() == 2) {
        if (ks[1].key_type != "RANGE")
            return core::fail(invalid_parameter_error("Too many hash keys specified in key schema"));
        if (ks[0].attribute_name == ks[1].attribute_name)
            return core::fail(invalid_parameter_error("Two Key Schema elements have the same AttributeName"));
    }
    return {};
}

}  // namespace tables

namespace table {

namespace {
struct TableAddress {
    std::string account;
    std::string region;
    std::string_view name;
};
TableAddress address_of(const core::RequestContext& ctx, std::string_view text) {
    std::string account = ctx.account_id;
    std::string region = ctx.region;
    if (text.size() >= 4 && text.starts_with("arn:")) {
        std::vector<std::string_view> parts;
        std::string_view rest = text.substr(4);
        while (true) {
            auto colon = rest.find(':');
            parts.push_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (parts.size() >= 3) region = std::string(parts[2]);
        if (parts.size() >= 4) account = std::string(parts[3]);
    }
    std::string_view name = text;
    if (auto at = text.rfind("table/"); at != std::string_view::npos) {
        name = text.substr(at + 6);
        name = name.substr(0, name.find('/'));
    }
    return TableAddress{std::move(account), std::move(region), name};
}
}  // namespace

core::Result<std::optional<TableRecord>> load_table(core::sqlite::Connection& c, const core::RequestContext& ctx,
                                                    std::string_view text, bool deleting_too) {
    auto a = address_of(ctx, text);
    auto row = VELK_TRY(db::find_table_row(c, a.account, a.region, a.name));
    if (row && row->deleting && !deleting_too) return std::optional<TableRecord>();
    return row;
}

namespace {
core::Result<void> delete_marked(core::store::ServiceDb& db, const std::string& table_id) {
    VELK_TRY(core::store::ServiceDb::delete_in_pieces([&](std::int64_t rows) {
        return db.with_transaction(
            [&](core::sqlite::Connection& c) { return db::delete_some_table_items(c, table_id, rows); });
    }));
    return db.with_transaction([&](core::sqlite::Connection& c) -> core::Result<void> {
        VELK_TRY(db::delete_table_items(c, table_id));
        return db::delete_table_row(c, table_id);
    });
}
}  // namespace

core::Result<void> finish_deleting(ServiceState& s, const std::string& table_id) {
    TablesChange change(s.tables);
    return delete_marked(*s.db, table_id);
}

core::Result<void> finish_cut_deletions(core::store::ServiceDb& db) {
    // At 0 bytes free too: it only deletes.
    core::store::FreeingScope frees;
    auto ids = VELK_TRY(db.with_read([](core::sqlite::Connection& c) { return db::deleting_table_ids(c); }));
    for (const std::string& id : ids) VELK_TRY(delete_marked(db, id));
    return {};
}

std::string table_cache_key(const core::RequestContext& ctx, std::string_view text) {
    auto a = address_of(ctx, text);
    std::string key = std::move(a.account);
    key.push_back('\0');
    key += a.region;
    key.push_back('\0');
    key += a.name;
    return key;
}

core::Result<TableKeys> key_schema_of(const TableRecord& record, const std::vector<KeySchemaElement>& key_schema) {
    auto hash = std::find_if(key_schema.begin(), key_schema.end(), [](const auto& e) { return e.key_type == "HASH"; });
    if (hash == key_schema.end()) return core::fail(validation_error("Missing hash key"));
    auto range = std::find_if(key_schema.begin(), key_schema.end(), [](const auto& e) { return e.key_type == "RANGE"; });
    auto type_of = [&](const KeySchemaElement& e) -> core::Result<KeyAttribute> {
        for (const auto& d : record.attr_defs) {
            if (d.attribute_name == e.attribute_name) return KeyAttribute{e.attribute_name, d.attribute_type};
        }
        return core::fail(validation_error("Invalid key schema: attribute not defined"));
    };
    TableKeys keys;
    auto h = VELK_TRY(type_of(*hash));
    keys.hash = std::move(h);
    if (range != key_schema.end()) {
        auto r = VELK_TRY(type_of(*range));
        keys.range = std::move(r);
    }
    return keys;
}

std::string table_arn(const TableRecord& r) {
    return "arn:" + partition_of(r.region) + ":dynamodb:" + r.region + ":" + r.account_id + ":table/" + r.name;
}

core::Result<TableDescription> write_table_description(const TableRecord& r, core::sqlite::Connection& c) {
    auto stats = VELK_TRY(db::table_item_stats(c, r.table_id));
    const bool on_demand = r.billing_mode == "PAY_PER_REQUEST";
    TableDescription d;
    d.table_name = r.name;
    d.table_id = r.table_id;
    d.table_arn = table_arn(r);
    d.table_status = r.deleting ? "DELETING" : "ACTIVE";
    d.creation_date_time = r.created_at;
    d.key_schema = r.key_schema;
    d.attribute_definitions = r.attr_defs;
    d.item_count = stats.count;
    d.table_size_bytes = stats.size;
    if (!on_demand && r.throughput) {
        d.provisioned_throughput.read_capacity_units = r.throughput->read_capacity_units;
        d.provisioned_throughput.write_capacity_units = r.throughput->write_capacity_units;
    }
    if (on_demand) d.billing_mode_summary = BillingModeSummary{"PAY_PER_REQUEST", r.created_at};
    for (const auto& g : r.gsis) {
        GlobalSecondaryIndexDescription gd;
        gd.index_arn = d.table_arn + "/index/" + g.index_name;
        gd.index_name = g.index_name;
        gd.index_status = "ACTIVE";
        gd.key_schema = g.key_schema;
        gd.projection = g.projection;
        if (!on_demand && g.provisioned_throughput) {
            gd.provisioned_throughput.read_capacity_units = g.provisioned_throughput->read_capacity_units;
            gd.provisioned_throughput.write_capacity_units = g.provisioned_throughput->write_capacity_units;
        }
        d.global_secondary_indexes.push_back(std::move(gd));
    }
    for (const auto& l : r.lsis) {
        LocalSecondaryIndexDescription ld;
        ld.index_arn = d.table_arn + "/index/" + l.index_name;
        ld.index_name = l.index_name;
        ld.key_schema = l.key_schema;
        ld.projection = l.projection;
        d.local_secondary_indexes.push_back(std::move(ld));
    }
    if (r.stream_spec && r.stream_spec->stream_enabled) {
        std::string label = protocol::timestamp::format_iso8601(r.created_at);
        d.stream_specification = StreamSpecification{true, r.stream_spec->stream_view_type};
        d.latest_stream_label = label;
        d.latest_stream_arn = d.table_arn + "/stream/" + label;
    }
    if (r.sse && r.sse->enabled.value_or(false)) {
        SSEDescription sd;
        sd.status = "ENABLED";
        sd.sse_type = r.sse->sse_type.value_or("KMS");
        sd.kms_master_key_arn = r.sse->kms_master_key_id;
        d.sse_description = std::move(sd);
    }
    if (r.table_class) d.table_class_summary = TableClassSummary{r.table_class};
    d.deletion_protection_enabled = r.deletion_protection;
    return d;
}

}  // namespace table

core::Result<TableDescription> handle_CreateTable(ServiceState& s, const core::RequestContext& ctx, CreateTableInput in) {
    VELK_TRY(tables::validate_table_name(in.table_name, "tableName"));
    VELK_TRY(tables::validate_key_schema(in.key_schema, in.table_name));
    const std::string billing = in.billing_mode.value_or("PROVISIONED");
    if (billing == "PAY_PER_REQUEST" && in.provisioned_throughput) {
        return core::fail(invalid_parameter_error(
            "Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when BillingMode is PAY_PER_REQUEST"));
    }
    if (billing != "PROVISIONED" && billing != "PAY_PER_REQUEST") {
        return core::fail(validation_error("1 validation error detected: Value '" + billing +
                                           "' at 'billingMode' failed to satisfy constraint: Member must satisfy enum "
                                           "value set: [PROVISIONED, PAY_PER_REQUEST]"));
    }
    if (billing == "PROVISIONED" && !in.provisioned_throughput)
        return core::fail(validation_error("No provisioned throughput specified for the table"));
    // Index names are held to DynamoDB's longest (255); shorter names than
    // its shortest (3) stay accepted, as velk always took them.
    auto index_name_fits = [](const std::string& name, std::string member) -> core::Result<void> {
        if (name.size() <= 255) return {};
        return core::fail(validation_error("1 validation error detected: Value '" + name + "' at '" + member +
                                           "' failed to satisfy constraint: Member must have length less than or "
                                           "equal to 255"));
    };
    for (std::size_t i = 0; i < in.global_secondary_indexes.size(); ++i) {
        VELK_TRY(index_name_fits(in.global_secondary_indexes[i].index_name,
                                 "globalSecondaryIndexes." + std::to_string(i + 1) + ".member.indexName"));
    }
    for (std::size_t i = 0; i < in.local_secondary_indexes.size(); ++i) {
        VELK_TRY(index_name_fits(in.local_secondary_indexes[i].index_name,
                                 "localSecondaryIndexes." + std::to_string(i + 1) + ".member.indexName"));
    }
    std::set<std::string> key_names;
    for (const auto& k : in.key_schema) key_names.insert(k.attribute_name);
    for (const auto& g : in.global_secondary_indexes) {
        VELK_TRY(tables::validate_key_schema(g.key_schema, g.index_name));
        for (const auto& k : g.key_schema) key_names.insert(k.attribute_name);
    }
    if (!in.local_secondary_indexes.empty()) {
        if (in.key_schema.size() != 2) {
            return core::fail(invalid_parameter_error(
                "Table KeySchema does not have a range key, which is required when specifying a LocalSecondaryIndex"));
        }
        for (const auto& l : in.local_secondary_indexes) {
            VELK_TRY(tables::validate_key_schema(l.key_schema, l.index_name));
            if (l.key_schema[0].attribute_name != in.key_schema[0].attribute_name) {
                return core::fail(invalid_parameter_error(
                    "Index KeySchema does not have the same leading hash key as table KeySchema for index: " +
                    l.index_name));
            }
            for (const auto& k : l.key_schema) key_names.insert(k.attribute_name);
        }
    }
    VELK_TRY(validate_attribute_definitions(in.attribute_definitions, key_names));
    std::set<std::string> index_names;
    auto take_name = [&](const std::string& n) -> core::Result<void> {
        if (!index_names.insert(n).second) return core::fail(invalid_parameter_error("Duplicate index name: " + n));
        return {};
    };
    for (const auto& g : in.global_secondary_indexes) {
        VELK_TRY(take_name(g.index_name));
    }
    for (const auto& l : in.local_secondary_indexes) {
        VELK_TRY(take_name(l.index_name));
    }

    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<TableDescription> {
        // A table being deleted still holds its name.
        auto existing = VELK_TRY(table::load_table(c, ctx, in.table_name, true));
        if (existing) {
            return core::fail(core::AwsError::sender_owned(400, "ResourceInUseException",
                                                           "Table already exists: " + in.table_name));
        }
        TableRecord r;
        r.account_id = ctx.account_id;
        r.region = ctx.region;
        r.name = in.table_name;
        r.table_id = core::new_uuid_string();
        r.created_at = core::clock::now_seconds();
        r.key_schema = in.key_schema;
        r.attr_defs = in.attribute_definitions;
        r.gsis = in.global_secondary_indexes;
        r.lsis = in.local_secondary_indexes;
        r.tags = in.tags;
        r.billing_mode = billing;
        r.throughput = in.provisioned_throughput;
        r.stream_spec = in.stream_specification;
        r.sse = in.sse_specification;
        r.table_class = in.table_class;
        r.deletion_protection = in.deletion_protection_enabled.value_or(false);
        VELK_TRY(db::insert_table_row(c, r));
        return table::write_table_description(r, c);
    });
}

core::Result<TableDescription> handle_DescribeTable(ServiceState& s, const core::RequestContext& ctx,
                                                    DescribeTableInput in) {
    const std::string& name = in.table_name;
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<TableDescription> {
        auto t = VELK_TRY(table::load_table(c, ctx, name, true));
        if (!t) return core::fail(resource_not_found());
        return table::write_table_description(*t, c);
    });
}

core::Result<TableDescription> handle_DeleteTable(ServiceState& s, const core::RequestContext& ctx, DeleteTableInput in) {
    const std::string& name = in.table_name;
    const bool tight = s.db->wants_room();
    std::string id;
    // On a tight disk the table is marked first, a small write that runs at
    // 0 bytes free: from then on it is DELETING and nothing else finds it,
    // and a start finishes what a stop or a kill cut. Its items then go in
    // pieces that each fit in the space reserve. A table marked already (a
    // deletion that failed on its way) is deleted on, on any disk.
    auto d = VELK_TRY(writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<TableDescription> {
        auto t = VELK_TRY(table::load_table(c, ctx, name, true));
        if (!t) return core::fail(resource_not_found());
        if (t->deletion_protection && !t->deleting) {
            return core::fail(validation_error(
                "Resource cannot be deleted as it is currently protected against deletion. Disable deletion protection "
                "first."));
        }
        t->deleting = true;
        auto d = VELK_TRY(table::write_table_description(*t, c));
        id = t->table_id;
        if (tight) {
            VELK_TRY(db::mark_table_deleting(c, t->table_id));
        } else {
            VELK_TRY(db::delete_table_items(c, t->table_id));
            VELK_TRY(db::delete_table_row(c, t->table_id));
        }
        return d;
    }));
    if (tight) VELK_TRY(table::finish_deleting(s, id));
    return d;
}

core::Result<TableDescription> handle_UpdateTable(ServiceState& s, const core::RequestContext& ctx, UpdateTableInput in) {
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<TableDescription> {
        auto loaded = VELK_TRY(table::load_table(c, ctx, in.table_name));
        if (!loaded) return core::fail(resource_not_found());
        TableRecord r = std::move(*loaded);
        if (in.billing_mode) {
            r.billing_mode = *in.billing_mode;
            if (r.billing_mode == "PAY_PER_REQUEST") r.throughput.reset();
        }
        if (in.provisioned_throughput) {
            if (r.billing_mode == "PAY_PER_REQUEST") {
                return core::fail(invalid_parameter_error(
                    "Neither ReadCapacityUnits nor WriteCapacityUnits can be specified when BillingMode is "
                    "PAY_PER_REQUEST"));
            }
            r.throughput = in.provisioned_throughput;
        }
        if (in.deletion_protection_enabled) r.deletion_protection = *in.deletion_protection_enabled;
        if (in.stream_specification) r.stream_spec = in.stream_specification;
        if (in.sse_specification) r.sse = in.sse_specification;
        if (in.table_class) r.table_class = in.table_class;
        for (const auto& d : in.attribute_definitions) {
            bool known = std::any_of(r.attr_defs.begin(), r.attr_defs.end(),
                                     [&](const auto& e) { return e.attribute_name == d.attribute_name; });
            if (!known) r.attr_defs.push_back(d);
        }
        for (const auto& u : in.global_secondary_index_updates) {
            if (u.create) {
                const auto& name = u.create->index_name;
                bool exists = std::any_of(r.gsis.begin(), r.gsis.end(), [&](const auto& g) { return g.index_name == name; });
                if (exists) return core::fail(invalid_parameter_error("Index already exists: " + name));
                // Checked as CreateTable checks an index: an index without a
                // readable key schema would be dropped when the table is next
                // loaded.
                VELK_TRY(tables::validate_key_schema(u.create->key_schema, name));
                const CreateGlobalSecondaryIndexAction& a = *u.create;
                r.gsis.push_back(GlobalSecondaryIndex{a.index_name, a.key_schema, a.on_demand_throughput, a.projection,
                                                      a.provisioned_throughput, std::nullopt});
                // Its entries for the items the table holds are built in
                // the background; reads of it look at the table meanwhile.
                VELK_TRY(db::begin_index_build(c, r.table_id, name));
            }
            if (u.delete_) {
                const auto& name = u.delete_->index_name;
                auto before = r.gsis.size();
                std::erase_if(r.gsis, [&](const auto& g) { return g.index_name == name; });
                if (r.gsis.size() == before)
                    return core::fail(resource_not_found("Requested resource not found: Index: " + name + " not found"));
                VELK_TRY(db::drop_index(c, r.table_id, name));
            }
            if (u.update) {
                auto it = std::find_if(r.gsis.begin(), r.gsis.end(),
                                       [&](const auto& g) { return g.index_name == u.update->index_name; });
                if (it == r.gsis.end()) {
                    return core::fail(resource_not_found("Requested resource not found: Index: " + u.update->index_name +
                                                         " not found"));
                }
                it->provisioned_throughput = u.update->provisioned_throughput;
            }
        }
        VELK_TRY(db::update_table_row(c, r));
        return table::write_table_description(r, c);
    });
}

core::Result<ListTablesOutput> handle_ListTables(ServiceState& s, const core::RequestContext& ctx, ListTablesInput in) {
    const std::int32_t limit = in.limit.value_or(100);
    if (limit < 1 || limit > 100) {
        return core::fail(validation_error("1 validation error detected: Value '" + std::to_string(limit) +
                                           "' at 'limit' failed to satisfy constraint: Member must have value " +
                                           (limit < 1 ? "greater than or equal to 1" : "less than or equal to 100")));
    }
    return s.db->with_read([&](core::sqlite::Connection& c) -> core::Result<ListTablesOutput> {
        auto names =
            VELK_TRY(db::list_table_names(c, ctx.account_id, ctx.region, in.exclusive_start_table_name.value_or(""),
                                          static_cast<std::int64_t>(limit) + 1));
        ListTablesOutput out;
        if (names.size() > static_cast<std::size_t>(limit)) {
            names.resize(static_cast<std::size_t>(limit));
            out.last_evaluated_table_name = names.back();
        }
        out.table_names = std::move(names);
        return out;
    });
}

core::Result<DescribeLimitsOutput> handle_DescribeLimits(ServiceState&, const core::RequestContext&,
                                                         DescribeLimitsInput) {
    return DescribeLimitsOutput{20000, 20000, 10000, 10000};
}

core::Result<void> begin_snapshot(core::sqlite::Connection& c) {
    // Reading the schema cookie needs a read transaction, which fixes the
    // snapshot.
    VELK_TRY(c.query_one<std::int64_t>("PRAGMA schema_version"));
    return {};
}

std::uint64_t TableCache::stamp() const {
    std::lock_guard lock(mu_);
    return generation_;
}

std::shared_ptr<const LoadedTable> TableCache::find(const std::string& key, std::uint64_t stamp) const {
    std::lock_guard lock(mu_);
    if (changing_ > 0 || generation_ != stamp) return nullptr;
    auto it = tables_.find(key);
    return it == tables_.end() ? nullptr : it->second;
}

void TableCache::put(const std::string& key, std::shared_ptr<const LoadedTable> table, std::uint64_t stamp) {
    std::lock_guard lock(mu_);
    if (changing_ > 0 || generation_ != stamp) return;
    if (tables_.size() >= kMaxTables) tables_.clear();
    tables_[key] = std::move(table);
}

void TableCache::begin_change() {
    std::lock_guard lock(mu_);
    ++changing_;
    ++generation_;
    tables_.clear();
}

void TableCache::end_change() {
    std::lock_guard lock(mu_);
    --changing_;
    ++generation_;
    tables_.clear();
}

core::Result<void> reset_all(ServiceState& s) {
    return writing_tables(s, [&](core::sqlite::Connection& c) -> core::Result<void> { return db::delete_all_rows(c); });
}

}  // namespace velk::dynamodb
