// Native calls that may wait, counted so that the interpreter's exit can let
// them finish first.
//
// At exit the interpreter ends every daemon thread where that thread next
// takes the interpreter lock. A thread that is then inside a native call has
// the call's C++ frames unwound there, and their destructors release Python
// objects without the lock while the main thread tears the interpreter down.
// A module whose calls wait (joins, locks, the network) counts them with an
// ExitGate, and an exit hook that runs before the interpreter ends its
// threads (an `atexit` function) drains the gate: it closes it and waits, the
// lock released, until no other thread is inside a counted call. A thread
// that enters a counted call once the gate is closed parks for good before it
// touches anything, as the interpreter would have ended it at that point.
//
// The count follows the thread: a call made inside another counted call of
// the same thread (a method calling an overridable method) goes on while the
// gate drains, since the drain waits for the outer call anyway. A child made
// by fork() keeps only the calls of the thread that forked.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zn {

class ExitGate {
public:
    ExitGate();
    ExitGate(const ExitGate&) = delete;
    ExitGate& operator=(const ExitGate&) = delete;

    // One counted call in progress on this thread, for the guard's life. Make
    // it with the GIL held, first thing in the call, so that it is the last
    // thing the call lets go.
    class Call {
    public:
        explicit Call(ExitGate& gate);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        ExitGate& gate_;
    };

    // Closes the gate and returns once no thread but this one is inside a
    // counted call. Called with the GIL held; it is released while waiting.
    void drain();
    // Whether the gate was closed.
    bool closed();

    void after_fork_in_child();

private:
    std::mutex mutex_;
    std::condition_variable left_;
    std::unordered_map<std::thread::id, long> depth_;
    long active_ = 0;
    bool closed_ = false;
    std::thread::id closer_;
};

// Parks the calling thread for good: lets the GIL go and never returns, so
// nothing of its frames is ever unwound. Only for a thread the interpreter is
// about to end anyway.
[[noreturn]] void park_thread_for_exit();

}  // namespace zn
