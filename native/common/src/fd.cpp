#include "zentrovel/fd.hpp"

#include "zentrovel/errors.hpp"

#include <cerrno>
#include <unistd.h>

namespace zn {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
}

int UniqueFd::close() noexcept {
    int old = std::exchange(fd_, -1);
    if (old < 0) return 0;
    return ::close(old);
}

int sys_openat(int dirfd, const char* name, int flags, mode_t mode) {
    int fd;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        do {
            fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        err = errno;
    }
    errno = err;
    return fd;
}

UniqueFd open_at(int dirfd, const std::string& name, int flags, mode_t mode, py::handle filename) {
    int fd = sys_openat(dirfd, name.c_str(), flags, mode);
    if (fd < 0) raise_errno(errno, filename);
    return UniqueFd(fd);
}

UniqueFd dup_fd(int fd) {
    int r = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (r < 0) raise_errno(errno);
    return UniqueFd(r);
}

}  // namespace zn
