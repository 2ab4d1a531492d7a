// An IAM that knows a fixed set of access keys and roles, standing in for
// the IAM service in STS's tests.
#pragma once

#include "services/iam/lookup.h"

#include <map>
#include <string>

namespace velk::sts::fakes {

class FakeIam final : public iam::Lookups {
public:
    std::optional<iam::AccessKeyOwnerRow> find_access_key(std::string_view id) const override {
        ++calls;
        auto it = keys.find(std::string(id));
        if (it == keys.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> role_id_for_arn(std::string_view arn) const override {
        ++calls;
        auto it = roles.find(std::string(arn));
        if (it == roles.end()) return std::nullopt;
        return it->second;
    }

    std::map<std::string, iam::AccessKeyOwnerRow> keys;
    std::map<std::string, std::string> roles;  // by exact ARN
    mutable int calls = 0;
};

}  // namespace velk::sts::fakes
