// Reading the bytes of a descriptor or a file through the POSIX primitives
// (posix.hpp): the GIL released around each read, and a read interrupted by
// a signal runs the interpreter's signal handlers (an exception they raise
// propagates) and then retries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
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

}  // namespace zn
