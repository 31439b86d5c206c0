// Directory listings and the descriptor calls of the removal walks. Nothing
// here touches a Python object, so the walks may run without the GIL.
#pragma once

#include "posix_files.hpp"
#include "zentrovel/listing.hpp"

#include <string>

namespace kestrane {

// The flags of an open that only examines or removes a non-directory entry:
// never follows a link and never blocks on a FIFO.
inline constexpr int kExamineFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking;

// openat with close-on-exec, retried on EINTR. For a caller that does not
// hold the GIL; -1 with errno set on failure.
int openat_released(int dirfd, const std::string& name, int flags);

// The shared directory listing.
using zn::DirectoryListing;
using zn::ListedEntry;

// Raw calls relative to a directory descriptor; 0 or errno.
int unlink_at(int dirfd, const std::string& name, int flags);
int sync_descriptor(int fd);
int stat_descriptor(int fd, struct stat& st);

// ---- with the GIL held

// The parent of a contained entry that a removal is about to remove.
struct RemovalParent {
    zn::UniqueFd descriptor;
    py::object leaf;   // the leaf name as text
    std::string name;  // and as the bytes a call takes
};
// self._open_parent(safe_path, label=label, create=False). False when a
// directory on the way is missing and `missing_ok` is true; every other
// failure propagates.
bool open_removal_parent(py::handle self, py::handle safe_path, const char* label, py::handle missing_ok,
                         RemovalParent& out);
// The leaf is absent: with `missing_ok` true the parent is closed and the
// removal reports false; otherwise the OS not-found error naming the leaf.
py::object missing_leaf(RemovalParent& parent, int err, py::handle missing_ok);

// A listed name as text (os.fsdecode).
py::str decode_name(const std::string& name);
// The calls above for a caller holding the GIL: released around the call.
int next_entry(DirectoryListing& listing, ListedEntry& out, bool& at_end);
int entry_is_directory(const DirectoryListing& listing, const ListedEntry& entry, bool& out);
// unlinkat(AT_REMOVEDIR) of an empty directory.
int remove_directory_entry(int dirfd, const std::string& name);

}  // namespace kestrane
