#include "zentrovel/listing.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zn {

DirectoryListing::DirectoryListing(DirectoryListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& o) noexcept {
    if (this != &o) {
        close();
        dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
}

DirectoryListing::~DirectoryListing() { close(); }

int DirectoryListing::open_duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    return adopt(UniqueFd(copy));
}

int DirectoryListing::adopt(UniqueFd fd) {
    close();
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return errno;  // `fd` is closed on return
    fd.release();
    dir_ = dir;
    // A duplicate shares its offset with the descriptor it copies: start
    // from the beginning whatever earlier listings through it consumed.
    ::rewinddir(dir_);
    return 0;
}

int DirectoryListing::fd() const { return dir_ ? ::dirfd(dir_) : -1; }

int DirectoryListing::next(ListedEntry& out, bool& at_end) {
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir_);
        if (!e) {
            if (errno != 0) return errno;
            at_end = true;
            return 0;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        out.name.assign(n);
        out.type = e->d_type;
        at_end = false;
        return 0;
    }
}

int DirectoryListing::is_directory(const ListedEntry& entry, bool& out) const {
    if (entry.type != DT_UNKNOWN) {
        out = entry.type == DT_DIR;
        return 0;
    }
    struct stat st;
    if (::fstatat(fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out = false;
        return errno == ENOENT ? 0 : errno;
    }
    out = S_ISDIR(st.st_mode);
    return 0;
}

int DirectoryListing::close() {
    if (!dir_) return 0;
    DIR* dir = std::exchange(dir_, nullptr);
    // Leaves a shared offset at the start again, for whoever lists through
    // the descriptor this one duplicates.
    ::rewinddir(dir);
    return ::closedir(dir) == 0 ? 0 : errno;
}

int list_names_at(int dirfd, std::vector<std::string>& out) {
    int fd;
    do {
        fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    DirectoryListing listing;
    if (int err = listing.adopt(UniqueFd(fd))) return err;
    ListedEntry entry;
    bool at_end = false;
    int err;
    while ((err = listing.next(entry, at_end)) == 0 && !at_end) out.push_back(entry.name);
    int closed = listing.close();
    return err ? err : closed;
}

}  // namespace zn
