#include "zentrovel/descriptor_lock.hpp"

#include "zentrovel/errors.hpp"
#include "zentrovel/nogil.hpp"
#include "zentrovel/posix.hpp"

#include <Python.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace zn {

// Who holds the lock, and how often. `guard` is held only for the
// bookkeeping, never while a thread waits for the GIL.
struct DescriptorLock::State {
    std::mutex guard;
    std::condition_variable released;
    std::thread::id owner;
    unsigned depth = 0;
    // The releases marked so far (release_lent), changed only under the lock.
    unsigned long long releases = 0;
};

namespace {

// The capsule in the interpreter's dictionary that every module linking
// this library finds, so that they all share one lock.
constexpr const char* kCapsuleName = "zentrovel.descriptor_lock.2";

DescriptorLock::State* g_state = nullptr;

// In a forked child only the forking thread runs: whatever another thread
// held is free, and the guard and condition start afresh.
void reset_in_child() {
    DescriptorLock::State* s = g_state;
    new (&s->guard) std::mutex();
    new (&s->released) std::condition_variable();
    if (s->owner != std::this_thread::get_id()) {
        s->owner = std::thread::id();
        s->depth = 0;
    }
}

DescriptorLock::State* shared_state() {
    if (g_state) return g_state;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* found = dict ? PyDict_GetItemString(dict, kCapsuleName) : nullptr;
    if (found) {
        auto* s = static_cast<DescriptorLock::State*>(PyCapsule_GetPointer(found, kCapsuleName));
        if (s) return g_state = s;
        PyErr_Clear();
    }
    // Made once and never freed: it lives as long as the process.
    auto* s = new DescriptorLock::State();
    if (dict) {
        PyObject* capsule = PyCapsule_New(s, kCapsuleName, nullptr);
        if (!capsule || PyDict_SetItemString(dict, kCapsuleName, capsule) != 0) PyErr_Clear();
        Py_XDECREF(capsule);
    }
    g_state = s;
    pthread_atfork(nullptr, nullptr, reset_in_child);
    return s;
}

}  // namespace

DescriptorLock::DescriptorLock() : state_(shared_state()) {
    const std::thread::id me = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(state_->guard);
        if (state_->depth == 0 || state_->owner == me) {
            state_->owner = me;
            ++state_->depth;
            return;
        }
    }
    zn::nogil released;
    std::unique_lock<std::mutex> lock(state_->guard);
    state_->released.wait(lock, [&] { return state_->depth == 0; });
    state_->owner = me;
    state_->depth = 1;
}

DescriptorLock::~DescriptorLock() {
    std::lock_guard<std::mutex> lock(state_->guard);
    if (--state_->depth == 0) {
        state_->owner = std::thread::id();
        state_->released.notify_one();
    }
}

namespace {

unsigned long long releases_now() {
    DescriptorLock::State* s = shared_state();
    std::lock_guard<std::mutex> lock(s->guard);
    return s->releases;
}

}  // namespace

bool while_lent(const std::function<bool()>& still_lent, const std::function<void()>& use) {
    for (;;) {
        const unsigned long long seen = releases_now();
        if (!still_lent()) return false;
        DescriptorLock lock;
        if (releases_now() == seen) {
            use();
            return true;
        }
        // Something was released after the test: test again.
    }
}

UniqueFd duplicate_lent(int number, const std::function<bool()>& still_lent) {
    int copy = -1;
    int err = 0;
    if (!while_lent(still_lent, [&] {
            copy = posix::dup(number);
            if (copy < 0) err = errno;
        }))
        return UniqueFd();
    if (copy < 0) raise_errno(err);
    return UniqueFd(copy);
}

void release_lent() {
    DescriptorLock lock;
    DescriptorLock::State* s = shared_state();
    std::lock_guard<std::mutex> guard(s->guard);
    ++s->releases;
}

}  // namespace zn
