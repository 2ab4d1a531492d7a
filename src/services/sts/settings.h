// STS's settings: the example credential set that GetSessionToken and
// GetFederationToken hand out, and whose key id GetCallerIdentity names for
// a caller no service issued a key to. Each part is a command-line option
// with an environment fallback (kit::ServiceSetting); the defaults are the
// documented example values, which nothing verifies.
#pragma once

#include "core/error.h"
#include "kit/row.h"

#include <string>
#include <string_view>

namespace velk::sts {

inline constexpr std::string_view kDefaultExampleKeyId = "KQZV3WPTMBX8NDRHL2YC";
inline constexpr std::string_view kDefaultExampleSecret = "Tq8vNm3ZpLw0Rx/Yh5KcBs2Ud7Gf/Je4Wa9Qo1Vik";
// GetSessionToken's token: 239 characters of the base64 alphabet.
inline constexpr std::string_view kDefaultExampleSessionToken =
        "IQoJb3JpZ2luX2VjE8/3Tm0txDsyOFsKlGwO1cGN88B9p0im4cq2U10wyavdLTLsosu29sbteHS5Vg4HpFNmdA1mRZEjpcpa"
        "5IBM9NWgJqIC795i/kQ5G7m1zpUD7bsrYggWnJAGAaKz1yS7PSBgZvIH9L3lTuKtxIqSvPEOwyfOGbS1wQpPsKygOR+cc8Pb"
        "hRTEFlZxJ7gpF16z7w9kqxG/9pxnOvmtm1pGERirgx11LNI";
// GetFederationToken's token: 336 characters of the base64 alphabet, the
// last two "=".
inline constexpr std::string_view kDefaultExampleFederationToken =
        "FwoGZXIvYXdzEHUaDC0WLcxIbYA6YU5gkEFzYhI7kxqJsYvhvLJtc2Lw3JlbKtyuHboDGdlxksDp4hcLjPDuYWspjArrYyn6"
        "6lslnJXD7Es+bxVO/nwgCGVZieJcu3Cwl7j6p9FAOZpqFbv8oOrnpOOkHw6/FRMOWcKSFd3oTOTUWrJB/IonJ9yM0zHP4tSv"
        "1BSoXauekgtJS/cKU3i+zzd2MCAK/+a75N5kfggpwh+hPTPia1STK2ghk00T50G3YxMVdKazjzEttAch+pL2NgUWLINiUmHi"
        "aWXb0qY0lKQQaqw5saZffOS7rQ4nyqYwveQC4TrrcGEs+Q==";

struct ExampleCredentials {
    std::string access_key_id{kDefaultExampleKeyId};
    std::string secret_access_key{kDefaultExampleSecret};
    std::string session_token{kDefaultExampleSessionToken};
    std::string federation_token{kDefaultExampleFederationToken};
};

inline constexpr kit::ServiceSetting kSettings[] = {
    {"sts-example-key-id", "VELK_STS_EXAMPLE_KEY_ID",
     "Access key id of the example credentials of STS GetSessionToken and GetFederationToken",
     kDefaultExampleKeyId},
    {"sts-example-secret", "VELK_STS_EXAMPLE_SECRET",
     "Secret access key of the STS example credentials (prefer the environment variable)", kDefaultExampleSecret,
     false},
    {"sts-example-session-token", "VELK_STS_EXAMPLE_SESSION_TOKEN",
     "Session token of the STS example credentials from GetSessionToken", kDefaultExampleSessionToken, false},
    {"sts-example-federation-token", "VELK_STS_EXAMPLE_FEDERATION_TOKEN",
     "Session token of the STS example credentials from GetFederationToken", kDefaultExampleFederationToken,
     false},
};

// The example credential set the settings give; an empty part is an error,
// which start-up reports before it stops.
core::Result<ExampleCredentials> example_credentials_setting(const kit::ServiceDeps& deps);

}  // namespace velk::sts
