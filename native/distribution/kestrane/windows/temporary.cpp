// The temporary file of a copy or link into a Windows pinned root.
#include "windows/temporary.hpp"

#include "zentrovel/finally.hpp"

namespace kestrane::windows {
namespace {

// Whether the temporary name, in the directory held since its creation,
// still holds the file this call created. A name already gone holds
// nothing; anything but a regular file there is refused as the contained
// removal refuses it.
bool temporary_name_holds_ours(py::handle dst, Temporary& t) {
    py::object found = identity_at(dst, t.parent.get(), t.leaf, [&](py::handle entry) {
        dst.attr("_require_safe_regular")(entry, t.path, text("contained removal file"));
    });
    return !found.is_none() && !t.identity.is_none() && zn::py_equal(found, t.identity);
}

}  // namespace

void open_temporary_parent(py::handle dst, Temporary& t, const char* label) {
    Parent p = open_parent(dst, t.path, label, true);
    t.parent = std::move(p.handle);
    t.leaf = std::move(p.leaf);
}

void create_temporary_exclusively(py::handle dst, Temporary& t) {
    open_temporary_parent(dst, t, "contained update file");
    t.created.take(dst, boundary_of(dst).attr("open_regular")(t.parent.get(), t.leaf, "writable"_a = true,
                                                             "create"_a = true, "exclusive"_a = true,
                                                             "delete"_a = true));
    t.identity = boundary_of(dst).attr("identity")(t.created.get());
}

void remove_temporary(py::handle dst, Temporary& t) {
    if (!t.parent.held()) return;
    bool ours_at_name = false;
    zn::run_in_order({
        [&] { ours_at_name = temporary_name_holds_ours(dst, t); },
        [&] {
            if (t.created.held() && (!t.publishing || ours_at_name))
                boundary_of(dst).attr("delete")(t.created.get());
        },
        [&] { t.created.close(); },
        [&] { t.parent.close(); },
    });
}

}  // namespace kestrane::windows
