#include "kit/program_modes.h"

#include <vector>

namespace velk::kit {

namespace {
std::vector<ProgramMode>& modes() {
    static std::vector<ProgramMode> all;
    return all;
}
}  // namespace

bool add_program_mode(ProgramMode mode) {
    modes().push_back(mode);
    return true;
}

void enter_program_mode(int argc, char** argv) {
    for (const auto& mode : modes())
        if (mode.asked(argc, argv)) mode.run(argc, argv);
    for (const auto& mode : modes()) mode.available();
}

}  // namespace velk::kit
