// The lock under which an object that owns descriptors (or handles) lends
// them out and lets them go.
//
// A descriptor is only a number: once close() has released it, the next
// open anywhere in the process may get the same number for something else.
// So an operation that works from an object's descriptor takes what it
// works from (its own duplicate) while holding this lock, and the object's
// close() releases its descriptors while holding it too. The operation then
// either finds the object closed and raises its closed error, or holds a
// duplicate that stays its own whatever close() does next; it never reaches
// the system through a number close() may already have released.
//
// Hold it only for the read of the descriptor and the duplicate (or for the
// close), never across the work itself. One lock for the whole interpreter,
// whichever module takes it; re-entrant within one thread. Take it with the
// GIL held: waiting for it lets the GIL go, since the thread holding it may
// need the GIL to finish. A child made by fork() finds it free.
#pragma once

namespace zn {

class DescriptorLock {
public:
    DescriptorLock();
    ~DescriptorLock();
    DescriptorLock(const DescriptorLock&) = delete;
    DescriptorLock& operator=(const DescriptorLock&) = delete;

    struct State;

private:
    State* state_;
};

}  // namespace zn
