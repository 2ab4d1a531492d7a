// Waiting in tests for something another thread makes true, without timing
// anything: poll until it holds, and fail only after a bound generous enough
// for a loaded CI machine.
#pragma once

#include <chrono>
#include <thread>

namespace velk::test_support {

template <class P>
bool eventually(P pred) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

}  // namespace velk::test_support
