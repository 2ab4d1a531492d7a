// Whether a thread of this process carries a name (kit::set_current_thread_name):
// a worker that should have ended is seen gone from the process, rather than
// presumed gone after a pause. Linux lists a process's threads under
// /proc/self/task; elsewhere no thread is found.
#pragma once

#include "support/eventually.h"

#include <dirent.h>

#include <fstream>
#include <string>
#include <string_view>

namespace velk::test_support {

inline bool thread_named(std::string_view name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool found = false;
    while (auto* entry = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    ::closedir(dir);
    return found;
}

// A joined thread leaves the task list a moment after the join returns: the
// kernel wakes the joiner before it removes the thread.
inline bool thread_gone(std::string_view name) {
    return eventually([&] { return !thread_named(name); });
}

}  // namespace velk::test_support
