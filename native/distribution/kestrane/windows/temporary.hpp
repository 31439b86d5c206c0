// The temporary file of a streamed copy or a link-or-copy into a Windows
// pinned root (transfer.cpp), made beside its destination and published by
// the root's replacement, or removed.
#pragma once

#include "windows/publish.hpp"

namespace kestrane::windows {

// The temporary leaf of one copy or link into a Windows root and the handle
// of the directory it was made in, held from its creation to its publication
// or removal, as the descriptor is for the other roots; for a copy, also the
// handle that created the file, with delete access.
struct Temporary {
    py::str path;
    py::object leaf;
    Held parent;
    Held created;                      // the handle that created the file
    py::object identity = py::none();  // the identity pair of that file, once known
    bool publishing = false;           // the replacement was asked to publish it
};

// The parent of `t.path` in `dst`, created when missing: its handle and the
// leaf, held in `t`.
void open_temporary_parent(py::handle dst, Temporary& t, const char* label);
// Creates the temporary leaf exclusively, so that bytes are never written
// into a file someone else placed at that name, and holds the creating
// handle, with delete access, until the file is published or removed.
void create_temporary_exclusively(py::handle dst, Temporary& t);
// Removes the file this call created, then closes the creating handle and
// the directory's. Until the replacement was asked to publish it, the file
// is deleted through the handle that created it, wherever it now is; after
// that only while the temporary name still holds it, since once renamed it
// is the published file. A regular file at the temporary name that is not
// this call's is someone else's and stays.
void remove_temporary(py::handle dst, Temporary& t);

}  // namespace kestrane::windows
