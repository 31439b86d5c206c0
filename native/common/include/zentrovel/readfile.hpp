// Reading the bytes of a descriptor or a file through the POSIX primitives
// (posix.hpp): the GIL released around each read, and a read interrupted by
// a signal runs the interpreter's signal handlers (an exception they raise
// propagates) and then retries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zn {
namespace py = pybind11;

// Reads from `fd` until end of file or until `limit` bytes have been read.
// A failing read raises OSError for its errno (with `filename` when given).
std::string read_fd(int fd, size_t limit, py::handle filename = {});

// The whole content of the file at `path` (a str, bytes or os.PathLike), as
// open(path, "rb").read() gives it; errors are OSError with the path as
// their filename.
std::string read_file(py::handle path);

// At most `limit` bytes of the regular file `name` (file-system bytes). The
// open cannot block (a FIFO opens at once, with no controlling terminal
// taken) and anything but a regular file is an OSError (EISDIR for a
// directory, EINVAL otherwise), so no path can hang the caller or be read
// without bound. std::nullopt when nothing is there (ENOENT, ENOTDIR, ELOOP);
// every other failure is OSError with `filename`.
std::optional<std::string> read_regular_file_if_present(const std::string& name, size_t limit,
                                                        py::handle filename);
// The same for a str, bytes or os.PathLike path (as open() takes it), where
// a missing file is an OSError too.
std::string read_regular_file(py::handle path, size_t limit);

}  // namespace zn
