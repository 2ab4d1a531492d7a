#include "services/s3/acl.h"

#include "core/sha256.h"
#include "protocol/xml_reader.h"
#include "protocol/xml_writer.h"
#include "services/s3/row.h"
#include "services/s3/rules.h"

#include <utility>

namespace velk::s3 {

namespace model {

namespace {
void opt_element(protocol::xml::XmlWriter& w, std::string_view name, const std::optional<std::string>& v) {
    if (v) w.element(name, *v);
}
std::optional<std::string> opt_child(const pugi::xml_node& node, std::string_view name) {
    auto c = protocol::xml::first_child_named(node, name);
    if (!c) return std::nullopt;
    return protocol::xml::node_text(c);
}
}  // namespace

Owner canonical_owner() { return {std::string(kOwnerDisplayName), std::string(kOwnerId)}; }

Owner canonical_owner(std::string_view account, std::string_view server_account) {
    if (server_account.empty() || account == server_account) return canonical_owner();
    return {std::string(account), core::sha256_hex(std::string("velk canonical user ") + std::string(account))};
}

std::string write_AccessControlPolicy(const AccessControlPolicy& policy, std::string_view root, bool with_namespace) {
    protocol::xml::XmlWriter w;
    if (with_namespace)
        w.start_with_attrs(root, {{"xmlns", std::string(kRow.xml_namespace)}});
    else
        w.start(root);
    if (policy.owner) {
        w.start("Owner");
        opt_element(w, "DisplayName", policy.owner->display_name);
        opt_element(w, "ID", policy.owner->id);
        w.end("Owner");
    }
    w.start("AccessControlList");
    for (const Grant& g : policy.grants) {
        w.start("Grant");
        if (g.grantee) {
            w.start_with_attrs("Grantee", {{"xmlns:xsi", std::string(kXsiNamespace)}, {"xsi:type", g.grantee->type}});
            opt_element(w, "DisplayName", g.grantee->display_name);
            opt_element(w, "EmailAddress", g.grantee->email_address);
            opt_element(w, "ID", g.grantee->id);
            opt_element(w, "URI", g.grantee->uri);
            w.end("Grantee");
        }
        opt_element(w, "Permission", g.permission);
        w.end("Grant");
    }
    w.end("AccessControlList");
    w.end(root);
    return w.take();
}

core::Result<AccessControlPolicy> read_AccessControlPolicy(const pugi::xml_node& root) {
    AccessControlPolicy policy;
    if (auto owner = protocol::xml::first_child_named(root, "Owner")) {
        policy.owner = Owner{opt_child(owner, "DisplayName"), opt_child(owner, "ID")};
    }
    auto list = protocol::xml::first_child_named(root, "AccessControlList");
    for (const auto& grant : protocol::xml::children_named(list, "Grant")) {
        Grant g;
        if (auto grantee = protocol::xml::first_child_named(grant, "Grantee")) {
            Grantee ge;
            for (auto attr : grantee.attributes()) {
                std::string_view name = attr.name();
                auto colon = name.find(':');
                if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == "type" &&
                    name != "type") {
                    ge.type = attr.value();
                }
            }
            if (ge.type.empty()) return core::fail(errors::malformed_xml());
            ge.display_name = opt_child(grantee, "DisplayName");
            ge.email_address = opt_child(grantee, "EmailAddress");
            ge.id = opt_child(grantee, "ID");
            ge.uri = opt_child(grantee, "URI");
            g.grantee = std::move(ge);
        }
        g.permission = opt_child(grant, "Permission");
        policy.grants.push_back(std::move(g));
    }
    return policy;
}

}  // namespace model

namespace acl {

namespace {
model::Grantee owner_grantee() {
    model::Grantee g;
    g.type = "CanonicalUser";
    g.display_name = std::string(kOwnerDisplayName);
    g.id = std::string(kOwnerId);
    return g;
}
model::Grantee group(std::string_view uri) {
    model::Grantee g;
    g.type = "Group";
    g.uri = std::string(uri);
    return g;
}

// One grant header value: comma-separated `id="…"`, `uri="…"` or
// `emailAddress="…"` items.
core::Result<std::vector<model::Grantee>> parse_grantees(std::string_view value) {
    std::vector<model::Grantee> out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        auto comma = value.find(',', pos);
        std::string_view item = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        pos = comma == std::string_view::npos ? value.size() : comma + 1;
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) return core::fail(errors::invalid_argument("Invalid grant header value"));
        std::string_view kind = item.substr(0, eq), v = item.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        model::Grantee g;
        if (kind == "id") {
            g.type = "CanonicalUser";
            g.id = std::string(v);
        } else if (kind == "uri") {
            g.type = "Group";
            g.uri = std::string(v);
        } else if (kind == "emailAddress") {
            g.type = "AmazonCustomerByEmail";
            g.email_address = std::string(v);
        } else {
            return core::fail(errors::invalid_argument("Invalid grant header value"));
        }
        out.push_back(std::move(g));
    }
    return out;
}
}  // namespace

model::AccessControlPolicy default_acl() { return default_acl(model::canonical_owner()); }

model::AccessControlPolicy default_acl(const model::Owner& owner) {
    model::AccessControlPolicy p;
    p.owner = owner;
    model::Grantee g;
    g.type = "CanonicalUser";
    g.display_name = owner.display_name;
    g.id = owner.id;
    push_grant(p, std::move(g), "FULL_CONTROL");
    return p;
}

void push_grant(model::AccessControlPolicy& policy, model::Grantee grantee, std::string_view permission) {
    policy.grants.push_back(model::Grant{std::move(grantee), std::string(permission)});
}

core::Result<std::optional<model::AccessControlPolicy>> resolve_acl(const core::Request& request) {
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        auto v = request.header(name);
        if (!v) return std::nullopt;
        return std::string(*v);
    };
    return resolve_acl(AclHeaders{value("x-amz-acl"), value("x-amz-grant-full-control"), value("x-amz-grant-read"),
                                  value("x-amz-grant-read-acp"), value("x-amz-grant-write"),
                                  value("x-amz-grant-write-acp")});
}

core::Result<model::AccessControlPolicy> policy_to_put(const AclHeaders& headers,
                                                       std::optional<model::AccessControlPolicy> document) {
    auto from_headers = VELK_TRY(resolve_acl(headers));
    if (from_headers) return std::move(*from_headers);
    if (document) return std::move(*document);
    // Neither headers nor a document: nothing says what the ACL becomes.
    return core::fail(errors::malformed_xml());
}

core::Result<std::optional<model::AccessControlPolicy>> resolve_acl(const AclHeaders& headers) {
    const std::pair<const std::optional<std::string>*, std::string_view> kGrantHeaders[] = {
        {&headers.grant_full_control, "FULL_CONTROL"},
        {&headers.grant_read, "READ"},
        {&headers.grant_read_acp, "READ_ACP"},
        {&headers.grant_write, "WRITE"},
        {&headers.grant_write_acp, "WRITE_ACP"},
    };
    const auto& canned = headers.acl;
    bool any_grant = false;
    for (auto [h, _] : kGrantHeaders) any_grant = any_grant || h->has_value();
    if (canned && any_grant)
        return core::fail(errors::invalid_request("Specifying both Canned ACLs and Header Grants is not allowed"));
    if (!canned && !any_grant) return std::optional<model::AccessControlPolicy>();

    model::AccessControlPolicy p;
    p.owner = model::canonical_owner();
    if (canned) {
        std::string_view c = *canned;
        push_grant(p, owner_grantee(), "FULL_CONTROL");
        if (c == "private" || c == "bucket-owner-read" || c == "bucket-owner-full-control" || c == "aws-exec-read") {
        } else if (c == "public-read") {
            push_grant(p, group(kAllUsers), "READ");
        } else if (c == "public-read-write") {
            push_grant(p, group(kAllUsers), "READ");
            push_grant(p, group(kAllUsers), "WRITE");
        } else if (c == "authenticated-read") {
            push_grant(p, group(kAuthenticatedUsers), "READ");
        } else if (c == "log-delivery-write") {
            push_grant(p, group(kLogDelivery), "WRITE");
            push_grant(p, group(kLogDelivery), "READ_ACP");
        } else {
            return core::fail(errors::invalid_argument("Invalid canned ACL"));
        }
        return std::optional<model::AccessControlPolicy>(std::move(p));
    }
    for (auto [h, permission] : kGrantHeaders) {
        if (!*h) continue;
        auto grantees = VELK_TRY(parse_grantees(**h));
        for (auto& g : grantees) push_grant(p, std::move(g), permission);
    }
    return std::optional<model::AccessControlPolicy>(std::move(p));
}

model::AccessControlPolicy parse_stored_AccessControlPolicy(std::string_view text) {
    auto doc = protocol::xml::parse_document(text);
    if (!doc) return default_acl();
    auto p = model::read_AccessControlPolicy(doc->document_element());
    if (!p) return default_acl();
    return std::move(*p);
}

}  // namespace acl

}  // namespace velk::s3
