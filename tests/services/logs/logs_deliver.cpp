// Delivers a Lambda run's output into the logs database of a data directory,
// through the same in-process call the Lambda service makes. End-to-end tests
// and the FilterLogEvents benchmark use it to put events where the server
// will find them (the server must not be running on that directory).
//
//   logs_deliver DATA_DIR FUNCTION_ARN REQUEST_ID < output.txt
#include "core/store.h"
#include "services/logs/service.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: logs_deliver DATA_DIR FUNCTION_ARN REQUEST_ID < output\n");
        return 2;
    }
    auto store = velk::core::store::Store::open(argv[1], false);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().display().c_str());
        return 1;
    }
    auto logs = velk::logs::LogsService::create(**store);
    if (!logs) {
        std::fprintf(stderr, "%s\n", logs.error().display().c_str());
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto r = velk::logs::service::deliver_lambda_logs(**logs, argv[2], argv[3], text);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        return 1;
    }
    return 0;
}
