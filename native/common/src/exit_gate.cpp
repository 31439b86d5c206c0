#include "zentrovel/exit_gate.hpp"

#include "zentrovel/nogil.hpp"

#include <Python.h>
#include <pthread.h>

#include <new>
#include <vector>

namespace zn {

namespace {

// Every gate of the process, for the fork handler. Gates live as long as the
// process (they are static objects of the modules), so the list is never
// destroyed: static destructors run after the interpreter.
std::vector<ExitGate*>& gates() {
    static auto* all = new std::vector<ExitGate*>();
    return *all;
}

void gates_after_fork_in_child() {
    for (ExitGate* gate : gates()) gate->after_fork_in_child();
}

}  // namespace

ExitGate::ExitGate() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, gates_after_fork_in_child);
        return true;
    }();
    (void)registered;
    gates().push_back(this);
}

void ExitGate::after_fork_in_child() {
    // The other threads do not exist in the child; a lock one of them held
    // at the fork is never given back.
    new (&mutex_) std::mutex();
    new (&left_) std::condition_variable();
    auto self = depth_.find(std::this_thread::get_id());
    long own = self == depth_.end() ? 0 : self->second;
    depth_.clear();
    if (own != 0) depth_[std::this_thread::get_id()] = own;
    active_ = own;
}

ExitGate::Call::Call(ExitGate& gate) : gate_(gate) {
    std::unique_lock<std::mutex> lock(gate_.mutex_);
    auto id = std::this_thread::get_id();
    auto found = gate_.depth_.find(id);
    bool outermost = found == gate_.depth_.end();
    if (gate_.closed_ && outermost && id != gate_.closer_) {
        lock.unlock();
        park_thread_for_exit();
    }
    if (outermost) gate_.depth_.emplace(id, 1);
    else ++found->second;
    ++gate_.active_;
}

ExitGate::Call::~Call() {
    std::lock_guard<std::mutex> lock(gate_.mutex_);
    auto found = gate_.depth_.find(std::this_thread::get_id());
    if (found != gate_.depth_.end() && --found->second == 0) gate_.depth_.erase(found);
    --gate_.active_;
    gate_.left_.notify_all();
}

void ExitGate::drain() {
    nogil released;
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    closer_ = std::this_thread::get_id();
    auto own = [this] {
        auto found = depth_.find(closer_);
        return found == depth_.end() ? 0L : found->second;
    };
    left_.wait(lock, [&] { return active_ - own() == 0; });
}

bool ExitGate::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void park_thread_for_exit() {
    PyEval_SaveThread();
    std::mutex never;
    std::condition_variable woken;
    std::unique_lock<std::mutex> lock(never);
    for (;;) woken.wait(lock);
}

}  // namespace zn
