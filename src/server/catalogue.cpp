#include "server/catalogue.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velk::server {

Catalogue::Catalogue(std::vector<const kit::ServiceRow*> rows) : rows_(std::move(rows)) {
    std::sort(rows_.begin(), rows_.end(), [](const auto* a, const auto* b) { return a->rank < b->rank; });
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (rows_[j]->name == rows_[i]->name)
                throw std::logic_error("two catalogue rows are named " + std::string(rows_[i]->name));
            if (rows_[j]->rank == rows_[i]->rank)
                throw std::logic_error("catalogue rows " + std::string(rows_[j]->name) + " and " +
                                       std::string(rows_[i]->name) + " share the rank " +
                                       std::to_string(rows_[i]->rank));
        }
        largest_body_bytes_ = std::max(largest_body_bytes_, rows_[i]->max_body_bytes);
    }
}

const Catalogue& Catalogue::linked() {
    static const Catalogue catalogue(
        std::vector<const kit::ServiceRow*>(linked_service_rows().begin(), linked_service_rows().end()));
    return catalogue;
}

const kit::ServiceRow* Catalogue::find(std::string_view name) const {
    for (const auto* row : rows_)
        if (row->name == name) return row;
    return nullptr;
}

const kit::ServiceRow* Catalogue::find_signing(std::string_view signing) const {
    for (const auto* row : rows_)
        if (row->signing_name() == signing) return row;
    return nullptr;
}

std::optional<Catalogue::WebsiteHost> Catalogue::website_of_host(std::string_view host) const {
    for (const auto* row : rows_) {
        if (!row->website_bucket) continue;
        if (auto bucket = row->website_bucket(host)) return WebsiteHost{row, std::move(*bucket)};
    }
    return std::nullopt;
}

const kit::ServiceRow* Catalogue::legacy_signature_row() const {
    for (const auto* row : rows_)
        if (row->legacy_signatures) return row;
    return nullptr;
}

}  // namespace velk::server
