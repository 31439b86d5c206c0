// The handle owner of the Windows pinned root's operations, and the handle
// helpers of its publishing, removal and walking operations.
#include "windows/publish.hpp"


namespace kestrane::windows {

// Keeps each handle with the root it belongs to and builds on that owner the helpers that open
// parents, read identities and reach the root directory. A handle is taken together with its root,
// and closing goes back through that same root. Explicit closes let their errors out while the
// destructor swallows them, so the helpers close on their own exit paths and leave the destructor
// as the fallback.
Held::~Held() {
    if (!held()) return;
    // Unwinding past a handle nobody closed: close it, and let no error of
    // that close replace what is on its way out.
    try {
        close();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
}

py::object Held::release() {
    py::object h = std::move(handle_);
    handle_ = py::none();
    return h;
}

void Held::close() {
    if (!held()) return;
    // Emptied before the close runs, so if the close raises, the destructor does not close the
    // same handle a second time.
    py::object h = release();
    close_handle(root_, h);
}

namespace {

void close_one(Held* h) {
    if (h) h->close();
}

}  // namespace

void close_in_order(std::initializer_list<Held*> handles) { zn::run_in_order(handles, close_one); }
void close_in_order(const std::vector<Held*>& handles) { zn::run_in_order(handles, close_one); }

Parent open_parent(py::handle root, py::handle path, const char* label, bool create) {
    std::vector<py::object> parts =
        zn::unpack_exact(root.attr("_open_parent")(path, "label"_a = text(label), "create"_a = create), 2);
    Parent p;
    p.handle.take(root, std::move(parts[0]));
    p.leaf = std::move(parts[1]);
    return p;
}

py::object pending(py::handle root) { return root.attr("_pending_update_identities"); }

void discard_pending(py::handle root, py::handle path) { pending(root).attr("pop")(path, py::none()); }

py::object identity_at(py::handle root, py::handle parent, py::handle name,
                       const std::function<void(py::handle)>& check) {
    Held entry;
    try {
        entry.take(root, boundary_of(root).attr("open_entry")(parent, name, "delete"_a = false));
    } catch (py::error_already_set& e) {
        // Only a missing name counts as holding nothing; every other failure reaches the caller
        // instead of looking like an absent entry.
        if (e.matches(PyExc_FileNotFoundError)) return py::none();
        throw;
    }
    return zn::try_finally(
        [&]() -> py::object {
            if (check) check(entry.get());
            return boundary_of(root).attr("identity")(entry.get());
        },
        [&] { entry.close(); });
}

py::str child_path(py::handle prefix, py::handle name) {
    // For the name "a", an empty prefix gives "a" and the prefix "d" gives "d/a".
    if (PyUnicode_GET_LENGTH(prefix.ptr()) == 0) return py::reinterpret_borrow<py::str>(name);
    return zn::concat_str({prefix, text("/"), name});
}

Held open_own_root_directory(py::handle root) {
    Held walked;
    try {
        walked.take(root, walk_afresh(root, true));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))
            zn::raise_from(PyExc_ValueError, kChangedOrUnsafeMessage, e.value());
        throw;
    }
    // Closes only when the identity proof fails; on success the handle leaves still open and the
    // caller owns it.
    zn::on_error(
        [&] {
            if (!zn::py_equal(boundary_of(root).attr("identity")(walked.get()), root.attr("_root_identity")))
                zn::raise(PyExc_ValueError, kChangedMessage);
        },
        [&] { walked.close(); });
    return walked;
}

}  // namespace kestrane::windows
