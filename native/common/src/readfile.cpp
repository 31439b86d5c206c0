/*
 * Reads files into strings through descriptors, up to a byte limit, and reports system errors
 * against the filename the caller passed. A path object is turned into native bytes, opened, and
 * then drained by read_fd. The regular-file forms check the type of the opened descriptor and not
 * of the path, so the file checked is the file read.
 */
#include "zentrovel/readfile.hpp"

#include "zentrovel/errors.hpp"
#include "zentrovel/fd.hpp"
#include "zentrovel/posix.hpp"
#include "zentrovel/pysem.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zn {

std::string read_fd(int fd, size_t limit, py::handle filename) {
    std::string out;
    char buffer[64 * 1024];
    while (out.size() < limit) {
        // With a limit of 100000 the first read asks for 65536 bytes and, if all arrive, the next
        // for 34464, so the limit is never passed.
        size_t want = limit - out.size();
        if (want > sizeof buffer) want = sizeof buffer;
        const ssize_t got = posix::read(fd, buffer, want);
        if (got < 0) raise_errno(errno, filename);
        if (got == 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

namespace {

std::string path_bytes(py::handle path) {
    PyObject* fspath = PyOS_FSPath(path.ptr());
    if (!fspath) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(fspath);
    std::string name = PyBytes_Check(text.ptr()) ? std::string(PyBytes_AS_STRING(text.ptr()),
                                                               static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())))
                                                 : fs_bytes(text);
    // A C string ends at its first NUL, so a shorter, different path would be opened.
    if (name.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    return name;
}

}  // namespace

std::string read_file(py::handle path) {
    UniqueFd fd = open_at(AT_FDCWD, path_bytes(path), O_RDONLY, 0, path);
    // The largest size_t serves as no limit.
    return read_fd(fd.get(), static_cast<size_t>(-1), path);
}

namespace {

// Reads the regular file `name` into `out`; returns 0, or the open's errno
// (nothing read). Failures after the open raise.
int read_regular(const std::string& name, size_t limit, py::handle filename, std::string& out) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, before fstat can refuse
    // it.
    const int fd = posix::openat(AT_FDCWD, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    UniqueFd owner(fd);
    struct stat st;
    if (posix::fstat(fd, st) != 0) raise_errno(errno, filename);
    if (!S_ISREG(st.st_mode)) raise_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, filename);
    out = read_fd(fd, limit, filename);
    return 0;
}

}  // namespace

std::optional<std::string> read_regular_file_if_present(const std::string& name, size_t limit,
                                                        py::handle filename) {
    std::string out;
    const int err = read_regular(name, limit, filename, out);
    // These three errors count as absence; others, and a directory found at the name, raise.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return std::nullopt;
    if (err) raise_errno(err, filename);
    return out;
}

std::string read_regular_file(py::handle path, size_t limit) {
    std::string out;
    if (const int err = read_regular(path_bytes(path), limit, path, out)) raise_errno(err, path);
    return out;
}

}  // namespace zn
