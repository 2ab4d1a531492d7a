#include "core/platform.h"
#include "server/startup.h"
#include "services/lambda/child_process.h"

int main(int argc, char** argv) {
    // Started as a command executor's keeper (by this program itself, never
    // by a person): that is all this process does.
    if (velk::lambda::process::is_keeper_invocation(argc, argv)) velk::lambda::process::run_keeper(argc, argv);
    // Keepers are a program started afresh: a fork of the running server
    // would copy all of its memory map for every command.
    velk::lambda::process::set_keeper_program(velk::lambda::process::server_keeper_program());
    // A stop signal that comes before the server can drain (while it starts,
    // or right after its port opens) waits for the drain instead of killing
    // the process; every thread started from here on inherits this.
    velk::core::platform::hold_stop_signals();
    velk::core::platform::tune_allocator();
    return velk::server::main::run(argc, argv);
}
