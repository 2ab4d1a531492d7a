#include "services/iam/ids.h"

#include "core/request.h"
#include "protocol/scalars.h"

#include <fmt/format.h>

namespace velk::iam {

namespace {

std::string map_chars(std::string_view bytes, std::size_t n, std::string_view alphabet, unsigned mask) {
    std::string out;
    n = std::min(n, bytes.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[static_cast<unsigned char>(bytes[i]) & mask]);
    return out;
}

}  // namespace

std::string base32_chars(std::string_view bytes, std::size_t n) { return map_chars(bytes, n, kBase32Alphabet, 31); }
std::string secret_chars(std::string_view bytes, std::size_t n) { return map_chars(bytes, n, kSecretAlphabet, 63); }

std::string uuid_v4_bytes(std::size_t count) {
    std::string out(count * 16, '\0');
    if (count == 0) return out;
    core::random_bytes(out.data(), out.size());
    for (std::size_t k = 0; k < count; ++k) {
        auto& version = reinterpret_cast<unsigned char&>(out[k * 16 + 6]);
        auto& variant = reinterpret_cast<unsigned char&>(out[k * 16 + 8]);
        version = static_cast<unsigned char>((version & 0x0f) | 0x40);
        variant = static_cast<unsigned char>((variant & 0x3f) | 0x80);
    }
    return out;
}

std::string new_id(std::string_view prefix, std::size_t n) {
    std::string out(prefix);
    out += base32_chars(uuid_v4_bytes((n + 15) / 16), n);
    return out;
}

std::string new_secret_access_key() { return secret_chars(uuid_v4_bytes(3), 40); }

std::string_view partition(std::string_view region) {
    if (region.size() < 3) return "aws";
    if (region.starts_with("cn-")) return "aws-cn";
    if (region.size() < 7) return "aws";
    if (region.starts_with("us-gov-")) return "aws-us-gov";
    if (region.size() >= 8 && region.starts_with("us-isob-")) return "aws-iso-b";
    if (region.starts_with("us-iso-")) return "aws-iso";
    return "aws";
}

std::string arn(const core::RequestContext& ctx, std::string_view resource) {
    return fmt::format("arn:{}:iam::{}:{}", partition(ctx.region), ctx.account_id, resource);
}

core::Result<std::uint64_t> marker_offset(const std::optional<std::string>& marker) {
    if (!marker || marker->empty()) return std::uint64_t{0};
    std::string_view digits = *marker;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto invalid = [] { return core::fail(core::AwsError::sender_error(400, "ValidationError", "Invalid Marker.")); };
    if (digits.empty()) return invalid();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return invalid();
        value = value * 10 + d;
    }
    return value;
}

std::size_t page_size(std::optional<std::int32_t> max_items) {
    if (!max_items) return 100;
    return static_cast<std::size_t>(std::clamp<std::int32_t>(*max_items, 1, 1000));
}

std::int64_t version_number(std::string_view version_id) {
    if (version_id.size() < 2) return 0;
    return protocol::parse_i64_exact(version_id.substr(1)).value_or(0);
}

void sort_versions(std::vector<std::string>& ids) {
    std::stable_sort(ids.begin(), ids.end(),
                     [](const std::string& a, const std::string& b) { return version_number(a) < version_number(b); });
}

}  // namespace velk::iam
