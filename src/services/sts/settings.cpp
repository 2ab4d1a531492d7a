#include "services/sts/settings.h"

#include <fmt/format.h>

namespace velk::sts {

core::Result<ExampleCredentials> example_credentials_setting(const kit::ServiceDeps& deps) {
    ExampleCredentials out;
    std::string* parts[] = {&out.access_key_id, &out.secret_access_key, &out.session_token, &out.federation_token};
    for (std::size_t i = 0; i < std::size(kSettings); ++i) {
        *parts[i] = kit::setting_value(deps, kSettings[i]);
        // The value itself is never echoed: it may be a secret.
        if (parts[i]->empty())
            return core::fail(core::AwsError::sender_owned(
                400, "InvalidParameterValue", fmt::format("--{} must not be empty", kSettings[i].option)));
    }
    return out;
}

}  // namespace velk::sts
