// Reading a SAML assertion for AssumeRoleWithSAML: which role to assume,
// under which session name and for how long. Nothing is verified (no
// signature, issuer, audience or validity period): only the three AWS role
// attributes are read, wherever they stand in the document.
//
// The assertion is outside input: the XML reader refuses document type
// declarations (so no entity is ever defined, loaded or expanded) and
// documents nested deeper than 128 elements, and walks the tree without
// recursion.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::sts::saml {

// The attribute names begin with this prefix, followed by "Role",
// "RoleSessionName" or "SessionDuration".
inline constexpr std::string_view kAttributePrefix = "https://aws.amazon.com/SAML/Attributes/";
inline constexpr int kMaxDepth = 128;

// What an assertion says; each absent when no attribute gives it. The last
// attribute of each name in the document decides.
struct Assertion {
    std::optional<std::string> role;          // the Role attribute's whole value
    std::optional<std::string> session_name;  // RoleSessionName
    std::optional<std::int32_t> duration;     // SessionDuration, when a valid 32-bit integer
};

// Decodes and reads a base64 SAMLAssertion. Errors: 400 InvalidIdentityToken
// "SAML assertion is not valid base64", "... is not valid UTF-8" and
// "Invalid SAML assertion: {what the reader found}".
core::Result<Assertion> read_assertion(std::string_view base64_text);

// The role ARN of a Role value: of its comma-separated, trimmed parts the
// first that holds ":role/", else the first part.
std::string role_arn_of(std::string_view role_value);

}  // namespace velk::sts::saml
