// The lock under which an object that owns descriptors (or handles) lends
// them out and lets them go.
//
// A descriptor is only a number: once close() has released it, the next
// open anywhere in the process may get the same number for something else.
// So an operation that works from an object's descriptor works from its own
// duplicate, taken by duplicate_lent below, and the object's close() marks
// its release (release_lent) after setting its fields absent and before
// closing anything. The operation then either finds the object closed and
// raises its closed error, or holds a duplicate that stays its own whatever
// close() does next; it never reaches the system through a number close()
// may already have released.
//
// No Python code runs under the lock and no Python object is allocated
// there: the owner's fields (and an overridable accessor) are read before
// it, and the lock only proves that no release happened since and takes
// the duplicate. A signal handler or a finalizer that closes the owner can
// therefore not run in between, and an accessor that waits for another
// thread never holds the lock while it waits. One lock for the whole
// interpreter, whichever module takes it; re-entrant within one thread.
// Take it with the GIL held: waiting for it lets the GIL go. A child made by
// fork() finds it free.
#pragma once

#include "zentrovel/fd.hpp"

#include <functional>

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

// A duplicate (close-on-exec) of `number`, the descriptor an owner lends;
// empty when the owner no longer lends it. `still_lent` (Python code: it
// re-reads the owner's fields) runs before the lock and tells whether the
// owner is open and `number` is still its own; under the lock the
// duplicate is taken only when no owner has marked a release since, and
// otherwise the test runs again. A failing dup raises OSError after the
// lock is let go.
UniqueFd duplicate_lent(int number, const std::function<bool()>& still_lent);

// The same for an owner whose duplicates are not descriptors (the Windows
// root's handles): runs `use` under the lock once `still_lent` has held
// with no release since; false, without running it, when `still_lent`
// fails. The Windows root's `use` is its handle file system's duplicate,
// reached through that object's attribute (a stand-in may replace it): the
// one call made under the lock that is not C alone.
bool while_lent(const std::function<bool()>& still_lent, const std::function<void()>& use);

// Marks a release under the lock: from here every duplicate_lent or
// while_lent that tested its owner before tests it again. An owner's close()
// calls it after its fields are absent and before it closes anything.
void release_lent();

}  // namespace zn
