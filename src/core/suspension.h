// A call that may be suspended where it would wait, and resumed later,
// possibly on another thread.
//
// The server answers some calls on the thread that read their request (an
// I/O thread, which serves many connections and must never wait). Such a
// call runs on a stack of its own (`Suspension`, made by the server): where
// it would wait for another thread's work, such as its service's commit
// group being committed, it hands that work a function that resumes it and
// suspends itself; the I/O thread goes on with other connections, and the
// call goes on, on whichever I/O thread takes it up, once the work is done.
//
// The thread-locals that belong to the call rather than to the thread (the
// scopes a call opens: core::store::NoWaitScope, FreeingScope, a service's
// own) move with it: each registers a `CallLocal`, and a suspension takes
// their values off the thread and puts them back where it resumes. A call
// holding a database lock is never suspended (a lock belongs to its
// thread).
#pragma once

#include <cstdint>
#include <functional>

namespace velk::core {

// One thread-local's value while its call is suspended.
struct CallLocalValue {
    void* p = nullptr;
    std::uintptr_t n = 0;
};

// How to move one thread-local: `take` moves the calling thread's value out
// and leaves the value a thread has outside any call; `put` sets it.
struct CallLocal {
    void (*take)(CallLocalValue&);
    void (*put)(const CallLocalValue&);
};

// Registers a thread-local that follows its call; at static
// initialisation, through a namespace-scope `CallLocalRegistration`.
class CallLocalRegistration {
public:
    explicit CallLocalRegistration(CallLocal local);
};

// The values of the registered thread-locals of a suspended call.
class CallLocals {
public:
    static constexpr int kMost = 8;
    // Moves the calling thread's values out.
    static CallLocals take();
    // Puts them on the calling thread.
    void put() const;

private:
    CallLocalValue values_[kMost];
};

class Suspension {
public:
    virtual ~Suspension() = default;

    // The suspension of the call the calling thread runs; null when it runs
    // where it may simply wait.
    static Suspension* current();

    // The function that resumes the call after its next `suspend`: called
    // once, from any thread; it may run before `suspend` has switched away,
    // and the call then goes on at once.
    virtual std::function<void()> resumer() = 0;
    // Suspends the call until its resumer has run; returns on the thread
    // that resumes it, with the call's thread-locals in place.
    virtual void suspend() = 0;

protected:
    // Marks `s` as the calling thread's running call (null: none).
    static void set_current(Suspension* s);
};

}  // namespace velk::core
