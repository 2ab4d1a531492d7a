#include "core/platform.h"
#include "server/startup.h"

int main(int argc, char** argv) {
    velk::core::platform::tune_allocator();
    return velk::server::main::run(argc, argv);
}
