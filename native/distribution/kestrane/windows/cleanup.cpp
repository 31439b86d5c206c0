// The cleanup walks of the Windows pinned root: removal of the regular files
// whose name ends with a suffix anywhere in the tree, or that lie below one
// of a set of prefix directories.
//
// Both walks go over the tree walk's skeleton (tree_walk.hpp), with each
// directory proven by path against its handle when it is entered and when
// it is left, and each removed file deleted through its handle and proven
// gone by path. The root is walked from a handle of its own, so that its
// listing shares no position with another one.
#include "cleanup_rules.hpp"
#include "windows/publish.hpp"
#include "windows/tree_walk.hpp"


namespace kestrane {
namespace {

using windows::Held;
using windows::kCleanupDirectoryLabel;
using windows::kCleanupTargetLabel;

using cleanup::ends_with;

void prove_directory(py::handle self, py::handle path, py::handle directory) {
    self.attr("_assert_directory_path_matches")(path, "expected_directory"_a = directory,
                                                "label"_a = text(kCleanupDirectoryLabel));
}

// The walk over the tree walk's skeleton (tree_walk.hpp): each directory
// proven when it is entered and when it is left. `Policy` decides:
//   bool skip(name)             - a name never opened
//   bool enter(path)            - whether a directory is walked (else passed over)
//   bool selected(name, path)   - whether a non-directory is removed
template <class Policy>
struct CleanupVisit {
    py::handle self;
    const Policy& policy;
    py::list removed;

    void entering(py::handle path, py::handle directory) { prove_directory(self, path, directory); }
    void leaving(py::handle path, py::handle directory) { prove_directory(self, path, directory); }
    bool skip(py::handle name) const { return policy.skip(name); }
    bool walk_into(py::handle path) const { return policy.enter(path); }
    void returned(windows::WalkFrame& frame) {
        frame.entered = false;
        frame.entry.close();
    }
    // The removal of the regular file in hand, when selected.
    void other(windows::WalkFrame& frame) {
        py::object name = frame.names[frame.position - 1];
        if (!policy.selected(name, frame.entry_path)) {
            frame.entry.close();
            return;
        }
        self.attr("_require_safe_regular")(frame.entry.get(), frame.entry_path, text(kCleanupTargetLabel));
        windows::delete_entry_in_hand(self, frame, kCleanupTargetLabel);
        removed.append(frame.entry_path);
    }
};

template <class Policy>
py::tuple walk(py::handle self, const Policy& policy) {
    Held root = windows::open_own_root_directory(self);
    CleanupVisit<Policy> visit{self, policy, py::list()};
    windows::walk_tree(self, root.get(), py::str(""), visit, &root);
    if (PyList_Sort(visit.removed.ptr()) != 0) throw py::error_already_set();
    return py::tuple(visit.removed);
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

py::tuple remove_with_suffix(py::handle self, py::handle suffix,
                             py::handle preserve_relative_paths) {
    cleanup::require_suffix(suffix);
    SuffixPolicy policy{suffix, cleanup::Preserved(preserve_relative_paths, NameForm::Utf16)};
    return walk(self, policy);
}

py::tuple remove_in_prefixes(py::handle self, py::handle prefixes,
                             py::handle preserve_relative_paths) {
    py::object validate = current("validate_manifest_relative_path");
    PrefixPolicy policy;
    for (py::handle prefix : py::iter(prefixes)) {
        // A prefix that is not text fails at the stripping.
        py::object stripped = prefix.attr("rstrip")("/");
        policy.prefixes.add(validate(stripped));
    }
    if (policy.prefixes.empty()) return py::tuple();
    policy.preserved = cleanup::Preserved(preserve_relative_paths, NameForm::Utf16);
    return walk(self, policy);
}

}  // namespace

namespace windows_root {

py::object remove_regular_files_with_suffix(const SuffixArgs& a) {
    return remove_with_suffix(a.get<"self">(), a.get<"suffix">(), a.get<"preserve_relative_paths">());
}

py::object remove_regular_files_in_prefixes(const PrefixesArgs& a) {
    return remove_in_prefixes(a.get<"self">(), a.get<"prefixes">(), a.get<"preserve_relative_paths">());
}

}  // namespace windows_root
}  // namespace kestrane
