// The program: start-up in its fixed order, serving, shutdown. Returns the
// process's exit status (0 after a clean shutdown or --help/--version, 1 for
// a start-up error, 2 for a command-line error).
#pragma once

namespace velk::server::main {

int run(int argc, const char* const* argv);

}  // namespace velk::server::main
