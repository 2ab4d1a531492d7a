// The command line of velk-server (`server::main::Args`) and its reading.
//
// Only --data-dir, --account-id, --lua-services and --allow-host fall back to
// environment variables (VELK_DATA_DIR, VELK_ACCOUNT_ID, VELK_LUA_SERVICES,
// VELK_ALLOW_HOST: names separated by commas), besides the settings the
// services' rows declare (each with its own variable); the command line wins
// over the variable, the variable over the default. The host names of
// --allow-host and of VELK_ALLOW_HOST add up: the variable's come after the
// command line's.
#pragma once

#include "core/defaults.h"
#include "kit/service.h"
#include "server/socket_budget.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::server::main {

struct Args {
    std::string host = "127.0.0.1";
    // More host names requests may come under ("*.NAME", "*": any).
    std::vector<std::string> allow_hosts;
    std::uint16_t port = core::kDefaultPort;
    std::filesystem::path data_dir = "velk-data";
    bool ephemeral = false;
    bool durable = false;
    std::string account_id = "123456789012";
    std::optional<std::filesystem::path> http_routes;
    std::optional<std::filesystem::path> setup;
    std::string setup_region = std::string(core::kDefaultRegion);
    std::vector<std::pair<std::string, std::string>> set;
    std::optional<std::filesystem::path> lua_services;
    std::optional<std::filesystem::path> trace;
    // Connection limits (given in seconds, fractions allowed); the
    // descriptor limit is start-up's to find.
    ConnectionSettings connection;
    // Upgraded sockets: their periods, and the descriptors kept back for HTTP.
    SocketPeriods socket_periods;
    std::uint64_t http_descriptor_reserve = SocketBudget::kDefaultReserve;
    // Space kept back in the data directory so that a full disk can still be
    // emptied through the API, in MiB (0: none).
    std::uint64_t disk_reserve_mib = 32;
    // The services' own settings that were given (kit::ServiceSetting), by
    // option name without "--".
    kit::SettingValues settings;
};

// Either the arguments, or the process's end: exit status 0 after --help or
// --version (text for standard output), 2 after a command-line error (text
// for the error stream).
struct ParsedArgs {
    std::optional<Args> args;
    int exit_code = 0;
    std::string out;
    std::string err;
};

ParsedArgs parse_args(int argc, const char* const* argv);

// "KEY=VALUE" split at the first "="; none when the key is empty or there is
// no "=".
std::optional<std::pair<std::string, std::string>> parse_set(const std::string& text);

}  // namespace velk::server::main
