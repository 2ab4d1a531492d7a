#include "server/startup.h"

int main(int argc, char** argv) { return velk::server::main::run(argc, argv); }
