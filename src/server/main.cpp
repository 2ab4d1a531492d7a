#include "core/platform.h"
#include "server/startup.h"
#include "kit/program_modes.h"

int main(int argc, char** argv) {
    // Started as one of the program's helper processes (by itself, never by
    // a person), that is all this process does.
    velk::kit::enter_program_mode(argc, argv);
    // A stop signal that comes before the server can drain (while it starts,
    // or right after its port opens) waits for the drain instead of killing
    // the process; every thread started from here on inherits this.
    velk::core::platform::hold_stop_signals();
    velk::core::platform::tune_allocator();
    return velk::server::main::run(argc, argv);
}
