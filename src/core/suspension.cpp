#include "core/suspension.h"

#include <cstdlib>

namespace velk::core {

namespace {

struct Registry {
    CallLocal locals[CallLocals::kMost];
    int count = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

thread_local Suspension* t_current = nullptr;

}  // namespace

CallLocalRegistration::CallLocalRegistration(CallLocal local) {
    auto& r = registry();
    // A fixed room: every registration is in this program's own sources.
    if (r.count == CallLocals::kMost) std::abort();
    r.locals[r.count++] = local;
}

CallLocals CallLocals::take() {
    CallLocals out;
    const auto& r = registry();
    for (int i = 0; i < r.count; ++i) r.locals[i].take(out.values_[i]);
    return out;
}

void CallLocals::put() const {
    const auto& r = registry();
    for (int i = 0; i < r.count; ++i) r.locals[i].put(values_[i]);
}

Suspension* Suspension::current() { return t_current; }

void Suspension::set_current(Suspension* s) { t_current = s; }

}  // namespace velk::core
