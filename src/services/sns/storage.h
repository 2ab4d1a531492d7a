// SNS storage: the schema of the "sns" database (two migrations) and every
// statement the SNS operations run, in one place.
//
// Each function runs on the connection of the caller's open transaction (the
// caller holds the service's locks) and maps SQLite failures to the shared
// storage error. Finding no row is a normal result. Values are always bound,
// never spliced into SQL.
#pragma once

#include "core/error.h"
#include "services/sns/records.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::store {
struct Migration;
}
namespace velk::core::sqlite {
class Connection;
}

namespace velk::sns::storage {

using Db = core::sqlite::Connection;

// Version 1 (topics, subscriptions), then version 2 (sms_messages and its index).
std::span<const core::store::Migration> migrations();

// ---- topics ----
core::Result<std::optional<TopicRecord>> load_topic(Db& db, const std::string& arn);
core::Result<std::optional<std::int64_t>> highest_topic_seq(Db& db);
core::Result<void> insert_topic(Db& db, const TopicRecord& topic, std::int64_t created_at, std::int64_t seq);
core::Result<std::vector<std::string>> list_topic_arns(Db& db, const std::string& account_id, const std::string& region);
core::Result<void> write_topic_attributes(Db& db, const std::string& arn, const std::string& attributes_json);
core::Result<void> write_topic_tags(Db& db, const std::string& arn, const std::string& tags_json);
core::Result<void> delete_topic(Db& db, const std::string& arn);

// ---- subscriptions ----
core::Result<std::optional<SubscriptionRecord>> load_subscription(Db& db, const std::string& arn);
// A topic's subscriptions, or every subscription without a topic; in order of subscribing.
core::Result<std::vector<SubscriptionRecord>> load_topic_subscriptions(Db& db, const std::optional<std::string>& topic_arn);
core::Result<void> insert_subscription(Db& db, const SubscriptionRecord& sub, const std::string& region);
core::Result<void> write_subscription_attributes(Db& db, const std::string& arn, const std::string& attributes_json);
core::Result<void> confirm_subscription(Db& db, const std::string& arn);
core::Result<void> delete_subscription(Db& db, const std::string& arn);

// ---- SMS records ----
core::Result<void> insert_sms(Db& db, const std::string& account_id, const std::string& region,
                              const std::string& phone_number, const std::string& record);

// Empties the three tables (SMS records, subscriptions, topics).
core::Result<void> delete_everything(Db& db);

// ---- JSON column forms ----
// Compact object, members in byte order of names.
std::string attributes_json(const StringMap& map);
// Anything but a JSON object of strings reads as the empty map.
StringMap attributes_from_json(std::string_view text);
// Compact array of {"Key","Value"} objects in list order.
std::string tags_json(const std::vector<Tag>& tags);
// Elements that are not objects with string Key and Value are skipped.
std::vector<Tag> tags_from_json(std::string_view text);

}  // namespace velk::sns::storage
