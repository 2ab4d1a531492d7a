// The catalogue row: the one place that says what a service is. Each service
// directory exports its own (`services/<name>/row.h` defines
// `velk::<name>::kRow`), and the server builds its catalogue from the rows
// linked into the program without naming any: start-up constructs the
// services from them (a row with a factory is built; a row without one gets
// a stand-in that answers "not implemented" in the row's protocol), the
// dispatcher and the stand-ins render errors in the row's wire protocol, the
// HTTP layer bounds request bodies by it, and the router serves the row's
// console endpoints.
//
// Adding a service: create `src/services/<name>/` with a CMakeLists.txt
// making the library `velk_<name>` and a `row.h` defining
// `inline constexpr kit::ServiceRow kRow` in namespace `velk::<name>`, with
// a rank of its own above those of the services it calls in process; the
// build finds the directory and links its row in. The service's own code
// reads its name, namespace and versions from `kRow` rather than writing
// them again, and finds the services it calls through the narrow interfaces
// they publish (`find_implementation`, kit/service.h).
//
// Rows are constants, read without a lock from any thread. A row header
// includes nothing heavier than this one: the server's generated row list
// includes every one of them.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "kit/service.h"
#include "protocol/errors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>

namespace velk::core::store {
class Store;
struct Migration;
}

namespace velk::kit {

using protocol::WireProtocol;

inline constexpr std::uint64_t MiB = 1024 * 1024;
inline constexpr std::uint64_t GiB = 1024 * MiB;

// ---- console endpoints -------------------------------------------------------------------

// What a console handler is given: the service the row names, as registered
// (none when the registry holds none of that name), the server's account,
// the request as received, the store whose databases a handler reads through
// their raw connections (`Store::raw_connection`, under the database's lock;
// none: no database is open) and the server's own address as clients reach
// it ("127.0.0.1:5070"), for the contexts and URLs a handler makes up.
struct ConsoleCall {
    std::shared_ptr<Service> service;
    std::string_view account_id;
    const core::Request& request;
    const core::store::Store* store = nullptr;
    std::string_view authority = {};
};

// A console endpoint's answer. Runs on the blocking pool, outside the
// dispatcher (no interceptor, trace entry or unsupported-call record). An
// exception is a program fault: the server answers the route's fault message.
using ConsoleHandler = core::Response (*)(const ConsoleCall& call);

enum class ConsoleMethod : std::uint8_t {
    get,   // GET and HEAD; any other method is 405 with "allow: GET, HEAD"
    post,  // POST; any other method is 405 with "allow: POST"
};

enum class ConsoleServe : std::uint8_t {
    handler,    // the row's handler, run by the server
    not_built,  // 501 {"message":"velk does not implement this inspection endpoint yet"}
    claimed,    // not a server route: the dispatcher hands it to the service,
                // which claims it (any method; `claims_console_route`)
};

// One endpoint of the inspection console under the server's own surface
// ("/velk-api/..."), owned by a service. Paths are literal: no captures.
struct ConsoleRoute {
    std::string_view path;
    ConsoleServe serve = ConsoleServe::not_built;
    ConsoleMethod method = ConsoleMethod::get;
    ConsoleHandler handler = nullptr;
    // The message of the 500 answer when the handler faults.
    std::string_view fault_message = {};
};

constexpr ConsoleRoute console_handler(std::string_view path, ConsoleMethod method, ConsoleHandler handler,
                                       std::string_view fault_message) {
    return {path, ConsoleServe::handler, method, handler, fault_message};
}
constexpr ConsoleRoute console_not_built(std::string_view path, ConsoleMethod method) {
    return {path, ConsoleServe::not_built, method, nullptr, {}};
}
constexpr ConsoleRoute console_claimed(std::string_view path) { return {path, ConsoleServe::claimed}; }

// ---- settings ----------------------------------------------------------------------------

// A value a service takes from the command line, with an environment
// variable as fallback and a default: the server offers every row's settings
// as options (`--{option} VALUE`, also in --help) and hands the values to the
// factories (ServiceDeps::settings). A secret belongs in the environment
// rather than on a command line others can read.
struct ServiceSetting {
    std::string_view option;         // without the leading "--": "sts-example-key-id"
    std::string_view env;            // "VELK_STS_EXAMPLE_KEY_ID"
    std::string_view help;
    std::string_view default_value;  // in --help only when `show_default`
    bool show_default = true;
};

// The setting's value: the one the server was given for it, else its
// environment variable's when set (for factories run without the server's
// command line), else its default.
std::string setting_value(const ServiceDeps& deps, const ServiceSetting& setting);

// ---- console collections -----------------------------------------------------------------

// One table of the service's database that the console pages through
// (GET "/velk-api/resources/{service}/{table}"). The console reads the
// table's columns from the table itself; the declaration says only what it
// treats specially. Names are compared byte for byte.
struct ConsoleCollection {
    std::string_view table;
    // The table or view the rows are read from, when it is not `table` (a
    // view that assembles what the service stores in several tables); a
    // view needs `key_order`.
    std::string_view source = {};
    // The columns the pages are ordered by; empty: the table's primary key in
    // key order, else its rowid.
    std::span<const std::string_view> key_order = {};
    // TEXT columns holding stored JSON: shown expanded when the text is a
    // JSON object or array, as the text otherwise.
    std::span<const std::string_view> json_columns = {};
    // Columns holding secret values: the console shows only that a value is
    // there and its size ({"bytes":n,"hidden":true}), never the value.
    std::span<const std::string_view> masked_columns = {};
    // Columns left out of the rows (locations on the server's own disk).
    std::span<const std::string_view> hidden_columns = {};
    // When set, the masked columns are masked only on the rows whose column
    // `masked_when.first` holds exactly the text `masked_when.second` (a
    // parameter's value only when it is a SecureString).
    std::pair<std::string_view, std::string_view> masked_when = {};
};

// ---- the row -----------------------------------------------------------------------------

struct ServiceRow {
    // The registry key, the database name and the name the trace, the setup
    // script and the Lua host know the service by; also its SigV4 signing
    // name unless `signing` gives another.
    std::string_view name = {};
    // The SigV4 signing name (a credential scope's service, a host's first
    // label) where it is not `name`: API Gateway v2 signs as "apigateway".
    // Empty: `name`.
    std::string_view signing = {};
    // Where start-up builds the service: rows are built in ascending rank, and
    // a factory is given only the services of lower rank. Ranks are unique;
    // the services that exist step by ten in their historical order (sqs 10
    // ... kms 130), so that a new one slots in between without renumbering;
    // `kRankLast` is CloudFormation's, whose factory is given every other
    // service.
    int rank = 0;
    WireProtocol protocol = WireProtocol::aws_json_1_0;
    // REST-JSON: the form of its error documents (protocol/errors.h), for the
    // errors the server answers on the service's behalf as for its own.
    protocol::RestJsonErrorBody rest_json_errors = protocol::RestJsonErrorBody::fault;
    std::string_view xml_namespace = {};  // of the awsQuery and REST-XML documents; empty for JSON protocols
    std::string_view api_version = {};
    // The largest request body the service accepts; a longer one is refused
    // before it is read whole. 16 MiB unless the row says otherwise.
    std::uint64_t max_body_bytes = 16 * MiB;
    // The largest body the service takes as a file (core::Request::body_file)
    // when it is too large to be worth holding in memory; 0: every body comes
    // in memory, within `max_body_bytes`.
    std::uint64_t max_file_body_bytes = 0;
    // The error code (503) of a request whose body the server has no memory
    // for now, which the service's SDKs retry.
    std::string_view busy_code = "ServiceUnavailable";
    // The error code (500) of a storage error (`core::error::is_storage_error`:
    // a full disk, say) in the service's API: the fault its model names for
    // an internal error (S3's "InternalError", DynamoDB's
    // "InternalServerError", KMS's "KMSInternalException"), the shared
    // "InternalFailure" where the model names none. The message stays. Its
    // operation table and error writers apply it (`service_error`).
    std::string_view storage_error_code = "InternalFailure";
    // The message of the 400 "IncompleteBody" a request whose body ended
    // before its length is answered with, where the service's API words it
    // its own way (S3's); empty: velk's own, saying how much came.
    std::string_view incomplete_body_message = {};
    ServiceFactory factory = nullptr;  // nullptr: not built yet, a stand-in answers
    // The migrations of the service's database (named `name`), which its
    // factory opens: start-up opens every row's database side by side before
    // the factories run in rank order. nullptr: the factory opens its own.
    std::span<const core::store::Migration> (*migrations)() = nullptr;
    // The requests the service recognises as its own when they neither are
    // signed nor name a service in their host, for its stand-in (a built
    // service answers `Service::claims_request` itself); nullptr claims
    // nothing but the row's claimed console routes.
    bool (*claims)(const core::Request& request) = nullptr;
    std::span<const ConsoleRoute> console = {};
    // The tables of the service's database the console lists and pages
    // through, in the order it lists them; none: the database is not
    // browsable.
    std::span<const ConsoleCollection> collections = {};
    // Where the console lists the service among those with collections: in
    // ascending order of this number, rows without one (0) after them in
    // catalogue order.
    int console_position = 0;
    // Static websites of the service's buckets, which the server answers
    // before any route (and before the guard of its own endpoints) by a call
    // to the service: on every Host `website_bucket` reads as a bucket's
    // website and, unsigned, under "{website_path}{bucket}/" on the server's
    // own host. Empty path and no parser: the service serves no websites.
    std::string_view website_path = {};
    // The bucket whose website a Host value (or an origin's host and port)
    // names, in every form the service answers as one; none: it names no
    // website. The one reading of website Hosts: the server serves a
    // bucket's site on exactly the Hosts it gives a bucket for, and a page of
    // such a host is a page any site may link to, never a local app's.
    // nullptr: none does.
    std::optional<std::string> (*website_bucket)(std::string_view host) = nullptr;
    // What the server's in-process website request carries between the
    // bucket and "localhost" as its Host, so that `website_bucket` reads the
    // bucket back, whatever its name.
    std::string_view website_host_marker = {};
    // Another name the setup script's `velk.call` takes for the service (the
    // name its SDK clients go by, where that is not its signing name); empty:
    // none.
    std::string_view script_name = {};
    // Whether requests in S3's older signature forms (`Authorization: AWS
    // key:signature`, presigned `AWSAccessKeyId` and `Signature`), which
    // carry no credential scope, name this service.
    bool legacy_signatures = false;
    // Start-up settings of the service, offered on the command line.
    std::span<const ServiceSetting> settings = {};
    // The operations that hand out a credential or a token (STS's
    // AssumeRole and GetSessionToken, IAM's CreateAccessKey), implemented or
    // not: never taken for reads, whatever their names say
    // (`operation_only_reads`). Generated from the service's model: those
    // whose answer holds a secret, and those its config names.
    std::span<const std::string_view> issues_credentials = {};

    constexpr std::string_view signing_name() const { return signing.empty() ? name : signing; }

    // The awsJson version of the service's protocol ("1.0", "1.1"); empty for
    // the others.
    constexpr std::string_view json_version() const {
        if (protocol == WireProtocol::aws_json_1_0) return "1.0";
        if (protocol == WireProtocol::aws_json_1_1) return "1.1";
        return {};
    }
};

inline constexpr int kRankLast = 1000;

// `error` as the row's service names it: a storage error takes the row's
// `storage_error_code`; any other error is given back as it is.
core::AwsError service_error(const ServiceRow& row, core::AwsError error);

// Whether `request` is for one of the row's claimed console routes (by path,
// any method, unsigned): what a service's `claims_request` adds for them. A
// signed request on that path is a call of the service it is signed for (an
// S3 key of a bucket "velk-api").
bool claims_console_route(const ServiceRow& row, const core::Request& request);

// Whether the row's operation `operation` only reads: its name is a Get,
// List or Describe one (the prefix and a capital after it, as AWS names its
// reads) and it issues no credentials (`ServiceRow::issues_credentials`).
// What a browser's GET may run of a query-protocol service. A service
// without a row (one defined in Lua) is judged by the name alone.
bool operation_only_reads(const ServiceRow* row, std::string_view operation);

// Whether `signing` is the signing name of an AWS service that speaks
// REST-XML and that no row serves: the REST-XML services of the botocore
// models other than S3's (S3 Control signs as "s3"). Their clients read
// only XML errors, so a request signed for one, which no service takes, is
// answered in XML.
bool unserved_rest_xml_signing_name(std::string_view signing);

// A console endpoint's error answer: {"message": message} under `status`
// ("application/json").
core::Response console_error(std::uint16_t status, std::string_view message);

// A console endpoint's answer of JSON text `body` under 200 ("application/json").
core::Response console_json(std::string body);

// The form-decoded query of a console request ("+" a blank, %XX a byte),
// the last value of a name that occurs twice; none for an absent name.
std::optional<std::string> console_param(const core::Request& request, std::string_view name);

// The account check of the SQS and SMS listings: none when the query has
// no `account` or its value is exactly 12 ASCII digits; else the 400 answer
// {"__type":"InvalidAccountID","message":"Account ID must be 12 digits, got: {value}"}.
std::optional<core::Response> check_account_id(const core::Request& request);

}  // namespace velk::kit
