#include "kit/row.h"

#include "kit/params.h"
#include "protocol/json.h"
#include "protocol/query.h"

#include <algorithm>
#include <cstdlib>

namespace velk::kit {

core::AwsError service_error(const ServiceRow& row, core::AwsError error) {
    if (core::error::is_storage_error(error)) error.code = std::string(row.storage_error_code);
    return error;
}

bool claims_console_route(const ServiceRow& row, const core::Request& request) {
    for (const auto& route : row.console)
        if (route.serve == ConsoleServe::claimed && route.path == request.path) return !is_signed(request);
    return false;
}

std::string setting_value(const ServiceDeps& deps, const ServiceSetting& setting) {
    if (deps.settings) {
        if (auto it = deps.settings->find(setting.option); it != deps.settings->end()) return it->second;
    }
    if (!setting.env.empty()) {
        if (const char* env = std::getenv(std::string(setting.env).c_str())) return env;
    }
    return std::string(setting.default_value);
}

bool operation_only_reads(const ServiceRow* row, std::string_view operation) {
    if (row && std::find(row->issues_credentials.begin(), row->issues_credentials.end(), operation) !=
                   row->issues_credentials.end())
        return false;
    for (std::string_view verb : {"Get", "List", "Describe"}) {
        if (operation.size() > verb.size() && operation.starts_with(verb)) {
            char next = operation[verb.size()];
            return next >= 'A' && next <= 'Z';
        }
    }
    return false;
}

bool unserved_rest_xml_signing_name(std::string_view signing) {
    for (std::string_view name : {"cloudfront", "route53"})
        if (signing == name) return true;
    return false;
}

core::Response console_error(std::uint16_t status, std::string_view message) {
    core::Response r;
    r.status = status;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"message\":";
    protocol::json::write_string(r.body, message);
    r.body.push_back('}');
    return r;
}

core::Response console_json(std::string body) {
    core::Response r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
    return r;
}

std::optional<std::string> console_param(const core::Request& request, std::string_view name) {
    std::optional<std::string> out;
    for (auto& [k, v] : protocol::query::parse_pairs(request.query))
        if (k == name) out = std::move(v);
    return out;
}

std::optional<core::Response> check_account_id(const core::Request& request) {
    auto account = console_param(request, "account");
    if (!account) return std::nullopt;
    if (account->size() == 12 && std::all_of(account->begin(), account->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    core::Response r;
    r.status = 400;
    r.headers = {{"content-type", "application/json"}};
    r.body = "{\"__type\":\"InvalidAccountID\",\"message\":";
    protocol::json::write_string(r.body, "Account ID must be 12 digits, got: " + *account);
    r.body.push_back('}');
    return r;
}

}  // namespace velk::kit
