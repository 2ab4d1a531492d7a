// The statements on `event_source_mappings`. Every value is bound; the
// listing picks one of four fixed texts by the conditions it needs.
#include "core/sqlite.h"
#include "services/lambda/storage.h"

#include <tuple>

namespace velk::lambda::storage {

core::Result<std::optional<std::string>> select_mapping_config(Db& db, std::string_view uuid, std::string_view account,
                                                               std::string_view region) {
    return db.query_one<std::string>(
        "SELECT config FROM event_source_mappings WHERE uuid = ?1 AND account = ?2 AND region = ?3 LIMIT ?4", uuid,
        account, region, std::int64_t{1});
}

core::Result<std::vector<std::string>> select_mapping_page(Db& db, std::string_view account, std::string_view region,
                                                           const std::optional<std::string>& source,
                                                           const std::optional<std::string>& function,
                                                           std::string_view marker, std::int64_t limit) {
    if (source && function)
        return db.query_all<std::string>(
            "SELECT config FROM event_source_mappings WHERE account = ?1 AND region = ?2 AND source = ?3 "
            "AND function = ?4 AND uuid > ?5 ORDER BY uuid LIMIT ?6",
            account, region, *source, *function, marker, limit);
    if (source)
        return db.query_all<std::string>(
            "SELECT config FROM event_source_mappings WHERE account = ?1 AND region = ?2 AND source = ?3 "
            "AND uuid > ?4 ORDER BY uuid LIMIT ?5",
            account, region, *source, marker, limit);
    if (function)
        return db.query_all<std::string>(
            "SELECT config FROM event_source_mappings WHERE account = ?1 AND region = ?2 AND function = ?3 "
            "AND uuid > ?4 ORDER BY uuid LIMIT ?5",
            account, region, *function, marker, limit);
    return db.query_all<std::string>(
        "SELECT config FROM event_source_mappings WHERE account = ?1 AND region = ?2 AND uuid > ?3 "
        "ORDER BY uuid LIMIT ?4",
        account, region, marker, limit);
}

core::Result<std::vector<MappingKey>> select_mapping_keys(Db& db) {
    return db.query_map("SELECT uuid, account, region FROM event_source_mappings ORDER BY uuid",
                        [](const core::sqlite::Statement& st) {
                            return MappingKey{st.column_text(0), st.column_text(1), st.column_text(2)};
                        });
}

core::Result<bool> mapping_pair_exists(Db& db, std::string_view account, std::string_view region,
                                       std::string_view source, std::string_view function,
                                       std::optional<std::string_view> except_uuid) {
    core::Result<std::optional<std::int64_t>> found =
        except_uuid ? db.query_one<std::int64_t>(
                          "SELECT EXISTS (SELECT uuid FROM event_source_mappings WHERE account = ?1 AND region = ?2 "
                          "AND source = ?3 AND function = ?4 AND uuid != ?5) LIMIT ?6",
                          account, region, source, function, *except_uuid, std::int64_t{1})
                    : db.query_one<std::int64_t>(
                          "SELECT EXISTS (SELECT uuid FROM event_source_mappings WHERE account = ?1 AND region = ?2 "
                          "AND source = ?3 AND function = ?4) LIMIT ?5",
                          account, region, source, function, std::int64_t{1});
    if (!found) return core::fail(std::move(found.error()));
    return found->value_or(0) != 0;
}

core::Result<void> insert_mapping_row(Db& db, std::string_view uuid, std::string_view account, std::string_view region,
                                      std::string_view source, std::string_view function, std::string_view config) {
    VELK_TRY(
        db.execute("INSERT INTO event_source_mappings (uuid, account, region, source, function, config) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   uuid, account, region, source, function, config));
    return {};
}

core::Result<std::int64_t> set_mapping_function_config(Db& db, std::string_view uuid, std::string_view account,
                                                       std::string_view region, std::string_view function,
                                                       std::string_view config) {
    return db.execute(
        "UPDATE event_source_mappings SET function = ?1, config = ?2 WHERE uuid = ?3 AND account = ?4 AND region = ?5",
        function, config, uuid, account, region);
}

core::Result<std::int64_t> patch_mapping_last_result(Db& db, std::string_view uuid, std::string_view account,
                                                     std::string_view region, std::string_view text) {
    return db.execute(
        "UPDATE event_source_mappings SET config = json_set(config, ?1, ?2) "
        "WHERE uuid = ?3 AND account = ?4 AND region = ?5 AND json_extract(config, ?1) IS NOT ?2",
        std::string_view("$.LastProcessingResult"), text, uuid, account, region);
}

core::Result<std::int64_t> delete_mapping_row(Db& db, std::string_view uuid, std::string_view account,
                                              std::string_view region) {
    return db.execute("DELETE FROM event_source_mappings WHERE uuid = ?1 AND account = ?2 AND region = ?3", uuid,
                      account, region);
}

}  // namespace velk::lambda::storage
