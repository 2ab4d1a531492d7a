// Names the calling thread for debuggers and `top -H`. Names longer than the
// platform allows (15 bytes on Linux) are cut; where naming is not supported
// this does nothing.
#pragma once

#include <string_view>

namespace velk::kit {

void set_current_thread_name(std::string_view name);

}  // namespace velk::kit
