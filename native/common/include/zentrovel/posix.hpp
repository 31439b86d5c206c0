// The POSIX primitives: every system call of the native modules goes through
// these, so that one GIL policy and one interruption rule hold everywhere.
//
// Results are the system call's own: a descriptor, a byte count or 0, and
// -1 with errno set on failure. Call them with the GIL held.
//
// The GIL: released around every call that can wait (on a path lookup, the
// device, a FIFO, a hung mount): openat, fstatat, mkdirat, unlinkat,
// renameat, rename_noreplace, linkat, link_open_file, readlinkat, fsync, read, write, getrandom and the
// directory reads. Held around the calls on an open descriptor that never
// wait: fstat, dup, the status flags and close.
//
// Interruption: a call that fails with EINTR runs the interpreter's signal
// handlers (PyErr_CheckSignals, with the GIL) before it is retried, as the
// host's own os functions do, so Ctrl-C stops a call that blocks (an open
// of a FIFO without a writer). A handler's exception is raised as
// py::error_already_set and the call is not retried. close is never retried:
// the descriptor is gone whatever it reports.
//
// These are the primitives of the POSIX file systems. Other platforms'
// primitives (the Windows handle primitives) stand beside them in the module
// that needs them and keep the same contract.
#pragma once

#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>

namespace zn::posix {

// openat(2); O_CLOEXEC is always added.
int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
// fstatat(2) and fstat(2).
int fstatat(int dirfd, const char* path, struct stat& st, int flags);
int fstat(int fd, struct stat& st);
int mkdirat(int dirfd, const char* path, mode_t mode);
int unlinkat(int dirfd, const char* path, int flags);
int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
// Gives the file open on `fd` the new name `newpath` in `newdirfd`, never
// replacing: linkat with AT_EMPTY_PATH, or, where the kernel refuses that
// flag to a caller without the capability it once needed (ENOENT), through
// the process's own descriptor table (/proc/self/fd). A file that has no
// name left (st_nlink 0) cannot be linked: ENOENT, as from either form.
int link_open_file(int fd, int newdirfd, const char* newpath);
// readlinkat(2): the link's text into `buffer` (not terminated); its length,
// or -1 with errno set.
ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size);

// Renames without ever replacing an existing `newpath`: renameat2 with
// RENAME_NOREPLACE, or, where the file system does not offer that, a hard
// link (which never replaces) followed by the removal of `oldpath`.
// Returns 0, or -1 with errno set and `*failed_step` (when given) naming the
// step that failed: the rename or link (nothing changed, EEXIST when the
// new name is taken), or the removal of the old name (the new name is in
// place).
enum class NoReplaceStep { Rename, RemoveOld };
int rename_noreplace(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                     NoReplaceStep* failed_step = nullptr);

int fsync(int fd);
ssize_t read(int fd, void* buffer, size_t size);
// Reads `fd` from where it stands to its end through `buffer` (`size`
// bytes), handing each piece to `consume`. One release of the GIL covers the
// whole pass: `consume` runs without it and must not touch a Python object.
// Returns 0 at the end, or the errno that stopped it (EAGAIN on a
// non-blocking descriptor, for one): the pieces read so far have been
// consumed and a retry continues from there.
int read_through(int fd, void* buffer, size_t size, const std::function<void(const void*, size_t)>& consume);
ssize_t write(int fd, const void* buffer, size_t size);
// fcntl(F_DUPFD_CLOEXEC).
int dup(int fd);
// fcntl(F_GETFL) and fcntl(F_SETFL).
int status_flags(int fd);
int set_status_flags(int fd, int flags);
// close(2), never retried. Safe without the GIL.
int close(int fd) noexcept;
// getrandom(2) of the system's cryptographically strong source.
ssize_t getrandom(void* buffer, size_t size);

// The errno of a failed primitive, 0 for success:
//     if (int err = failure(posix::fsync(fd))) ...
inline int failure(long result) noexcept { return result < 0 ? errno : 0; }

// Whether an errno says the process or the system has no descriptor left
// (EMFILE, ENFILE): a walk reports that as it is, never as a refusal of the
// entry it was opening.
inline bool out_of_descriptors(int err) noexcept { return err == EMFILE || err == ENFILE; }

// One pass over a directory, from its start, through a descriptor of the
// listing's own: a new open file description of a lent directory, or one
// handed over (so a listing never shares an offset with anyone). The
// descriptor stays usable for calls relative to the directory until the
// listing is closed. Every call returns 0 or an errno value.
struct DirectoryEntry {
    std::string name;    // never "." or ".."
    unsigned char type;  // what the listing reports (DT_UNKNOWN when nothing)
};

class Directory {
public:
    Directory() = default;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    Directory(Directory&& o) noexcept;
    Directory& operator=(Directory&& o) noexcept;
    ~Directory();  // closes what is still open, errors ignored

    // Lists the directory open on the lent `fd` (which stays the caller's)
    // through a description of its own. `fd` is duplicated first, with the
    // GIL still held, so call this right where the number was read under
    // the GIL: a close of `fd` in another thread can then never turn the
    // listing to whatever reuses the number. The rest is reopen().
    int open_own(int fd);
    // Lists through a description of its own reopened from `fd`, which the
    // listing takes over and closes once the reopen is done (also when it
    // fails): the same inode with an offset of its own, so no listing moves
    // another's, nor the offset of `fd` and its duplicates. The reopen is
    // openat(fd, ".") without any path lookup; a directory that may be read
    // but not searched refuses that (the "." lookup needs search
    // permission), and is opened through the process's own descriptor table
    // (/proc/self/fd) instead, which needs read permission only, and proven
    // to be the same directory. Where that is not offered too, the first
    // refusal is the result.
    int reopen(int fd);
    // Lists through `fd` itself; the listing owns it from now on, also when
    // this fails.
    int adopt(int fd);

    int fd() const;
    // The next entry into `out` (0 with `at_end` false), or the end (0 with
    // `at_end` true), or the listing's error.
    int next(DirectoryEntry& out, bool& at_end);
    // Whether `entry` is a directory, never following a link: its listed
    // type, else its status relative to the listed directory; an entry that
    // has vanished is not a directory.
    int is_directory(const DirectoryEntry& entry, bool& out) const;
    // Ends the listing, rewound, and closes its descriptor (a failing close
    // counts as done). Safe without the GIL.
    int close() noexcept;

private:
    DIR* dir_ = nullptr;
};

}  // namespace zn::posix
