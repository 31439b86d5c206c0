// The Windows pinned root: a directory held by a Windows handle, reached one
// name at a time through the handle file system in `self._boundary`.
//
// Every boundary call is looked up on `self._boundary` when it runs, and the
// root's own operations through attribute lookup on `self`, so a subclass or
// a stand-in boundary sees each call. Handles are Python ints that only the
// boundary interprets; whoever opens one closes it through the boundary.
#pragma once

#include "kestrane.hpp"
#include "operation_args.hpp"

#include "zentrovel/finally.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

namespace kestrane {

namespace windows_root {
// windows/root_lifecycle.cpp
py::object init(const InitArgs& a);
py::object close(const SelfArgs& a);
py::object assert_root_unchanged(const SelfArgs& a);
py::object open_contained_root(const PathLabelArgs& a);
py::object require_descriptor(const SelfArgs& a);
// windows/root_files.cpp
py::object open_regular_file_for_update(const PathCreateArgs& a);
py::object open_regular_file_for_read(const PathLabelArgs& a);
// windows/root_proofs.cpp
py::object assert_replaceable_leaf(const AssertReplaceableLeafArgs& a);
py::object assert_path_matches_regular_file(const PathMatchesArgs& a);
py::object assert_parent_path_matches(const AssertParentPathMatchesArgs& a);
py::object assert_directory_path_matches(const AssertDirectoryPathMatchesArgs& a);
py::object assert_leaf_missing(const PathLabelArgs& a);
// windows/root_walks.cpp
py::object open_parent(const OpenParentArgs& a);
py::object open_absolute_directory(const OpenAbsoluteDirectoryArgs& a);
py::object open_directory_components(const OpenDirectoryComponentsArgs& a);
py::object require_safe_directory(const RequireSafeDirectoryArgs& a);
py::object require_safe_regular(const RequireSafeRegularArgs& a);

// The operations that change or list the tree: windows/publish.hpp.
}  // namespace windows_root

// ---------------------------------------------------------------- helpers of the root's files
namespace windows {

// self._boundary, read when the call runs.
inline py::object boundary_of(py::handle self) { return zn::attr<"_boundary">(self); }

// self._boundary.close(handle).
inline void close_handle(py::handle self, py::handle handle) { boundary_of(self).attr("close")(handle); }

// A duplicate of the root handle: self._require_descriptor() read first
// (an override is Python code and runs before the descriptor lock), then
// duplicated through the boundary while `_descriptor` still holds that
// handle (zn::while_lent, zentrovel/descriptor_lock.hpp); the closed-root
// error otherwise. The boundary lets the GIL go around the duplication, so
// only that test under the lock keeps a close() in another thread from
// releasing the handle (and the platform from reusing its value) before it
// is duplicated. The caller owns and closes the result.
py::object duplicate_root_handle(py::handle self);
// The same for a contained root's anchor: a duplicate of `_anchor_handle`,
// or None when the root has none.
py::object duplicate_anchor_handle(py::handle self);
// The root's own walk, afresh: from the volume for a top-level root (or a
// closed contained one), else from a duplicate of the anchor, closed once
// the walk is done. With `require_open`, a closed root raises the
// closed-root error first, in the same hold of the descriptor lock as the
// anchor's duplication. The walk's errors pass as they are; the caller owns
// the handle returned.
py::object walk_afresh(py::handle self, bool require_open);

// The one owner of a handle that an operation opened: the handle and the
// root whose `_boundary` closes it. Empty (None) when not held: never taken,
// closed or handed over.
class Held {
public:
    Held() = default;
    Held(py::handle root, py::object handle) : root_(py::reinterpret_borrow<py::object>(root)), handle_(std::move(handle)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // A safety net only: every operation closes its handles explicitly, in
    // its stated order; this closes whatever an unforeseen path left held.
    ~Held();

    bool held() const { return handle_ && !handle_.is_none(); }
    py::handle get() const { return handle_; }
    void take(py::handle root, py::object handle) {
        root_ = py::reinterpret_borrow<py::object>(root);
        handle_ = std::move(handle);
    }
    // Hands the handle over: the operation no longer owns it.
    py::object release();
    // Closes through the owner's boundary when held. The handle stops
    // counting as held before the close runs, whatever the close does.
    void close();

private:
    py::object root_;
    py::object handle_;
};

// Closes the given handles in order, each through its own root's boundary,
// as a clean-up chain (zentrovel/finally.hpp): every close runs, and the last
// failure propagates with the earlier ones as its context.
void close_in_order(std::initializer_list<Held*> handles);
void close_in_order(const std::vector<Held*>& handles);

// boundary.file_object(handle, mode). The file object takes the handle over
// as soon as the host's C runtime is loaded, also when building the object
// then fails; `handed_over` runs then. When the C runtime cannot be loaded
// (an ImportError) the handle is still the caller's, to close.
inline py::object file_object_of(py::handle self, py::handle handle, const char* mode,
                                 const std::function<void()>& handed_over) {
    py::object file;
    try {
        file = boundary_of(self).attr("file_object")(handle, mode);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) handed_over();
        throw;
    }
    handed_over();
    return file;
}

}  // namespace windows

}  // namespace kestrane
