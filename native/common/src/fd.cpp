/*
 * Owns file descriptors, swapping the stored number out before closing it, and turns failed openat
 * and dup calls into OSError from errno.
 */
#include "zentrovel/fd.hpp"

#include "zentrovel/errors.hpp"
#include "zentrovel/posix.hpp"

#include <cerrno>

namespace zn {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) posix::close(old);
}

int UniqueFd::close() noexcept {
    int old = std::exchange(fd_, -1);
    // An empty owner reports success, so a second close returns 0.
    if (old < 0) return 0;
    return posix::close(old);
}

UniqueFd open_at(int dirfd, const std::string& name, int flags, mode_t mode, py::handle filename) {
    int fd = posix::openat(dirfd, name.c_str(), flags, mode);
    if (fd < 0) raise_errno(errno, filename);
    return UniqueFd(fd);
}

UniqueFd dup_fd(int fd) {
    int r = posix::dup(fd);
    if (r < 0) raise_errno(errno);
    return UniqueFd(r);
}

}  // namespace zn
