#include "services/dynamodb/keys.h"

#include "protocol/scalars.h"
#include "services/dynamodb/number.h"

namespace velk::dynamodb::keys {

namespace {
constexpr std::string_view kInvalid = "One or more parameter values were invalid: ";
// DynamoDB's limits on the key values of an item, in bytes (a string's UTF-8).
constexpr std::uint64_t kMaxHashKeyBytes = kMaxPartitionKeyBytes;
constexpr std::uint64_t kMaxRangeKeyBytes = kMaxSortKeyBytes;
}

std::expected<std::string, std::string> encode_key_attribute(const KeyAttribute& attr, const AttributeValue& value) {
    auto tag = expr::attribute_value_type(value);
    std::string_view actual = tag ? *tag : std::string_view("?");
    if (actual != attr.type) {
        return std::unexpected(std::string(kInvalid) + "Type mismatch for key " + attr.name + " expected: " + attr.type +
                               " actual: " + std::string(actual));
    }
    const auto& payload = *expr::attribute_payload(value);
    if (actual == "N") {
        std::string_view text = payload.is_string() ? std::string_view(payload.get_string()) : std::string_view();
        auto d = number::parse_number(text);
        if (!d) return std::unexpected("The parameter cannot be converted to a numeric value: " + std::string(text));
        return number::key_bytes(*d);
    }
    if (actual == "S") {
        if (!payload.is_string() || payload.get_string().empty()) {
            return std::unexpected(std::string(kInvalid) + "An AttributeValue may not contain an empty string. Key: " +
                                   attr.name);
        }
        return std::string(payload.get_string());
    }
    std::optional<std::string> bytes;
    if (payload.is_string()) bytes = protocol::base64::decode(std::string_view(payload.get_string()));
    if (!bytes || bytes->empty()) {
        return std::unexpected(std::string(kInvalid) + "An AttributeValue may not contain an empty binary type. Key: " +
                               attr.name);
    }
    return std::move(*bytes);
}

std::expected<KeyBytes, std::string> encode_item_key(const TableKeys& keys, const Item& item) {
    auto missing = [](const std::string& name) {
        return std::unexpected(std::string(kInvalid) + "Missing the key " + name + " in the item");
    };
    KeyBytes out;
    auto h = item.find(keys.hash.name);
    if (h == item.end()) return missing(keys.hash.name);
    auto hk = encode_key_attribute(keys.hash, h->value());
    if (!hk) return std::unexpected(std::move(hk.error()));
    out.hk = std::move(*hk);
    if (!keys.range) return out;
    auto r = item.find(keys.range->name);
    if (r == item.end()) return missing(keys.range->name);
    auto rk = encode_key_attribute(*keys.range, r->value());
    if (!rk) return std::unexpected(std::move(rk.error()));
    out.rk = std::move(*rk);
    return out;
}

std::expected<KeyBytes, std::string> check_key_and_encode(const TableKeys& keys, const Item& key) {
    const std::size_t expected = keys.range ? 2 : 1;
    const std::string mismatch = "The provided key element does not match the schema";
    if (key.size() != expected) return std::unexpected(mismatch);
    if (!key.contains(keys.hash.name)) return std::unexpected(mismatch);
    if (keys.range && !key.contains(keys.range->name)) return std::unexpected(mismatch);
    return encode_item_key(keys, key);
}

std::optional<std::string> check_key_sizes(const TableKeys& keys, const Item& item) {
    if (auto h = item.find(keys.hash.name); h != item.end() && expr::attribute_value_size(h->value()) > kMaxHashKeyBytes)
        return std::string(kInvalid) + "Size of hashkey has exceeded the maximum size limit of2048 bytes";
    if (!keys.range) return std::nullopt;
    if (auto r = item.find(keys.range->name);
        r != item.end() && expr::attribute_value_size(r->value()) > kMaxRangeKeyBytes)
        return std::string(kInvalid) + "Aggregated size of all range keys has exceeded the size limit of 1024 bytes";
    return std::nullopt;
}

Item key_attributes_of_item(const TableKeys& keys, const Item& item) {
    Item out;
    if (auto it = item.find(keys.hash.name); it != item.end()) out[keys.hash.name] = it->value();
    if (keys.range) {
        if (auto it = item.find(keys.range->name); it != item.end()) out[keys.range->name] = it->value();
    }
    return out;
}

}  // namespace velk::dynamodb::keys
