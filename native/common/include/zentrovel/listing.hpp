// One pass over a directory through a descriptor of the listing's own.
// Nothing here touches a Python object, so a listing may run without the GIL.
#pragma once

#include "zentrovel/fd.hpp"

#include <dirent.h>

#include <string>
#include <vector>

namespace zn {

struct ListedEntry {
    std::string name;    // never "." or ".."
    unsigned char type;  // what the listing reports (DT_UNKNOWN when nothing)
};

// One pass over a directory, from its start, through a descriptor of the
// listing's own: a duplicate of a lent descriptor, or one handed over. The
// listing's descriptor stays usable for calls relative to the directory
// until the listing is closed. Every call returns 0 or an errno value.
//
// A duplicate shares its file offset with the descriptor it copies; a caller
// that may list while another listing of the same description runs opens a
// description of its own (openat(fd, ".")) and adopts it.
class DirectoryListing {
public:
    DirectoryListing() = default;
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;
    DirectoryListing(DirectoryListing&& o) noexcept;
    DirectoryListing& operator=(DirectoryListing&& o) noexcept;
    ~DirectoryListing();  // closes what is still open, errors ignored

    // Lists through a duplicate of `fd`, which stays the caller's.
    int open_duplicate(int fd);
    // Lists through `fd` itself; the listing owns it from now on, also when
    // this fails.
    int adopt(UniqueFd fd);

    int fd() const;
    // The next entry into `out` (returns 0 with `at_end` false), or the end
    // (0 with `at_end` true), or the listing's error.
    int next(ListedEntry& out, bool& at_end);
    // Whether `entry` is a directory, never following a link: its listed
    // type, else its status relative to the listed directory; an entry that
    // has vanished is not a directory.
    int is_directory(const ListedEntry& entry, bool& out) const;
    // Ends the listing, rewound, and closes its descriptor (a failing close
    // counts as done).
    int close();

private:
    DIR* dir_ = nullptr;
};

// The names of every entry (never "." or "..") of the directory open at
// `dirfd`, appended to `out` in listing order, read in one pass through a
// description of the listing's own (openat(dirfd, ".")), closed before this
// returns. 0 or an errno value; touches no Python object, so it may run
// without the GIL.
int list_names_at(int dirfd, std::vector<std::string>& out);

}  // namespace zn
