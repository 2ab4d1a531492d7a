// What IAM makes up and how it pages: generated identifiers and secret
// access keys, ARNs and their partition, the Marker/MaxItems paging every
// list action shares, and the number of a policy version id.
#pragma once

#include "core/error.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::core {
struct RequestContext;
}

namespace velk::iam {

inline constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::string_view kSecretAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// AWS's prefix of long-term access key ids (temporary ones begin "ASIA").
inline constexpr std::string_view kAccessKeyPrefix = "AKIA";

// The first min(n, bytes) bytes, each as the alphabet's entry at its low
// five (base32) or six (secret) bits.
std::string base32_chars(std::string_view bytes, std::size_t n);
std::string secret_chars(std::string_view bytes, std::size_t n);

// The bytes of `count` fresh version-4 UUIDs, 16 each, version and variant
// bits in place, drawn from OpenSSL's cryptographic source.
std::string uuid_v4_bytes(std::size_t count);

// `prefix` and n characters of the base32 alphabet over ceil(n/16) UUIDs.
std::string new_id(std::string_view prefix, std::size_t n);
// 40 characters of the secret alphabet over three UUIDs.
std::string new_secret_access_key();

// "aws", "aws-cn", "aws-us-gov", "aws-iso", "aws-iso-b" by the region's name.
std::string_view partition(std::string_view region);
// "arn:{partition}:iam::{account}:{resource}" in the request's partition and account.
std::string arn(const core::RequestContext& ctx, std::string_view resource);

// One page of a list.
template <class T>
struct Page {
    std::vector<T> items;
    bool is_truncated = false;
    std::optional<std::string> marker;  // the next offset, only when truncated
};

// The offset a Marker names: absent or empty 0; otherwise an optional "+"
// and decimal digits below 2^64, else 400 ValidationError "Invalid Marker.".
core::Result<std::uint64_t> marker_offset(const std::optional<std::string>& marker);
// MaxItems clamped to 1..1000, 100 when absent.
std::size_t page_size(std::optional<std::int32_t> max_items);

template <class T>
core::Result<Page<T>> paginate(std::vector<T> items, const std::optional<std::string>& marker,
                               std::optional<std::int32_t> max_items) {
    auto offset = VELK_TRY(marker_offset(marker));
    Page<T> page;
    const std::size_t size = page_size(max_items);
    if (offset < items.size()) {
        const std::size_t start = static_cast<std::size_t>(offset);
        const std::size_t end = std::min(items.size(), start + size);
        page.items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                          std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
        if (end < items.size()) {
            page.is_truncated = true;
            page.marker = std::to_string(end);
        }
    }
    return page;
}

// The number after a version id's first character ("v12" -> 12); 0 when it
// is not a signed 64-bit decimal.
std::int64_t version_number(std::string_view version_id);
// Ascending by number, stable.
void sort_versions(std::vector<std::string>& ids);

}  // namespace velk::iam
