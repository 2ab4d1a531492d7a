#include "services/sns/storage.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "protocol/json.h"

#include <boost/json.hpp>

#include <tuple>

namespace velk::sns::storage {

namespace {

constexpr std::string_view kMigration1 = R"sql(CREATE TABLE topics (
    arn TEXT NOT NULL PRIMARY KEY,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    name TEXT NOT NULL,
    attributes TEXT NOT NULL DEFAULT '{}',
    tags TEXT NOT NULL DEFAULT '[]',
    created_at INTEGER NOT NULL,
    seq INTEGER NOT NULL
);
CREATE TABLE subscriptions (
    arn TEXT NOT NULL UNIQUE,
    topic_arn TEXT NOT NULL REFERENCES topics(arn) ON DELETE CASCADE,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    protocol TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    attributes TEXT NOT NULL DEFAULT '{}',
    confirmed INTEGER NOT NULL,
    token TEXT,
    seq INTEGER PRIMARY KEY AUTOINCREMENT
);
)sql";

constexpr std::string_view kMigration2 = R"sql(CREATE TABLE sms_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    region TEXT NOT NULL,
    phone_number TEXT NOT NULL,
    record TEXT NOT NULL
);
CREATE INDEX sms_messages_scope ON sms_messages(account_id, region, phone_number);
)sql";

constexpr core::store::Migration kMigrations[] = {{1, kMigration1}, {2, kMigration2}};

template <class T>
core::Result<void> done(core::Result<T> r) {
    if (!r) return core::fail(std::move(r.error()));
    return {};
}

using TopicRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
using SubscriptionRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                                   std::int64_t, std::optional<std::string>>;

TopicRecord topic_from_row(TopicRow row) {
    auto& [arn, account, region, name, attributes, tags] = row;
    return TopicRecord{std::move(arn), std::move(account), std::move(region), std::move(name),
                       attributes_from_json(attributes), tags_from_json(tags)};
}

SubscriptionRecord subscription_from_row(SubscriptionRow row) {
    auto& [arn, topic, account, protocol, endpoint, attributes, confirmed, token] = row;
    return SubscriptionRecord{std::move(arn),      std::move(topic),      std::move(account),
                              std::move(protocol), std::move(endpoint),   attributes_from_json(attributes),
                              confirmed != 0,      std::move(token)};
}

constexpr std::string_view kSubscriptionColumns =
    "arn, topic_arn, account_id, protocol, endpoint, attributes, confirmed, token";

}  // namespace

std::span<const core::store::Migration> migrations() { return kMigrations; }

core::Result<std::optional<TopicRecord>> load_topic(Db& db, const std::string& arn) {
    auto row = VELK_TRY(db.query_one<TopicRow>(
        "SELECT arn, account_id, region, name, attributes, tags FROM topics WHERE arn = ?1 LIMIT 1", arn));
    if (!row) return std::optional<TopicRecord>();
    return std::optional<TopicRecord>(topic_from_row(std::move(*row)));
}

core::Result<std::optional<std::int64_t>> highest_topic_seq(Db& db) {
    auto row = VELK_TRY(db.query_one<std::optional<std::int64_t>>("SELECT MAX(seq) FROM topics"));
    if (!row) return std::optional<std::int64_t>();
    return *row;
}

core::Result<void> insert_topic(Db& db, const TopicRecord& t, std::int64_t created_at, std::int64_t seq) {
    return done(db.execute(
        "INSERT INTO topics (arn, account_id, region, name, attributes, tags, created_at, seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        t.arn, t.account_id, t.region, t.name, attributes_json(t.attributes), tags_json(t.tags), created_at, seq));
}

core::Result<std::vector<std::string>> list_topic_arns(Db& db, const std::string& account_id, const std::string& region) {
    return db.query_all<std::string>("SELECT arn FROM topics WHERE account_id = ?1 AND region = ?2 ORDER BY seq",
                                     account_id, region);
}

core::Result<void> write_topic_attributes(Db& db, const std::string& arn, const std::string& attributes_json) {
    return done(db.execute("UPDATE topics SET attributes = ?2 WHERE arn = ?1", arn, attributes_json));
}

core::Result<void> write_topic_tags(Db& db, const std::string& arn, const std::string& tags_json) {
    return done(db.execute("UPDATE topics SET tags = ?2 WHERE arn = ?1", arn, tags_json));
}

core::Result<void> delete_topic(Db& db, const std::string& arn) {
    return done(db.execute("DELETE FROM topics WHERE arn = ?1", arn));
}

core::Result<std::optional<SubscriptionRecord>> load_subscription(Db& db, const std::string& arn) {
    static const std::string sql =
        std::string("SELECT ") + std::string(kSubscriptionColumns) + " FROM subscriptions WHERE arn = ?1 LIMIT 1";
    auto row = VELK_TRY(db.query_one<SubscriptionRow>(sql, arn));
    if (!row) return std::optional<SubscriptionRecord>();
    return std::optional<SubscriptionRecord>(subscription_from_row(std::move(*row)));
}

core::Result<std::vector<SubscriptionRecord>> load_topic_subscriptions(Db& db, const std::optional<std::string>& topic_arn) {
    static const std::string by_topic = std::string("SELECT ") + std::string(kSubscriptionColumns) +
                                        " FROM subscriptions WHERE topic_arn = ?1 ORDER BY seq";
    static const std::string all =
        std::string("SELECT ") + std::string(kSubscriptionColumns) + " FROM subscriptions ORDER BY seq";
    auto map = [](const core::sqlite::Statement& s) { return subscription_from_row(s.row<SubscriptionRow>()); };
    if (topic_arn) return db.query_map(by_topic, map, *topic_arn);
    return db.query_map(all, map);
}

core::Result<void> insert_subscription(Db& db, const SubscriptionRecord& s, const std::string& region) {
    return done(db.execute(
        "INSERT INTO subscriptions (arn, topic_arn, account_id, region, protocol, endpoint, attributes, confirmed, token) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        s.arn, s.topic_arn, s.account_id, region, s.protocol, s.endpoint, attributes_json(s.attributes),
        static_cast<std::int64_t>(s.confirmed ? 1 : 0), s.token));
}

core::Result<void> write_subscription_attributes(Db& db, const std::string& arn, const std::string& attributes_json) {
    return done(db.execute("UPDATE subscriptions SET attributes = ?2 WHERE arn = ?1", arn, attributes_json));
}

core::Result<void> confirm_subscription(Db& db, const std::string& arn) {
    return done(db.execute("UPDATE subscriptions SET confirmed = 1 WHERE arn = ?1", arn));
}

core::Result<void> delete_subscription(Db& db, const std::string& arn) {
    return done(db.execute("DELETE FROM subscriptions WHERE arn = ?1", arn));
}

core::Result<void> insert_sms(Db& db, const std::string& account_id, const std::string& region,
                              const std::string& phone_number, const std::string& record) {
    return done(db.execute("INSERT INTO sms_messages (account_id, region, phone_number, record) VALUES (?1, ?2, ?3, ?4)",
                           account_id, region, phone_number, record));
}

core::Result<void> delete_everything(Db& db) {
    for (std::string_view sql : {"DELETE FROM sms_messages", "DELETE FROM subscriptions", "DELETE FROM topics"})
        VELK_TRY(db.execute(sql));
    return {};
}

std::string attributes_json(const StringMap& map) {
    boost::json::object o;
    for (const auto& [k, v] : map) o[k] = v;
    return protocol::json::write(o);
}

StringMap attributes_from_json(std::string_view text) {
    StringMap out;
    auto v = protocol::json::parse(text);
    if (!v || !v->is_object()) return out;
    for (const auto& kv : v->get_object()) {
        if (!kv.value().is_string()) return {};
        out[std::string(kv.key())] = std::string(kv.value().get_string());
    }
    return out;
}

std::string tags_json(const std::vector<Tag>& tags) {
    boost::json::array a;
    for (const auto& t : tags) a.push_back(boost::json::object{{"Key", t.key}, {"Value", t.value}});
    return protocol::json::write(a);
}

std::vector<Tag> tags_from_json(std::string_view text) {
    std::vector<Tag> out;
    auto v = protocol::json::parse(text);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        if (!e.is_object()) continue;
        const auto* k = e.get_object().if_contains("Key");
        const auto* val = e.get_object().if_contains("Value");
        if (!k || !val || !k->is_string() || !val->is_string()) continue;
        out.push_back(Tag{std::string(k->get_string()), std::string(val->get_string())});
    }
    return out;
}

}  // namespace velk::sns::storage
