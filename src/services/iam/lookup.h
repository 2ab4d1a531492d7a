// What IAM offers other services in process: the owner of an access key it
// issued and the id of a role, which STS reports for the credentials it
// mints. A caller finds the implementation among the services built before
// it (`kit::find_implementation<iam::Lookups>`), so it depends on this
// header only, not on IAM's service class, storage or name.
//
// Each lookup is one indexed read outside any transaction; a storage error
// reads as none. Implementations may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::iam {

// The account and user that own an access key.
struct AccessKeyOwnerRow {
    std::string account_id;
    std::string user_name;
    std::string user_id;
    std::string user_path;
};

class Lookups {
public:
    virtual ~Lookups() = default;

    // The owner of the key with exactly this id, in any account, whatever
    // its status; none when no user holds it.
    virtual std::optional<AccessKeyOwnerRow> find_access_key(std::string_view access_key_id) const = 0;

    // The role id of the role a role ARN names (account from the ARN's fifth
    // field, name after its last "/", compared without regard to case);
    // none for a malformed ARN or a role that does not exist.
    virtual std::optional<std::string> role_id_for_arn(std::string_view role_arn) const = 0;
};

}  // namespace velk::iam
