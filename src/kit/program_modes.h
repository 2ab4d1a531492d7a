// Other things the server's program can be started as. A service that needs
// a helper process of its own (a command's keeper) registers a mode here
// instead of the server's main naming it; only the server's main enters
// them, so a test program linking the same service has none.
#pragma once

namespace velk::kit {

struct ProgramMode {
    // Whether argv asks for this mode.
    bool (*asked)(int argc, char** argv);
    // The mode's whole life.
    [[noreturn]] void (*run)(int argc, char** argv);
    // Told when the program starts as the server: it can start itself in
    // this mode from now on.
    void (*available)();
};

// Registers a mode; from a static initializer.
bool add_program_mode(ProgramMode mode);

// First thing in the server's main: runs the mode argv asks for (and never
// returns), else tells every mode the program is starting as the server.
void enter_program_mode(int argc, char** argv);

}  // namespace velk::kit
