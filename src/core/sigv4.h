// Reading the credential scope of a SigV4 signature. Requests are not
// authenticated; the scope only tells which service, region and account a
// request is for. Neither function says why a text does not fit.
#pragma once

#include "core/request.h"

#include <optional>
#include <string>
#include <string_view>

namespace velk::core {

struct CredentialScope {
    std::string access_key_id;  // never empty
    std::string date;
    std::string region;
    std::string service;
};

namespace sigv4 {
// From an `Authorization` header value ("AWS4-HMAC-SHA256 Credential=...").
std::optional<CredentialScope> parse_authorization(std::string_view value);
// From a bare credential "key/date/region/service/aws4_request".
std::optional<CredentialScope> parse_credential(std::string_view credential);
// From a presigned URL's query: its first parameter named exactly
// "X-Amz-Credential", with "%2F" (either case) read as "/".
std::optional<CredentialScope> parse_presigned_query(std::string_view query);
// The scope a request is signed with: its `Authorization` header's, else its
// presigned query's.
std::optional<CredentialScope> request_scope(const Request& request);
}  // namespace sigv4

}  // namespace velk::core
