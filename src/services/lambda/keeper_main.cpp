// velk-keeper: the process between the server and a command executor's
// command that kills and reaps whatever the command leaves behind. Only the
// server starts it; velk-server does the same in keeper mode.
#include "services/lambda/child_process.h"

int main(int argc, char** argv) {
    if (!velk::lambda::process::is_keeper_invocation(argc, argv)) return 2;
    velk::lambda::process::run_keeper(argc, argv);
}
