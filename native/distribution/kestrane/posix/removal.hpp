// What the removal walks share: the examining open's flags, the parent of a
// removal, and listed names as text. The listings themselves are
// zn::posix::Directory (zentrovel/posix.hpp).
#pragma once

#include "posix/files.hpp"

#include <string>

namespace kestrane {

// The flags of an open that only examines or removes a non-directory entry:
// never follows a link and never blocks on a FIFO.
inline constexpr int kExamineFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | kNonBlocking;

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

// Removes the leaf (unlinkat with `flags`), flushes the parent and closes
// it; the removal reports true.
py::object remove_leaf(RemovalParent& parent, int flags);

// A listed name as text (os.fsdecode).
py::str decode_name(const std::string& name);

}  // namespace kestrane
