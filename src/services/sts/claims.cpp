#include "services/sts/row.h"

#include "kit/params.h"

#include <algorithm>
#include <iterator>

namespace velk::sts {

bool claims(const core::Request& request) {
    static constexpr std::string_view actions[] = {
        "AssumeRole",       "AssumeRoleWithSAML", "AssumeRoleWithWebIdentity", "DecodeAuthorizationMessage",
        "GetAccessKeyInfo", "GetCallerIdentity",  "GetFederationToken",        "GetSessionToken"};
    for (const auto& [k, v] : kit::request_params(request))
        if (k == "Action") return std::find(std::begin(actions), std::end(actions), v) != std::end(actions);
    return false;
}

}  // namespace velk::sts
