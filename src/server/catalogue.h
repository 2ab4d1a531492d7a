// The service catalogue: the rows of the services this program serves
// (kit/row.h), in the order start-up builds them. The server knows no
// service by name: the rows come from the service directories linked in
// (`linked_service_rows`, a source the build generates from
// src/services/*/row.h), and everything the server does per service reads
// the row.
//
// Adding a service needs no change here: see kit/row.h.
//
// A catalogue is immutable once made and read without a lock from any
// thread; its rows are constants that outlive it.
#pragma once

#include "kit/row.h"

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace velk::server {

// The rows of every service directory linked into the program, in no
// particular order. Defined by the generated source (src/server/CMakeLists.txt).
std::span<const kit::ServiceRow* const> linked_service_rows();

class Catalogue {
public:
    // Orders `rows` by rank. Two rows of one name or of one rank are a fault
    // of the build, not of a request: std::logic_error.
    explicit Catalogue(std::vector<const kit::ServiceRow*> rows);

    // The catalogue of the linked rows, made on first use.
    static const Catalogue& linked();

    // Every row, in the order start-up constructs the services: each factory
    // may take handles of the services before it.
    std::span<const kit::ServiceRow* const> rows() const { return rows_; }

    // The row named `name`; none for a name of no row (Lua-defined services,
    // unknown names).
    const kit::ServiceRow* find(std::string_view name) const;

    // The first row (in order) whose signing name is `signing`; none for none.
    const kit::ServiceRow* find_signing(std::string_view signing) const;

    // The first row (in order) whose service takes S3's older signature
    // forms; none when no row does.
    const kit::ServiceRow* legacy_signature_row() const;

    // The bucket website a Host value (or an origin's host and port) names:
    // the first row whose `kit::ServiceRow::website_bucket` gives a bucket
    // for it, and that bucket. What the server serves as a website and what
    // its rules count as one are both this answer.
    struct WebsiteHost {
        const kit::ServiceRow* row = nullptr;
        std::string bucket;
    };
    std::optional<WebsiteHost> website_of_host(std::string_view host) const;

    // Whether a Host value (or an origin's host and port) names a bucket
    // website (`website_of_host`).
    bool names_website(std::string_view host) const { return website_of_host(host).has_value(); }

    // The largest request body any service accepts.
    std::uint64_t largest_body_bytes() const { return largest_body_bytes_; }

private:
    std::vector<const kit::ServiceRow*> rows_;
    std::uint64_t largest_body_bytes_ = 0;
};

}  // namespace velk::server
