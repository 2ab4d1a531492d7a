#include "core/platform.h"
#include "server/startup.h"

int main(int argc, char** argv) {
    // A stop signal that comes before the server can drain (while it starts,
    // or right after its port opens) is kept for the drain instead of
    // killing it.
    velk::core::platform::catch_early_stop_signals();
    velk::core::platform::tune_allocator();
    return velk::server::main::run(argc, argv);
}
