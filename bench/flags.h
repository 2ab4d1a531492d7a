// The benches' command line: "--name value" options and "--name" switches,
// read by one parser so that every bench answers --help, an unknown option
// and a missing value alike.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace velk::bench {

// One command-line option, "--name value", or a switch, "--name", when
// `takes_value` is false (`set` then gets "").
struct Flag {
    std::string name;
    std::function<void(const std::string&)> set;
    bool takes_value = true;
};

inline Flag flag(std::string name, std::string& to) {
    return {std::move(name), [&to](const std::string& v) { to = v; }};
}
inline Flag flag(std::string name, int& to) {
    return {std::move(name), [&to](const std::string& v) { to = std::atoi(v.c_str()); }};
}
inline Flag flag(std::string name, long& to) {
    return {std::move(name), [&to](const std::string& v) { to = std::atol(v.c_str()); }};
}
inline Flag flag(std::string name, double& to) {
    return {std::move(name), [&to](const std::string& v) { to = std::atof(v.c_str()); }};
}
inline Flag switch_flag(std::string name, bool& to) {
    return {std::move(name), [&to](const std::string&) { to = true; }, false};
}

// Sets each option given; --help or -h prints `usage` and exits 0, an
// unknown option or one without its value exits 2.
inline void parse_flags(int argc, char** argv, const std::vector<Flag>& flags, void (*usage)()) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto f = std::find_if(flags.begin(), flags.end(), [&](const Flag& x) { return x.name == a; });
        if (f == flags.end()) {
            std::cerr << "unknown option " << a << "\n";
            usage();
            std::exit(2);
        }
        if (!f->takes_value) {
            f->set("");
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << a << " needs a value\n";
            usage();
            std::exit(2);
        }
        f->set(argv[++i]);
    }
}

}  // namespace velk::bench
