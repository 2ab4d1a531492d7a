// The setup functions that register runtime callbacks: request interceptors
// and the MQTT hooks.
#pragma once

#include "server/setup/runtime.h"

#include <memory>

struct lua_State;

namespace velk::server::setup {

// Sets `intercept_request` and the `mqtt` table (on_connect, on_subscribe)
// on the velk table at `velk_index`; what they register goes to `table` and
// runs under `state`'s call lock.
void install_callback_registration(lua_State* L, int velk_index, std::shared_ptr<SetupState> state,
                                   std::shared_ptr<InterceptorTable> table);

}  // namespace velk::server::setup
