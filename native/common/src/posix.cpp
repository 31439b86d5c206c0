/*
 * Wraps Linux file calls for use under the interpreter: most go through interruptible, which
 * retries after EINTR and, where asked, gives up the GIL during the call. System failures are
 * reported by return value or errno, while an exception from a signal handler is thrown. Directory
 * builds on these wrappers to own a directory stream, with next stepping through its entries.
 */
#include "zentrovel/posix.hpp"

#include "zentrovel/nogil.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

namespace zn::posix {
namespace {

// The GIL policy and the interruption rule, for every primitive: `call` runs
// (without the GIL when `release`) until it does not fail with EINTR; after
// each EINTR the signal handlers run, and an exception of theirs ends it.
template <typename Call>
auto interruptible(bool release, Call call) -> decltype(call()) {
    for (;;) {
        decltype(call()) result;
        int err;
        if (release) {
            zn::nogil released;
            result = call();
            // Saved before the GIL is taken back, which may itself change errno; the saved value
            // is restored for the caller before returning.
            err = errno;
        } else {
            result = call();
            err = errno;
        }
        if (result != -1 || err != EINTR) {
            errno = err;
            return result;
        }
        // Signal handlers are Python code, so this runs after the scope without the GIL has ended.
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
}

constexpr bool kReleased = true;
constexpr bool kHeld = false;

}  // namespace

int openat(int dirfd, const char* path, int flags, mode_t mode) {
    return interruptible(kReleased, [&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
}

int fstatat(int dirfd, const char* path, struct stat& st, int flags) {
    return interruptible(kReleased, [&] { return ::fstatat(dirfd, path, &st, flags); });
}

int fstat(int fd, struct stat& st) {
    return interruptible(kHeld, [&] { return ::fstat(fd, &st); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    return interruptible(kReleased, [&] { return ::mkdirat(dirfd, path, mode); });
}

int unlinkat(int dirfd, const char* path, int flags) {
    return interruptible(kReleased, [&] { return ::unlinkat(dirfd, path, flags); });
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return interruptible(kReleased, [&] { return ::renameat(olddirfd, oldpath, newdirfd, newpath); });
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    return interruptible(kReleased, [&] { return ::linkat(olddirfd, oldpath, newdirfd, newpath, flags); });
}

int link_open_file(int fd, int newdirfd, const char* newpath) {
    // Linking by descriptor alone needs a privilege on Linux and fails with ENOENT without it. The
    // second attempt names the same file through /proc and follows that link.
    if (linkat(fd, "", newdirfd, newpath, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
    char own[32];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, own, newdirfd, newpath, AT_SYMLINK_FOLLOW);
}

ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
    return interruptible(kReleased, [&] { return ::readlinkat(dirfd, path, buffer, size); });
}

int rename_noreplace(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                     NoReplaceStep* failed_step) {
    auto fail = [&](NoReplaceStep step) {
        if (failed_step) *failed_step = step;
        return -1;
    };
    int rc = interruptible(kReleased, [&] {
        return ::renameat2(olddirfd, oldpath, newdirfd, newpath, RENAME_NOREPLACE);
    });
    if (rc == 0) return 0;
    // Either error can mean that the kernel or file system does not support the flag. A hard link
    // then keeps the promise, as it fails with EEXIST if newpath exists, but the two steps are not
    // atomic: both names exist for a moment.
    if (errno != EINVAL && errno != ENOSYS) return fail(NoReplaceStep::Rename);
    if (linkat(olddirfd, oldpath, newdirfd, newpath, 0) != 0) return fail(NoReplaceStep::Rename);
    // On RemoveOld the new name is already in place and the old one remains; errno is that of the
    // unlink.
    if (unlinkat(olddirfd, oldpath, 0) != 0) return fail(NoReplaceStep::RemoveOld);
    return 0;
}

int fsync(int fd) {
    return interruptible(kReleased, [&] { return ::fsync(fd); });
}

ssize_t read(int fd, void* buffer, size_t size) {
    return interruptible(kReleased, [&] { return ::read(fd, buffer, size); });
}

int read_through(int fd, void* buffer, size_t size, const std::function<void(const void*, size_t)>& consume) {
    for (;;) {
        int err = 0;
        {
            // The GIL stays released over many reads, so consume must not touch Python objects. An
            // EINTR leaves the inner loop to run the handlers, and reading resumes at the file's
            // current offset, with nothing consumed twice.
            zn::nogil released;
            for (;;) {
                const ssize_t n = ::read(fd, buffer, size);
                if (n == 0) break;
                if (n < 0) {
                    err = errno;
                    break;
                }
                consume(buffer, static_cast<size_t>(n));
            }
        }
        if (err != EINTR) return err;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
}

ssize_t write(int fd, const void* buffer, size_t size) {
    return interruptible(kReleased, [&] { return ::write(fd, buffer, size); });
}

int dup(int fd) {
    // The duplicate is close-on-exec but shares its offset with the original.
    return interruptible(kHeld, [&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

int status_flags(int fd) {
    return interruptible(kHeld, [&] { return ::fcntl(fd, F_GETFL); });
}

int set_status_flags(int fd, int flags) {
    return interruptible(kHeld, [&] { return ::fcntl(fd, F_SETFL, flags); });
}

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another thread's file.
int close(int fd) noexcept { return ::close(fd); }

ssize_t getrandom(void* buffer, size_t size) {
    return interruptible(kReleased, [&] { return ::getrandom(buffer, size, 0); });
}

// ---------------------------------------------------------------- listings

Directory::Directory(Directory&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

Directory& Directory::operator=(Directory&& o) noexcept {
    // Without this test a self-move would close the stream it is meant to keep.
    if (this != &o) {
        close();
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

Directory::~Directory() { close(); }

// The caller keeps fd: reopen closes the descriptor it is given, so it gets a duplicate.
int Directory::open_own(int fd) {
    const int lent = dup(fd);
    if (lent < 0) return errno;
    return reopen(lent);
}

namespace {

// The directory open on `fd` opened anew through the process's descriptor
// table: what that entry names is `fd`'s own file, so no name in any
// directory is looked up, and opening it needs read permission on the
// directory only. Returns the descriptor, or -1 when it cannot be opened
// or is not proven to be `fd`'s directory.
int reopen_by_descriptor_table(int fd) {
    char entry[40];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    const int own = openat(AT_FDCWD, entry, O_RDONLY | O_DIRECTORY);
    if (own < 0) return -1;
    struct stat lent_status, own_status;
    if (fstat(fd, lent_status) != 0 || fstat(own, own_status) != 0 || lent_status.st_dev != own_status.st_dev ||
        lent_status.st_ino != own_status.st_ino) {
        posix::close(own);
        return -1;
    }
    return own;
}

}  // namespace

// Takes over fd and closes it before returning. The new descriptor has an offset of its own.
// Opening "." needs search permission on the directory, hence the second way on EACCES; if that
// fails too, the caller sees the first error.
int Directory::reopen(int fd) {
    close();
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY);
    const int err = own < 0 ? errno : 0;
    if (err == EACCES) own = reopen_by_descriptor_table(fd);
    posix::close(fd);
    if (own < 0) return err;
    return adopt(own);
}

int Directory::adopt(int fd) {
    close();
    // On success the stream owns fd; on failure it is closed here, so the caller must not close it
    // in either case.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    dir_ = dir;
    // A descriptor handed over may have been read before: start from the
    // beginning whatever earlier listings through it consumed.
    ::rewinddir(dir_);
    return 0;
}

int Directory::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

int Directory::next(DirectoryEntry& out, bool& at_end) {
    for (;;) {
        struct dirent* e;
        int err;
        {
            zn::nogil released;
            // readdir returns null both at the end and on error, and only errno tells them apart,
            // so it has to be zero beforehand.
            errno = 0;
            e = ::readdir(dir_);
            err = errno;
        }
        if (!e) {
            if (err == EINTR) {
                if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
                continue;
            }
            if (err != 0) return err;
            at_end = true;
            return 0;
        }
        const char* n = e->d_name;
        // Skips "." and ".." only; a name such as "..a" has a third character and is kept.
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        out.name.assign(n);
        out.type = e->d_type;
        at_end = false;
        return 0;
    }
}

int Directory::is_directory(const DirectoryEntry& entry, bool& out) const {
    // Some file systems do not report a type, and only then is a stat needed. Both ways a symbolic
    // link to a directory counts as not a directory.
    if (entry.type != DT_UNKNOWN) {
        out = entry.type == DT_DIR;
        return 0;
    }
    struct stat st;
    if (fstatat(fd(), entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        out = false;
        // An entry that has vanished since it was listed is simply no directory, not an error.
        return errno == ENOENT ? 0 : errno;
    }
    out = S_ISDIR(st.st_mode);
    return 0;
}

int Directory::close() noexcept {
    if (!dir_) return 0;
    // Cleared before closing, so a second close, or the destructor after one, finds nothing to do
    // and returns 0.
    DIR* dir = std::exchange(dir_, nullptr);
    // Leaves the offset at the start again, for a caller that handed over a
    // duplicate of a descriptor of its own.
    ::rewinddir(dir);
    return ::closedir(dir) == 0 ? 0 : errno;
}

}  // namespace zn::posix
