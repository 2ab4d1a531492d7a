// The command line of velk-server (`server::main::Args`) and its reading.
//
// Only --data-dir, --account-id and --lua-services fall back to environment
// variables (VELK_DATA_DIR, VELK_ACCOUNT_ID, VELK_LUA_SERVICES), besides the
// settings the services' rows declare (each with its own variable); the
// command line wins over the variable, the variable over the default.
#pragma once

#include "kit/service.h"
#include "core/defaults.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::server::main {

struct Args {
    std::string host = "127.0.0.1";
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
    // Connection limits, in seconds (fractions allowed).
    double header_timeout = 30;
    double idle_timeout = 75;
    double accept_log_interval = 10;
    // Upgraded sockets: seconds, and the descriptors kept back for HTTP.
    double mqtt_connect_timeout = 10;
    double stage_idle_timeout = 600;
    double topic_ping_interval = 30;
    std::uint64_t http_descriptor_reserve = 256;
    // Request bodies held in memory, all connections together, in MiB.
    std::uint64_t http_body_memory_mib = 256;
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
