// Removal of one contained regular file and of one contained directory tree
// by the Windows pinned root.
//
// Deletion goes through a handle held with delete access, never by name: the
// deletion is requested on the handle, the handle is closed, and the path is
// then proven to name nothing; the parent proof comes last.
//
// The tree is cleared depth first with a stack of frames on the heap (the
// directory's handle, its path, its whole listing, the position in it and
// the entry in hand), never one native frame per level, so a deep tree
// cannot exhaust the thread's stack.
#include "windows/publish.hpp"

#include "zentrovel/finally.hpp"

#include <vector>

namespace kestrane {
namespace {

using winops::assert_parent;
using windows::boundary_of;
using windows::close_in_order;
using windows::Held;
using winops::Parent;

constexpr const char* kRemovalLabel = "contained removal file";
constexpr const char* kTreeLabel = "contained directory removal";
constexpr const char* kTreeTargetLabel = "contained directory removal target";

void assert_leaf_missing(py::handle root, py::handle path, const char* label) {
    root.attr("_assert_leaf_missing")(path, "label"_a = text(label));
}

// _open_parent, or nothing when the parent is missing and `missing_ok` holds.
bool parent_unless_missing(py::handle self, py::handle path, const char* label, py::handle missing_ok, Parent& out) {
    try {
        out = winops::open_parent(self, path, label, false);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) && zn::truthy(missing_ok)) return false;
        throw;
    }
}

py::object remove_regular_file(const py::module_& m, py::handle self, py::handle relative_path,
                               py::handle missing_ok) {
    py::object path = m.attr("validate_manifest_relative_path")(relative_path);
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
            winops::discard_pending(self, path);
            return py::bool_(true);
        },
        [&] { close_in_order({&file, &parent.handle}); });
}

// One directory being cleared.
struct Frame {
    py::object directory;  // its handle: the tree's, or the entry in hand one level up
    py::str path;
    py::tuple names;       // the whole listing, taken before any entry is opened
    Py_ssize_t position = 0;
    Held entry;            // the entry in hand
    py::str entry_path;
    bool entered = false;  // the entry in hand is a directory being cleared one level down
};

// Deletes the entry in hand through its handle, closes it and proves its
// path names nothing.
void finish_entry(py::handle self, Frame& frame) {
    boundary_of(self).attr("delete")(frame.entry.get());
    frame.entry.close();
    frame.entered = false;
    assert_leaf_missing(self, frame.entry_path, kTreeTargetLabel);
}

// Clears the directory `tree` (at `path`) and everything beneath it, in
// listing order, every directory after its content. On an error the entry
// handles close innermost first.
void clear(py::handle self, py::handle tree, py::handle path) {
    std::vector<Frame> stack;
    auto enter = [&](py::object directory, py::str directory_path) {
        Frame frame;
        frame.names = py::tuple(boundary_of(self).attr("list_names")(directory));
        frame.directory = std::move(directory);
        frame.path = std::move(directory_path);
        stack.push_back(std::move(frame));
    };
    zn::try_finally(
        [&] {
            enter(py::reinterpret_borrow<py::object>(tree), py::reinterpret_borrow<py::str>(path));
            while (!stack.empty()) {
                Frame& frame = stack.back();
                if (frame.entered) {  // back from clearing the entry in hand
                    finish_entry(self, frame);
                    continue;
                }
                if (frame.position == PyTuple_GET_SIZE(frame.names.ptr())) {
                    stack.pop_back();
                    continue;
                }
                py::object name = frame.names[frame.position++];
                frame.entry_path = zn::concat_str({frame.path, text("/"), name});
                frame.entry.take(self, boundary_of(self).attr("open_entry")(frame.directory, name, "delete"_a = true));
                if (zn::py_equal(boundary_of(self).attr("kind")(frame.entry.get()), text("directory"))) {
                    self.attr("_require_safe_directory")(frame.entry.get(), frame.entry_path);
                    frame.entered = true;
                    enter(py::reinterpret_borrow<py::object>(frame.entry.get()), frame.entry_path);
                    continue;  // `frame` is not used past the push
                }
                self.attr("_require_safe_regular")(frame.entry.get(), frame.entry_path, text(kTreeTargetLabel));
                finish_entry(self, frame);
            }
        },
        [&] {
            std::vector<Held*> innermost_first;
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) innermost_first.push_back(&it->entry);
            close_in_order(innermost_first);
        });
}

py::object remove_directory_tree(const py::module_& m, py::handle self, py::handle relative_path,
                                 py::handle missing_ok) {
    py::object path = m.attr("validate_manifest_relative_path")(relative_path);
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

py::object remove_regular_file(const py::module_& m, Args& a) {
    return kestrane::remove_regular_file(m, a[0], a[1], a[2]);
}

py::object remove_directory_tree(const py::module_& m, Args& a) {
    return kestrane::remove_directory_tree(m, a[0], a[1], a[2]);
}

}  // namespace windows_root
}  // namespace kestrane
