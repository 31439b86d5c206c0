#include "zentrovel/readfile.hpp"

#include "zentrovel/errors.hpp"
#include "zentrovel/fd.hpp"
#include "zentrovel/posix.hpp"
#include "zentrovel/pysem.hpp"

#include <cerrno>

namespace zn {

std::string read_fd(int fd, size_t limit, py::handle filename) {
    std::string out;
    char buffer[64 * 1024];
    while (out.size() < limit) {
        size_t want = limit - out.size();
        if (want > sizeof buffer) want = sizeof buffer;
        const ssize_t got = posix::read(fd, buffer, want);
        if (got < 0) raise_errno(errno, filename);
        if (got == 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string read_file(py::handle path) {
    PyObject* fspath = PyOS_FSPath(path.ptr());
    if (!fspath) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(fspath);
    std::string name = PyBytes_Check(text.ptr()) ? std::string(PyBytes_AS_STRING(text.ptr()),
                                                               static_cast<size_t>(PyBytes_GET_SIZE(text.ptr())))
                                                 : fs_bytes(text);
    if (name.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    UniqueFd fd = open_at(AT_FDCWD, name, O_RDONLY, 0, path);
    return read_fd(fd.get(), static_cast<size_t>(-1), path);
}

}  // namespace zn
