// The cleanup walks of the Windows pinned root: removal of the regular files
// whose name ends with a suffix anywhere in the tree, or that lie below one
// of a set of prefix directories.
//
// Both walks share one skeleton: depth first in listing order, each
// directory proven by path against its handle when it is entered and when
// it is left, every entry opened by its one name relative to its directory's
// handle (a reparse point as itself), each removed file deleted through its
// handle and proven gone by path. The walk keeps a stack of frames on the
// heap (the directory's handle, its path, its whole listing, the position in
// it and the entry in hand), never one native frame per level, so a deep
// tree cannot exhaust the thread's stack. The root is walked from a handle
// of its own, so that its listing shares no position with another one.
#include "cleanup_rules.hpp"
#include "windows/publish.hpp"

#include "zentrovel/finally.hpp"

#include <vector>

namespace kestrane {
namespace {

using windows::boundary_of;
using windows::close_in_order;
using windows::Held;
using winops::kCleanupDirectoryLabel;
using winops::kCleanupTargetLabel;

using cleanup::ends_with;

struct Frame {
    py::object directory;  // the walk's root handle, or the entry in hand one level up
    py::str path;          // "" for the root
    py::tuple names;
    Py_ssize_t position = 0;
    Held entry;
    bool entered = false;  // the entry in hand is a directory walked one level down
};

void prove_directory(py::handle self, py::handle path, py::handle directory) {
    self.attr("_assert_directory_path_matches")(path, "expected_directory"_a = directory,
                                                "label"_a = text(kCleanupDirectoryLabel));
}

// The removal of the regular file in hand at `path`.
void remove_entry(py::handle self, Held& entry, py::handle path, py::list& removed) {
    self.attr("_require_safe_regular")(entry.get(), path, text(kCleanupTargetLabel));
    boundary_of(self).attr("delete")(entry.get());
    entry.close();
    self.attr("_assert_leaf_missing")(path, "label"_a = text(kCleanupTargetLabel));
    removed.append(path);
}

// The walk. `Policy` decides:
//   bool skip(name)             - a name never opened
//   bool enter(path)            - whether a directory is walked (else passed over)
//   bool selected(name, path)   - whether a non-directory is removed
template <class Policy>
py::tuple walk(py::handle self, const Policy& policy) {
    py::list removed;
    Held root = winops::open_own_root_directory(self);
    std::vector<Frame> stack;
    auto enter = [&](py::object directory, py::str path) {
        prove_directory(self, path, directory);
        Frame frame;
        frame.names = py::tuple(boundary_of(self).attr("list_names")(directory));
        frame.directory = std::move(directory);
        frame.path = std::move(path);
        stack.push_back(std::move(frame));
    };
    zn::try_finally(
        [&] {
            enter(py::reinterpret_borrow<py::object>(root.get()), py::str(""));
            while (!stack.empty()) {
                Frame& frame = stack.back();
                if (frame.entered) {  // back from walking the entry in hand
                    frame.entered = false;
                    frame.entry.close();
                    continue;
                }
                if (frame.position == PyTuple_GET_SIZE(frame.names.ptr())) {
                    prove_directory(self, frame.path, frame.directory);
                    stack.pop_back();
                    continue;
                }
                py::object name = frame.names[frame.position++];
                if (policy.skip(name)) continue;
                py::str path = winops::child_path(frame.path, name);
                frame.entry.take(self, boundary_of(self).attr("open_entry")(frame.directory, name, "delete"_a = true));
                if (zn::py_equal(boundary_of(self).attr("kind")(frame.entry.get()), text("directory"))) {
                    if (!policy.enter(path)) {
                        frame.entry.close();
                        continue;
                    }
                    self.attr("_require_safe_directory")(frame.entry.get(), path);
                    frame.entered = true;
                    enter(py::reinterpret_borrow<py::object>(frame.entry.get()), path);
                    continue;  // `frame` is not used past the push
                }
                if (policy.selected(name, path))
                    remove_entry(self, frame.entry, path, removed);
                else
                    frame.entry.close();
            }
        },
        [&] {
            std::vector<Held*> innermost_first;
            for (auto it = stack.rbegin(); it != stack.rend(); ++it) innermost_first.push_back(&it->entry);
            innermost_first.push_back(&root);
            close_in_order(innermost_first);
        });
    if (PyList_Sort(removed.ptr()) != 0) throw py::error_already_set();
    return py::tuple(removed);
}

struct SuffixPolicy {
    py::handle suffix;
    cleanup::Preserved preserved;

    bool skip(py::handle) const { return false; }
    bool enter(py::handle) const { return true; }
    bool selected(py::handle name, py::handle path) const {
        return ends_with(name, suffix) && !preserved.contains(path);
    }
};

// What lies below the prefix directories, component by component: every
// prefix ends with "/", so a prefix "logs/run" selects "logs/run/a" and
// never "logs/run.txt" or "logs/runner/b".
struct PrefixPolicy {
    cleanup::Prefixes prefixes{NameForm::Utf16};
    cleanup::Preserved preserved;

    bool skip(py::handle name) const {
        return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '.';
    }
    // _relevant_directory: on the way to a prefix directory, or at or below one.
    bool enter(py::handle path) const { return prefixes.relevant_directory(path); }
    bool selected(py::handle, py::handle path) const { return prefixes.selected(preserved, path); }
};

py::tuple remove_with_suffix(const py::module_& m, py::handle self, py::handle suffix,
                             py::handle preserve_relative_paths) {
    cleanup::require_suffix(suffix);
    SuffixPolicy policy{suffix, cleanup::Preserved(m, preserve_relative_paths, NameForm::Utf16)};
    return walk(self, policy);
}

py::tuple remove_in_prefixes(const py::module_& m, py::handle self, py::handle prefixes,
                             py::handle preserve_relative_paths) {
    py::object validate = m.attr("validate_manifest_relative_path");
    PrefixPolicy policy;
    for (py::handle prefix : py::iter(prefixes)) {
        // A prefix that is not text fails at the stripping.
        py::object stripped = prefix.attr("rstrip")("/");
        policy.prefixes.add(validate(stripped));
    }
    if (policy.prefixes.empty()) return py::tuple();
    policy.preserved = cleanup::Preserved(m, preserve_relative_paths, NameForm::Utf16);
    return walk(self, policy);
}

}  // namespace

namespace windows_root {

py::object remove_regular_files_with_suffix(const py::module_& m, Args& a) {
    return remove_with_suffix(m, a[0], a[1], a[2]);
}

py::object remove_regular_files_in_prefixes(const py::module_& m, Args& a) {
    return remove_in_prefixes(m, a[0], a[1], a[2]);
}

}  // namespace windows_root
}  // namespace kestrane
