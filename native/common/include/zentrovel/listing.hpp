// Listing the names of a directory in one call. The listing itself is
// zn::posix::Directory (posix.hpp); call this with the GIL held, like every
// primitive (each read of the directory releases it).
#pragma once

#include "zentrovel/posix.hpp"

#include <string>
#include <vector>

namespace zn {

// The names of every entry (never "." or "..") of the directory open at
// the lent `dirfd`, appended to `out` in listing order, read in one pass
// through a description of the listing's own (Directory::open_own), never
// `dirfd`'s or a duplicate's, whose offset another listing may be moving;
// closed before this returns. `dirfd` is duplicated before the GIL is first
// let go, so call this right where the number was read (a descriptor lent by
// a pinned root, say): a close of it in another thread afterwards cannot
// turn the listing to another directory. 0 or an errno value.
int list_names_at(int dirfd, std::vector<std::string>& out);

}  // namespace zn
