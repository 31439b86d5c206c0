// The depth-first walk that the Windows pinned root's many-entry walks share:
// the cleanup walks (cleanup.cpp) and the clearing of a directory tree
// (cleanup_removal.cpp).
//
// The walk goes in listing order, each directory listed whole before any of
// its entries is opened, every entry opened by its one name relative to its
// directory's handle with delete access (a reparse point as itself), and a
// directory walked only once proven safe. It keeps a stack of frames on the
// heap, never one native frame per level, so a deep tree cannot exhaust the
// thread's stack. On every path the entries in hand are closed innermost
// first, as one clean-up chain.
#pragma once

#include "windows/publish.hpp"

#include "zentrovel/finally.hpp"

#include <vector>

namespace kestrane::windows {

// One directory on the walk's stack.
struct WalkFrame {
    py::object directory;  // its handle: the walk's top, or the entry in hand one level up
    py::str path;          // "" for a root's top
    py::tuple names;       // the whole listing, taken before any entry is opened
    Py_ssize_t position = 0;
    Held entry;            // the entry in hand
    py::str entry_path;
    bool entered = false;  // the entry in hand is a directory walked one level down
};

// Deletes the entry in hand through its handle, closes it and proves with
// `label` that its path names nothing.
inline void delete_entry_in_hand(py::handle self, WalkFrame& frame, const char* label) {
    boundary_of(self).attr("delete")(frame.entry.get());
    frame.entry.close();
    self.attr("_assert_leaf_missing")(frame.entry_path, "label"_a = text(label));
}

// Walks the directory `top` (at `top_path`). `Visit` decides:
//   void entering(path, directory)  before a directory is listed
//   void leaving(path, directory)   after its last entry
//   bool skip(name)                 a name never opened
//   bool walk_into(path)            whether a directory is walked (else closed and passed over)
//   void returned(frame)            back from walking the entry in hand; clears `entered`
//   void other(frame)               the entry in hand is not a directory
// `also_close`, when given, is closed last in the clean-up chain.
template <class Visit>
void walk_tree(py::handle self, py::handle top, py::handle top_path, Visit& visit,
               Held* also_close = nullptr) {
    std::vector<WalkFrame> stack;
    auto enter = [&](py::object directory, py::str path) {
        visit.entering(path, directory);
        WalkFrame frame;
        frame.names = py::tuple(boundary_of(self).attr("list_names")(directory));
        frame.directory = std::move(directory);
        frame.path = std::move(path);
        stack.push_back(std::move(frame));
    };
    zn::try_finally(
        [&] {
            enter(py::reinterpret_borrow<py::object>(top), py::reinterpret_borrow<py::str>(top_path));
            while (!stack.empty()) {
                WalkFrame& frame = stack.back();
                if (frame.entered) {
                    visit.returned(frame);
                    continue;
                }
                if (frame.position == PyTuple_GET_SIZE(frame.names.ptr())) {
                    visit.leaving(frame.path, frame.directory);
                    stack.pop_back();
                    continue;
                }
                py::object name = frame.names[frame.position++];
                if (visit.skip(name)) continue;
                frame.entry_path = child_path(frame.path, name);
                frame.entry.take(self,
                                 boundary_of(self).attr("open_entry")(frame.directory, name, "delete"_a = true));
                if (zn::py_equal(boundary_of(self).attr("kind")(frame.entry.get()), text("directory"))) {
                    if (!visit.walk_into(frame.entry_path)) {
                        frame.entry.close();
                        continue;
                    }
                    self.attr("_require_safe_directory")(frame.entry.get(), frame.entry_path);
                    frame.entered = true;
                    enter(py::reinterpret_borrow<py::object>(frame.entry.get()), frame.entry_path);
                    continue;  // `frame` is not used past the push
                }
                visit.other(frame);
            }
        },
        [&] {
            std::vector<Held*> innermost_first;
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) innermost_first.push_back(&it->entry);
            if (also_close) innermost_first.push_back(also_close);
            close_in_order(innermost_first);
        });
}

}  // namespace kestrane::windows
