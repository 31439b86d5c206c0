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

// What take_out_unproven did with what it found.
enum class TakenOut { Left, Removed, ReturnedToOrigin };

// After a rename by name within one directory, `name` in `parent` holds
// `found`, which is not the file the publication proved: only someone who
// can write this directory can have put it there since. A regular file is
// left where it is (another writer's publication: never removed); a link or
// other non-directory is unlinked, an empty directory removed, and any other
// directory renamed back to `origin` in the same directory (the name the
// rename took it from) without replacing what is there, so nothing leaves
// the directory. The directory is flushed after a change (a failing flush
// raises its OSError). When the entry can be neither removed nor put back,
// raises ValueError `changed` + `shown` (the published path) with the last
// failure as its cause.
TakenOut take_out_unproven(int parent, const std::string& name, py::handle name_text, const struct stat& found,
                           const std::string& origin, const char* changed, py::handle shown);

// Moves whatever `name` in `parent` holds to a fresh hidden name of the
// call's own in the same directory (staging_name of `name_text`), never
// replacing, and flushes the directory. Returns 0 with the new leaf in
// `aside`, or the errno of the rename (ENOENT: nothing at `name`); a failing
// flush raises its OSError.
int move_aside(int parent, const std::string& name, py::handle name_text, py::object& aside);

// The contained path of `leaf` beside `path` (in the same directory).
py::str sibling_path(py::handle path, py::handle leaf);

// ValueError `changed` + `path`. With `moved_to`, a note says where the
// entry that stood at the contained path `found_at` now stands.
[[noreturn]] void raise_changed(const char* changed, py::handle path, py::handle found_at = {},
                                py::handle moved_to = {});

}  // namespace kestrane
