// The Windows pinned root's publishing, removal, cleanup, listing and
// directory operations, and the handle helpers they share.
//
// Every handle is a Python int of the root's handle file system, and every
// handle operation is looked up on the `_boundary` of the root that owns the
// handle when the call runs; every proof and check is looked up on the root
// it concerns. Nothing here keeps a handle past the call that opened it.
#pragma once

#include "kestrane.hpp"
#include "windows/root.hpp"

namespace kestrane {

namespace windows_root {
// windows/publish.cpp
py::object write_atomic(const WriteArgs& a);
py::object replace_regular_file(const ReplaceArgs& a);
py::object move_regular_file_to(const MoveArgs& a);
// windows/cleanup_removal.cpp
py::object remove_regular_file(const PathMissingOkArgs& a);
py::object remove_directory_tree(const PathMissingOkArgs& a);
// windows/cleanup.cpp
py::object remove_regular_files_with_suffix(const SuffixArgs& a);
py::object remove_regular_files_in_prefixes(const PrefixesArgs& a);
// windows/cleanup_directories.cpp
py::object list_directory_names(const SelfArgs& a);
py::object ensure_directory(const PathArgs& a);
}  // namespace windows_root

// ---------------------------------------------------------------- handle helpers
// windows/publish_support.cpp; the tree walk is in windows/tree_walk.hpp.
namespace windows {

// root._open_parent(path, label=label, create=create) as (handle, leaf).
struct Parent {
    Held handle;
    py::object leaf;
};
Parent open_parent(py::handle root, py::handle path, const char* label, bool create);

// root._assert_parent_path_matches(path, expected_parent=parent, label=label).
inline void assert_parent(py::handle root, py::handle path, py::handle parent, const char* label) {
    root.attr("_assert_parent_path_matches")(path, "expected_parent"_a = parent, "label"_a = text(label));
}

// The root's `_pending_update_identities`.
py::object pending(py::handle root);
// pending.pop(path, None).
void discard_pending(py::handle root, py::handle path);

// The identity pair of what `name` in `parent` (a directory handle of
// `root`) holds, opened as itself and never followed, or None when the name
// holds nothing. `check`, when given, runs on the open handle first.
py::object identity_at(py::handle root, py::handle parent, py::handle name,
                       const std::function<void(py::handle)>& check = nullptr);

// root + "/" + name, or the bare name under the root ("").
py::str child_path(py::handle prefix, py::handle name);

// A handle of the root directory of the listing's own: the root's own walk
// (from the volume for a top-level root, from its anchor for a contained
// one), proved to reach the directory the root pinned. A duplicate of the
// root handle would share its listing position with every other duplicate,
// so two listings through one root at once would disturb each other. A
// closed root raises the closed-root error first; a walk that fails or
// reaches another directory raises the root re-proof's errors.
Held open_own_root_directory(py::handle root);

// The labels of the many-entry walks.
inline constexpr const char* kCleanupDirectoryLabel = "contained cleanup directory";
inline constexpr const char* kCleanupTargetLabel = "contained cleanup target";

}  // namespace windows
}  // namespace kestrane
