// The identity proofs of regular files: the descriptor, then the contained
// path, then the root, in that order; and the regular-file open they start
// from.
#include "posix/ops.hpp"

#include <cerrno>

namespace kestrane {
namespace {

// Regular-file reads never follow a link at the leaf and never wait on a
// FIFO or device found there.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking;

}  // namespace

OpenedLeaf open_leaf(py::handle self, py::handle path, py::handle label, py::object* file_object) {
    ParentAndLeaf found = open_parent_of(self, path, label, false);
    UniqueFd parent = std::move(found.descriptor);
    py::object leaf = found.leaf;
    const std::string leaf_bytes = entry_name(leaf);

    OpenedLeaf opened;
    UniqueFd& file = opened.descriptor;
    try {
        int fd = zn::posix::openat(parent.get(), leaf_bytes.c_str(), kReadFlags);
        if (fd < 0) zn::raise_errno(errno, leaf);
        file.reset(fd);
        opened.status = fstat_or_raise(file.get());
        if (!S_ISREG(opened.status.st_mode))
            zn::raise(PyExc_ValueError, zn::concat_str({label, text(" must be a regular file: "), path}));
        // The flag only guarded the open; the file object reads normally. A
        // bare descriptor keeps it until it gets a file object or a read
        // would block (which a regular file never does).
        if (file_object) {
            clear_nonblocking(file.get());
            *file_object = binary_file(file, false);
        } else {
            opened.nonblocking = kNonBlocking != 0;
        }
    } catch (py::error_already_set& e) {
        file.reset();
        if (e.matches(PyExc_FileNotFoundError)) throw;
        if (e.matches(PyExc_OSError))
            zn::raise_from(PyExc_ValueError,
                           zn::concat_str({label, text(" is a symlink or is not safely readable: "), path}),
                           e.value());
        throw;
    }
    close_or_raise(parent);
    return opened;
}

// The path proof against `expected` (the raw status) or, without it, against
// the status record `expected_stat`.
void path_matches(py::handle self, py::handle path, py::handle label,
                  const struct stat* expected, py::handle expected_stat) {
    ParentAndLeaf found = open_parent_of(self, path, label, false);
    UniqueFd parent = std::move(found.descriptor);
    py::object leaf = found.leaf;
    struct stat st;
    if (int err = fstatat_nofollow(parent.get(), entry_name(leaf), st)) {
        py::object cause = zn::oserror_from_errno(err, leaf);
        if (err == ENOENT)
            zn::raise_from(PyExc_ValueError, zn::concat_str({label, text(" path changed while open: "), path}), cause);
        zn::raise_exception(cause);
    }
    if (!S_ISREG(st.st_mode))
        zn::raise(PyExc_ValueError,
                  zn::concat_str({label, text(" path became a symlink or non-regular file: "), path}));
    bool changed;
    if (expected) {
        changed = keys_differ(st, *expected);
    } else {
        py::object present = stat_key(stat_record(st));
        py::object expected_key = stat_key(expected_stat);
        changed = differs(present, expected_key);
    }
    if (changed)
        zn::raise(PyExc_ValueError, zn::concat_str({label, text(" path identity changed while open: "), path}));
    close_or_raise(parent);
}

void prove_path_and_root(py::handle self, py::handle path, py::handle label,
                         py::handle file_stat, const struct stat& raw) {
    py::object proof = zn::attr<"_assert_path_matches_regular_file">(self);
    if (is_own_method(proof, self, Own::AssertPathMatches))
        path_matches(self, path, label, &raw, {});
    else
        proof(path, "label"_a = label, "expected_stat"_a = file_stat ? py::reinterpret_borrow<py::object>(file_stat)
                                                                    : stat_record(raw));
    assert_root_unchanged_of(self);
}

void clear_nonblocking(int fd) {
    const int status_flags = zn::posix::status_flags(fd);
    if (status_flags < 0 || zn::posix::set_status_flags(fd, status_flags & ~kNonBlocking) < 0) zn::raise_errno(errno);
}

void open_identity(py::handle self, int fd, py::handle path, py::handle label,
                   py::handle identity) {
    struct stat raw = fstat_or_raise(fd);
    bool changed;
    if (native_stat_keys()) {
        py::tuple present = key_tuple(raw);
        changed = differs(present, zn::attr<"stat_key">(identity));
    } else {
        py::object present = stat_key(stat_record(raw));
        changed = differs(present, identity.attr("stat_key"));
    }
    if (changed) zn::raise(PyExc_ValueError, zn::concat_str({label, text(" changed while open: "), path}));
    prove_path_and_root(self, path, label, {}, raw);
}

}  // namespace kestrane
