// Helpers shared by the pinned root's file operations: status records,
// identity keys, binary file objects and scoped closing.
#pragma once

#include "kestrane.hpp"

#include <functional>

namespace kestrane {

// Examining opens never wait on a FIFO or a device.
#ifdef O_NONBLOCK
inline constexpr int kNonBlocking = O_NONBLOCK;
#else
inline constexpr int kNonBlocking = 0;
#endif

// Read chunk of the whole-file read, and the default hash chunk.
inline constexpr long kChunkBytes = 1048576;

// The os.stat_result that os.stat would build for `st`.
py::object stat_record(const struct stat& st);
// fstat(fd) as an os.stat_result, raising OSError; `out` receives the raw status.
py::object fstat_record(int fd, struct stat* out = nullptr);
// _regular_file_stat_key(record), looked up in the module at call time.
py::object stat_key(py::handle record);
// a != b, as Python compares.
bool differs(py::handle a, py::handle b);
// The same (st_dev, st_ino).
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// validate_manifest_relative_path(path), looked up at call time.
py::object validated_path(py::handle path);

// A buffered binary file object ("rb", or "r+b" when `update`) that takes
// over `fd`: from a successful return, closing the object closes the
// descriptor. On failure `fd` is still owned by the caller unless the raw
// file already took it (then the raw file has been closed).
py::object binary_file(zn::UniqueFd& fd, bool update);

// Runs `body` and then closes `file`, as leaving `with file:` does.
py::object closing(py::handle file, const std::function<py::object()>& body);

// The OSError os.rename would raise, naming both entries.
[[noreturn]] void raise_rename_error(int err, py::handle source, py::handle destination);

// Where take_out_unproven put what it found.
enum class TakenOut { Removed, ReturnedToOrigin };

// After a rename by name, `name` in `parent` holds `found`, which is not the
// file the publication proved: someone swapped the renamed name in between.
// It is taken out whatever its type, so that nothing planted stays under the
// published name: a non-directory is unlinked, an empty directory removed,
// and any other directory renamed back to `origin` in `origin_parent` (the
// name the rename took it from) without replacing what is there. The
// directories it changed are flushed (a failing flush raises its OSError).
// When none of that is possible, raises ValueError `changed` + `shown` (the
// published path) with the last failure as its cause.
TakenOut take_out_unproven(int parent, const std::string& name, py::handle name_text, const struct stat& found,
                           int origin_parent, const std::string& origin, const char* changed, py::handle shown);

}  // namespace kestrane
