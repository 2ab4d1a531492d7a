#include "core/arn.h"

#include <array>

namespace velk::core::arn {

std::optional<Arn> parse(std::string_view text) {
    std::array<std::string_view, 5> head;
    std::size_t start = 0;
    for (auto& piece : head) {
        auto colon = text.find(':', start);
        if (colon == std::string_view::npos) return std::nullopt;
        piece = text.substr(start, colon - start);
        start = colon + 1;
    }
    if (head[0] != "arn") return std::nullopt;
    return Arn{std::string(head[1]), std::string(head[2]), std::string(head[3]), std::string(head[4]),
               std::string(text.substr(start))};
}

std::string format(std::string_view service, std::string_view region, std::string_view account_id,
                   std::string_view resource) {
    std::string out = "arn:aws:";
    out.append(service).append(":").append(region).append(":").append(account_id).append(":").append(resource);
    return out;
}

}  // namespace velk::core::arn
