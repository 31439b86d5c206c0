// One owner for file descriptors: every open has exactly one close.
#pragma once

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <utility>

namespace zn {
namespace py = pybind11;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership (the caller closes it).
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (errors ignored) and holds `fd`.
    void reset(int fd = -1) noexcept;
    // Closes and reports a failing close(2) as -1 with errno set.
    int close() noexcept;

private:
    int fd_ = -1;
};

// zn::posix::openat (posix.hpp), raising OSError (with `filename` when
// given) on failure.
UniqueFd open_at(int dirfd, const std::string& name, int flags, mode_t mode = 0, py::handle filename = {});
// dup with close-on-exec (zn::posix::dup), raising OSError.
UniqueFd dup_fd(int fd);

}  // namespace zn
