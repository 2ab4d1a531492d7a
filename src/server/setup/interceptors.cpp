#include "server/setup/interceptors.h"

namespace velk::server::setup {

// Interceptors and MQTT hooks are not registered by this build: the velk
// table goes without `intercept_request` and `mqtt`.
void install_callback_registration(lua_State*, int, std::shared_ptr<SetupState>, std::shared_ptr<InterceptorTable>) {}

}  // namespace velk::server::setup
