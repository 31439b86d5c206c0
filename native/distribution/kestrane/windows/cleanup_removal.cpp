// Removal of one contained regular file and of one contained directory tree
// by the Windows pinned root.
//
// Deletion goes through a handle held with delete access, never by name: the
// deletion is requested on the handle, the handle is closed, and the path is
// then proven to name nothing; the parent proof comes last.
//
// The tree is cleared depth first over the tree walk's skeleton
// (tree_walk.hpp), which keeps its frames on the heap, so a deep tree cannot
// exhaust the thread's stack.
#include "windows/publish.hpp"
#include "windows/tree_walk.hpp"

#include "zentrovel/finally.hpp"


namespace kestrane {
namespace {

using windows::assert_parent;
using windows::boundary_of;
using windows::close_in_order;
using windows::Held;
using windows::Parent;

constexpr const char* kRemovalLabel = "contained removal file";
constexpr const char* kTreeLabel = "contained directory removal";
constexpr const char* kTreeTargetLabel = "contained directory removal target";

void assert_leaf_missing(py::handle root, py::handle path, const char* label) {
    root.attr("_assert_leaf_missing")(path, "label"_a = text(label));
}

// _open_parent, or nothing when the parent is missing and `missing_ok` holds.
bool parent_unless_missing(py::handle self, py::handle path, const char* label, py::handle missing_ok, Parent& out) {
    try {
        out = windows::open_parent(self, path, label, false);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) && zn::truthy(missing_ok)) return false;
        throw;
    }
}

py::object remove_regular_file(py::handle self, py::handle relative_path,
                               py::handle missing_ok) {
    py::object path = current("validate_manifest_relative_path")(relative_path);
    Parent parent;
    if (!parent_unless_missing(self, path, kRemovalLabel, missing_ok, parent)) return py::bool_(false);
    Held file;
    return zn::try_finally(
        [&]() -> py::object {
            try {
                file.take(self, boundary_of(self).attr("open_regular")(parent.handle.get(), parent.leaf,
                                                                    "writable"_a = false, "create"_a = false,
                                                                    "delete"_a = true));
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_FileNotFoundError) && zn::truthy(missing_ok)) return py::bool_(false);
                throw;
            }
            self.attr("_require_safe_regular")(file.get(), path, text(kRemovalLabel));
            assert_parent(self, path, parent.handle.get(), kRemovalLabel);
            boundary_of(self).attr("delete")(file.get());
            file.close();
            assert_leaf_missing(self, path, kRemovalLabel);
            assert_parent(self, path, parent.handle.get(), kRemovalLabel);
            windows::discard_pending(self, path);
            return py::bool_(true);
        },
        [&] { close_in_order({&file, &parent.handle}); });
}

// Clearing a tree over the tree walk's skeleton (tree_walk.hpp): every
// entry is deleted through its handle and proven gone, a directory after its
// content.
struct ClearVisit {
    py::handle self;

    void entering(py::handle, py::handle) {}
    void leaving(py::handle, py::handle) {}
    bool skip(py::handle) const { return false; }
    bool walk_into(py::handle) const { return true; }
    void returned(windows::WalkFrame& frame) {
        frame.entered = false;
        windows::delete_entry_in_hand(self, frame, kTreeTargetLabel);
    }
    void other(windows::WalkFrame& frame) {
        self.attr("_require_safe_regular")(frame.entry.get(), frame.entry_path, text(kTreeTargetLabel));
        windows::delete_entry_in_hand(self, frame, kTreeTargetLabel);
    }
};

// Clears the directory `tree` (at `path`) and everything beneath it, in
// listing order, every directory after its content. On an error the entry
// handles close innermost first.
void clear(py::handle self, py::handle tree, py::handle path) {
    ClearVisit visit{self};
    windows::walk_tree(self, tree, path, visit);
}

py::object remove_directory_tree(py::handle self, py::handle relative_path,
                                 py::handle missing_ok) {
    py::object path = current("validate_manifest_relative_path")(relative_path);
    Parent parent;
    if (!parent_unless_missing(self, path, kTreeLabel, missing_ok, parent)) return py::bool_(false);
    Held tree;
    return zn::try_finally(
        [&]() -> py::object {
            try {
                tree.take(self, boundary_of(self).attr("open_directory")(parent.handle.get(), parent.leaf,
                                                                      "create"_a = false, "delete"_a = true));
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_FileNotFoundError) && zn::truthy(missing_ok)) return py::bool_(false);
                throw;
            }
            self.attr("_require_safe_directory")(tree.get(), path);
            assert_parent(self, path, parent.handle.get(), kTreeLabel);
            clear(self, tree.get(), path);
            self.attr("_assert_directory_path_matches")(path, "expected_directory"_a = tree.get(),
                                                        "label"_a = text(kTreeLabel));
            boundary_of(self).attr("delete")(tree.get());
            tree.close();
            assert_leaf_missing(self, path, kTreeLabel);
            assert_parent(self, path, parent.handle.get(), kTreeLabel);
            return py::bool_(true);
        },
        [&] { close_in_order({&tree, &parent.handle}); });
}

}  // namespace

namespace windows_root {

py::object remove_regular_file(const PathMissingOkArgs& a) {
    return kestrane::remove_regular_file(a.get<"self">(), a.get<"relative_path">(), a.get<"missing_ok">());
}

py::object remove_directory_tree(const PathMissingOkArgs& a) {
    return kestrane::remove_directory_tree(a.get<"self">(), a.get<"relative_path">(), a.get<"missing_ok">());
}

}  // namespace windows_root
}  // namespace kestrane
