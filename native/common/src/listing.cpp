/*
 * Appends the names in the directory open on dirfd, opening "." anew so the caller's read position
 * stays put.
 */
#include "zentrovel/listing.hpp"

#include <cerrno>

namespace zn {

int list_names_at(int dirfd, std::vector<std::string>& out) {
    const int fd = posix::openat(dirfd, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    posix::Directory listing;
    if (int err = listing.adopt(fd)) return err;
    posix::DirectoryEntry entry;
    bool at_end = false;
    int err;
    while ((err = listing.next(entry, at_end)) == 0 && !at_end) out.push_back(entry.name);
    const int closed = listing.close();
    // A read error takes precedence over one from closing.
    return err ? err : closed;
}

}  // namespace zn
