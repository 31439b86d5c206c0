// Whether an operation looked up at call time is still the module's own.
//
// Every operation of the pinned root reaches the others through attribute
// lookup on `self` (and module-level helpers through the module), so that a
// subclass or a swapped module name is the one that runs. When the looked-up
// object is the module's own native function, the caller may run the C++
// behind it directly and skip building the Python arguments and results in
// between; any other object is called as usual.
//
// Only the calls on the accepted-set load's path (bench/kestrane_accepted_set.py)
// have such a shortcut, each in one place: the helper that makes that call.
// Without them the load takes about 1.8 times as long.
#pragma once

#include "kestrane.hpp"

namespace kestrane {

enum class Own : int {
    // Operations of the POSIX pinned root.
    OpenForRead,
    HashOpenFile,
    AssertOpenIdentity,
    AssertPathMatches,
    AssertRootUnchanged,
    OpenParent,
    RequireDescriptor,
    OpenAbsoluteDirectory,
    HashRegularFile,
    // Module-level helpers.
    ValidatePath,
    StatKey,
    StatNanoseconds,
    Count,
};

// `looked_up` is the instance method `which` bound to `self` (or, for the
// class-level walks, the object that lookup on any instance gives).
bool is_own_method(py::handle looked_up, py::handle self, Own which);
// `obj` is the module's own native function `which` (a module-level helper).
bool is_own_function(py::handle obj, Own which);
// The module's current `name` (an interned constant) is its own native function `which`.
bool is_own_module_function(py::handle name, Own which);

// _regular_file_stat_key and _stat_nanoseconds are both the module's own, so
// a file identity key can be compared from the raw status.
bool native_stat_keys();

}  // namespace kestrane
