// The federated role sessions, AssumeRoleWithSAML and
// AssumeRoleWithWebIdentity, and the reading of SAML assertions. Neither
// action verifies its token: both mint a session like AssumeRole.
#include "services/sts/saml.h"
#include "services/sts/service.h"

#include "protocol/scalars.h"
#include "protocol/xml_reader.h"
#include "services/sts/generated_shapes.h"

#include <fmt/format.h>
#include <pugixml.hpp>

namespace velk::sts {

namespace saml {

namespace {

core::AwsError invalid_token(std::string message) {
    return core::AwsError::sender_owned(400, "InvalidIdentityToken", std::move(message));
}

core::AwsError invalid_assertion(std::string_view what) {
    return invalid_token(fmt::format("Invalid SAML assertion: {}", what));
}

// The next node after `n` in document order within `root`'s subtree,
// children first; `depth` follows it (the root at 0). An empty node at the
// end.
pugi::xml_node next_in(const pugi::xml_node& root, pugi::xml_node n, int& depth) {
    if (pugi::xml_node child = n.first_child()) {
        ++depth;
        return child;
    }
    while (n && n != root) {
        if (pugi::xml_node sibling = n.next_sibling()) return sibling;
        n = n.parent();
        --depth;
    }
    return {};
}

bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// The trimmed text of the first AttributeValue below `attribute`; none when
// there is none or it holds no text.
std::optional<std::string> attribute_value(const pugi::xml_node& attribute) {
    int depth = 0;
    for (pugi::xml_node n = next_in(attribute, attribute, depth); n; n = next_in(attribute, n, depth)) {
        if (n.type() != pugi::node_element || protocol::xml::local_name(n) != "AttributeValue") continue;
        pugi::xml_node first = n.first_child();
        if (!first || !is_text(first)) return std::nullopt;
        return std::string(protocol::utf8::trim(first.value()));
    }
    return std::nullopt;
}

// The value of the element's first XML attribute whose local name is Name.
std::optional<std::string_view> name_of(const pugi::xml_node& element) {
    for (pugi::xml_attribute a : element.attributes()) {
        std::string_view name = a.name();
        auto colon = name.rfind(':');
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == "Name") return a.value();
    }
    return std::nullopt;
}

void take_attribute(const pugi::xml_node& element, Assertion& out) {
    auto name = name_of(element);
    if (!name || !name->starts_with(kAttributePrefix)) return;
    std::string_view suffix = name->substr(kAttributePrefix.size());
    if (suffix == "Role") {
        out.role = attribute_value(element);
    } else if (suffix == "RoleSessionName") {
        out.session_name = attribute_value(element);
    } else if (suffix == "SessionDuration") {
        auto value = attribute_value(element);
        out.duration = value ? protocol::parse_i32(*value) : std::nullopt;
    }
}

}  // namespace

core::Result<Assertion> read_assertion(std::string_view base64_text) {
    auto bytes = protocol::base64::decode(base64_text);
    if (!bytes) return core::fail(invalid_token("SAML assertion is not valid base64"));
    if (!protocol::utf8::is_valid(*bytes)) return core::fail(invalid_token("SAML assertion is not valid UTF-8"));
    std::string_view text = protocol::utf8::trim(*bytes);

    // The document type declaration is parsed only to be refused; pugixml
    // expands nothing but the five predefined entities and character
    // references, and never loads anything.
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default | pugi::parse_doctype;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) return core::fail(invalid_assertion(fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
    if (!doc.document_element()) return core::fail(invalid_assertion("no root element"));

    Assertion out;
    int depth = 0;
    for (pugi::xml_node n = next_in(doc, doc, depth); n; n = next_in(doc, n, depth)) {
        if (n.type() == pugi::node_doctype)
            return core::fail(invalid_assertion("document type declarations are not allowed"));
        if (n.type() != pugi::node_element) continue;
        if (depth > kMaxDepth)
            return core::fail(invalid_assertion(fmt::format("elements nested deeper than {}", kMaxDepth)));
        if (protocol::xml::local_name(n) == "Attribute") take_attribute(n, out);
    }
    return out;
}

std::string role_arn_of(std::string_view role_value) {
    std::optional<std::string_view> first;
    std::size_t start = 0;
    while (true) {
        auto comma = role_value.find(',', start);
        std::string_view part = protocol::utf8::trim(
            role_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (part.find(":role/") != std::string_view::npos) return std::string(part);
        if (!first) first = part;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::string(*first);
}

}  // namespace saml

namespace service {

core::Result<model::AssumeRoleWithSAMLResponse> assume_role_with_saml(StsService& s,
                                                                      const core::RequestContext& ctx,
                                                                      model::AssumeRoleWithSAMLRequest req) {
    auto assertion = VELK_TRY(saml::read_assertion(req.saml_assertion));
    std::string role_arn = assertion.role ? saml::role_arn_of(*assertion.role) : std::move(req.role_arn);
    std::string session_name = assertion.session_name ? std::move(*assertion.session_name) : "session";
    auto duration = assertion.duration ? assertion.duration : req.duration_seconds;
    VELK_TRY(check_role_arn(role_arn));
    auto session = VELK_TRY(issue_role_session(s, ctx, role_arn, session_name, duration, req.policy));
    model::AssumeRoleWithSAMLResponse out;
    out.assumed_role_user = assumed_role_user(session);
    out.credentials = take_credentials(session);
    return out;
}

core::Result<model::AssumeRoleWithWebIdentityResponse> assume_role_with_web_identity(
    StsService& s, const core::RequestContext& ctx, model::AssumeRoleWithWebIdentityRequest req) {
    VELK_TRY(check_role_arn(req.role_arn));
    auto session =
        VELK_TRY(issue_role_session(s, ctx, req.role_arn, req.role_session_name, req.duration_seconds, req.policy));
    model::AssumeRoleWithWebIdentityResponse out;
    out.assumed_role_user = assumed_role_user(session);
    out.credentials = take_credentials(session);
    out.provider = std::move(req.provider_id);
    return out;
}

}  // namespace service

}  // namespace velk::sts
