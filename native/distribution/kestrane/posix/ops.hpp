// The POSIX pinned root's operations as C++ functions, for the operations
// that call each other. Each `*_of` helper looks the operation up on `self`
// exactly where a Python-level call would, runs the C++ directly when the
// lookup finds the class's own native function, and otherwise calls what it
// found with the usual arguments.
#pragma once

#include "native_ops.hpp"
#include "posix/files.hpp"

namespace kestrane {

// ---------------------------------------------------------------- file identity keys
// One time field in nanoseconds, as the status record's st_*time_ns has it.
inline __int128 nanoseconds(const timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1000000000 + static_cast<__int128>(t.tv_nsec);
}
// The file identity key (size, mtime_ns, ctime_ns, device, inode) of a raw status.
struct FileKey {
    long long size;
    __int128 mtime_ns;
    __int128 ctime_ns;
    unsigned long long device;
    unsigned long long inode;
    bool operator==(const FileKey&) const = default;
};
inline FileKey file_key(const struct stat& st) {
    return FileKey{static_cast<long long>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                   static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}
// The key as the tuple _regular_file_stat_key returns for the status record of `st`.
py::tuple key_tuple(const struct stat& st);
// Whether the file identity keys of two statuses differ, the first key
// derived first: raw when the module's key helpers are its own, else
// through them on the status records.
bool keys_differ(const struct stat& first, const struct stat& second);

// ---------------------------------------------------------------- descriptors of the root
// The body of _require_descriptor: `_descriptor`, or the closed-root error.
py::object required_descriptor(py::handle self);

// self._open_parent(path, label=label, create=create).
struct ParentAndLeaf {
    zn::UniqueFd descriptor;
    py::object leaf;
};
ParentAndLeaf open_parent_of(py::handle self, py::handle path, py::handle label, bool create);

// The two walks, returning the descriptor they open.
zn::UniqueFd absolute_walk(py::handle path, bool create);
zn::UniqueFd component_walk(py::handle anchor, py::handle components, py::handle label);

// The body of assert_root_unchanged: a fresh walk to the configured path
// (or along the anchor chain) must reach the pinned directory.
void root_unchanged(py::handle self);
// self.assert_root_unchanged().
void assert_root_unchanged_of(py::handle self);

// ---------------------------------------------------------------- regular files
// The descriptor half of open_regular_file_for_read on a validated path: the
// leaf opened, its status proven regular; the parent closed.
struct OpenedLeaf {
    zn::UniqueFd descriptor;
    struct stat status;
    // The descriptor still carries the open's non-blocking flag.
    bool nonblocking = false;
};
// Clears the non-blocking flag of `fd`, raising OSError.
void clear_nonblocking(int fd);
// The open of open_regular_file_for_read on a validated path. With
// `file_object`, the descriptor is handed to a new binary file object stored
// there before the parent is closed; without it the caller gets the
// descriptor.
OpenedLeaf open_leaf(py::handle self, py::handle path, py::handle label, py::object* file_object = nullptr);

// The path proof: the contained path still names the file whose raw status
// is `expected` or, without it, whose status record is `expected_stat`.
void path_matches(py::handle self, py::handle path, py::handle label,
                  const struct stat* expected, py::handle expected_stat);
// self._assert_path_matches_regular_file(path, label=..., expected_stat=...)
// and then self.assert_root_unchanged(); `file_stat` is the record of `raw`
// (built here when it is not given and an override needs it).
void prove_path_and_root(py::handle self, py::handle path, py::handle label,
                         py::handle file_stat, const struct stat& raw);

// The body of assert_open_regular_file_identity once the path is validated,
// on the descriptor `fd` of the file object.
void open_identity(py::handle self, int fd, py::handle path, py::handle label,
                   py::handle identity);

// The body of hash_regular_file.
py::object hash_regular(py::handle self, py::handle relative_path, py::handle label,
                        py::handle chunk_bytes);

}  // namespace kestrane
