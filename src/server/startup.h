// The program: start-up in its fixed order, serving, shutdown. Returns the
// process's exit status (0 after a clean shutdown or --help/--version, 1 for
// a start-up error, 2 for a command-line error).
#pragma once

#include "core/error.h"
#include "kit/service.h"

namespace velk::core::store {
class Store;
}

namespace velk::server {
class Catalogue;
}

namespace velk::server::main {

int run(int argc, const char* const* argv);

// Builds every row's service into `registry`, in catalogue order, which is
// also the order of claims, account questions and reset. Each factory is
// given the services built before it; a row without one gets a stand-in.
// The first factory that fails stops it with that factory's error.
// `settings` are the values given for the rows' settings, `account_id` the
// server's own account.
core::Result<void> build_services(const Catalogue& catalogue, core::store::Store& store,
                                  kit::ServiceRegistry& registry, const kit::SettingValues* settings = nullptr,
                                  std::string_view account_id = {});

}  // namespace velk::server::main
