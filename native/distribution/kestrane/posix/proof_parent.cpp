// Parent resolution and the replaceable-leaf check of the POSIX pinned root.
#include "load_and_classes.hpp"
#include "posix/ops.hpp"

#include <cerrno>

namespace kestrane {
namespace {

// Walks each part but the last, opening it relative to the directory held before, and returns the
// last directory with the leaf name, which is neither opened nor checked here. For "a/b/c.txt" it
// opens a, then b inside a, and returns b's descriptor with "c.txt"; for "c.txt" the loop never
// runs and the duplicate of the root's own descriptor is returned.
ParentAndLeaf open_parent(py::handle self, py::handle relative_path, py::handle label, bool create) {
    py::list parts = PyUnicode_CheckExact(relative_path.ptr())
                         ? zn::steal<py::list>(PyUnicode_Split(relative_path.ptr(), zn::interned<"/">().ptr(), -1))
                         : py::list(relative_path.attr("split")("/"));
    // Splitting a str on a separator gives at least one part, even for "", so the subtraction
    // cannot wrap below zero.
    const size_t intermediate = parts.size() - 1;
    // The walk starts from a duplicate of its own, never from the lent
    // descriptor: that number may be released by a close() in another
    // thread while the first open waits without the GIL.
    UniqueFd current = held_descriptor(self);
    for (size_t i = 0; i < intermediate; ++i) {
        py::handle part = parts[i];
        const int at = current.get();
        const std::string bytes = entry_name(part);
        // Creation comes before the open, so a directory made here passes the same open and type
        // check as one that already stood there.
        if (create) make_directory_at(at, bytes, part);
        int opened = open_directory_at(at, bytes);
        if (opened < 0) {
            // Saved at once, because building the Python exception may overwrite errno.
            int err = errno;
            py::object cause = zn::oserror_from_errno(err, part);
            // A missing parent keeps its own exception type: open_removal_parent turns
            // FileNotFoundError into a false result when missing_ok is set, while the ValueError
            // below still propagates.
            if (err == ENOENT)
                zn::raise_from(PyExc_FileNotFoundError,
                               zn::concat_str({label, text(" has a missing parent: "), relative_path}), cause);
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({label, text(" has a non-directory or symlink parent: "), relative_path}),
                           cause);
        }
        UniqueFd next(opened);
        struct stat st = fstat_or_raise(next.get());
        if (!S_ISDIR(st.st_mode)) {
            next.reset();
            zn::raise(PyExc_ValueError, zn::concat_str({label, text(" parent must be a directory: "), relative_path}));
        }
        // The old directory is given up only now, since the next one had to be opened relative to
        // it. The explicit close lets a failure surface as an error.
        close_or_raise(current);
        current = std::move(next);
    }
    py::object leaf = parts[intermediate];
    return ParentAndLeaf{std::move(current), leaf};
}

// An absent leaf passes, a regular file passes only with allow_replace, and anything else is
// refused.
void assert_replaceable_leaf(py::handle parent, py::handle name, py::handle safe_path, py::handle allow_replace) {
    const int fd = descriptor_of(parent);
    const std::string bytes = entry_name(name);
    struct stat st;
    if (int err = fstatat_nofollow(fd, bytes, st)) {
        if (err == ENOENT) return;
        zn::raise_errno(err, name);
    }
    // Tested before allow_replace, so that permission never extends to a directory or a link. The
    // stat does not follow links, so a link to a regular file is refused too.
    if (!S_ISREG(st.st_mode))
        zn::raise(PyExc_ValueError,
                  zn::concat_str({text("contained file destination is a symlink or non-regular file: "), safe_path}));
    if (zn::truthy(allow_replace)) return;
    zn::raise(PyExc_FileExistsError, zn::concat_str({text("contained file already exists: "), safe_path}));
}

}  // namespace

namespace posix_root {

py::object assert_replaceable_leaf(const AssertReplaceableLeafArgs& a) {
    kestrane::assert_replaceable_leaf(a.get<"parent_descriptor">(), a.get<"name">(), a.get<"safe_path">(),
                                      a.get<"allow_replace">());
    return py::none();
}

py::object open_parent(const OpenParentArgs& a) {
    ParentAndLeaf found = kestrane::open_parent(a.get<"self">(), a.get<"relative_path">(), a.get<"label">(),
                                                zn::truthy(a.get<"create">()));
    py::object descriptor = descriptor_to_python(found.descriptor);
    return py::make_tuple(descriptor, found.leaf);
}

}  // namespace posix_root

// The method is looked up on the object first, so an override in a subclass is honoured; only the
// built-in one is called directly, without the trip through a Python tuple.
ParentAndLeaf open_parent_of(py::handle self, py::handle path, py::handle label, bool create) {
    py::object op = zn::attr<"_open_parent">(self);
    if (is_own_method(op, self, Own::OpenParent)) return open_parent(self, path, label, create);
    py::tuple parent_and_leaf = op(path, "label"_a = label, "create"_a = create);
    // Adopted before the leaf is read from the tuple, so the descriptor already has an owner if
    // that access throws.
    UniqueFd descriptor = adopt_descriptor(parent_and_leaf[0]);
    return ParentAndLeaf{std::move(descriptor), parent_and_leaf[1]};
}
}  // namespace kestrane
